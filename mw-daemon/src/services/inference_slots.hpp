#pragma once
// How many model runs go at once. Every run holds a slot while its backend lives; a caller with
// no slot free is refused. Anyone may sign a peer call with a key made up on the spot, so the
// callers other than the local user share a smaller part of the slots, and each of them has only
// a few: however many keys a flood uses, the local user keeps room.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace marrowfen::api {

class InferenceSlots : public std::enable_shared_from_this<InferenceSlots> {
public:
    static constexpr size_t kMaxRuns = 8;           // all runs at once
    static constexpr size_t kMaxOtherRuns = 4;      // of all callers but the local user together
    static constexpr size_t kMaxRunsPerCaller = 2;  // of one caller other than the local user

    // Held while a run lasts; dropping it frees the slot.
    class Slot {
    public:
        Slot(std::shared_ptr<InferenceSlots> owner, std::string caller, bool local)
            : owner_(std::move(owner)), caller_(std::move(caller)), local_(local) {}
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { owner_->give_back(caller_, local_); }

    private:
        std::shared_ptr<InferenceSlots> owner_;
        std::string caller_;
        bool local_;
    };

    // A slot for `caller` (a peer id, a job, ...; ignored for the local user), or none when a
    // bound is reached. Safe from any thread.
    std::shared_ptr<Slot> take(const std::string& caller, bool local_user);

    size_t running() const;

private:
    void give_back(const std::string& caller, bool local_user);

    mutable std::mutex mu_;
    size_t runs_ = 0;
    size_t other_runs_ = 0;
    std::map<std::string, size_t, std::less<>> by_caller_;
};

}  // namespace marrowfen::api
