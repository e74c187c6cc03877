// Service containers against the recording stand-in: names, the create body, health sequences,
// start order, stale clean-up and the tear-down after each kind of failure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mw_runner/services.hpp"
#include "run_sync.hpp"
#include "standin_engine.hpp"

using namespace mw_compute::runner;
using mw_compute::job::JobService;
using mw_compute::job::PortBinding;
using mw_compute::job::ServiceHealth;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testutil::run_sync;

namespace {

const char* kJob = "3f2a9c1e-7b4d-4c1a-9e2f-0123456789ab";

HealthPolling fast() { return HealthPolling{20ms, 1}; }

std::string inspect_with_health(const std::string& status) {
    return R"({"Id":"c","State":{"Status":"running","Running":true,"Health":{"Status":")" + status + R"("}}})";
}

}  // namespace

TEST(Services, Names) {
    EXPECT_EQ(service_network_name(kJob), "mf-svc-marrowfen-job-3f2a9c1e");
    EXPECT_EQ(service_container_name(kJob, "postgres"), "mf-svc-marrowfen-job-3f2a9c1e-marrowfen-job-postgres");
    // Only the first 8 characters count: these two collide.
    EXPECT_EQ(service_container_name(kJob, "database-a"), service_container_name(kJob, "database-b"));
    EXPECT_EQ(service_container_name(kJob, "my db"), "mf-svc-marrowfen-job-3f2a9c1e-marrowfen-job-my-db");
    EXPECT_LE(service_network_name(std::string(200, 'x')).size(), 48u);
}

TEST(Services, ContainerBody) {
    JobService s;
    s.name = "pg";
    s.image = "postgres:16";
    s.env = {{"1BAD", "x"}, {"A-B", "x"}, {"POSTGRES_PASSWORD", "pw"}, {"_X", "1"}, {"a1", "2"}};
    s.ports = {PortBinding{5432, 15432, std::string("0.0.0.0")}, PortBinding{6379, std::nullopt, std::nullopt}};
    s.health = ServiceHealth{"pg_isready", 2, 3, 4};
    auto j = json::parse(service_container_body(s, "mf-svc-n", ServiceLimits{2'000'000'000, 268435456}));
    EXPECT_EQ(j["Image"], "postgres:16");
    EXPECT_EQ(j["Env"], json({"POSTGRES_PASSWORD=pw", "_X=1", "a1=2"}));
    EXPECT_EQ(j["ExposedPorts"], json({{"5432/tcp", json::object()}, {"6379/tcp", json::object()}}));
    EXPECT_EQ(j["HostConfig"]["PortBindings"],
              json({{"5432/tcp", json::array({{{"HostIp", "127.0.0.1"}, {"HostPort", "15432"}}})}}));
    EXPECT_EQ(j["HostConfig"]["PidsLimit"], 512);
    EXPECT_EQ(j["HostConfig"]["NanoCpus"], 2000000000);
    EXPECT_EQ(j["HostConfig"]["Memory"], 268435456);
    EXPECT_EQ(j["Healthcheck"], json({{"Test", {"CMD-SHELL", "pg_isready"}},
                                      {"Interval", 2000000000ull},
                                      {"Timeout", 3000000000ull},
                                      {"Retries", 4},
                                      {"StartPeriod", 30000000000ull}}));
    EXPECT_EQ(j["NetworkingConfig"], json({{"EndpointsConfig", {{"mf-svc-n", {{"Aliases", {"pg"}}}}}}}));
    EXPECT_FALSE(j.contains("Cmd"));

    JobService bare;
    bare.name = "cache";
    bare.image = "redis";
    auto b = json::parse(service_container_body(bare, "n", ServiceLimits{}));
    EXPECT_FALSE(b.contains("ExposedPorts"));
    EXPECT_FALSE(b.contains("Healthcheck"));
    EXPECT_EQ(b["HostConfig"], json({{"PidsLimit", 512}}));
    EXPECT_EQ(b["Env"], json::array());
}

TEST(Services, HealthSequences) {
    struct Case {
        const char* name;
        std::vector<std::string> states;  // answers of successive inspects; the last repeats
        bool ok;
        const char* want;
    } cases[] = {
        {"healthy after starting", {"starting", "starting", "healthy"}, true, ""},
        {"unhealthy", {"starting", "unhealthy"}, false, "service db unhealthy:\nlast words\n"},
        {"never healthy", {"starting"}, false, "service db never became healthy:\nlast words\n"},
        {"no health record", {""}, false, "service db never became healthy:\nlast words\n"},
    };
    for (auto& c : cases) {
        size_t i = 0;
        standin::Engine e([&](const standin::Request& r) {
            if (r.target == "/version") return standin::version_reply("1.41");
            if (r.target.find("/logs") != std::string::npos) {
                std::string f(8, '\0');
                f[0] = 2, f[7] = 11;
                return standin::json_reply(200, f + "last words\n");
            }
            auto& st = c.states[std::min(i++, c.states.size() - 1)];
            return standin::json_reply(200, st.empty() ? R"({"Id":"c","State":{"Status":"running"}})"
                                                       : inspect_with_health(st));
        });
        auto d = *DockerClient::connect(e.socket_path());
        auto t0 = std::chrono::steady_clock::now();
        auto r = run_sync(wait_service_healthy(d, "db", "c", ServiceHealth{"true", 0, 0, 0}, fast()));
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(r.error().message, c.want) << c.name;
        }
        if (std::string(c.name) == "never healthy") {
            // retries 0: the budget is only the extra seconds (1 s here).
            auto took = std::chrono::steady_clock::now() - t0;
            EXPECT_GE(took, 1s);
            EXPECT_LT(took, 3s);
        }
    }
}

TEST(Services, HealthWaitReturnsInspectFailure) {
    standin::Engine e([](const standin::Request& r) {
        if (r.target == "/version") return standin::version_reply("1.41");
        return standin::json_reply(404, R"({"message":"No such container: c"})");
    });
    auto d = *DockerClient::connect(e.socket_path());
    auto r = run_sync(wait_service_healthy(d, "db", "c", ServiceHealth{"true", 1, 1, 1}, fast()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Docker responded with status code 404: No such container: c");
}

namespace {

// An engine for whole starts: a stale network with two containers, services created as
// c-<n>, healthy at once; `fail_create_at` makes the n-th create (1-based) a 409.
struct StartEngine {
    int fail_create_at = 0;
    bool stale = false;
    bool fail_network = false;
    int creates = 0;
    standin::Engine engine{[this](const standin::Request& r) { return answer(r); }};

    standin::Reply answer(const standin::Request& r) {
        if (r.target == "/version") return standin::version_reply("1.41");
        if (r.method == "GET" && r.target.find("/networks/") != std::string::npos) {
            if (!stale) return standin::json_reply(404, R"({"message":"network not found"})");
            stale = false;
            return standin::json_reply(200, R"({"Name":"n","Id":"old","Containers":{"old1":{},"old2":{}}})");
        }
        if (r.target.ends_with("/networks/create")) {
            if (fail_network) return standin::json_reply(409, R"({"message":"network with name exists"})");
            return standin::json_reply(201, R"({"Id":"net1"})");
        }
        if (r.target.find("/images/create") != std::string::npos) {
            standin::Reply p;
            p.chunks = {"{\"status\":\"ok\"}\n"};
            return p;
        }
        if (r.target.find("/containers/create") != std::string::npos) {
            ++creates;
            if (creates == fail_create_at) return standin::json_reply(409, R"({"message":"name in use"})");
            return standin::json_reply(201, R"({"Id":"c-)" + std::to_string(creates) + R"("})");
        }
        if (r.target.ends_with("/json")) return standin::json_reply(200, inspect_with_health("healthy"));
        return standin::json_reply(204, "");
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (auto& t : engine.targets())
            if (t != "GET /version") out.push_back(t);
        return out;
    }
};

std::vector<JobService> two_services() {
    JobService db{"db", "mf/db:1", {}, {}, ServiceHealth{"true", 1, 1, 1}};
    JobService cache{"cache", "mf/cache:1", {}, {}, std::nullopt};
    return {db, cache};
}

}  // namespace

TEST(Services, StartCreatesInOrderThenWaits) {
    StartEngine se;
    se.stale = true;
    auto d = *DockerClient::connect(se.engine.socket_path());
    auto set = run_sync(start_job_services(d, kJob, two_services(), "mf-svc-marrowfen-job-3f2a9c1e", false, {}, fast()));
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(set->network, "mf-svc-marrowfen-job-3f2a9c1e");
    EXPECT_EQ(set->containers, (std::vector<std::pair<std::string, std::string>>{{"db", "c-1"}, {"cache", "c-2"}}));
    const std::string v = "/v1.41";
    std::vector<std::string> want = {
        "GET " + v + "/networks/mf-svc-marrowfen-job-3f2a9c1e",
        "DELETE " + v + "/containers/old1?v=true&force=true&link=false",
        "DELETE " + v + "/containers/old2?v=true&force=true&link=false",
        "DELETE " + v + "/networks/mf-svc-marrowfen-job-3f2a9c1e",
        "POST " + v + "/networks/create",
        "POST " + v + "/images/create?fromImage=mf%2Fdb%3A1",
        "POST " + v + "/containers/create?name=mf-svc-marrowfen-job-3f2a9c1e-marrowfen-job-db",
        "POST " + v + "/containers/c-1/start",
        "POST " + v + "/images/create?fromImage=mf%2Fcache%3A1",
        "POST " + v + "/containers/create?name=mf-svc-marrowfen-job-3f2a9c1e-marrowfen-job-cache",
        "POST " + v + "/containers/c-2/start",
        // Only the service with a health check is waited for.
        "GET " + v + "/containers/c-1/json",
    };
    EXPECT_EQ(se.calls(), want);
    auto net = json::parse(se.engine.requests()[5].body);
    EXPECT_EQ(net, json({{"Name", "mf-svc-marrowfen-job-3f2a9c1e"},
                         {"CheckDuplicate", true},
                         {"Driver", "bridge"},
                         {"Internal", true},
                         {"Attachable", false},
                         {"Ingress", false},
                         {"EnableIPv6", false},
                         {"Options", json::object()},
                         {"Labels", json::object()}}));
    // Pulls of service images carry no login.
    EXPECT_EQ(se.engine.requests()[6].registry_auth, "");

    se.engine.requests();
    run_sync(set->teardown(d));
    auto calls = se.calls();
    std::vector<std::string> tail(calls.end() - 5, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"POST " + v + "/containers/c-1/stop?t=5",
                                              "DELETE " + v + "/containers/c-1?v=true&force=true&link=false",
                                              "POST " + v + "/containers/c-2/stop?t=5",
                                              "DELETE " + v + "/containers/c-2?v=true&force=true&link=false",
                                              "DELETE " + v + "/networks/mf-svc-marrowfen-job-3f2a9c1e"}));
}

TEST(Services, FailuresTearDownWhatStarted) {
    const std::string v = "/v1.41";
    {
        // The second create collides: the first service and the network go.
        StartEngine se;
        se.fail_create_at = 2;
        auto d = *DockerClient::connect(se.engine.socket_path());
        auto r = run_sync(start_job_services(d, kJob, two_services(), "n", true, {}, fast()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "failed to create service cache");
        EXPECT_EQ(r.error().causes, std::vector<std::string>{"Docker responded with status code 409: name in use"});
        auto calls = se.calls();
        std::vector<std::string> tail(calls.end() - 3, calls.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"POST " + v + "/containers/c-1/stop?t=5",
                                                  "DELETE " + v + "/containers/c-1?v=true&force=true&link=false",
                                                  "DELETE " + v + "/networks/n"}));
        EXPECT_EQ(json::parse(se.engine.requests()[2].body)["Internal"], false);
    }
    {
        StartEngine se;
        se.fail_network = true;
        auto d = *DockerClient::connect(se.engine.socket_path());
        auto r = run_sync(start_job_services(d, kJob, two_services(), "n", false, {}, fast()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "failed to create services network");
        EXPECT_EQ(se.calls().back(), "POST " + v + "/networks/create");  // nothing else was started
    }
}
