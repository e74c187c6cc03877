// The Docker job runner's container plan and its checks before anything reaches the engine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mw_runner/docker_runner.hpp"
#include "run_sync.hpp"
#include "standin_engine.hpp"

using namespace mw_compute::runner;
using json = nlohmann::json;
using testutil::run_sync;

namespace {

// The edit runs last, so a test can override the id and image as well as add settings.
DockerJob job_with(std::function<void(DockerJob&)> edit) {
    DockerJob j;
    j.id = "3f2a9c1e-7b4d-4c1a-9e2f-0123456789ab";
    j.config.docker_image = "mf/busybox:1";
    edit(j);
    return j;
}

// Plans with fixed paths and returns the request body as JSON. The container name is checked on
// every call: it uses the first eight characters of the job id, so tests that change the id cannot
// go through here. Tests that expect a refusal call the planner directly.
json plan_body(const DockerJob& j, EffectiveLimits lim = {}, std::optional<std::string> net = std::nullopt,
               std::optional<std::string> api = std::nullopt) {
    auto p = plan_job_container(j, lim, "/w/j/workspace", "/w/j", net, api);
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    EXPECT_EQ(p->name, "marrowfen-job-3f2a9c1e");
    return json::parse(p->body_json);
}

}  // namespace

// The whole body is compared, so a field added to the plan makes this fail until it is listed
// here. The semicolon before the echo matters: the exit code is written even when the script
// fails, and if the cd fails its status is what gets recorded.
TEST(DockerRunnerPlan, BodyOfAPlainJob) {
    auto b = plan_body(job_with([](DockerJob&) {}));
    json want = {{"Image", "mf/busybox:1"},
                 {"Cmd", {"sh", "-c",
                          "cd /workspace && sh /job/run.sh > /job/stdout.log 2> /job/stderr.log; echo $? > "
                          "/job/exit_code"}},
                 {"WorkingDir", "/workspace"},
                 {"Env", {"MF_OUTPUTS=/job/outputs.env", "MF_SUMMARY=/job/summary.md"}},
                 {"HostConfig",
                  {{"Binds", {"/w/j/workspace:/workspace:rw", "/w/j:/job:rw"}},
                   {"NanoCpus", 1000000000},
                   {"Memory", 67108864},
                   {"PidsLimit", 512},
                   {"CapDrop", {"ALL"}},
                   {"CapAdd", {"DAC_OVERRIDE"}},
                   {"SecurityOpt", {"no-new-privileges"}},
                   {"NetworkMode", "none"}}}};
    EXPECT_EQ(b, want);
}

// Cores become billionths of a CPU and megabytes become bytes: 4 cores give 4000000000 and 8192 MB
// give 8589934592. A job's own request can lower these limits but not raise them, and memory does
// not go below 64 MiB.
TEST(DockerRunnerPlan, Resources) {
    struct Case {
        std::optional<int64_t> nano, mem, shm;
        uint32_t cores;
        uint64_t mb;
        // These need 64 bits, since 4000000000 is already past the 32-bit signed range.
        int64_t want_nano, want_mem;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, 1, 64, 1000000000, 67108864},
        {std::nullopt, std::nullopt, std::nullopt, 4, 8192, 4000000000, 8589934592},
        {int64_t(9000000000), int64_t(1) << 40, std::nullopt, 2, 512, 2000000000, 536870912},  // ceilings win
        {int64_t(500000000), int64_t(1), std::nullopt, 2, 512, 500000000, 67108864},           // floors
        {int64_t(-5), int64_t(-5), int64_t(1) << 26, 2, 512, 1, 67108864},
    };
    for (auto& c : cases) {
        auto b = plan_body(job_with([&](DockerJob& j) {
                               // The container section is optional and has to be created before
                               // its resources can be set.
                               j.config.container = mw_compute::job::JobContainer{};
                               j.config.container->resources = {c.nano, c.mem, c.shm};
                           }),
                           EffectiveLimits{c.cores, c.mb, 1});
        EXPECT_EQ(b["HostConfig"]["NanoCpus"], c.want_nano);
        EXPECT_EQ(b["HostConfig"]["Memory"], c.want_mem);
        // In the last row a negative CPU request is raised to 1 and the memory to 67108864. The
        // shared memory asked for is exactly that size, which shows that a request equal to the
        // limit is accepted.
        EXPECT_EQ(b["HostConfig"].contains("ShmSize"), c.shm.has_value());
        if (c.shm) {
            EXPECT_EQ(b["HostConfig"]["ShmSize"], *c.shm);
        }
    }
}

// /dev/shm is the container's memory: never more than its memory limit, never negative.
TEST(DockerRunnerPlan, ShmBoundedByTheMemoryLimit) {
    // The job has 512 MiB, or 536870912 bytes. The second entry is a single byte more and is
    // refused, so the size is not quietly lowered to fit, as CPU and memory requests are.
    const std::pair<int64_t, std::string> refused[] = {
        {int64_t(1) << 40, "container shm_bytes 1099511627776 exceeds the job's memory limit of 536870912 bytes"},
        {(int64_t(512) << 20) + 1, "container shm_bytes 536870913 exceeds the job's memory limit of 536870912 bytes"},
        {-1, "container shm_bytes -1 is negative"},
    };
    for (const auto& [shm, message] : refused) {
        auto j = job_with([&](DockerJob& j) {
            j.config.container = mw_compute::job::JobContainer{};
            j.config.container->resources.shm_bytes = shm;
        });
        auto p = plan_job_container(j, EffectiveLimits{1, 512, 1}, "/w", "/j", std::nullopt, std::nullopt);
        ASSERT_FALSE(p) << shm;
        EXPECT_EQ(p.error().message, message);
    }
    // The limit is the container's own memory, lowered by its resources.
    auto j = job_with([&](DockerJob& j) {
        j.config.container = mw_compute::job::JobContainer{};
        j.config.container->resources.memory_bytes = int64_t(128) << 20;
        // One byte over the 128 MiB the job asked for, though far below the 512 MiB it could have
        // had. Comparing with the larger figure would let it through.
        j.config.container->resources.shm_bytes = (int64_t(128) << 20) + 1;
    });
    auto p = plan_job_container(j, EffectiveLimits{1, 512, 1}, "/w", "/j", std::nullopt, std::nullopt);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "container shm_bytes 134217729 exceeds the job's memory limit of 134217728 bytes");
}

TEST(DockerRunnerPlan, PortsNeedNetwork) {
    // Makes a job with container port 8080 and an optional host port. The address asks for all
    // interfaces so that the published case can show what becomes of it.
    auto with_port = [](std::optional<uint16_t> host, bool network) {
        return job_with([=](DockerJob& j) {
            j.requirements.network = network;
            j.config.container = mw_compute::job::JobContainer{};
            j.config.container->ports = {{8080, host, std::string("0.0.0.0")}};
        });
    };
    // A host port means publishing, which a job without a network cannot do, so the plan is
    // refused instead of dropping the port.
    auto refused = plan_job_container(with_port(8080, false), {}, "/w", "/j", std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "container ports need network access: set network: true");
    // Without a host port the container port is only declared. That needs no network, and the job
    // stays cut off.
    auto exposed = plan_body(with_port(std::nullopt, false));
    EXPECT_EQ(exposed["ExposedPorts"], json({{"8080/tcp", json::object()}}));
    EXPECT_EQ(exposed["HostConfig"]["NetworkMode"], "none");
    EXPECT_FALSE(exposed["HostConfig"].contains("PortBindings"));
    auto published = plan_body(with_port(18080, true));
    // With network access the mode is left out altogether, so the engine uses its default network.
    EXPECT_FALSE(published["HostConfig"].contains("NetworkMode"));
    EXPECT_EQ(published["HostConfig"]["PortBindings"],
              json({{"8080/tcp", json::array({{{"HostIp", "127.0.0.1"}, {"HostPort", "18080"}}})}}));
    // With services the job joins their network as "main", and may publish.
    auto svc = plan_body(with_port(18080, false), {}, std::string("mf-svc-x"));
    EXPECT_FALSE(svc["HostConfig"].contains("NetworkMode"));
    EXPECT_EQ(svc["NetworkingConfig"], json({{"EndpointsConfig", {{"mf-svc-x", {{"Aliases", {"main"}}}}}}}));
    // A bad volume is refused after the port check.
    auto vol = with_port(std::nullopt, false);
    // The port has no host side and so passes its own check, which leaves the volume as the one
    // reason for refusal. A host path is not accepted as a source.
    vol.config.container->volumes = {{std::string("/etc"), "/x", true}};
    auto bad = plan_job_container(vol, {}, "/w", "/j", std::nullopt, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "container volume source \"/etc\" is not a named volume");
}

TEST(DockerRunnerPlan, EnvironmentOrderTokenAndApiBase) {
    auto j = job_with([](DockerJob& j) {
        // A name that starts with a digit or contains a hyphen is left out without an error, and
        // the remaining variables still go in.
        j.config.env = {{"1BAD", "x"}, {"A", "1"}};
        j.config.secrets = {{"TOKEN", "s3"}, {"bad-name", "y"}};
        j.config.container = mw_compute::job::JobContainer{};
        j.config.container->env = {{"A", "2"}, {"_C", "3"}};
    });
    auto no_token = plan_body(j, {}, std::nullopt, std::string("http://127.0.0.1:7878"));
    // The order is job variables, secrets, container variables, then the runner's own. "A" appears
    // twice because duplicates are not merged; the container's value comes after the job's. The
    // API address was given but is absent, since it is passed on only together with a job token.
    EXPECT_EQ(no_token["Env"],
              json({"A=1", "TOKEN=s3", "A=2", "_C=3", "MF_OUTPUTS=/job/outputs.env", "MF_SUMMARY=/job/summary.md"}));
    j.config.job_token = "mfj.tok";
    // With a token but no API address, the token is the last entry and no address is added.
    auto no_api = plan_body(j);
    EXPECT_EQ(no_api["Env"].back(), "MF_JOB_TOKEN=mfj.tok");
    // Without a network the base stays as given; with one a loopback base is made reachable.
    auto isolated = plan_body(j, {}, std::nullopt, std::string("http://127.0.0.1:7878"));
    EXPECT_EQ(isolated["Env"].back(), "MF_API_URL=http://127.0.0.1:7878");
    EXPECT_FALSE(isolated["HostConfig"].contains("ExtraHosts"));
    j.requirements.network = true;
    auto reach = plan_body(j, {}, std::nullopt, std::string("http://127.0.0.1:7878"));
    EXPECT_EQ(reach["Env"].back(), "MF_API_URL=http://host.docker.internal:7878");
    // The rewritten host name has to resolve inside the container; this entry maps it to the
    // host's gateway address. It is added only when the address was rewritten and the job has a
    // network.
    EXPECT_EQ(reach["HostConfig"]["ExtraHosts"], json({"host.docker.internal:host-gateway"}));
    // An address that is not loopback already means the same machine inside the container, so it
    // needs neither the rewrite nor the extra host.
    auto remote = plan_body(j, {}, std::nullopt, std::string("http://peer.example:7878"));
    EXPECT_EQ(remote["Env"].back(), "MF_API_URL=http://peer.example:7878");
    EXPECT_FALSE(remote["HostConfig"].contains("ExtraHosts"));
}

// Loopback is recognised as "localhost", as IPv6 ::1 and as 127.x addresses such as 127.1.2.3.
// Only the host part is replaced; port and trailing slash stay. Text that is not a URL comes back
// as it was, marked unchanged.
TEST(DockerRunnerPlan, ApiBaseRewrite) {
    struct Case {
        const char *in, *out;
        bool changed;
    } cases[] = {
        {"http://127.0.0.1:7878", "http://host.docker.internal:7878", true},
        {"http://localhost:9000/", "http://host.docker.internal:9000/", true},
        {"http://127.1.2.3:80", "http://host.docker.internal:80", true},
        {"http://[::1]:7878", "http://host.docker.internal:7878", true},
        {"http://10.1.2.3:7878", "http://10.1.2.3:7878", false},
        {"not a url", "not a url", false},
    };
    for (auto& c : cases) {
        auto [out, changed] = container_api_base(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(changed, c.changed) << c.in;
    }
}

// Surrounding white space and one sign are accepted, and the rest must be digits to the end. The
// value must fit 32 bits: 2147483648 is one too many, while -2147483648 just fits. An empty or
// damaged file gives no value, so it cannot pass for exit code 0.
TEST(DockerRunnerPlan, ExitCodeFile) {
    struct Case {
        const char* text;
        std::optional<int32_t> want;
    } cases[] = {{"0\n", 0},        {"+5\n", 5},         {" -3 ", -3},          {"7", 7},
                 {"abc", std::nullopt}, {"", std::nullopt}, {"5x", std::nullopt}, {"+-5", std::nullopt},
                 {"2147483648", std::nullopt}, {"-2147483648", INT32_MIN}};
    for (auto& c : cases) EXPECT_EQ(parse_exit_code_file(c.text), c.want) << c.text;
}

TEST(DockerRunner, RefusalsBeforeAnythingReachesTheEngine) {
    // Every request would be answered with an error, but none may arrive; the check after the loop
    // relies on that, and it covers creating the runner too.
    standin::Engine e([](const standin::Request&) { return standin::json_reply(500, "{}"); });
    auto r = JobRunner::with_socket(e.socket_path(), "/nonexistent/jobs");
    ASSERT_TRUE(r) << r.error().message;
    // The tag is part of the match: "alpine" alone is refused although "alpine:3.19" is listed.
    r->set_allowed_images({"alpine:3.19"});
    // The first job also has an image outside the list, yet its error names the id, so the id is
    // checked first. That order matters because the id becomes part of a directory path.
    struct Case {
        DockerJob job;
        const char* want;
    } cases[] = {
        {job_with([](DockerJob& j) { j.id = "../x"; }), "invalid job id"},
        {job_with([](DockerJob& j) { j.config.docker_image = "alpine"; }),
         "docker image 'alpine' is not in the worker allowlist"},
        {job_with([](DockerJob& j) {
             // The job's own image must be an allowed one, or the run would be refused before the
             // service image is looked at.
             j.config.docker_image = "alpine:3.19";
             j.config.services = {{"cache", "redis:7", {}, {}, std::nullopt}};
         }),
         "service image 'redis:7' is not in the worker allowlist"},
    };
    for (auto& c : cases) {
        // Neither the repository nor the jobs directory exists, so these refusals must also come
        // before any work that needs them.
        auto out = run_sync(r->run(c.job, "/nonexistent/repo"));
        ASSERT_FALSE(out) << c.want;
        EXPECT_EQ(out.error().message, c.want);
    }
    EXPECT_TRUE(e.requests().empty());
    auto bad = JobRunner::with_socket("/nonexistent/docker.sock", "/tmp");
    ASSERT_FALSE(bad);
    // The runner gives one fixed text here, whatever the client's own reason for the failed
    // connection was.
    EXPECT_EQ(bad.error().message, "failed to connect to Docker socket");
}

TEST(DockerRunner, CutWaitGivesMinusOneAndCleansUp) {
    standin::Engine e([](const standin::Request& r) {
        if (r.target == "/version") return standin::version_reply("1.41");
        // The pull needs a stream that ends properly; a bare 204 would not stand for the progress
        // records a real one sends.
        if (r.target.find("/images/create") != std::string::npos) {
            standin::Reply p;
            p.chunks = {"{\"status\":\"ok\"}\n"};
            return p;
        }
        if (r.target.find("/containers/create") != std::string::npos)
            return standin::json_reply(201, R"({"Id":"cid1"})");
        if (r.target.ends_with("/wait")) {
            standin::Reply cut;
            // The wait ends without a status, so the runner cannot learn from the engine how the
            // container finished.
            cut.close_after_headers = true;
            return cut;
        }
        // Statistics fail throughout, and the run must still deliver its report.
        if (r.target.find("/stats") != std::string::npos) return standin::json_reply(500, R"({"message":"gone"})");
        return standin::json_reply(204, "");
    });
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char t[] = "/tmp/mfrunu-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(t);
    std::filesystem::create_directories(dir / "repo");
    // No allowlist is set on this runner, and the job's image is accepted as it is.
    auto r = JobRunner::with_socket(e.socket_path(), dir / "jobs");
    ASSERT_TRUE(r);
    auto j = job_with([](DockerJob& j) { j.config.timeout_secs = 30; });
    auto rep = run_sync(r->run(j, dir / "repo"));
    // Losing the wait is not an error of the run: a report comes back, and -1 in it stands for the
    // unknown exit code.
    ASSERT_TRUE(rep) << rep.error().message;
    EXPECT_EQ(rep->exit_code, -1);
    auto t2 = e.targets();
    // The container is searched for in the whole list of requests, so this does not depend on what
    // else is sent around the removal. Forced removal matters here, as the container might still
    // be running when the wait is lost.
    EXPECT_NE(std::find(t2.begin(), t2.end(), "DELETE /v1.41/containers/cid1?v=true&force=true&link=false"), t2.end());
    // A kill would mean that the lost wait had been handled like a job that ran out of time.
    EXPECT_EQ(std::count_if(t2.begin(), t2.end(), [](auto& s) { return s.find("/kill") != std::string::npos; }), 0);
    // The runner removes the job's own directory; the line below only clears what this test
    // created.
    EXPECT_FALSE(std::filesystem::exists(dir / "jobs" / j.id));
    std::filesystem::remove_all(dir);
}
