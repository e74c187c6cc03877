#include "services/pending_settlements.hpp"

#include <algorithm>
#include <ctime>

#include "mw_core/damaged_file.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/json.hpp"
#include "mw_core/log.hpp"

namespace marrowfen::api {

namespace {

constexpr std::string_view kPendingTarget = "marrowfen::api";
constexpr std::chrono::seconds kFirstPause{30};
constexpr std::chrono::seconds kLongestPause{600};

int64_t unix_now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

std::chrono::seconds settlement_backoff(uint32_t attempts) {
    auto pause = kFirstPause;
    for (uint32_t i = 1; i < attempts && pause < kLongestPause; ++i) pause *= 2;
    return std::min(pause, kLongestPause);
}

std::filesystem::path pending_settlements_path(const std::filesystem::path& data_dir) {
    return data_dir / "pending_settlements.json";
}

std::string pending_settlements_to_json(const std::vector<PendingSettlement>& entries) {
    using mw_core::json::Json;
    Json out = Json::array();
    for (const auto& e : entries)
        out.push_back(Json{{"chain", e.chain},
                           {"escrow_id", e.escrow_id},
                           {"job_id", e.job_id},
                           {"release", e.release},
                           {"attempts", e.attempts},
                           {"next_try", e.next_try}});
    return out.dump();
}

std::optional<std::vector<PendingSettlement>> pending_settlements_from_json(std::string_view text) {
    auto doc = mw_core::json::parse_strict(text);
    if (!doc || !doc->is_array()) return std::nullopt;
    std::vector<PendingSettlement> out;
    for (const auto& e : *doc) {
        if (!e.is_object()) return std::nullopt;
        auto text_of = [&](const char* key) -> const std::string* {
            auto it = e.find(key);
            return it != e.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
        };
        const auto* chain = text_of("chain");
        const auto* escrow = text_of("escrow_id");
        const auto* job = text_of("job_id");
        auto release = e.find("release");
        if (!chain || !escrow || !job || release == e.end() || !release->is_boolean()) return std::nullopt;
        PendingSettlement p{.chain = *chain, .escrow_id = *escrow, .job_id = *job, .release = release->get<bool>()};
        if (auto a = e.find("attempts"); a != e.end()) {
            if (!a->is_number_unsigned()) return std::nullopt;
            p.attempts = static_cast<uint32_t>(std::min<uint64_t>(a->get<uint64_t>(), UINT32_MAX));
        }
        if (auto n = e.find("next_try"); n != e.end()) {
            if (!n->is_number_integer()) return std::nullopt;
            p.next_try = n->get<int64_t>();
        }
        out.push_back(std::move(p));
    }
    return out;
}

void PendingSettlements::open(std::filesystem::path path) {
    std::lock_guard g(m_);
    path_ = std::move(path);
    auto text = mw_core::fs::read_file(*path_);
    if (!text) {
        if (text.error() != std::errc::no_such_file_or_directory)
            mw_core::damaged_file::set_aside(*path_, kPendingTarget, mw_core::fs::describe(text.error()));
        return;
    }
    auto read = pending_settlements_from_json(*text);
    if (!read) {
        // Kept beside for whoever recovers the payments it names; the next save starts afresh.
        mw_core::damaged_file::set_aside(*path_, kPendingTarget, "not a list of pending settlements");
        return;
    }
    for (auto& e : *read) {
        e.next_try = 0;  // a new process: try at once
        Key k{e.chain, e.escrow_id};
        // A release recorded in this process before the file was read stays one.
        auto [it, fresh] = entries_.try_emplace(std::move(k), e);
        if (!fresh) it->second.release = it->second.release || e.release;
    }
    if (!read->empty())
        mw_core::log::info(kPendingTarget, "restored {} pending settlements from disk", read->size());
}

bool PendingSettlements::begin(std::string_view chain, std::string_view escrow_id, std::string_view job_id,
                               bool release) {
    std::lock_guard g(m_);
    auto [it, fresh] = entries_.try_emplace(Key{std::string(chain), std::string(escrow_id)});
    auto& e = it->second;
    if (fresh) {
        e = PendingSettlement{.chain = std::string(chain), .escrow_id = std::string(escrow_id),
                              .job_id = std::string(job_id), .release = release};
    } else if (e.release || e.release == release) {
        return e.release;  // already on disk as it stands
    } else {
        e.release = release;
    }
    save_locked();
    return e.release;
}

void PendingSettlements::finish(std::string_view chain, std::string_view escrow_id) {
    std::lock_guard g(m_);
    if (entries_.erase(Key{std::string(chain), std::string(escrow_id)}) > 0) save_locked();
}

std::chrono::seconds PendingSettlements::failed(std::string_view chain, std::string_view escrow_id) {
    std::lock_guard g(m_);
    auto it = entries_.find(Key{std::string(chain), std::string(escrow_id)});
    if (it == entries_.end()) return kFirstPause;
    auto& e = it->second;
    if (e.attempts < UINT32_MAX) ++e.attempts;
    const auto pause = settlement_backoff(e.attempts);
    e.next_try = unix_now() + pause.count();
    save_locked();
    return pause;
}

std::optional<bool> PendingSettlements::decision(std::string_view chain, std::string_view escrow_id) const {
    std::lock_guard g(m_);
    auto it = entries_.find(Key{std::string(chain), std::string(escrow_id)});
    if (it == entries_.end()) return std::nullopt;
    return it->second.release;
}

std::vector<PendingSettlement> PendingSettlements::due(int64_t now) const {
    std::lock_guard g(m_);
    std::vector<PendingSettlement> out;
    for (const auto& [k, e] : entries_)
        if (e.next_try <= now) out.push_back(e);
    return out;
}

std::vector<PendingSettlement> PendingSettlements::all() const {
    std::lock_guard g(m_);
    std::vector<PendingSettlement> out;
    for (const auto& [k, e] : entries_) out.push_back(e);
    return out;
}

void PendingSettlements::save_locked() const {
    if (!path_) return;
    std::vector<PendingSettlement> list;
    for (const auto& [k, e] : entries_) list.push_back(e);
    // The list in memory stays authoritative: the next change writes it again.
    if (auto w = mw_core::fs::write_atomic(*path_, pending_settlements_to_json(list)); !w)
        mw_core::log::warn(kPendingTarget, "cannot save {}: {}", path_->string(), mw_core::fs::describe(w.error()));
}

}  // namespace marrowfen::api
