#pragma once
// POSIX file helpers of the blob module, with the operating system's error texts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace mw_lfs::io {

// The OS text of the current errno, e.g. "No such file or directory (os error 2)".
std::string last_error();
std::string describe(const std::error_code& ec);

// An owned file descriptor.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    File& operator=(File&& o) noexcept;
    ~File();

    static std::expected<File, std::string> open_read(const std::filesystem::path& path);
    // Creates or truncates, with `mode` before the umask.
    static std::expected<File, std::string> create(const std::filesystem::path& path, unsigned mode = 0666);

    int fd() const { return fd_; }
    // Reads until `buf` is full or the end of the file; the count read.
    std::expected<size_t, std::string> read_full(std::span<uint8_t> buf);
    std::expected<void, std::string> write_all(std::span<const uint8_t> data);
    std::expected<uint64_t, std::string> size() const;
    std::expected<void, std::string> sync();
    std::expected<void, std::string> close();

private:
    int fd_ = -1;
};

// A name in the same folder for writing a file before it is renamed into place. It holds a ".",
// so the store's listing never counts it.
std::filesystem::path temp_beside(const std::filesystem::path& target);

}  // namespace mw_lfs::io
