#pragma once
// State files written on a thread of their own, never under the state lock and never on the I/O
// threads. Writes of one file keep their order; a write still waiting is replaced by a newer one
// of the same file, which holds everything the older one held.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace marrowfen::api {

class FileSaver {
public:
    using Write = std::function<std::expected<void, std::error_code>()>;
    // `failed` runs on the saver's thread after a write of `path` fails; the failure is logged.
    using Failed = std::function<void()>;

    FileSaver();
    // Finishes the writes handed over before; so does mw_core::exit_flush::run_all while it lives.
    ~FileSaver();
    FileSaver(const FileSaver&) = delete;
    FileSaver& operator=(const FileSaver&) = delete;

    // Never waits for the disk. Gives the write's ticket: `written` of it ends once the write,
    // or a later one of the same file, is done (or failed and logged).
    uint64_t submit(std::filesystem::path path, Write write, Failed failed = {});
    // The ticket of the last write handed over, 0 before the first.
    uint64_t last_ticket() const;
    bool done(uint64_t ticket) const;
    boost::asio::awaitable<void> written(uint64_t ticket) const;
    // Waits until every write handed over before the call is done (blocks: not on the I/O threads).
    void flush();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    uint64_t exit_ticket_ = 0;
};

}  // namespace marrowfen::api
