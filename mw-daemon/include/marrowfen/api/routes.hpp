#pragma once
// The route families of the API, one registration function per file under src/api/. A family
// that is not built yet is simply absent: its paths answer 404 (or reach the fallback).
#include <cstdint>
#include <optional>
#include <string_view>

#include "marrowfen/api/http.hpp"

namespace marrowfen::api {

void register_identity_routes(Router& r);  // identity.cpp: /api/id, /api/profile, /api/identity/*
void register_status_routes(Router& r);    // status.cpp: /api/status, /api/analytics/*
void register_daemon_routes(Router& r);    // daemon.cpp: /api/daemon/shutdown
void register_peer_routes(Router& r);      // peers.cpp: /api/peers, /api/peers/exchange, /api/resolve/*

// The history route's window ("1h".."30h", "1d".."30d") in milliseconds.
std::optional<uint64_t> parse_history_window(std::string_view window);

// Every family, then the browser fallback.
Router build_router();

}  // namespace marrowfen::api
