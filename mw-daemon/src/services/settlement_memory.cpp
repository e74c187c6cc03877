#include "services/settlement_memory.hpp"

#include <mutex>

namespace marrowfen::api {

bool SettlementClaims::claim(const std::string& id) {
    std::lock_guard g(m_);
    return ids_.insert(id).second;
}

void SettlementClaims::drop(const std::string& id) {
    std::lock_guard g(m_);
    ids_.erase(id);
}

void SettlementDecisions::record(const std::string& job_id, SettlementDecision d) {
    std::lock_guard g(m_);
    d.seq = ++seq_;
    auto [it, fresh] = by_job_.try_emplace(job_id);
    it->second.push_back(std::move(d));
    if (!fresh) return;
    order_.push_back(job_id);
    if (order_.size() > kKeptJobs) {
        by_job_.erase(order_.front());
        order_.pop_front();
    }
}

uint64_t SettlementDecisions::mark() const {
    std::lock_guard g(m_);
    return seq_;
}

std::optional<bool> SettlementDecisions::for_channel(const std::string& job_id, const mw_core::PeerId& payee,
                                                     uint64_t mark) const {
    std::lock_guard g(m_);
    auto it = by_job_.find(job_id);
    if (it == by_job_.end()) return std::nullopt;
    for (auto d = it->second.rbegin(); d != it->second.rend() && d->seq > mark; ++d) {
        if (d->payee && *d->payee != payee) continue;
        return d->success && (!d->worker || *d->worker == payee);
    }
    return std::nullopt;
}

}  // namespace marrowfen::api
