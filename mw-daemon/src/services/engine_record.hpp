#pragma once
// The node's record of its Docker objects on engines, opened at its first use: what its file held
// then is the earlier life's leftovers (node/engine_cleanup.hpp).
#include <functional>
#include <memory>
#include <mutex>

namespace mw_compute::runner {
class EngineLedger;  // mw_runner/engine_ledger.hpp
}

namespace marrowfen::api {

class EngineRecord {
public:
    using Opener = std::function<std::shared_ptr<mw_compute::runner::EngineLedger>()>;

    // The ledger, opened by `open` the first time. Callers wait while its file is read: the lock
    // is held across that disk work, so it is a plain mutex, taken under no other lock.
    std::shared_ptr<mw_compute::runner::EngineLedger> ledger(const Opener& open);

private:
    std::mutex m_;
    std::shared_ptr<mw_compute::runner::EngineLedger> ledger_;
};

}  // namespace marrowfen::api
