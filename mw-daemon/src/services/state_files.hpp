#pragma once
// The trust registries and the credit ledger as last handed to the saver: a save is due only when
// the state differs from them.
#include <memory>
#include <mutex>

#include "services/file_saver.hpp"
#include "mw_jobs/worker.hpp"
#include "mw_pay/credit.hpp"

namespace marrowfen::api {

struct StateFiles {
    struct Saved {
        std::mutex m;
        // None: not known to be on disk.
        std::shared_ptr<const mw_compute::worker::WorkerRegistry> workers;
        std::shared_ptr<const mw_compute::worker::SubmitterRegistry> submitters;
        std::shared_ptr<const mw_compute::credit::CreditLedger> credit;
    };
    std::shared_ptr<Saved> saved = std::make_shared<Saved>();
    FileSaver saver;
};

}  // namespace marrowfen::api
