#pragma once
// Which names a browser may use for this node. A page reached under a foreign name (a DNS
// rebinding attack points one at 127.0.0.1) gets neither the interface nor the session cookie,
// and a state-changing request sent by a page of a foreign origin is refused.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mw_daemon/http/router.hpp"
#include "mw_core/config.hpp"

namespace marrowfen::api {

// The names the configuration gives this node: the host of `advertise_addr` (a DNS name or an
// address), lower case, an IPv6 address in brackets. A name the operator chose cannot be rebound
// by a stranger's page, so a browser may use it.
std::vector<std::string> configured_host_names(const mw_core::config::Config& config);

// The host of a Host header value or of an origin's authority, without its port: a loopback
// name ("localhost", a name under ".localhost", an IPv4 address in 127.0.0.0/8, "[::1]"), the
// address the connection arrived on, or one of `names` (from configured_host_names). Case does
// not matter.
bool host_is_ours(std::string_view host, const ClientAddr& local, const std::vector<std::string>& names = {});

// The request's "host" header passes host_is_ours (a request without one does not).
bool request_host_is_ours(const Request& req, const std::vector<std::string>& names = {});

// For a request that is not GET, HEAD or OPTIONS and carries an "origin" header: 403 unless the
// origin is "http://" + a host of ours + the port the connection arrived on ("null" is foreign).
// Requests without the header (the command line, the remote helper, peers) pass.
std::optional<Response> foreign_origin_refusal(const Request& req, const std::vector<std::string>& names = {});

}  // namespace marrowfen::api
