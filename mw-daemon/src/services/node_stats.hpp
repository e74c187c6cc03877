#pragma once
// Counters of this node for the status and analytics routes: the known-peer history and the
// inference requests served.
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace marrowfen::api {

// One point of the known-peer history.
struct AnalyticsSample {
    uint64_t t = 0;      // Unix milliseconds
    uint64_t peers = 0;  // known-peer entries at that moment
};

// Counters of inference requests this node served.
struct PeerServeStats {
    uint64_t requests = 0;
    uint64_t stream_requests = 0;
    uint64_t elapsed_ms = 0;
    std::map<std::string, uint64_t> by_model;

    // One request served to another node; a streamed one adds no time.
    void record(const std::string& model, bool streamed, uint64_t elapsed) {
        if (streamed) {
            ++stream_requests;
        } else {
            ++requests;
            elapsed_ms += elapsed;
        }
        ++by_model[model];
    }
};

struct NodeStats {
    std::deque<AnalyticsSample> analytics;
    PeerServeStats serve_stats;
};

}  // namespace marrowfen::api
