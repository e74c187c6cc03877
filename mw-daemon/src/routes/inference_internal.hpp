#pragma once
// Private to the inference routes and their tests: the request body, its checks, the body sent
// to a seeding node, the events of a streamed answer, the choice of that node and the answer
// when it fails.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mw_runner/llm_backend.hpp"
#include "mw_workflow/llm_step.hpp"
#include "mw_core/identity.hpp"

namespace marrowfen::fetch {
enum class PeerFailure : uint8_t;
}

namespace marrowfen::api {

struct AppState;

struct InferRequest {
    std::string prompt;
    std::optional<uint32_t> max_tokens;
    std::optional<float> temperature;
    std::optional<std::string> system;
    std::optional<uint64_t> timeout_secs;
};

// The body of both inference routes: a JSON object, or an array of all five values in field order;
// unknown keys ignored, a null optional value absent. Nothing when it is not JSON, repeats a key or
// holds a value of the wrong type.
std::optional<InferRequest> parse_infer_request(std::string_view body);

// The request checked against the backend's limits, for the model as the request named it.
std::expected<mw_compute::llm::LlmRequest, mw_core::ContextError> infer_llm_request(std::string_view model_id,
                                                                                    const InferRequest& req);

// Compact JSON holding every field with its default filled in, keys in byte order.
std::string forward_infer_body(const mw_compute::llm::LlmRequest& req);

// One server-sent event: "data: {json}\n\n".
std::string inference_event(const mw_compute::llm::StreamItem& item);

// The first provider of the model's collection, other than this node, whose API address it proved
// itself (a bootstrap entry or one met on the network, never one only another node's exchange
// answer told): its id and "http://{host}:{port}". Read under the caller's guard.
std::optional<std::pair<mw_core::PeerId, std::string>> select_infer_proxy(const AppState& s, std::string_view model_id);

// The answer to a forwarded request that got no answer from the seeding node: 504 when it did
// not answer in time, else 502.
unsigned proxy_failure_status(fetch::PeerFailure failure);

}  // namespace marrowfen::api
