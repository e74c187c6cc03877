// Container settings of the Docker side: volume names and binds, published ports, the pull's
// error text, the log tail's cut and the sampler's end.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>

#include "container_settings.hpp"
#include "run_sync.hpp"
#include "standin_engine.hpp"

using namespace mw_compute::runner;
using mw_compute::job::JobVolume;
using namespace std::chrono_literals;
using testutil::run_sync;

// The port becomes decimal text, bound to the loopback address only. 0 is passed on as it is and
// not refused.
TEST(ContainerSettings, LoopbackPortBinding) {
    EXPECT_EQ(loopback_port_binding(15432), (HostPortBinding{"127.0.0.1", "15432"}));
    EXPECT_EQ(loopback_port_binding(0), (HostPortBinding{"127.0.0.1", "0"}));
}

// A name starts with a letter or digit, goes on with those or "_", "." and "-", and has 1 to 128
// characters. Slashes and colons are refused, since either would give the bind text another
// meaning, and so are letters outside ASCII.
TEST(ContainerSettings, VolumeSourceNames) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"cache", true},         {"a", true},           {"9lives", true},   {"my_vol.v-2", true},
        {std::string(128, 'v'), true},                  {std::string(129, 'v'), false},
        {"", false},             {"_cache", false},     {".cache", false},  {"-cache", false},
        {"/var/lib/x", false},   {"a/b", false},        {"a b", false},     {"caché", false},
        {"a:b", false},
    };
    for (auto& c : cases) EXPECT_EQ(valid_volume_source(c.text), c.ok) << c.text;
}

TEST(ContainerSettings, QuotedText) {
    EXPECT_EQ(quoted_text("plain"), "\"plain\"");
    EXPECT_EQ(quoted_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(quoted_text("t\tr\rn\n"), "\"t\\tr\\rn\\n\"");
    EXPECT_EQ(quoted_text(std::string("\x1b\x01", 2)), "\"\\u{1b}\\u{1}\"");
}

// The workspace and the job folder come first, then the volumes in the order given. A volume
// without a source is just its target, with no source or mode around it.
TEST(ContainerSettings, BindsAndTheirRefusals) {
    std::filesystem::path ws = "/data/jobs/j1/workspace", jd = "/data/jobs/j1";
    auto vol = [](std::optional<std::string> src, std::string target, bool ro) {
        return JobVolume{std::move(src), std::move(target), ro};
    };
    const std::vector<std::string> allowed = {"models", "ok"};
    auto ok = build_container_binds(ws, jd, {vol(std::nullopt, "/scratch", false), vol("models", "/models", true)}, allowed);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, (std::vector<std::string>{"/data/jobs/j1/workspace:/workspace:rw", "/data/jobs/j1:/job:rw",
                                             "/scratch", "models:/models:ro"}));
    // The list of allowed names is left out here; with no volumes asked for, the two fixed binds
    // remain.
    auto none = build_container_binds(ws, jd, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->size(), 2u);

    // The messages are compared in full. "/a/../etc" is absolute and still refused for its "..",
    // "models" is on the list but asked for as writable, and "Models" shows that names are matched
    // by case.
    struct Case {
        JobVolume v;
        const char* want;
    } cases[] = {
        {vol(std::nullopt, "/", false), "container volume target \"/\" is not an absolute container path"},
        {vol(std::nullopt, "rel/path", false), "container volume target \"rel/path\" is not an absolute container path"},
        {vol(std::nullopt, "/a/../etc", false), "container volume target \"/a/../etc\" is not an absolute container path"},
        {vol(std::nullopt, "x\"\n", false), "container volume target \"x\\\"\\n\" is not an absolute container path"},
        {vol(std::nullopt, "/cache", true), "container volume /cache cannot be read-only without a source"},
        {vol("/etc", "/host-etc", true), "container volume source \"/etc\" is not a named volume"},
        {vol("_x", "/x", true), "container volume source \"_x\" is not a named volume"},
        // A named volume of the worker is never writable from a job.
        {vol("models", "/models", false),
         "container volume source \"models\" is a named volume of the worker and can only be mounted read-only"},
        // Only the volumes the worker's configuration names: its others may hold its own data.
        {vol("engine-data", "/data", true), "container volume source \"engine-data\" is not a volume this worker allows"},
        {vol("Models", "/models", true), "container volume source \"Models\" is not a volume this worker allows"},
    };
    for (auto& c : cases) {
        // The bad volume after a good one: the first failure is the whole answer.
        auto r = build_container_binds(ws, jd, {vol("ok", "/ok", true), c.v}, allowed);
        // An assert, as reading the error of a successful result would be undefined.
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error().message, c.want);
    }
}

// Without a list of its own the worker lets a job mount none of its named volumes.
TEST(ContainerSettings, NoNamedVolumeUnlessAllowed) {
    // The fourth argument is left out, so the default list is what is tested. The same name passes
    // in the test above, where it is listed.
    auto r = build_container_binds("/w", "/j", {JobVolume{std::string("models"), "/models", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "container volume source \"models\" is not a volume this worker allows");
    // A volume without a source names nothing of the worker's, so the list does not apply to it.
    auto scratch = build_container_binds("/w", "/j", {JobVolume{std::nullopt, "/scratch", false}});
    ASSERT_TRUE(scratch) << scratch.error().message;
}

TEST(ContainerSettings, PullErrorNamesTheImage) {
    standin::Engine e([](const standin::Request& r) {
        if (r.target == "/version") return standin::version_reply("1.41");
        standin::Reply rep;
        // The failure is told in a line of the reply's body. Its text must come out after the
        // image's name.
        rep.chunks = {"{\"errorDetail\":{\"message\":\"manifest unknown\"},\"error\":\"manifest unknown\"}\n"};
        return rep;
    });
    auto d = *DockerClient::connect(e.socket_path());
    auto r = run_sync(pull_docker_image(d, "mf/none:1", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to pull image mf/none:1: manifest unknown");
    // An engine that is gone (its socket file left behind) says so in the same form.
    std::string stale = e.socket_path() + ".stale";
    {
        // Closing the acceptor does not remove its socket file: the path stays, with nobody
        // listening, and a connection to it is refused.
        boost::asio::io_context io;
        boost::asio::local::stream_protocol::acceptor a(io, boost::asio::local::stream_protocol::endpoint(stale));
    }
    // Making the client succeeds even on the dead socket, so the failure shows up only in the
    // pull.
    auto gone = *DockerClient::connect(stale);
    auto g = run_sync(pull_docker_image(gone, "x", std::nullopt));
    ASSERT_FALSE(g);
    // Only the start is compared; the text after it is left open.
    EXPECT_TRUE(g.error().message.starts_with("failed to pull image x: failed to connect to Docker socket"))
        << g.error().message;
}

TEST(ContainerSettings, LogTailJoinsRecordsAndCutsAt2000Characters) {
    // Builds one record as Docker frames its log streams: a header of 8 bytes, with the stream in
    // byte 0 (1 is stdout) and the payload's length in bytes 4 to 7, highest byte first. For the
    // 101 bytes used here, only byte 7 is set.
    auto frame = [](std::string text) {
        std::string h(8, '\0');
        h[0] = 1;
        uint32_t n = uint32_t(text.size());
        h[4] = char(n >> 24), h[5] = char(n >> 16), h[6] = char(n >> 8), h[7] = char(n);
        return h + text;
    };
    // 30 lines of 100 characters each, "é" being one character of two bytes.
    std::string body;
    // 98 letters, the two-byte "é" and the newline make 100 characters in 101 bytes, so a cut
    // counted in bytes would end up elsewhere than one counted in characters.
    for (int i = 0; i < 30; ++i) body += frame(std::string(98, 'a') + "é\n");
    standin::Engine e([&](const standin::Request& r) {
        if (r.target == "/version") return standin::version_reply("1.41");
        // The whole body is sent whatever number of lines is asked for, so the cut has to be made
        // by container_log_tail itself.
        return standin::json_reply(200, body);
    });
    auto d = *DockerClient::connect(e.socket_path());
    auto tail = run_sync(container_log_tail(d, "abc"));
    // 2000 characters = 20 lines of 100 characters = 20 × 101 bytes.
    EXPECT_EQ(tail.size(), 20u * 101u);
    // The end of the log is kept and its start dropped.
    EXPECT_TRUE(tail.ends_with("é\n"));
    // The log request is the last one the engine saw, and it asks for 20 lines at most.
    EXPECT_NE(e.targets().back().find("tail=20"), std::string::npos);
}

TEST(ContainerSettings, SamplerKeepsPeaksAndEndsWhenStatsFail) {
    int calls = 0;
    standin::Engine e([&](const standin::Request& r) {
        if (r.target == "/version") return standin::version_reply("1.41");
        // Counts only stats requests, since the version request has returned above.
        ++calls;
        // The first report gives a memory figure but no CPU figure, having none before it to
        // compare with.
        if (calls == 1)
            return standin::json_reply(200, R"({"memory_stats":{"usage":1000},"cpu_stats":{"cpu_usage":{"total_usage":1000000000},
                "system_cpu_usage":10000000000,"online_cpus":4}})");
        // CPU time grew by 500000000 and system time by 1000000000 on 4 CPUs: 0.5 * 4 * 100 = 200
        // percent, the peak expected below.
        if (calls == 2)
            return standin::json_reply(200, R"({"memory_stats":{"usage":5000},"cpu_stats":{"cpu_usage":{"total_usage":1500000000},
                "system_cpu_usage":11000000000,"online_cpus":4}})");
        // The third request fails. That ends the task but must not wipe the peaks of the first
        // two.
        return standin::json_reply(500, R"({"message":"no such container"})");
    });
    auto d = *DockerClient::connect(e.socket_path());
    auto cell = std::make_shared<PeakCell>();
    auto t0 = std::chrono::steady_clock::now();
    run_sync(sample_container_peaks(d, "abc", cell));
    // Two reports 500 ms apart, then the failure ends the task.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(cell->mem_bytes, 5000u);
    EXPECT_DOUBLE_EQ(cell->cpu_percent, 200.0);
}

// The run stops the sampler with the cell's flag from whatever thread it is on: the sampler ends
// at its next look, with what it saw kept.
TEST(ContainerSettings, SamplerStopsAtTheCellsFlag) {
    standin::Engine e([&](const standin::Request& r) {
        if (r.target == "/version") return standin::version_reply("1.41");
        // No system time is given, so these reports yield no CPU figure and only the memory peak
        // is checked.
        return standin::json_reply(200, R"({"memory_stats":{"usage":42},"cpu_stats":{"cpu_usage":{"total_usage":1}}})");
    });
    auto d = *DockerClient::connect(e.socket_path());
    auto cell = std::make_shared<PeakCell>();
    boost::asio::io_context io;
    bool ended = false;
    boost::asio::co_spawn(io, sample_container_peaks(d, "abc", cell), [&](std::exception_ptr) { ended = true; });
    // With samples about 500 ms apart, this falls after the third, at about 1000 ms, and before
    // the fourth.
    boost::asio::steady_timer t(io, 1200ms);
    t.async_wait([&](auto) { cell->stop = true; });
    // The time limit turns a sampler that ignores the flag into a failed check instead of an
    // endless test.
    io.run_for(10s);
    EXPECT_TRUE(ended);
    EXPECT_EQ(cell->mem_bytes, 42u);
    auto n = e.requests().size();
    EXPECT_GE(n, 3u);  // version + at least two samples
    // The version request and the samples at about 0, 500 and 1000 ms make 4; 5 leaves room for
    // one more. A sampler that went on for the whole 10 s would go far beyond it.
    EXPECT_LE(n, 5u);
}

// The same schedule as the flag test, but stopped through Asio's cancellation, leaving the cell's
// flag untouched.
TEST(ContainerSettings, SamplerStopsWhenCancelled) {
    standin::Engine e([&](const standin::Request& r) {
        if (r.target == "/version") return standin::version_reply("1.41");
        return standin::json_reply(200, R"({"memory_stats":{"usage":42},"cpu_stats":{"cpu_usage":{"total_usage":1}}})");
    });
    auto d = *DockerClient::connect(e.socket_path());
    auto cell = std::make_shared<PeakCell>();
    boost::asio::io_context io;
    boost::asio::cancellation_signal stop;
    bool ended = false;
    // co_spawn takes the slot from the completion handler and passes the signal on to the
    // coroutine. The signal object must outlive the run, as the slot refers to it.
    boost::asio::co_spawn(io, sample_container_peaks(d, "abc", cell),
                          boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
    boost::asio::steady_timer t(io, 1200ms);
    t.async_wait([&](auto) { stop.emit(boost::asio::cancellation_type::terminal); });
    // Returns once no work is left, so it comes back only because the cancelled sampler has ended
    // and the timer has fired.
    io.run();
    EXPECT_TRUE(ended);
    // What was seen before the cancel stays in the cell.
    EXPECT_EQ(cell->mem_bytes, 42u);
    auto n = e.requests().size();
    EXPECT_GE(n, 3u);  // version + at least two samples
    EXPECT_LE(n, 5u);
}
