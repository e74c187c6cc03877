#pragma once
// The API's router: every route of the one route table (src/routes/table.cpp), whose handlers live
// one family to a file under src/routes/, then the browser fallback.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mw_core/identity.hpp"
#include "mw_daemon/http/router.hpp"

namespace marrowfen::api {

// The history route's window ("1h".."30h", "1d".."30d") in milliseconds.
std::optional<uint64_t> parse_history_window(std::string_view window);

Router build_router();

// The credentials a route's handler accepts.
enum class Access {
    Unset,  // a row that forgot its class; the route table's test refuses it
    None,
    Local,                         // API token or session cookie
    LocalOrCluster,                // those or the configured cluster token
    LocalUnlessSeeded,             // local, or anyone when the repository is seeded
    JobContentsRead,               // local, or a job token allowing that scope at that level
    JobContentsWrite,
    JobWorkflowsRead,
    JobWorkflowsWrite,
    JobModelsRead,
    JobModelsWrite,
    ModelCaller,                   // local or a signed peer call, then the model's access list
    ModelCallerOrJobContentsRead,  // that, else a job token allowing contents at read
    Inference,                     // a model caller, a job token allowing models at write, or the cluster token
};

// The class as the route list of the end-to-end sweep writes it, e.g. "job: contents, read".
std::string_view access_name(Access a);

// Who checks a row's access: the router, or the handler itself where the answer to a caller
// without the credentials depends on what the request carries (a signed author).
enum class Checked { Router, Handler };

// How the router's check answers a refused caller: a bare status, or the JSON error
// {"error": "unauthorized"} some routes have always given.
enum class Refusal { Bare, Unauthorized };

// What a route refuses before it looks at the credentials (a body or query that does not parse):
// the answer, or nothing to go on. Shares its parsing with the handler, which parses again.
using RequestCheck = Task<std::optional<Response>> (*)(Request& req);

// How the router checks a row, beside its class.
struct GateRule {
    Access access = Access::Unset;
    Refusal refusal = Refusal::Bare;
    // For the job classes: the path parameter naming the repository a job token must have been
    // minted for; empty when the route is bound to no repository.
    std::string_view repo_param = {};
};

struct RouteRow {
    std::string_view pattern;
    Method method;
    Access access;
    Checked checked;
};

// What the router's check compares a request's credentials with.
struct GateKeys {
    std::string_view api_token;
    std::optional<std::string_view> cluster_token;
    mw_core::PeerId local;
};

// The router's check of a class: nothing when the caller may go on to the handler, else the
// answer. The classes that depend on the repository or model (local unless seeded, model caller,
// inference) and none pass; their handlers decide.
std::optional<Response> gate(const GateRule& rule, const Request& req, const GateKeys& keys);
inline std::optional<Response> gate(Access access, const Request& req, const GateKeys& keys) {
    return gate(GateRule{access}, req, keys);
}

// Every row of the route table, in registration order (the browser fallback is not a row).
std::vector<RouteRow> route_rows();

}  // namespace marrowfen::api
