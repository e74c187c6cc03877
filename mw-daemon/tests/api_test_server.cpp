// Runs the daemon's HTTP API alone: api_test_server CONFIG IDENTITY. Exits 0 after the shutdown
// route has drained the server, 1 with the error otherwise.
#include <cstdio>

#include "node/start.hpp"
#include "mw_core/log.hpp"

int main(int argc, char** argv) {
    mw_core::log::init_from_env();
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CONFIG IDENTITY\n", argv[0]);
        return 2;
    }
    auto config = mw_core::config::Config::load(argv[1]);
    if (!config) {
        std::fprintf(stderr, "Error: %s\n", config.error().message().c_str());
        return 1;
    }
    auto identity = mw_core::Identity::load(argv[2]);
    if (!identity) {
        std::fprintf(stderr, "Error: %s\n", identity.error().message().c_str());
        return 1;
    }
    auto r = marrowfen::api::run_api(std::move(*config), argv[1], std::move(*identity), argv[2], nullptr);
    if (!r) {
        std::fprintf(stderr, "Error: %s\n", r.error().message.c_str());
        return 1;
    }
    return 0;
}
