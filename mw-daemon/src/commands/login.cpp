// `marrowfen login`: a one-time link that opens the browser interface with a session. The daemon
// gives it only for the API token, which the token file holds for the node's own user.
#include <fmt/core.h>

#include "http.hpp"

namespace marrowfen::commands {

Outcome login(const Cli& cli) {
    MW_CMD_TRY(config, config_for(cli));
    MW_CMD_TRY(answer, call_daemon(config, Call::post("/api/session/login-link")));
    auto path = string_of(loose_json(answer.body), "path");
    if (!path || !path->starts_with("/login?code=")) {
        fmt::print(stderr, "Failed: the daemon gave no login link\n");
        return 1;
    }
    fmt::print("Open this link in a browser on this machine (it works once, for 15 minutes):\n{}{}\n",
               client::daemon_base_url(config), *path);
    return 0;
}

}  // namespace marrowfen::commands
