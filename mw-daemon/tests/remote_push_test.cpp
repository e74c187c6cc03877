// Reading signed pushes and turning them into git's ref transaction; peer look-ups for forwarding.
#include <gtest/gtest.h>

#include <limits>

#include "fetch/peer_client.hpp"
#include "routes/remote.hpp"
#include "mw_core/base64.hpp"

namespace marrowfen::api {
namespace {

const std::string kPusher(64, 'a');
const std::string kA(40, 'a'), kB(40, 'b');

std::string b64(std::string_view s) { return mw_core::base64::encode(s); }

TEST(PushRefs, ReadsObjectsAndArraysAndRefusesTheRest) {
    auto ok = decode_push_refs(b64(R"([{"pusher":")" + kPusher + R"(","ref_name":"refs/heads/m","new_sha":"x","old_sha":"","extra":1},)"
                                   R"([")" + kPusher + R"(","refs/tags/t","","y"]])"));
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].ref_name, "refs/heads/m");
    EXPECT_EQ((*ok)[0].new_sha, "x");
    EXPECT_EQ((*ok)[1].ref_name, "refs/tags/t");
    EXPECT_EQ((*ok)[1].old_sha, "y");
    EXPECT_TRUE(decode_push_refs(b64("[]"))->empty());

    const std::vector<std::string> refused = {
        b64(R"([{"pusher":"p","ref_name":"r","new_sha":"n"}])"),              // missing key
        b64(R"([{"pusher":"p","pusher":"q","ref_name":"r","new_sha":"n","old_sha":""}])"),  // repeated key
        b64(R"([{"pusher":1,"ref_name":"r","new_sha":"n","old_sha":""}])"),   // wrong type
        b64(R"({"pusher":"p"})"),                                             // not an array
        b64("[\"p\",\"r\"]"),                                                 // elements not records
        "not base64!",
        b64("[]").substr(0, 3),                                               // bad padding
        "W10=\x01",                                                           // control byte
    };
    for (const auto& h : refused) EXPECT_FALSE(decode_push_refs(h)) << h;
}

TEST(PushRefs, TargetAndTimeAreReadAndMustAgree) {
    const std::string t(64, 'c');
    auto ok = decode_push_refs(b64(R"([{"pusher":")" + kPusher + R"(","ref_name":"refs/heads/m","new_sha":"","old_sha":"",)"
                                   R"("target":")" + t + R"(","timestamp":1700000000},)"
                                   R"([")" + kPusher + R"(","refs/tags/t","","",")" + t + R"(",1700000000]])"));
    ASSERT_TRUE(ok);
    for (const auto& u : *ok) {
        EXPECT_EQ(u.target, t);
        EXPECT_EQ(u.timestamp, 1700000000);
    }
    auto old = decode_push_refs(b64(R"([{"pusher":")" + kPusher + R"(","ref_name":"r","new_sha":"","old_sha":""}])"));
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->front().target);
    EXPECT_FALSE(old->front().timestamp);
    const std::string one = R"({"pusher":")" + kPusher + R"(","ref_name":"r","new_sha":"","old_sha":"",)";
    const std::vector<std::string> refused = {
        b64("[" + one + R"("target":1,"timestamp":1}])"),                                   // target not text
        b64("[" + one + R"("target":"x","timestamp":"1"}])"),                               // time not a number
        b64("[" + one + R"("target":"x","timestamp":1.5}])"),
        b64("[" + one + R"("target":"x","timestamp":1},)" + one + R"("target":"y","timestamp":1}])"),  // two nodes
        b64("[" + one + R"("target":"x","timestamp":1},)" + one + R"("target":"x","timestamp":2}])"),  // two times
        b64("[" + one + R"("target":"x","timestamp":1},)" + one.substr(0, one.size() - 1) + "}]"),      // one unbound
    };
    for (const auto& h : refused) EXPECT_FALSE(decode_push_refs(h)) << h;
}

TEST(PushRefs, BindingToThisNodeAndTheWindow) {
    mw_core::config::Config config;
    auto own = mw_core::PeerId::from_str(std::string(64, '1')).value();
    config.peer_names["me"] = std::string(64, '1');
    const int64_t now = 1'700'000'000;
    auto push = [&](std::optional<std::string> target, std::optional<int64_t> ts) {
        return std::vector<PushRefUpdate>{{kPusher, "refs/heads/m", "", "", std::move(target), ts}};
    };
    struct Case {
        std::vector<PushRefUpdate> updates;
        std::string problem;  // start of the refusal; empty: fresh
    } cases[] = {
        {push(std::string(64, '1'), now), ""},
        {push(std::string(64, '1'), now - 300), ""},
        {push(std::string(64, '1'), now + 300), ""},
        {push("me", now), ""},  // a name the node resolves to itself
        {push(std::string(64, '1'), now - 301), "push signed at 1699999699 is outside the 300 s window"},
        {push(std::string(64, '1'), now + 301), "push signed at 1700000301 is outside"},
        {push(std::string(64, '1'), std::numeric_limits<int64_t>::min()), "push signed at"},
        {push(std::string(64, '1'), std::numeric_limits<int64_t>::max()), "push signed at"},
        {push(std::string(64, '2'), now), "push was signed for node 2222"},
        {push("someone", now), "push was signed for node someone"},
        {push(std::nullopt, std::nullopt), "push is not bound to a node and a time"},
    };
    for (const auto& c : cases) {
        auto p = push_binding_check(c.updates, config, own, now);
        if (c.problem.empty()) EXPECT_TRUE(p) << p.error();
        else EXPECT_TRUE(!p && p.error().starts_with(c.problem)) << (p ? "fresh" : p.error()) << " / " << c.problem;
    }
}

TEST(PushRefs, EachSignedPushIsTakenOnce) {
    PushReplayGuard guard;
    const int64_t now = 1'700'000'000;
    EXPECT_TRUE(guard.first_sight("digest-a", now, now));
    EXPECT_FALSE(guard.first_sight("digest-a", now, now + 10));
    EXPECT_TRUE(guard.first_sight("digest-b", now, now + 10));
    // Still refused up to the end of the window, by either clock; forgotten after it.
    EXPECT_FALSE(guard.first_sight("digest-a", now, now + 300));
    EXPECT_TRUE(guard.first_sight("digest-c", now, now + 302));
    EXPECT_EQ(guard.size(), 1u);
}

TEST(PushRefs, UpdateProblems) {
    struct Case {
        std::string ref, sha;
        bool fine;
    };
    const Case cases[] = {
        {"refs/heads/main", kA, true},
        {"refs/heads/a/b", "", true},
        {"refs/tags/v1", std::string(64, 'c'), true},
        {"HEAD", kA, false},
        {"main", kA, false},
        {"--upload-pack=x", kA, false},
        {"refs/heads/../x", kA, false},
        {"refs/heads/x.lock", kA, false},
        {"refs/heads/.x", kA, false},
        {"refs/heads/x y", kA, false},
        {"refs/heads/x~1", kA, false},
        {"refs/heads/a@{1}", kA, false},
        {"refs/heads/", kA, false},
        {"refs/heads/x", "abc", false},
        {"refs/heads/x", std::string(40, 'g'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(push_update_check({kPusher, c.ref, c.sha, ""}).has_value(), c.fine) << c.ref << " " << c.sha;
}

TEST(PushRefs, TransactionChecksEveryOldValue) {
    std::vector<PushRefUpdate> ups = {
        {kPusher, "refs/heads/new", kA, ""},
        {kPusher, "refs/heads/moved", kB, kA},
        {kPusher, "refs/heads/gone", "", kA},
        {kPusher, "refs/heads/never", "", ""},
    };
    EXPECT_EQ(ref_transaction(ups, {"", kA, kA, ""}),
              "update refs/heads/new " + kA + " " + std::string(40, '0') + "\n" +
                  "update refs/heads/moved " + kB + " " + kA + "\n" +
                  "delete refs/heads/gone " + kA + "\n");
}

TEST(RemotePeers, MetadataHostInEveryForm) {
    for (auto h : {"169.254.169.254", "2852039166", "+2852039166", "169.254.169.0254", "[::ffff:169.254.169.254]",
                   "::ffff:a9fe:a9fe"})
        EXPECT_TRUE(marrowfen::fetch::dial_blocked(h)) << h;
    for (auto h : {"127.0.0.1", "169.254.169.253", "2852039167", "localhost", "", "169.254.169.254.1", "+", "-2852039166",
                   "++2852039166"})
        EXPECT_FALSE(marrowfen::fetch::dial_blocked(h)) << h;
}

TEST(RemotePeers, ResolvesNamesAndKeepsHexAsGiven) {
    mw_core::config::Config config;
    auto own = mw_core::PeerId::from_str(std::string(64, '1')).value();
    config.peer_names["alice"] = std::string(64, '2');
    const std::string upper(64, 'A');
    EXPECT_EQ(resolve_peer_id(config, own, upper), upper);
    EXPECT_EQ(resolve_peer_id(config, own, "alice"), std::string(64, '2'));
    EXPECT_FALSE(resolve_peer_id(config, own, std::string(63, 'a')));
    EXPECT_FALSE(resolve_peer_id(config, own, "bob"));
}

TEST(RemotePeers, FileNamePartKeepsOnlySafeCharacters) {
    EXPECT_EQ(file_name_part("my-repo_1.x"), "my-repo_1.x");
    EXPECT_EQ(file_name_part("../etc/p w"), ".._etc_p_w");
}

}  // namespace
}  // namespace marrowfen::api
