#include "cache_steps.hpp"

#include <fmt/format.h>

#include "mw_workflow/ifexpr_shell.hpp"
#include "mw_core/identity.hpp"

namespace mw_compute::cache {

namespace {

using ifexpr::shell_single_quote;

const std::string* input(const std::map<std::string, std::string>& with, const char* name) {
    auto it = with.find(name);
    return it == with.end() ? nullptr : &it->second;
}

std::string key_and_path(const std::string& key, const std::map<std::string, std::string>& with) {
    const std::string* path = input(with, "path");
    return fmt::format("--key {} --path {}", shell_single_quote(key), shell_single_quote(path ? *path : "."));
}

}  // namespace

std::string cache_save_step_script(const std::map<std::string, std::string>& with) {
    const std::string* key = input(with, "key");
    if (!key || key->empty()) return "echo 'marrowfen/cache-save: key is required' >&2; exit 1";
    return "marrowfen cache save " + key_and_path(*key, with);
}

std::string cache_restore_step_script(const std::map<std::string, std::string>& with) {
    const std::string* key = input(with, "key");
    if (!key || key->empty()) return "echo 'marrowfen/cache: key is required' >&2; exit 1";
    std::string args = "cache restore " + key_and_path(*key, with);
    // Passed untrimmed, as one argument: the command line splits it at commas.
    if (const std::string* rk = input(with, "restore-keys"); rk && !mw_core::identity::trim(*rk).empty())
        args += " --restore-keys " + shell_single_quote(*rk);
    return fmt::format("_mf_hit=$(marrowfen {}) || exit 1\n"
                       "printf '%s\\n' \"$_mf_hit\" >> \"$MF_OUTPUTS\"\n"
                       "echo \"$_mf_hit\"",
                       args);
}

}  // namespace mw_compute::cache
