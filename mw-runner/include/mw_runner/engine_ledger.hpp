#pragma once
// What this node has put on Docker engines: every job container, service container and services
// network, recorded in a small state file from just before its creation until its removal. A
// daemon killed mid-job leaves its containers running; the next start removes what the file
// lists (`sweep_engine_leftovers`), and only that, so a shared engine's other containers are
// never touched.
//
// An entry is written before the create request (name only) and completed with the engine's id
// once the engine answers. An entry without an id is a create whose answer never arrived; the
// sweep removes the object of that name only when the engine made it within a short window after
// the entry was written.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace mw_compute::runner {

enum class EngineObject { Container, Network };

struct LedgerEntry {
    EngineObject kind = EngineObject::Container;
    std::string engine;  // the engine's socket path
    std::string name;
    std::string id;       // empty until the engine answered the create
    int64_t since = 0;    // Unix seconds when the entry was written
    bool operator==(const LedgerEntry&) const = default;
};

class EngineLedger {
public:
    // Reads `file`; a missing, unreadable or malformed file reads as empty (a warning says so),
    // and malformed entries are skipped. What it held is `loaded()`: the previous life's leftovers.
    explicit EngineLedger(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }
    // The entries read at construction.
    const std::vector<LedgerEntry>& loaded() const { return loaded_; }
    std::vector<LedgerEntry> entries() const;

    // Before a create request: records `name` on `engine` without an id.
    void intend(EngineObject kind, std::string_view engine, std::string_view name);
    // The engine made it: the entry of that name gets its id.
    void created(EngineObject kind, std::string_view engine, std::string_view name, std::string_view id);
    // The create failed or the object is gone: the entry of that name is dropped.
    void forget(EngineObject kind, std::string_view engine, std::string_view name);
    // The object of that id is gone: its entry is dropped.
    void forget_id(EngineObject kind, std::string_view engine, std::string_view id);
    // Drops exactly `e`, and not a newer entry that reuses its name.
    void forget_entry(const LedgerEntry& e);

    // The file's text for `entries` (JSON), and its reading; both exposed for tests.
    static std::string render(const std::vector<LedgerEntry>& entries);
    static std::vector<LedgerEntry> parse(std::string_view text, bool* malformed = nullptr);

private:
    void save_locked();

    std::filesystem::path file_;
    mutable std::mutex mu_;
    std::vector<LedgerEntry> entries_;
    std::vector<LedgerEntry> loaded_;
};

struct SweepOptions {
    // Bounds each request to the engine: an engine that hangs must not hold the sweep.
    std::chrono::milliseconds request_timeout{10'000};
    // How long after its entry an id-less object may have been created and still count as ours.
    std::chrono::seconds creation_window{180};
};

struct SweepReport {
    std::size_t removed = 0;     // removed from their engine
    std::size_t vanished = 0;    // already gone
    std::size_t left_alone = 0;  // a same-named object that this node did not make
    std::size_t kept = 0;        // their engine could not be asked; kept for the next start
};

// Removes from their engines the objects `stale` lists, containers before networks, by id when the
// entry has one, and drops each entry that is settled (removed, gone, or not ours). Entries whose
// engine cannot be reached, or whose removal fails, stay in the ledger. Never fails.
boost::asio::awaitable<SweepReport> sweep_engine_leftovers(EngineLedger& ledger, std::vector<LedgerEntry> stale,
                                                           SweepOptions opts = {});

}  // namespace mw_compute::runner
