#pragma once
// Which names a browser may use for this node. A page reached under a foreign name (a DNS
// rebinding attack points one at 127.0.0.1) gets neither the interface nor the session cookie,
// and a state-changing request sent by a page of a foreign origin is refused.
#include <optional>
#include <string_view>

#include "mw_daemon/http/router.hpp"

namespace marrowfen::api {

// The host of a Host header value or of an origin's authority, without its port: a loopback
// name ("localhost", a name under ".localhost", an IPv4 address in 127.0.0.0/8, "[::1]") or
// the address the connection arrived on. Case does not matter.
bool host_is_ours(std::string_view host, const ClientAddr& local);

// The request's "host" header passes host_is_ours (a request without one does not).
bool request_host_is_ours(const Request& req);

// For a request that is not GET, HEAD or OPTIONS and carries an "origin" header: 403 unless the
// origin is "http://" + a host of ours + the port the connection arrived on ("null" is foreign).
// Requests without the header (the command line, the remote helper, peers) pass.
std::optional<Response> foreign_origin_refusal(const Request& req);

}  // namespace marrowfen::api
