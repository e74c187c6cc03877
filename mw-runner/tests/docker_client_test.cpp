// The Engine API client against the recording stand-in engine: version negotiation, request
// shapes, streamed pulls and their errors, a cut wait, failing statistics and log records.
#include <gtest/gtest.h>

#include <chrono>

#include "mw_runner/docker.hpp"
#include "run_sync.hpp"
#include "standin_engine.hpp"

using namespace mw_compute::runner;
using namespace std::chrono_literals;
using testutil::run_sync;

namespace {

// Connecting opens no version exchange; that waits for the first request. Tests that need a
// time-out to strike pass a short one in place of the 5 s.
DockerClient client_for(const standin::Engine& e, std::chrono::milliseconds timeout = 5s) {
    auto c = DockerClient::connect(e.socket_path(), timeout);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return *c;
}

// An engine that speaks `api` and answers every other request with `other`.
standin::Engine::Handler engine_speaking(std::string api, std::function<standin::Reply(const standin::Request&)> other) {
    // Both values are captured by copy because the handler outlives this call. Since the version
    // request is answered here, counters and indexes kept inside `other` start at the first real
    // request.
    return [api, other](const standin::Request& r) {
        if (r.target == "/version") return standin::version_reply(api);
        return other(r);
    };
}

}  // namespace

// Each part is compared as a number, so 1.9 is lower than 1.47 and than 1.10, though as text it
// would sort after both. An empty or unreadable second version gives the first one back.
TEST(DockerVersion, LowerOfTwoVersionsComparesNumbers) {
    struct Case {
        const char *a, *b, *want;
    } cases[] = {
        {"1.47", "1.41", "1.41"}, {"1.41", "1.47", "1.41"}, {"1.47", "1.48", "1.47"}, {"1.47", "1.47", "1.47"},
        {"1.47", "1.9", "1.9"},   {"1.10", "1.9", "1.9"},   {"2.0", "1.47", "1.47"},  {"1.47", "", "1.47"},
        {"1.47", "x.y", "1.47"},
    };
    for (auto& c : cases) EXPECT_EQ(lower_api_version(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(DockerClient, NegotiatesDownToTheEngineAndKeeps147WhereOffered) {
    struct Case {
        const char* engine_api;
        const char* used;
    } cases[] = {{"1.41", "1.41"}, {"1.47", "1.47"}, {"1.48", "1.47"}, {"", "1.47"}};
    for (auto& c : cases) {
        standin::Engine e(engine_speaking(c.engine_api, [](auto&) { return standin::json_reply(204, ""); }));
        auto d = client_for(e);
        // Before the first request the client can only report its own version; the start below
        // triggers the exchange that may lower it.
        EXPECT_EQ(d.api_version(), "1.47");
        auto r = run_sync(d.start_container("abc"));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(d.api_version(), c.used);
        // Negotiation happens once; every copy shares it.
        auto copy = d;
        ASSERT_TRUE(run_sync(copy.start_container("abc")));
        auto t = e.targets();
        // Two starts through two client objects must show a single version request, and both must
        // carry the negotiated prefix.
        std::vector<std::string> want = {"GET /version", std::string("POST /v") + c.used + "/containers/abc/start",
                                         std::string("POST /v") + c.used + "/containers/abc/start"};
        EXPECT_EQ(t, want) << c.engine_api;
    }
}

TEST(DockerClient, ConnectRefusesAPathThatIsNoSocket) {
    auto missing = DockerClient::connect("/nonexistent/docker.sock");
    ASSERT_FALSE(missing);
    // This path is meant to be an ordinary file, so the refusal has to come from the check of the
    // file's type, which the message names.
    auto file = DockerClient::connect("/etc/hostname");
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().message.find("not a Unix socket"), std::string::npos);
}

TEST(DockerClient, EngineErrorsCarryStatusAndMessage) {
    standin::Engine e(engine_speaking("1.41", [](const standin::Request& r) {
        if (r.target.find("/containers/create") != std::string::npos)
            return standin::json_reply(409, R"({"message":"Conflict. The container name \"/marrowfen-job-3f2a9c1e\" is already in use"})");
        // This body is not JSON, so the whole text becomes the message, with its trailing newline
        // removed.
        return standin::json_reply(500, "plain text failure\n");
    }));
    auto d = client_for(e);
    std::string body = R"({"Image":"x"})";
    auto r = run_sync(d.create_container("marrowfen-job-3f2a9c1e", body));
    ASSERT_FALSE(r);
    // The HTTP status is kept as a number beside the text, so a caller can tell a name conflict
    // (409) from other failures without reading the message.
    EXPECT_EQ(r.error().code, 409u);
    EXPECT_EQ(r.error().message,
              "Docker responded with status code 409: Conflict. The container name \"/marrowfen-job-3f2a9c1e\" is "
              "already in use");
    auto reqs = e.requests();
    // One version request and one create: a conflict is reported at once and not tried again.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/v1.41/containers/create?name=marrowfen-job-3f2a9c1e");
    EXPECT_EQ(reqs[1].body, body);
    auto k = run_sync(d.kill_container("abc"));
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message, "Docker responded with status code 500: plain text failure");
}

TEST(DockerClient, PullStreamsProgressAndSendsTheLogin) {
    standin::Engine e(engine_speaking("1.41", [](const standin::Request&) {
        standin::Reply r;
        // The pieces do not line up with the records. The word "Downloading" is split between the
        // first two, records end in CRLF, and the last one has no line end at all, so the reader
        // must buffer across pieces and flush what is left when the stream ends.
        r.chunks = {"{\"status\":\"Pulling from mf/busybox\",\"id\":\"1\"}\r\n{\"status\":\"Down",
                    "loading\",\"progressDetail\":{\"current\":5},\"id\":\"3d9a\"}\r\n{\"progressDetail\":{}}\r\n",
                    "{\"status\":\"Status: Downloaded newer image\"}"};
        return r;
    }));
    auto d = client_for(e);
    std::vector<std::string> seen;
    // The last characters of the password make the encoded login contain a "-", which ordinary
    // base64 would write as "+". That is how the check below tells the two alphabets apart.
    RegistryLogin login{"bob", "s3cr3t?>"};
    auto r = run_sync(d.pull_image("127.0.0.1:5000/mf/busybox:1", login,
                                   [&](const PullProgress& p) { seen.push_back(p.id + "|" + p.status); }));
    ASSERT_TRUE(r) << r.error().message;
    // Four records come in and three are reported: the one with neither status nor id is passed
    // over. A record with a status but no id is still reported, with an empty id.
    EXPECT_EQ(seen, (std::vector<std::string>{"1|Pulling from mf/busybox", "3d9a|Downloading",
                                              "|Status: Downloaded newer image"}));
    auto reqs = e.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The colons and slashes of the reference are percent-encoded, so registry, port, name and tag
    // all travel inside the one query value.
    EXPECT_EQ(reqs[1].target, "/v1.41/images/create?fromImage=127.0.0.1%3A5000%2Fmf%2Fbusybox%3A1");
    // base64url with padding of {"password":"s3cr3t?>","username":"bob"}, computed with Python.
    EXPECT_EQ(reqs[1].registry_auth, "eyJwYXNzd29yZCI6InMzY3IzdD8-IiwidXNlcm5hbWUiOiJib2IifQ==");
    // Without a login no header goes out.
    ASSERT_TRUE(run_sync(d.pull_image("x", std::nullopt)));
    EXPECT_EQ(e.requests().back().registry_auth, "");
}

// A pull can fail after its answer has begun, so a good status proves nothing until the stream has
// been read to its end. The cases cover an error record, an error status in place of the stream, a
// broken connection and a line that cannot be parsed.
TEST(DockerClient, PullFailures) {
    struct Case {
        const char* name;
        standin::Reply reply;
        const char* want;
    };
    // With `cut` set, the connection breaks after the last piece instead of ending the answer
    // properly. Without it the same progress would look like a finished pull.
    auto chunks = [](std::vector<std::string> c, bool cut = false) {
        standin::Reply r;
        r.chunks = std::move(c);
        r.cut_after_chunks = cut;
        return r;
    };
    // In the first case both error fields are present and the detail's message wins over "x". The
    // plain field is used only when there is no detail, as in the second case.
    std::vector<Case> cases = {
        {"error report",
         chunks({"{\"status\":\"Pulling\"}\n",
                 "{\"errorDetail\":{\"message\":\"manifest for mf/none:1 not found\"},\"error\":\"x\"}\n"}),
         "manifest for mf/none:1 not found"},
        {"error without detail", chunks({"{\"error\":\"denied\"}\n"}), "denied"},
        {"refused before the stream", standin::json_reply(404, R"({"message":"pull access denied for nothing"})"),
         "Docker responded with status code 404: pull access denied for nothing"},
        {"cut stream", chunks({"{\"status\":\"Pulling\"}\n"}, true), "connection closed in the middle of the answer"},
        {"garbage line", chunks({"not json\n"}), "unreadable pull progress: not json"},
    };
    for (auto& c : cases) {
        // The reply is captured by reference, which holds because the engine is destroyed at the
        // end of each pass, before the loop moves on.
        standin::Engine e(engine_speaking("1.41", [&](auto&) { return c.reply; }));
        auto d = client_for(e);
        auto r = run_sync(d.pull_image("mf/none:1", std::nullopt));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.want) << c.name;
    }
}

// Separates a wait that was answered from one that was lost. An answered wait succeeds whatever
// the exit code is, so callers must look at the code and the error text as well as at the result.
TEST(DockerClient, WaitOutcomes) {
    struct Case {
        const char* name;
        standin::Reply reply;
        bool ok;
        int64_t code;
        const char* err;
    };
    // The connection can be lost after the headers or before any answer at all. Together with an
    // empty body, these give the same error text, so the caller has one case to handle.
    standin::Reply cut;
    cut.close_after_headers = true;
    standin::Reply closed;
    closed.close_unanswered = true;
    standin::Reply empty = standin::json_reply(200, "");
    // The wait has no request time-out of its own: an answer later than the client's 300 ms
    // time-out still counts.
    standin::Reply late = standin::json_reply(200, R"({"StatusCode":0,"Error":null})");
    late.delay = 900ms;
    // A null error object and one with an empty message both read as no error. Code -1 with "boom"
    // is still a successful wait, since the engine did answer; only the text shows that something
    // went wrong.
    std::vector<Case> cases = {
        {"normal end", standin::json_reply(200, R"({"StatusCode":0,"Error":null})"), true, 0, ""},
        {"killed", standin::json_reply(200, R"({"StatusCode":137,"Error":{"Message":""}})"), true, 137, ""},
        {"engine error", standin::json_reply(200, R"({"StatusCode":-1,"Error":{"Message":"boom"}})"), true, -1,
         "boom"},
        {"closed unanswered", closed, false, 0, "container wait stream ended unexpectedly"},
        {"cut after headers", cut, false, 0, "container wait stream ended unexpectedly"},
        {"empty answer", empty, false, 0, "container wait stream ended unexpectedly"},
        {"no such container", standin::json_reply(404, R"({"message":"No such container: abc"})"), false, 0,
         "Docker responded with status code 404: No such container: abc"},
        {"late answer", late, true, 0, ""},
    };
    for (auto& c : cases) {
        standin::Engine e(engine_speaking("1.41", [&](auto&) { return c.reply; }));
        auto d = client_for(e, 300ms);
        auto r = run_sync(d.wait_container("abc"));
        // This has to stop the test on a mismatch, because the branches below read either the
        // value or the error, and only one of them exists.
        ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().message);
        if (c.ok) {
            EXPECT_EQ(r->status_code, c.code) << c.name;
            EXPECT_EQ(r->error, c.err) << c.name;
        } else {
            EXPECT_EQ(r.error().message, c.err) << c.name;
        }
        EXPECT_EQ(e.targets().back(), "POST /v1.41/containers/abc/wait") << c.name;
    }
}

// Only the inspect hangs; the version request before it is answered as usual. This is the opposite
// of the wait, which outlives the same 300 ms.
TEST(DockerClient, OrdinaryRequestsTimeOut) {
    standin::Engine e(engine_speaking("1.41", [](auto&) {
        standin::Reply r;
        r.never_answer = true;
        return r;
    }));
    auto d = client_for(e, 300ms);
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_sync(d.inspect_container("abc"));
    ASSERT_FALSE(r);
    // No HTTP status was received, and code 0 marks that, so it cannot be mistaken for an answer
    // from the engine.
    EXPECT_EQ(r.error().code, 0u);
    // The bound is loose for slow machines but stays under the 5 s default, so it still shows that
    // the shorter time-out was applied.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(DockerClient, StatsReportAndItsFailures) {
    int calls = 0;
    standin::Engine e(engine_speaking("1.41", [&](const standin::Request&) {
        // The count covers statistics requests alone, because the version request never gets here.
        // Each call below therefore takes the next reply in this order.
        ++calls;
        if (calls == 1)
            return standin::json_reply(200, R"({"read":"x","memory_stats":{"usage":73728,"limit":9},
                "cpu_stats":{"cpu_usage":{"total_usage":500000000,"percpu_usage":[1,2,3]},"system_cpu_usage":1000000000,
                "online_cpus":4},"precpu_stats":{"cpu_usage":{"total_usage":7}}})");
        if (calls == 2) return standin::json_reply(200, R"({"cpu_stats":{"cpu_usage":{"total_usage":5}}})");
        if (calls == 3) return standin::json_reply(200, "{}");
        return standin::json_reply(500, R"({"message":"container not running"})");
    }));
    auto d = client_for(e);
    auto s = run_sync(d.stats_once("abc"));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->memory_usage, 73728u);
    // The total comes from the current sample and not from the previous one, whose value of 7
    // would show a mix-up.
    EXPECT_EQ(s->cpu_total, 500000000u);
    EXPECT_EQ(s->system_total, 1000000000u);
    EXPECT_EQ(s->online_cpus, 4u);
    // The list of per-CPU figures has three entries while the engine reports four CPUs online, so
    // the two numbers must be read separately.
    EXPECT_EQ(s->percpu_count, 3u);
    auto bare = run_sync(d.stats_once("abc"));
    ASSERT_TRUE(bare);
    // Missing memory and CPU counts stay unset, so a caller can tell "not reported" from zero. A
    // missing system total does read as 0.
    EXPECT_FALSE(bare->memory_usage);
    EXPECT_EQ(bare->system_total, 0u);
    EXPECT_FALSE(bare->online_cpus);
    EXPECT_FALSE(bare->percpu_count);
    EXPECT_FALSE(run_sync(d.stats_once("abc")));  // an empty report is no report
    EXPECT_FALSE(run_sync(d.stats_once("abc")));
    EXPECT_EQ(e.targets()[1], "GET /v1.41/containers/abc/stats?stream=false&one-shot=true");
}

// The one-shot parameter is sent from API 1.41 on, so an engine at 1.40 must not see it. The reply
// also shows that an empty CPU section is enough to count as a report, where a wholly empty object
// is not.
TEST(DockerClient, StatsLeaveOutOneShotBeforeItsVersion) {
    standin::Engine e(engine_speaking("1.40", [](auto&) { return standin::json_reply(200, R"({"cpu_stats":{}})"); }));
    auto d = client_for(e);
    ASSERT_TRUE(run_sync(d.stats_once("abc")));
    EXPECT_EQ(e.targets()[1], "GET /v1.40/containers/abc/stats?stream=false");
}

TEST(DockerClient, InspectReadsStateHealthAndLimits) {
    std::vector<std::string> states = {
        R"({"Id":"abc","Name":"/svc","State":{"Status":"running","Running":true,"ExitCode":0,"Health":{"Status":"starting"}},
            "HostConfig":{"Memory":67108864,"NanoCpus":1000000000,"PidsLimit":512,"NetworkMode":"none"}})",
        R"({"Id":"abc","State":{"Status":"exited","Running":false,"ExitCode":3}})",
        R"({"Id":"abc","State":null,"HostConfig":{"PidsLimit":null}})",
    };
    size_t i = 0;
    // Each inspect takes the next state, so there must be no more inspect calls than entries in
    // the list.
    standin::Engine e(engine_speaking("1.47", [&](auto&) { return standin::json_reply(200, states[i++]); }));
    auto d = client_for(e);
    auto a = run_sync(d.inspect_container("abc"));
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->health, "starting");
    EXPECT_TRUE(a->running);
    EXPECT_EQ(a->memory, 67108864);
    EXPECT_EQ(a->nano_cpus, 1000000000);
    EXPECT_EQ(a->pids_limit, 512);
    EXPECT_EQ(a->network_mode, "none");
    auto b = run_sync(d.inspect_container("abc"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, "exited");
    EXPECT_EQ(b->exit_code, 3);
    // A container without a health check gives an empty string, not an error. This reply has no
    // host settings either, and the inspect still succeeds.
    EXPECT_EQ(b->health, "");
    auto c = run_sync(d.inspect_container("abc"));
    // The engine may send null where an object or number is expected. Null is read like a missing
    // field: empty health and a process limit of 0.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->health, "");
    EXPECT_EQ(c->pids_limit, 0);
}

TEST(DockerClient, LogRecordsFromTheMultiplexedStream) {
    // Builds one record as the engine frames it: an eight-byte header with the stream number in
    // the first byte and the length of the text in the last four, highest byte first.
    auto frame = [](char stream, std::string text) {
        std::string h(8, '\0');
        h[0] = stream;
        uint32_t n = uint32_t(text.size());
        h[4] = char(n >> 24), h[5] = char(n >> 16), h[6] = char(n >> 8), h[7] = char(n);
        return h + text;
    };
    // 300 does not fit in one byte: the length is written as 1 and 44, that is 256 + 44. A reader
    // that used the last byte alone would cut this record to 44 characters.
    std::string big(300, 'x');
    std::string body = frame(1, "out line\n") + frame(2, "err line\n") + frame(1, big);
    standin::Engine e(engine_speaking("1.41", [&](auto&) {
        standin::Reply r = standin::json_reply(200, body);
        r.content_type = "application/vnd.docker.raw-stream";
        return r;
    }));
    auto d = client_for(e);
    auto r = run_sync(d.container_logs("abc", 20));
    ASSERT_TRUE(r) << r.error().message;
    // Records keep the order in which they arrived, with output and errors mixed and nothing to
    // show which stream a record came from.
    EXPECT_EQ(*r, (std::vector<std::string>{"out line\n", "err line\n", big}));
    EXPECT_EQ(e.targets()[1], "GET /v1.41/containers/abc/logs?stdout=true&stderr=true&follow=false&timestamps=false&tail=20");
    // A container with a terminal sends plain bytes; a cut frame keeps what came whole.
    EXPECT_EQ(demux_log_stream("plain text"), (std::vector<std::string>{"plain text"}));
    // Three bytes are not a whole header, so they are dropped and give no record. The explicit
    // length is needed because the literal contains zero bytes, at which the string would
    // otherwise end.
    EXPECT_EQ(demux_log_stream(frame(1, "ab") + std::string("\x01\0\0", 3)), (std::vector<std::string>{"ab"}));
    // Eleven bytes are the header and three of the six promised characters, so the record holds
    // just those three.
    EXPECT_EQ(demux_log_stream(frame(2, "abcdef").substr(0, 11)), (std::vector<std::string>{"abc"}));
    EXPECT_TRUE(demux_log_stream("").empty());
}

TEST(DockerClient, RemoveStopAndNetworkRequests) {
    standin::Engine e(engine_speaking("1.41", [](const standin::Request& r) {
        // The only GET to reach this handler is the network inspect.
        if (r.method == "GET")
            return standin::json_reply(200, R"({"Name":"mf-svc-marrowfen-job-3f2a9c1e","Id":"n1","Internal":true,
                "Containers":{"c1":{"Name":"a"},"c2":{"Name":"b"}}})");
        if (r.target.ends_with("/networks/create")) return standin::json_reply(201, R"({"Id":"n2","Warning":""})");
        return standin::json_reply(204, "");
    }));
    auto d = client_for(e);
    // The three flags become volumes, force and link in the query, in that order; swapping two of
    // them would still compile.
    ASSERT_TRUE(run_sync(d.remove_container("abc", true, true, false)));
    ASSERT_TRUE(run_sync(d.stop_container("abc", 5)));
    auto n = run_sync(d.inspect_network("mf-svc-marrowfen-job-3f2a9c1e"));
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_TRUE(n->internal);
    // Containers are listed by their ids, the keys of the object, and not by the names inside it.
    EXPECT_EQ(n->containers, (std::vector<std::string>{"c1", "c2"}));
    std::string body = R"({"Name":"n"})";
    auto id = run_sync(d.create_network(body));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "n2");
    ASSERT_TRUE(run_sync(d.remove_network("mf-svc-marrowfen-job-3f2a9c1e")));
    auto t = e.targets();
    std::vector<std::string> want = {"GET /version",
                                     "DELETE /v1.41/containers/abc?v=true&force=true&link=false",
                                     "POST /v1.41/containers/abc/stop?t=5",
                                     "GET /v1.41/networks/mf-svc-marrowfen-job-3f2a9c1e",
                                     "POST /v1.41/networks/create",
                                     "DELETE /v1.41/networks/mf-svc-marrowfen-job-3f2a9c1e"};
    EXPECT_EQ(t, want);
    // Index 4 is the network create, after the version request, the removal, the stop and the
    // inspect. Adding a call above shifts it.
    EXPECT_EQ(e.requests()[4].body, body);
}
