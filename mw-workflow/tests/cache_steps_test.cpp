// The texts of the cache step scripts; tests/e2e/test_cache_steps.py runs them in sh.
#include "cache_steps.hpp"

#include <gtest/gtest.h>

namespace {

using mw_compute::cache::cache_restore_step_script;
using mw_compute::cache::cache_save_step_script;
using With = std::map<std::string, std::string>;

// Expected text of a restore script. The status of a plain assignment is that of its command
// substitution, so `|| exit 1` catches a failed restore before anything is appended to the outputs
// file.
std::string restore_lines(const std::string& args) {
    return "_mf_hit=$(marrowfen cache restore " + args + ") || exit 1\nprintf '%s\\n' \"$_mf_hit\" >> \"$MF_OUTPUTS\"\necho \"$_mf_hit\"";
}

// A missing key and an empty one both give the failing script. A missing path becomes '.', but an
// empty path that was given stays ''. The restore-keys entry has no effect on saving.
TEST(CacheSteps, SaveScripts) {
    struct Case {
        With with;
        std::string want;
    } cases[] = {
        {{}, "echo 'marrowfen/cache-save: key is required' >&2; exit 1"},
        {{{"key", ""}, {"path", "x"}}, "echo 'marrowfen/cache-save: key is required' >&2; exit 1"},
        {{{"key", "deps"}}, "marrowfen cache save --key 'deps' --path '.'"},
        {{{"key", "a'b"}, {"path", ""}}, "marrowfen cache save --key 'a'\\''b' --path ''"},
        {{{"key", "k"}, {"path", "$(rm -rf ~)"}, {"restore-keys", "x"}}, "marrowfen cache save --key 'k' --path '$(rm -rf ~)'"},
    };
    for (const auto& c : cases) EXPECT_EQ(cache_save_step_script(c.with), c.want);
}

// White space alone in restore-keys drops the option. Other text is passed on whole as one quoted
// argument, so "deps-\n build-" keeps its line break and leading space.
TEST(CacheSteps, RestoreScripts) {
    struct Case {
        With with;
        std::string want;
    } cases[] = {
        {{}, "echo 'marrowfen/cache: key is required' >&2; exit 1"},
        {{{"key", ""}}, "echo 'marrowfen/cache: key is required' >&2; exit 1"},
        {{{"key", "deps"}}, restore_lines("--key 'deps' --path '.'")},
        {{{"key", "a'b"}, {"path", "target"}}, restore_lines("--key 'a'\\''b' --path 'target'")},
        {{{"key", "k"}, {"restore-keys", " \n\t "}}, restore_lines("--key 'k' --path '.'")},
        {{{"key", "k"}, {"restore-keys", "deps-\n build-"}}, restore_lines("--key 'k' --path '.' --restore-keys 'deps-\n build-'")},
    };
    for (const auto& c : cases) EXPECT_EQ(cache_restore_step_script(c.with), c.want);
}

}  // namespace
