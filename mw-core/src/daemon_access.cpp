/*
 * Works out where the API and cluster tokens are kept, reads the API token, and builds the local
 * URL and bearer value.
 */
#include "mw_core/daemon_access.hpp"

#include <cstdlib>
#include <system_error>

#include "mw_core/fs.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/utf8.hpp"

namespace mw_core::daemon_access {

std::filesystem::path api_token_path() {
    const char* home = std::getenv("HOME");
    // A HOME that is unset or not valid UTF-8 leads to the temporary directory instead.
    if (home && utf8::is_valid(home)) return std::filesystem::path(home) / ".local/share/marrowfen/api.token";
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / "marrowfen-api.token";
}

// Derived from the API token's path, so both tokens share one directory.
std::filesystem::path cluster_token_path() { return api_token_path().replace_filename("cluster.token"); }

std::string local_api_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string bearer_value(std::string_view token) { return std::string(kBearerPrefix) + std::string(token); }

std::optional<std::string> read_api_token() {
    auto content = fs::read_file(api_token_path());
    if (!content) return std::nullopt;
    auto t = identity::trim(*content);
    // A token that is empty after trimming counts as no token, just like an unreadable file.
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace mw_core::daemon_access
