#pragma once
// Places for open connections, counted per source address and in all, so that one address
// (64 idle sockets, say) cannot lock everyone else out of a listener. Shared by the API server
// and the git protocol server; safe from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace marrowfen {

class AddressSlots : public std::enable_shared_from_this<AddressSlots> {
public:
    // A taken place, given back when destroyed.
    class Slot {
    public:
        Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)), address_(std::move(o.address_)) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        friend class AddressSlots;
        Slot(std::shared_ptr<AddressSlots> owner, std::string address) : owner_(std::move(owner)), address_(std::move(address)) {}
        std::shared_ptr<AddressSlots> owner_;
        std::string address_;
    };

    enum class Refusal { Address, Total };

    static std::shared_ptr<AddressSlots> make(size_t per_address, size_t total) {
        return std::shared_ptr<AddressSlots>(new AddressSlots(per_address, total));
    }

    std::expected<Slot, Refusal> take(const std::string& address);
    size_t in_use() const;
    size_t per_address() const { return per_address_; }

private:
    AddressSlots(size_t per_address, size_t total) : per_address_(per_address), total_(total) {}
    void give_back(const std::string& address);

    const size_t per_address_;
    const size_t total_;
    mutable std::mutex mu_;
    std::map<std::string, size_t> open_;
    size_t used_ = 0;
};

// Lets a repeated warning through at most once per interval; the lines held back are counted so
// the next one can say how many there were.
class LogThrottle {
public:
    explicit LogThrottle(std::chrono::milliseconds interval = std::chrono::seconds(1)) : interval_(interval) {}
    // The number of lines held back since the last one let through, or nothing: hold this one.
    std::optional<uint64_t> admit();

private:
    const std::chrono::milliseconds interval_;
    std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    uint64_t held_ = 0;
};

}  // namespace marrowfen
