#pragma once
// Docker objects of this node across restarts: the record of the job containers, service
// containers and services networks that exist on engines ("docker-objects.json" in the data
// folder), and the start-up sweep that removes what a killed daemon left there.
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "mw_daemon/http/router.hpp"

namespace mw_compute::runner {
class EngineLedger;
}
namespace marrowfen::api {
class EngineRecord;  // services/engine_record.hpp
}

namespace marrowfen::node {

// The record of `data_dir`, one per node (held by `record`, the state's EngineRecord): what the
// file held when it was first opened is the earlier life's leftovers.
std::shared_ptr<mw_compute::runner::EngineLedger> engine_ledger(api::EngineRecord& record,
                                                                const std::filesystem::path& data_dir);

// Removes those leftovers from their engines, a few attempts a minute apart while an engine
// cannot be reached, each attempt bounded in time. Touches no engine when nothing was left.
boost::asio::awaitable<void> sweep_engine_leftovers(api::SharedState state);

}  // namespace marrowfen::node
