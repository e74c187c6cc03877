#include "services/engine_record.hpp"

namespace marrowfen::api {

std::shared_ptr<mw_compute::runner::EngineLedger> EngineRecord::ledger(const Opener& open) {
    std::lock_guard g(m_);
    if (!ledger_) ledger_ = open();
    return ledger_;
}

}  // namespace marrowfen::api
