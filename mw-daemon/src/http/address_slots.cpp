#include "http/address_slots.hpp"

namespace marrowfen {

AddressSlots::Slot::~Slot() {
    if (owner_) owner_->give_back(address_);
}

std::expected<AddressSlots::Slot, AddressSlots::Refusal> AddressSlots::take(const std::string& address) {
    std::lock_guard lock(mu_);
    if (used_ >= total_) return std::unexpected(Refusal::Total);
    auto& n = open_[address];
    if (n >= per_address_) return std::unexpected(Refusal::Address);
    ++n;
    ++used_;
    return Slot(shared_from_this(), address);
}

size_t AddressSlots::in_use() const {
    std::lock_guard lock(mu_);
    return used_;
}

void AddressSlots::give_back(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = open_.find(address);
    if (it == open_.end()) return;
    if (--it->second == 0) open_.erase(it);
    --used_;
}

std::optional<uint64_t> LogThrottle::admit() {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < interval_) {
        ++held_;
        return std::nullopt;
    }
    last_ = now;
    auto held = held_;
    held_ = 0;
    return held;
}

}  // namespace marrowfen
