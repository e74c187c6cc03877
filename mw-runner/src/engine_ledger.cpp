/*
 * Keeps a list of the containers and networks created on engines, in memory and as a JSON file, so
 * that a later process can find what an earlier one left. The constructor reads the file through
 * parse; after that the changing methods work on entries_ under mu_ and rewrite the whole file. A
 * create takes two steps: intend adds an entry without an id, then created fills the id in. A
 * failed write is only logged, so the file can lag behind memory until a later change writes it
 * again.
 */
#include "mw_runner/engine_ledger.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mw_core/fs.hpp"
#include "mw_core/log.hpp"
#include "runner_log.hpp"

namespace mw_compute::runner {

namespace log = mw_core::log;
using json = nlohmann::json;

namespace {

// A ledger lists a handful of objects; anything far larger is not ours to parse.
constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

const char* ledger_kind_text(EngineObject k) { return k == EngineObject::Network ? "network" : "container"; }

// Wall clock rather than a steady one: the value is stored in the file and later compared with
// creation times the engine reports.
int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Ignores id and since, so several entries can match; callers settle that by searching from the
// newest.
bool same_object(const LedgerEntry& e, EngineObject kind, std::string_view engine, std::string_view name) {
    return e.kind == kind && e.engine == engine && e.name == name;
}

}  // namespace

std::string EngineLedger::render(const std::vector<LedgerEntry>& entries) {
    json list = json::array();
    for (const auto& e : entries) {
        json o = {{"kind", ledger_kind_text(e.kind)}, {"engine", e.engine}, {"name", e.name}, {"since", e.since}};
        // The key is left out rather than written empty, because parse rejects an empty "id".
        if (!e.id.empty()) o["id"] = e.id;
        list.push_back(std::move(o));
    }
    return json{{"objects", std::move(list)}}.dump(1) + "\n";
}

// Drops bad entries one by one and keeps the rest: of three objects where the second lacks
// "since", two come back and the flag is set. A text of the wrong shape gives an empty list and
// the flag. `malformed` may be null.
std::vector<LedgerEntry> EngineLedger::parse(std::string_view text, bool* malformed) {
    std::vector<LedgerEntry> out;
    bool bad = false;
    // With exceptions off, broken JSON gives a discarded value, which is no object and so takes
    // the same branch as a wrong shape.
    auto j = json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("objects") || !j["objects"].is_array()) {
        bad = true;
    } else {
        for (const auto& o : j["objects"]) {
            auto text_of = [&](const char* key) -> const std::string* {
                if (!o.is_object() || !o.contains(key) || !o[key].is_string()) return nullptr;
                return &o[key].get_ref<const std::string&>();
            };
            const auto* kind = text_of("kind");
            const auto* engine = text_of("engine");
            const auto* name = text_of("name");
            const auto* id = text_of("id");
            // Tells a missing id, which is valid for a create that was never completed, from one
            // that is empty or not a string.
            bool has_id = o.is_object() && o.contains("id");
            // The order matters: `kind` is null when `o` is no object, and contains("since") comes
            // before o["since"], which must not be used on a const object without that key.
            if (!kind || (*kind != "container" && *kind != "network") || !engine || engine->empty() || !name ||
                name->empty() || (has_id && (!id || id->empty())) || !o.contains("since") ||
                !o["since"].is_number_integer()) {
                bad = true;
                continue;
            }
            out.push_back({*kind == "network" ? EngineObject::Network : EngineObject::Container, *engine, *name,
                           id ? *id : std::string(), o["since"].get<int64_t>()});
        }
    }
    if (malformed) *malformed = bad;
    return out;
}

EngineLedger::EngineLedger(std::filesystem::path file) : file_(std::move(file)) {
    auto text = mw_core::fs::read_file(file_, kMaxFileBytes);
    if (!text) {
        // No file yet is a normal first start and stays silent.
        if (text.error() != std::errc::no_such_file_or_directory)
            log::warn(kRunnerTarget, "Engine object list {} unreadable, starting empty: {}", log_text(file_.string()),
                      mw_core::fs::describe(text.error()));
    } else {
        bool malformed = false;
        loaded_ = parse(*text, &malformed);
        if (malformed)
            log::warn(kRunnerTarget, "Engine object list {} is malformed; kept {} readable entries",
                      log_text(file_.string()), loaded_.size());
    }
    // loaded_ stays as the file was at the start; entries_ changes from here on.
    entries_ = loaded_;
}

std::vector<LedgerEntry> EngineLedger::entries() const {
    std::lock_guard lk(mu_);
    return entries_;
}

// The caller holds mu_, so files are written in the order of the changes.
void EngineLedger::save_locked() {
    auto w = mw_core::fs::write_atomic(file_, render(entries_), {.mode = 0600, .create_parents = true});
    if (!w)
        log::warn(kRunnerTarget, "Cannot write engine object list {}: {}", log_text(file_.string()),
                  mw_core::fs::describe(w.error()));
}

// Belongs before the engine is asked to create: if the process dies in between, the id-less entry
// still leads the sweep to the object by name and time. A repeated name adds a second entry.
void EngineLedger::intend(EngineObject kind, std::string_view engine, std::string_view name) {
    std::lock_guard lk(mu_);
    entries_.push_back({kind, std::string(engine), std::string(name), {}, unix_now()});
    save_locked();
}

// Keeps the `since` of the intent; without an open intent it adds a complete entry instead.
void EngineLedger::created(EngineObject kind, std::string_view engine, std::string_view name, std::string_view id) {
    std::lock_guard lk(mu_);
    // The newest entry of that name is the one this create wrote.
    auto it = std::find_if(entries_.rbegin(), entries_.rend(),
                           [&](const LedgerEntry& e) { return same_object(e, kind, engine, name) && e.id.empty(); });
    if (it == entries_.rend()) {
        entries_.push_back({kind, std::string(engine), std::string(name), std::string(id), unix_now()});
    } else {
        it->id = std::string(id);
    }
    save_locked();
}

void EngineLedger::forget(EngineObject kind, std::string_view engine, std::string_view name) {
    std::lock_guard lk(mu_);
    auto it = std::find_if(entries_.rbegin(), entries_.rend(),
                           [&](const LedgerEntry& e) { return same_object(e, kind, engine, name); });
    if (it == entries_.rend()) return;
    // A reverse iterator's base() is one element further on, hence the next(): for the element at
    // index 2, it.base() is index 3 and next(it).base() is index 2.
    entries_.erase(std::next(it).base());
    save_locked();
}

void EngineLedger::forget_id(EngineObject kind, std::string_view engine, std::string_view id) {
    std::lock_guard lk(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const LedgerEntry& e) { return e.kind == kind && e.engine == engine && e.id == id; });
    // An empty id would match an entry whose create is still open, so it removes nothing.
    if (it == entries_.end() || id.empty()) return;
    entries_.erase(it);
    save_locked();
}

void EngineLedger::forget_entry(const LedgerEntry& e) {
    std::lock_guard lk(mu_);
    auto it = std::find(entries_.begin(), entries_.end(), e);
    if (it == entries_.end()) return;
    entries_.erase(it);
    save_locked();
}

}  // namespace mw_compute::runner
