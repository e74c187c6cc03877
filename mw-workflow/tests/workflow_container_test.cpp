#include "mw_workflow/workflow_container.hpp"

#include <gtest/gtest.h>

#include "mw_workflow/workflow_job.hpp"

using namespace mw_compute::workflow;

namespace {

YamlValue yaml(std::string_view text) {
    auto v = parse_yaml(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : YamlValue{};
}

std::expected<std::optional<JobContainer>, ContextError> container_of(std::string_view text) {
    YamlValue v = yaml(text);
    return parse_container(&v, "build");
}

std::expected<std::map<std::string, WorkflowService>, ContextError> services_of(std::string_view text) {
    YamlValue v = yaml(text);
    return parse_services(&v, "build");
}

}  // namespace

TEST(WorkflowContainer, Containers) {
    auto short_form = container_of("node:20");
    ASSERT_TRUE(short_form.has_value());
    EXPECT_EQ(**short_form, JobContainer{.image = "node:20"});
    EXPECT_EQ(parse_container(nullptr, "build").value(), std::nullopt);

    auto full = container_of(R"(
image: ghcr.io/x/y:1
credentials: {username: u, password: ''}
ports: [8080, '127.0.0.1:5432:5432', '9000:90', 0]
volumes: ['cache:/cache:ro', /data, 'v.1_a-b:/w:rw']
options: --cpus 1.5 --memory=2g --shm-size 64m --ulimit nofile=1024 --init --foo=1 bar --cpus=0.5
env: {A: 1}
)");
    ASSERT_TRUE(full.has_value()) << full.error().message;
    JobContainer want{
        .image = "ghcr.io/x/y:1",
        .credentials = JobContainerCredentials{"u", ""},
        .env = {{"A", "1"}},
        .ports = {{8080, std::nullopt, std::nullopt}, {5432, 5432, "127.0.0.1"}, {90, 9000, std::nullopt}, {0, {}, {}}},
        .volumes = {{"cache", "/cache", true}, {std::nullopt, "/data", false}, {"v.1_a-b", "/w", false}},
        .resources = {500'000'000, 2147483648, 67108864},
        .options = "--cpus 1.5 --memory=2g --shm-size 64m --ulimit nofile=1024 --init --foo=1 bar --cpus=0.5",
    };
    EXPECT_EQ(**full, want);
    auto max_cpus = container_of("{image: x, options: '--cpus 1024 -m 512'}");
    ASSERT_TRUE(max_cpus.has_value());
    EXPECT_EQ((*max_cpus)->resources, (ContainerResources{1024'000'000'000, 512, std::nullopt}));
}

TEST(WorkflowContainer, ContainerRefusals) {
    struct Case {
        const char* yaml;
        const char* error;
    };
    const Case cases[] = {
        {"''", "job build container needs an image"},
        {"{image: ''}", "job build container needs an image"},
        {"{env: {}}", "job build container needs an image"},
        {"[x]", "job build container must be an image string or a mapping"},
        {"null", "job build container must be an image string or a mapping"},
        {"{image: x, credentials: u}", "job build container credentials must be a mapping"},
        {"{image: x, credentials: {username: u}}", "job build container credentials need a username and password"},
        {"{image: x, ports: 80}", "job build container ports must be a list"},
        {"{image: x, ports: [[80]]}", "job build container has a bad port entry"},
        {"{image: x, ports: ['::1:80:80']}", "job build service container has bad port \"::1:80:80\""},
        {"{image: x, ports: [70000]}", "job build service container has bad port \"70000\""},
        {"{image: x, ports: [':80:80']}", "job build service container has bad port \":80:80\""},
        {"{image: x, ports: ['-1']}", "job build service container has bad port \"-1\""},
        {"{image: x, volumes: /a}", "job build container volumes must be a list"},
        {"{image: x, volumes: [{a: b}]}", "job build container has a bad volume entry"},
        {"{image: x, volumes: ['/host:/data']}", "job build has bad container volume \"/host:/data\""},
        {"{image: x, volumes: ['cache:data']}", "job build has bad container volume \"cache:data\""},
        {"{image: x, volumes: ['cache:/a/../b']}", "job build has bad container volume \"cache:/a/../b\""},
        {"{image: x, volumes: ['c:/a:rx']}", "job build has bad container volume \"c:/a:rx\""},
        {"{image: x, volumes: ['c:/a:ro:x']}", "job build has bad container volume \"c:/a:ro:x\""},
        {"{image: x, volumes: [':/a']}", "job build has bad container volume \":/a\""},
        {"{image: x, options: --cpus 0}", "job build has bad --cpus \"0\""},
        {"{image: x, options: --cpus 1025}", "job build has bad --cpus \"1025\""},
        {"{image: x, options: --cpus=-1}", "job build has bad --cpus \"-1\""},
        {"{image: x, options: --cpus abc}", "job build has bad --cpus \"abc\""},
        {"{image: x, options: --cpus inf}", "job build has bad --cpus \"inf\""},
        {"{image: x, options: --cpus}", "job build container flag --cpus needs a value"},
        {"{image: x, options: --memory 1gb}", "job build has bad --memory \"1gb\""},
        {"{image: x, options: -m 0}", "job build has bad --memory \"0\""},
        {"{image: x, options: --shm-size 512mb}", "job build has bad --shm-size \"512mb\""},
        {"{image: x, options: --network host}", "job build container forbids --network: the runner manages it"},
        {"{image: x, options: --network=host}", "job build container forbids --network: the runner manages it"},
        {"{image: x, options: --init --privileged}", "job build container forbids --privileged: the runner manages it"},
        {"{image: x, options: latest}", "job build container has bad options token \"latest\""},
        {"{image: x, options: '=x --init'}", "job build container has bad options token \"\""},
        {"{image: x, options: --foo -e}", "job build container forbids -e: the runner manages it"},
    };
    for (const auto& c : cases) {
        auto r = container_of(c.yaml);
        ASSERT_FALSE(r.has_value()) << c.yaml;
        EXPECT_EQ(r.error().message, c.error) << c.yaml;
    }
}

TEST(WorkflowContainer, Services) {
    auto s = services_of(R"(
pg-14.main:
  image: postgres:16
  ports: ['5432:5432']
  options: --health-cmd 'pg_isready -U app' --health-interval 5s --ulimit x --health-retries +7
  env: {POSTGRES_PASSWORD: pw}
_db:
  image: redis
  options: --health-interval 5s
cache:
  image: memcached
  options: "--health-cmd=\"true\" --health-timeout 1m --health-retries=0 --skip --health-interval 1500ms"
)");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    ASSERT_EQ(s->size(), 3u);
    const WorkflowService& pg = s->at("pg-14.main");
    EXPECT_EQ(pg.image, "postgres:16");
    EXPECT_EQ(pg.ports, (std::vector<PortBinding>{{5432, 5432, std::nullopt}}));
    EXPECT_EQ(pg.health, (ServiceHealth{"pg_isready -U app", 5, 30, 7}));
    EXPECT_EQ(pg.env, (std::map<std::string, std::string>{{"POSTGRES_PASSWORD", "pw"}}));
    EXPECT_EQ(s->at("_db").health, std::nullopt);
    EXPECT_EQ(s->at("cache").health, (ServiceHealth{"true", 2, 60, 0}));
    // A single "-" does not protect the next token from a skipped service option.
    auto swallowed = services_of("{db: {image: x, options: '--skip -x --health-cmd y'}}");
    ASSERT_TRUE(swallowed.has_value());
    EXPECT_EQ(swallowed->at("db").health, (ServiceHealth{"y", 30, 30, 3}));
    EXPECT_TRUE(parse_services(nullptr, "build").value().empty());
    // A job's configuration carries them as a list in name order; the options text stays behind.
    EXPECT_EQ(job_services(*s),
              (std::vector<JobService>{
                  {.name = "_db", .image = "redis", .env = {}, .ports = {}, .health = std::nullopt},
                  {.name = "cache", .image = "memcached", .env = {}, .ports = {}, .health = ServiceHealth{"true", 2, 60, 0}},
                  {.name = "pg-14.main", .image = "postgres:16", .env = pg.env, .ports = pg.ports, .health = pg.health},
              }));

    struct Case {
        std::string yaml;
        std::string error;
    };
    const Case cases[] = {
        {"[a]", "job build services must be a mapping"},
        {"{[a]: {image: x}}", "job build has a non-string service name"},
        {"{-pg: {image: x}}", "job build has bad service name \"-pg\""},
        {"{" + std::string(65, 'a') + ": {image: x}}", "job build has bad service name \"" + std::string(65, 'a') + "\""},
        {"{'a b': {image: x}}", "job build has bad service name \"a b\""},
        {"{db: redis}", "job build service db must be a mapping"},
        {"{db: {image: ''}}", "job build service db needs an image"},
        {"{db: {image: x, ports: 80}}", "job build service db ports must be a list"},
        {"{db: {image: x, ports: [{}]}}", "job build service db has a bad port entry"},
        {"{db: {image: x, ports: ['a:80']}}", "job build service db has bad port \"a:80\""},
        {"{db: {image: x, options: --health-interval 0s}}", "job build service db has bad duration \"0s\""},
        {"{db: {image: x, options: --health-timeout 1.5s}}", "job build service db has bad duration \"1.5s\""},
        {"{db: {image: x, options: --health-retries -1}}", "job build service db has bad retries \"-1\""},
        {"{db: {image: x, options: --health-cmd}}", "job build service db flag --health-cmd needs a value"},
        {"{db: {image: x, options: -v /x}}", "job build service db has bad options token \"-v\""},
        {"{db: {image: x, options: '-x --skip'}}", "job build service db has bad options token \"-x\""},
    };
    for (const auto& c : cases) {
        auto r = services_of(c.yaml);
        ASSERT_FALSE(r.has_value()) << c.yaml;
        EXPECT_EQ(r.error().message, c.error) << c.yaml;
    }
}

TEST(WorkflowContainer, TextReaders) {
    using Tokens = std::vector<std::string>;
    EXPECT_EQ(split_options("  a  'b c'\"d\" '' e\u3000f \"unclosed rest"), (Tokens{"a", "b cd", "e", "f", "unclosed rest"}));
    EXPECT_EQ(split_options("x'' y"), (Tokens{"x", "y"}));
    EXPECT_TRUE(split_options(" \t\n").empty());

    struct Mem {
        const char* text;
        std::optional<int64_t> want;
    };
    for (auto [text, want] : {Mem{"512", 512}, {" 2G ", 2147483648}, {"64m", 67108864}, {"1k", 1024}, {"100b", 100},
                              {"+5", 5}, {"1 k", 1024}, {"1gb", std::nullopt}, {"512mb", std::nullopt},
                              {"0", std::nullopt}, {"-1", std::nullopt}, {"8589934592g", std::nullopt},
                              {"9223372036854775807", 9223372036854775807}, {"", std::nullopt}, {"k", std::nullopt}})
        EXPECT_EQ(parse_mem_bytes(text), want) << text;

    struct Dur {
        const char* text;
        std::optional<uint64_t> want;
    };
    for (auto [text, want] : {Dur{"1m30s", 90}, {"1500ms", 2}, {"90", 90}, {"0", 0}, {"+3", 3}, {"0s", std::nullopt},
                              {"1h", 3600}, {"1ms", 1}, {"2h1m1s1ms", 7262}, {"", std::nullopt}, {"-1s", std::nullopt},
                              {"1.5s", std::nullopt}, {"1 s", std::nullopt}, {"5", 5}, {"5s3", std::nullopt},
                              {"s", std::nullopt}, {"18446744073709551615s", std::nullopt}})
        EXPECT_EQ(parse_go_duration(text), want) << text;
}

TEST(WorkflowContainer, JobReadsServicesThenContainer) {
    auto job = parse_job("build", yaml("steps: [{run: x}]\ncontainer: node:20\nservices: {db: {image: pg}}\n"));
    ASSERT_TRUE(job.has_value()) << job.error().message;
    EXPECT_EQ(job->container, JobContainer{.image = "node:20"});
    EXPECT_EQ(job->services.at("db").image, "pg");
    auto both_bad = parse_job("build", yaml("steps: [{run: x}]\ncontainer: ''\nservices: []\n"));
    ASSERT_FALSE(both_bad.has_value());
    EXPECT_EQ(both_bad.error().message, "job build services must be a mapping");
}
