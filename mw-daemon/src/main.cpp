#include <cstdio>
#include <exception>

#include "cli/cli.hpp"
#include "node/launch.hpp"
#include "mw_core/log.hpp"

int main(int argc, char** argv) {
    mw_core::log::init_from_env();
    try {
        return marrowfen::cli::run(argc, argv, &marrowfen::api::start_node);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}
