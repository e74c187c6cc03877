// The pieces of the inference routes that need no daemon: the request body, its checks, the body
// sent on to a seeding node, the events, which provider a request may be sent to, and the answer
// when that provider gives none.
#include <gtest/gtest.h>

#include "fetch/peer_client.hpp"
#include "services/network_view.hpp"
#include "services/peer_book.hpp"
#include "services/state.hpp"
#include "routes/inference_internal.hpp"

namespace {

using namespace marrowfen::api;

TEST(InferRequestBody, ReadsTheFieldsAndRefusesWrongShapes) {
    auto r = parse_infer_request(
        R"({"prompt":"hi","max_tokens":12,"temperature":0.5,"system":"s","timeout_secs":9,"other":[1]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->prompt, "hi");
    EXPECT_EQ(r->max_tokens, 12u);
    EXPECT_EQ(r->temperature, 0.5f);
    EXPECT_EQ(r->system, "s");
    EXPECT_EQ(r->timeout_secs, 9u);

    // What a seeding node receives from another node: nulls are absent values.
    auto forwarded = parse_infer_request(R"({"prompt":"x","system":null,"temperature":null})");
    ASSERT_TRUE(forwarded);
    EXPECT_FALSE(forwarded->system);
    EXPECT_FALSE(forwarded->temperature);
    auto empty = parse_infer_request("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->prompt, "");

    // The array form: the values in field order, read like the object.
    auto listed = parse_infer_request(R"(["hi",12,0.5,"s",9])");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->prompt, "hi");
    EXPECT_EQ(listed->max_tokens, 12u);
    EXPECT_EQ(listed->temperature, 0.5f);
    EXPECT_EQ(listed->system, "s");
    EXPECT_EQ(listed->timeout_secs, 9u);
    auto listed_nulls = parse_infer_request(R"(["x",null,null,null,null])");
    ASSERT_TRUE(listed_nulls);
    EXPECT_EQ(listed_nulls->prompt, "x");
    EXPECT_FALSE(listed_nulls->max_tokens || listed_nulls->temperature || listed_nulls->system ||
                 listed_nulls->timeout_secs);

    for (const char* bad : {"", "{", "[]", R"(["hi"])", R"(["hi",1,0.5,"s",9,0])", R"([1,null,null,null,null])",
                            R"(["hi",-1,null,null,null])", "\"prompt\"", R"({"prompt":1})", R"({"prompt":null})",
                            R"({"prompt":"a","prompt":"b"})", R"({"max_tokens":-1})", R"({"max_tokens":4294967296})",
                            R"({"max_tokens":1.5})", R"({"temperature":"0.5"})", R"({"system":3})",
                            R"({"timeout_secs":-3})"})
        EXPECT_FALSE(parse_infer_request(bad)) << bad;
}

TEST(InferRequestBody, ValidatesAgainstTheBackendLimits) {
    struct Case {
        InferRequest req;
        const char* error;  // null: valid
    };
    const Case cases[] = {
        {{"hello", {}, {}, {}, {}}, nullptr},
        {{"", {}, {}, {}, {}}, "llm step needs a prompt"},
        {{std::string(32769, 'p'), {}, {}, {}, {}}, "llm prompt exceeds 32KiB"},
        {{"p", 0u, {}, {}, {}}, "max-tokens must be 1..=8192"},
        {{"p", 8193u, {}, {}, {}}, "max-tokens must be 1..=8192"},
        {{"p", {}, 2.5f, {}, {}}, "temperature must be 0..=2"},
        {{"p", {}, 2.0f, {}, {}}, nullptr},
        {{"p", {}, {}, std::string(32769, 's'), {}}, "llm system prompt exceeds 32KiB"},
        {{"p", {}, {}, {}, 0u}, "timeout-secs must be 1..=3600"},
        {{"p", {}, {}, {}, 3601u}, "timeout-secs must be 1..=3600"},
    };
    for (const auto& c : cases) {
        auto r = infer_llm_request("model-1", c.req);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        } else {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->model, "model-1");
        }
    }
}

TEST(InferRequestBody, ForwardedBodyCarriesEveryDefault) {
    auto r = infer_llm_request("m", InferRequest{"hi", {}, {}, {}, {}});
    ASSERT_TRUE(r);
    // Python: json.dumps(..., separators=(",", ":"), sort_keys=True) with struct's f32 of 0.7.
    EXPECT_EQ(forward_infer_body(*r),
              R"({"max_tokens":256,"prompt":"hi","system":null,"temperature":0.699999988079071,"timeout_secs":300})");
    auto s = infer_llm_request("m", InferRequest{"a\"b", 5u, 0.25f, std::string(" sys "), 60u});
    ASSERT_TRUE(s);
    EXPECT_EQ(forward_infer_body(*s),
              R"({"max_tokens":5,"prompt":"a\"b","system":"sys","temperature":0.25,"timeout_secs":60})");
}

TEST(InferenceEvents, OneDataLinePerEvent) {
    using mw_compute::llm::StreamItem;
    EXPECT_EQ(inference_event(StreamItem::chunk("a\nb")), "data: {\"chunk\":\"a\\nb\"}\n\n");
    EXPECT_EQ(inference_event(StreamItem::end(true, 42)), "data: {\"done\":{\"elapsed_ms\":42,\"truncated\":true}}\n\n");
    EXPECT_EQ(inference_event(StreamItem::error("llm backend timed out")),
              "data: {\"error\":\"llm backend timed out\"}\n\n");
}

TEST(InferProxy, OnlyAProviderWhoseAddressItProved) {
    mw_core::config::Config c;
    c.enable_mdns = false;
    c.data_dir = "/nonexistent/data";
    auto me = mw_core::Identity::generate();
    const auto self = me.peer_id();
    AppState s(c, "/nonexistent/config.toml", std::move(me), "/nonexistent/key", nullptr);
    const auto told = mw_core::Identity::generate().peer_id();
    const auto unknown = mw_core::Identity::generate().peer_id();
    const auto proven = mw_core::Identity::generate().peer_id();
    const std::string told_entry = "/ip4/127.0.0.1/tcp/4001/mf/" + told.to_string() + "/api/5001";
    const std::string proven_entry = "/ip4/127.0.0.2/tcp/4002/mf/" + proven.to_string() + "/api/5002";
    const std::string own_entry = "/ip4/127.0.0.3/tcp/4003/mf/" + self.to_string() + "/api/5003";
    s.peers->known_peers = {own_entry, told_entry, proven_entry};
    s.peers->exchange_peers = {told_entry};
    s.network->collection_providers["m"] = {self, told, unknown, proven};

    auto pick = select_infer_proxy(s, "m");
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->first, proven);
    EXPECT_EQ(pick->second, "http://127.0.0.2:5002");
    EXPECT_FALSE(select_infer_proxy(s, "other"));

    // Only told by another node's exchange answer: never sent the cluster token.
    s.peers->exchange_peers.insert(proven_entry);
    EXPECT_FALSE(select_infer_proxy(s, "m"));
    // Once proven, the first provider in the list order wins.
    s.peers->exchange_peers.clear();
    pick = select_infer_proxy(s, "m");
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->first, told);
    EXPECT_EQ(pick->second, "http://127.0.0.1:5001");
}

// A seeding node that did not answer in time is a gateway time-out; any other failure to get its
// answer is a bad gateway.
TEST(InferProxy, AnUnansweredForwardIsATimeOutOnlyWhenItTimedOut) {
    using marrowfen::fetch::PeerFailure;
    const std::pair<PeerFailure, unsigned> cases[] = {
        {PeerFailure::TimedOut, 504},  {PeerFailure::Transport, 502}, {PeerFailure::TooLarge, 502},
        {PeerFailure::OverLimit, 502}, {PeerFailure::Refused, 502},   {PeerFailure::File, 502},
    };
    for (const auto& [failure, status] : cases)
        EXPECT_EQ(proxy_failure_status(failure), status) << static_cast<int>(failure);
}

}  // namespace
