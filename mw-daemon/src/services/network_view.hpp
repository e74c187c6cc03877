#pragma once
// What the DHT event consumer learns of other nodes: workers and their offers (kept in
// "workers.json" of the data folder), seeders and leechers of blobs (a tracker apart from the
// transfer manager's), the peers that announced each collection, announced models, and the CI
// cache adverts of other peers.
#include <map>
#include <string>
#include <vector>

#include "services/model_service.hpp"
#include "services/remote_caches.hpp"
#include "mw_jobs/worker.hpp"
#include "mw_core/identity.hpp"
#include "mw_lfs/tracker.hpp"

namespace marrowfen::api {

struct NetworkView {
    mw_compute::worker::WorkerRegistry workers;
    mw_lfs::tracker::BlobTracker tracker;
    std::map<std::string, std::vector<mw_core::PeerId>> collection_providers;
    models::ModelMap models;
    caches::RemoteCacheDir remote_caches;
};

}  // namespace marrowfen::api
