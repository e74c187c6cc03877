#include "services/push_replay.hpp"

#include <limits>
#include <mutex>

namespace marrowfen::api {

bool PushReplayGuard::first_sight(std::string_view signed_digest, int64_t timestamp, int64_t now) {
    std::string key(signed_digest);
    std::lock_guard g(mu_);
    std::erase_if(seen_, [now](const auto& e) { return e.second < now; });
    // Kept until the push's own time has left the window: from then on the window refuses it.
    const int64_t forget = timestamp > std::numeric_limits<int64_t>::max() - kPushWindowSecs - 1
                               ? std::numeric_limits<int64_t>::max()
                               : timestamp + kPushWindowSecs + 1;
    return seen_.emplace(std::move(key), forget).second;
}

size_t PushReplayGuard::size() const {
    std::lock_guard g(mu_);
    return seen_.size();
}

}  // namespace marrowfen::api
