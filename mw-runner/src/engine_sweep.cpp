// Removing what an earlier life of this node left on its engines.
#include <algorithm>
#include <optional>

#include "mw_runner/docker.hpp"
#include "mw_runner/engine_ledger.hpp"
#include "mw_core/log.hpp"
#include "mw_core/time.hpp"
#include "runner_log.hpp"

namespace mw_compute::runner {

namespace log = mw_core::log;

namespace {

// Engine and node share the host clock; a little slack for rounding.
constexpr int64_t kClockSlackSecs = 5;

const char* kind_text(EngineObject k) { return k == EngineObject::Network ? "network" : "container"; }

// The engine answers 404 for an object it does not have.
bool is_gone(const DockerError& e) { return e.code == 404; }

// The first three settle an entry, which then leaves the ledger; Kept leaves it there for another
// try. The string paired with an outcome is the object's id for Removed and the error text for
// Kept.
enum class Outcome { Removed, Vanished, LeftAlone, Kept };

// The id of the object an id-less entry stands for, when the engine made it just after the entry
// was written; otherwise the object of that name belongs to someone else.
asio::awaitable<std::pair<Outcome, std::string>> resolve(DockerClient& docker, const LedgerEntry& e,
                                                         const SweepOptions& opts) {
    std::string id, created;
    DockerError err;
    bool ok = false;
    if (e.kind == EngineObject::Container) {
        auto c = co_await docker.inspect_container(e.name);
        if (c) {
            ok = true;
            id = c->id;
            created = c->created;
        } else {
            err = c.error();
        }
    } else {
        auto n = co_await docker.inspect_network(e.name);
        if (n) {
            ok = true;
            id = n->id;
            created = n->created;
        } else {
            err = n.error();
        }
    }
    // Only a 404 proves the object is gone. Other errors say nothing about it, so the entry is
    // kept.
    if (!ok) co_return std::pair{is_gone(err) ? Outcome::Vanished : Outcome::Kept, err.message};
    auto t = mw_core::time::parse_rfc3339(created);
    const int64_t window = opts.creation_window.count();
    // With `since` 1000 and a window of 60 seconds, creation times from 995 to 1060 are accepted,
    // while 994 and 1061 are not. An object without an id or with an unreadable time also counts
    // as someone else's, since its origin can't be shown.
    if (id.empty() || !t || t->secs < e.since - kClockSlackSecs || t->secs > e.since + window)
        co_return std::pair{Outcome::LeftAlone, std::string()};
    // Nothing is deleted yet: Removed means here that sweep_one may go on and remove this id.
    co_return std::pair{Outcome::Removed, id};
}

// An entry with an id goes straight to removal, without the time check: the id names one object,
// while a name may have been taken again since.
asio::awaitable<std::pair<Outcome, std::string>> sweep_one(DockerClient& docker, const LedgerEntry& e,
                                                           const SweepOptions& opts) {
    std::string id = e.id;
    if (id.empty()) {
        auto r = co_await resolve(docker, e, opts);
        if (r.first != Outcome::Removed) co_return r;
        // Removal goes by the id just checked, not by name, so an object that takes the name in
        // the meantime is not hit.
        id = r.second;
    }
    DockerResult<void> gone;
    if (e.kind == EngineObject::Container) gone = co_await docker.remove_container(id, true, true, false);
    else gone = co_await docker.remove_network(id);
    if (gone) co_return std::pair{Outcome::Removed, id};
    // Someone else removed it first, which settles the entry just as well.
    if (is_gone(gone.error())) co_return std::pair{Outcome::Vanished, id};
    co_return std::pair{Outcome::Kept, gone.error().message};
}

}  // namespace

// Goes engine by engine, so each is connected to and tested once. Every entry raises one counter
// of the report, so a finished sweep accounts for the whole list. `stale` is a copy because it is
// reordered; `ledger` is held by reference and must outlive the coroutine.
asio::awaitable<SweepReport> sweep_engine_leftovers(EngineLedger& ledger, std::vector<LedgerEntry> stale,
                                                    SweepOptions opts) {
    SweepReport rep;
    // Containers first: a network is removable only once nothing is attached to it.
    std::stable_partition(stale.begin(), stale.end(),
                          [](const LedgerEntry& e) { return e.kind == EngineObject::Container; });
    std::vector<std::string> engines;
    // Each engine once, in the order it first appears in the reordered list.
    for (const auto& e : stale)
        if (std::find(engines.begin(), engines.end(), e.engine) == engines.end()) engines.push_back(e.engine);

    for (const auto& engine : engines) {
        const auto count = size_t(std::count_if(stale.begin(), stale.end(), [&](const auto& e) { return e.engine == engine; }));
        auto docker = DockerClient::connect(engine, opts.request_timeout);
        std::optional<std::string> unreachable;
        if (!docker) {
            unreachable = docker.error().message;
        } else {
            // Shows that the engine answers before any entry is judged. If it doesn't, all its
            // entries are kept with one warning, instead of one failed request for each.
            auto v = co_await docker->version();
            if (!v) unreachable = v.error().message;
        }
        if (unreachable) {
            rep.kept += count;
            log::warn(kRunnerTarget, "Docker engine {} unreachable, {} leftover object(s) kept for a later sweep: {}",
                      log_text(engine), count, log_text(*unreachable));
            continue;
        }
        for (const auto& e : stale) {
            // Skipping keeps the order of `stale`, so this engine's containers still come before
            // its networks.
            if (e.engine != engine) continue;
            auto [outcome, detail] = co_await sweep_one(*docker, e, opts);
            switch (outcome) {
            case Outcome::Removed:
                ++rep.removed;
                log::info(kRunnerTarget, "Removed leftover {} {} ({})", kind_text(e.kind), log_text(e.name),
                          log_text(detail));
                // Forgotten at once, which also saves the file, so a sweep cut short does not
                // repeat finished work.
                ledger.forget_entry(e);
                break;
            case Outcome::Vanished:
                ++rep.vanished;
                ledger.forget_entry(e);
                break;
            case Outcome::LeftAlone:
                ++rep.left_alone;
                log::info(kRunnerTarget, "Left {} {} alone: this node did not create it", kind_text(e.kind),
                          log_text(e.name));
                // The entry goes although the object stays; otherwise each later sweep would have
                // to judge it again.
                ledger.forget_entry(e);
                break;
            case Outcome::Kept:
                ++rep.kept;
                log::warn(kRunnerTarget, "Cannot remove leftover {} {}: {}", kind_text(e.kind), log_text(e.name),
                          log_text(detail));
                // No forget_entry here: the entry has to stay in the ledger for a later sweep to
                // find it.
                break;
            }
        }
    }
    co_return rep;
}

}  // namespace mw_compute::runner
