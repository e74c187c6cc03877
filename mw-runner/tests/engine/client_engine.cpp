// The Engine API client against a real Docker engine (Debian's, API 1.41).
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "../run_sync.hpp"
#include "engine_env.hpp"
#include "mw_runner/docker.hpp"

using namespace mw_compute::runner;
using namespace std::chrono_literals;
using testutil::run_sync;

namespace {

// Drives the Docker client through pulls and through container and network lifecycles on a real
// engine, and checks what comes back. A test first passes REQUIRE_ENGINE, which skips or fails it
// when no engine is there, then takes its own client on the shared engine's socket and runs one
// call to its end with run_sync before making the next. Because the tests share one engine,
// containers and networks get random names and the test that made them removes them again. Tests
// that create a container pull the image first, so none relies on another having run.
DockerClient client() {
    auto c = DockerClient::connect(engine_test::facts().socket);
    EXPECT_TRUE(c) << c.error().message;
    return *c;
}

// Appends one random number in decimal to the prefix, so a container left by an aborted run does
// not make the next run's create fail with a name conflict.
std::string unique(std::string_view prefix) {
    std::random_device rd;
    return std::string(prefix) + std::to_string(rd()) ;
}

std::string run_body(const std::string& image, const std::string& script) {
    nlohmann::json j = {{"Image", image}, {"Cmd", {"sh", "-c", script}}, {"HostConfig", {{"NetworkMode", "none"}}}};
    return j.dump();
}

}  // namespace

TEST(DockerEngine, NegotiatesDownTo141) {
    REQUIRE_ENGINE();
    auto d = client();
    auto v = run_sync(d.version());
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->api_version, "1.41");
    EXPECT_EQ(d.api_version(), "1.41");
}

TEST(DockerEngine, PullsFromTheLocalRegistryAndReportsAMissingImage) {
    REQUIRE_ENGINE();
    auto d = client();
    std::vector<std::string> statuses;
    auto ok = run_sync(d.pull_image(engine_test::facts().image, std::nullopt,
                                    [&](const PullProgress& p) { statuses.push_back(p.status); }));
    ASSERT_TRUE(ok) << ok.error().message;
    ASSERT_FALSE(statuses.empty());
    // The engine closes a pull with a "Status:" line both when it downloaded the image and when it
    // already had it, so the check holds in any test order.
    EXPECT_NE(statuses.back().find("Status:"), std::string::npos) << statuses.back();
    auto missing = run_sync(d.pull_image("127.0.0.1:5000/mf/none:1", std::nullopt));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("not found"), std::string::npos) << missing.error().message;
}

TEST(DockerEngine, ContainerLifecycleLogsAndExitCode) {
    REQUIRE_ENGINE();
    auto d = client();
    ASSERT_TRUE(run_sync(d.pull_image(engine_test::facts().image, std::nullopt)));
    auto name = unique("mf-client-");
    // The pauses fix the order of the three lines: stdout and stderr reach the engine through
    // separate pipes and could otherwise be recorded the other way round.
    auto id = run_sync(d.create_container(name, run_body(engine_test::facts().image,
                                                           "echo out-1; sleep 0.2; echo err-1 >&2; sleep 0.2; echo out-2; exit 3")));
    ASSERT_TRUE(id) << id.error().message;
    // The same name again is a conflict.
    auto dup = run_sync(d.create_container(name, run_body(engine_test::facts().image, "true")));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().code, 409u);
    ASSERT_TRUE(run_sync(d.start_container(*id)));
    auto w = run_sync(d.wait_container(*id));
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->status_code, 3);
    // Asks for the last two of the three lines, so out-1 is missing from the text compared below.
    auto logs = run_sync(d.container_logs(*id, 2));
    ASSERT_TRUE(logs) << logs.error().message;
    std::string joined;
    for (auto& l : *logs) joined += l;
    EXPECT_EQ(joined, "err-1\nout-2\n");
    auto info = run_sync(d.inspect_container(*id));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, "exited");
    EXPECT_EQ(info->exit_code, 3);
    EXPECT_EQ(info->network_mode, "none");
    ASSERT_TRUE(run_sync(d.remove_container(*id, true, true, false)));
    auto gone = run_sync(d.inspect_container(*id));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, 404u);
}

TEST(DockerEngine, StatsOfARunningContainerAndAKill) {
    REQUIRE_ENGINE();
    auto d = client();
    ASSERT_TRUE(run_sync(d.pull_image(engine_test::facts().image, std::nullopt)));
    // The script spins instead of sleeping, so that the CPU total is sure to grow between the two
    // samples.
    auto id = run_sync(d.create_container(unique("mf-client-"),
                                          run_body(engine_test::facts().image, "while :; do :; done")));
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(run_sync(d.start_container(*id)));
    auto a = run_sync(d.stats_once(*id));
    ASSERT_TRUE(a) << a.error().message;
    // The totals are running counters; the pause puts measurable CPU time between the samples,
    // which the strict comparisons below need.
    std::this_thread::sleep_for(300ms);
    auto b = run_sync(d.stats_once(*id));
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_TRUE(b->memory_usage.has_value());
    EXPECT_GT(b->cpu_total, a->cpu_total);
    EXPECT_GT(b->system_total, a->system_total);
    ASSERT_TRUE(run_sync(d.kill_container(*id)));
    auto w = run_sync(d.wait_container(*id));
    ASSERT_TRUE(w);
    // 137 is 128 + 9, the exit status of a process ended by SIGKILL.
    EXPECT_EQ(w->status_code, 137);
    EXPECT_TRUE(run_sync(d.remove_container(*id, true, true, false)));
    // Statistics of a container that is gone fail.
    EXPECT_FALSE(run_sync(d.stats_once(*id)));
}

TEST(DockerEngine, NetworkCreateInspectRemove) {
    REQUIRE_ENGINE();
    auto d = client();
    auto name = unique("mf-client-net-");
    nlohmann::json body = {{"Name", name}, {"CheckDuplicate", true}, {"Driver", "bridge"}, {"Internal", true}};
    auto id = run_sync(d.create_network(body.dump()));
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(run_sync(d.pull_image(engine_test::facts().image, std::nullopt)));
    // EndpointsConfig is keyed by the network's name, so the container joins the new network as it
    // is created.
    nlohmann::json cbody = {{"Image", engine_test::facts().image},
                            {"Cmd", {"sleep", "30"}},
                            {"NetworkingConfig", {{"EndpointsConfig", {{name, {{"Aliases", {"svc"}}}}}}}}};
    auto cid = run_sync(d.create_container(unique("mf-client-"), cbody.dump()));
    ASSERT_TRUE(cid) << cid.error().message;
    ASSERT_TRUE(run_sync(d.start_container(*cid)));
    auto n = run_sync(d.inspect_network(name));
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_TRUE(n->internal);
    // The engine lists a network's running containers by full id, so the container has to be
    // started before this inspect.
    EXPECT_EQ(n->containers, std::vector<std::string>{*cid});
    // The container goes first, because the engine refuses to remove a network that still has a
    // running container attached.
    ASSERT_TRUE(run_sync(d.stop_container(*cid, 1)));
    ASSERT_TRUE(run_sync(d.remove_container(*cid, true, true, false)));
    ASSERT_TRUE(run_sync(d.remove_network(name)));
    auto gone = run_sync(d.inspect_network(name));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, 404u);
}
