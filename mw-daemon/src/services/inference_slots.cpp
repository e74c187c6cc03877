#include "services/inference_slots.hpp"

namespace marrowfen::api {

std::shared_ptr<InferenceSlots::Slot> InferenceSlots::take(const std::string& caller, bool local_user) {
    std::lock_guard held(mu_);
    if (runs_ >= kMaxRuns) return nullptr;
    if (!local_user) {
        if (other_runs_ >= kMaxOtherRuns) return nullptr;
        auto it = by_caller_.find(caller);
        if (it != by_caller_.end() && it->second >= kMaxRunsPerCaller) return nullptr;
        ++by_caller_[caller];
        ++other_runs_;
    }
    ++runs_;
    return std::make_shared<Slot>(shared_from_this(), local_user ? std::string() : caller, local_user);
}

void InferenceSlots::give_back(const std::string& caller, bool local_user) {
    std::lock_guard held(mu_);
    --runs_;
    if (local_user) return;
    --other_runs_;
    auto it = by_caller_.find(caller);
    if (it != by_caller_.end() && --it->second == 0) by_caller_.erase(it);
}

size_t InferenceSlots::running() const {
    std::lock_guard held(mu_);
    return runs_;
}

}  // namespace marrowfen::api
