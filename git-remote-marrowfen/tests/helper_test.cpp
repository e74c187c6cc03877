#include <gtest/gtest.h>

#include <cstdlib>

#include "helper_daemon.hpp"
#include "mw_core/daemon_access.hpp"
#include "helper.hpp"

using namespace remote_helper;

TEST(RemoteUrl, Parsing) {
    struct Case {
        std::string url;
        bool ok;
        std::string peer, repo, cause;
    } cases[] = {
        {"marrowfen://abc/site", true, "abc", "site", ""},
        {"marrowfen://p/", true, "p", "", ""},
        {"marrowfen://p/a/b", true, "p", "a/b", ""},
        {"marrowfen://abc", false, "", "", "URL must be marrowfen://<peer_id>/<repo_name>"},
        {"https://abc/site", false, "", "", "URL must start with marrowfen://"},
    };
    for (const auto& c : cases) {
        auto r = parse_url(c.url);
        ASSERT_EQ(r.has_value(), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(r->peer, c.peer);
            EXPECT_EQ(r->repo, c.repo);
        } else {
            EXPECT_EQ(r.error().message, "invalid marrowfen URL");
            ASSERT_EQ(r.error().causes.size(), 1u);
            EXPECT_EQ(r.error().causes[0], c.cause);
        }
    }
}

TEST(Client, SegmentsArePercentEncoded) {
    EXPECT_EQ(encode_segment("alice#3fa9"), "alice%233fa9");
    EXPECT_EQ(encode_segment("a b/c?d"), "a%20b%2Fc%3Fd");
    EXPECT_EQ(encode_segment("Plain-name_1.2~"), "Plain-name_1.2~");
}

TEST(Client, StatusText) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
}

TEST(DaemonToken, SameFileAsTheDaemonWritesWhateverHomeHolds) {
    // A HOME that is not text sends the daemon to the temporary folder; the helper must follow.
    for (const char* home : {"/home/bob", "/home/\xff", ""}) {
        ::setenv("HOME", home, 1);
        EXPECT_EQ(token_path(), mw_core::daemon_access::api_token_path()) << home;
    }
    ::unsetenv("HOME");
    EXPECT_EQ(token_path(), mw_core::daemon_access::api_token_path());
    EXPECT_EQ(token_path().filename(), "marrowfen-api.token");
}
