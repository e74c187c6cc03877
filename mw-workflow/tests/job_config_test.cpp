#include "mw_workflow/job_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mw_core/crypto.hpp"
#include "mw_core/hex.hpp"

using namespace mw_compute::job;

namespace {

// The message without the YAML reader's " at line L column C" suffix.
std::string bare(const ContextError& e) {
    auto p = e.message.find(" at line ");
    return p == std::string::npos ? e.message : e.message.substr(0, p);
}

JobStep step(std::string name, std::string run) { return JobStep{.name = std::move(name), .run = std::move(run)}; }

JobConfig minimal() {
    JobConfig c;
    c.name = "build";
    c.steps = {step("make", "make all")};
    c.docker_image = "alpine:3";
    c.timeout_secs = 600;
    return c;
}

// The record that tests/vectors/job_config_vectors.py writes as "full".
JobConfig full() {
    JobConfig c;
    c.name = "Bau \"ü\" \\ é";
    JobStep a = step("a\tb", "echo 1\necho 2\r\n");
    a.continue_on_error = true;
    a.working_directory = "sub dir";
    a.id = "s1";
    JobStep ctl = step("ctl", "\x01\x08\x0c\x1f\x7f\u2028");
    ctl.condition = RunCondition::of_expr("needs.a.result == 'success'");
    JobStep last = step("last", "true");
    last.condition = RunCondition::always();
    c.steps = {a, ctl, last};
    c.docker_image = "ghcr.io/x/y:1";
    c.timeout_secs = UINT64_MAX;
    c.env = {{"PORT", "8080"}, {"B", "two words"}, {"A", "1"}};
    c.secrets = {{"TOKEN", "s3cr\u00e9t"}};
    c.artifacts = {"out/a.bin", "日本"};
    c.outputs = {{"ver", "${{ steps.s1.outputs.ver }}"}};
    c.services = {
        JobService{.name = "db",
                   .image = "postgres:16",
                   .env = {{"POSTGRES_PASSWORD", "pw"}},
                   .ports = {{5432, 15432, "0.0.0.0"}},
                   .health = ServiceHealth{"pg_isready", 5, 3, 4294967295u}},
        JobService{.name = "cache", .image = "redis", .env = {}, .ports = {}, .health = std::nullopt},
    };
    c.container = JobContainer{
        .image = "node:20",
        .credentials = JobContainerCredentials{"u", "p\"w"},
        .env = {{"NODE_ENV", "test"}},
        .ports = {{8080, std::nullopt, std::nullopt}},
        .volumes = {{"cache", "/cache", true}, {std::nullopt, "/tmp/x", false}},
        .resources = {1'500'000'000, -1, std::nullopt},
        .options = "--init",
    };
    c.job_token = "mfj.abc.def";
    return c;
}

}  // namespace

// Expected texts and digests from tests/vectors/job_config_vectors.py (Python's own json module).
TEST(JobConfigJson, WriterMatchesIndependentForm) {
    EXPECT_EQ(minimal().to_json(),
              R"({"name":"build","steps":[{"name":"make","run":"make all","condition":"success",)"
              R"("continue_on_error":false,"working_directory":null,"id":null}],"docker_image":"alpine:3",)"
              R"("timeout_secs":600,"env":{},"secrets":{},"artifacts":[],"outputs":{},"services":[],)"
              R"("container":null,"job_token":""})");

    std::string text = full().to_json();
    EXPECT_EQ(text.size(), 1345u);
    EXPECT_EQ(mw_core::hex::encode(mw_core::crypto::sha256(text)),
              "fb58b6ade6825daf0b3001bb009b6e973622d26f2f3730278724df3f0f9e5250")
        << text;

    JobConfig c;
    c.name = "c";
    c.docker_image = "node:20";
    c.timeout_secs = 1;
    c.container = JobContainer{.image = "node:20"};
    EXPECT_EQ(c.to_json(),
              R"({"name":"c","steps":[],"docker_image":"node:20","timeout_secs":1,"env":{},"secrets":{},)"
              R"("artifacts":[],"outputs":{},"services":[],"container":{"image":"node:20","credentials":null,)"
              R"("env":{},"ports":[],"volumes":[],"resources":{"nano_cpus":null,"memory_bytes":null,)"
              R"("shm_bytes":null},"options":""},"job_token":""})");
}

TEST(JobConfigJson, RoundTripsAndDefaults) {
    for (const JobConfig& c : {minimal(), full()}) {
        auto back = JobConfig::from_json(c.to_json());
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, c);
    }
    // Only the four required keys: every other member takes its default.
    auto bare_job = JobConfig::from_json(
        R"({"name":"n","steps":[{"name":"s","run":"r"}],"docker_image":"i","timeout_secs":0})");
    ASSERT_TRUE(bare_job.has_value()) << bare_job.error().message;
    JobConfig want;
    want.name = "n";
    want.steps = {step("s", "r")};
    want.docker_image = "i";
    EXPECT_EQ(*bare_job, want);
    EXPECT_EQ(bare_job->steps[0].condition, RunCondition::success());

    // Unknown keys are skipped whatever they hold; a variable named twice keeps the later value;
    // null is absence for the optional records; an unlisted ip is carried.
    auto lenient = JobConfig::from_json(
        R"({"extra":{"deep":[1,{"x":null}]},"name":"n","steps":[],"docker_image":"i","timeout_secs":1,)"
        R"("env":{"A":"1","A":"2"},"container":{"image":"c","credentials":null,"what":5,)"
        R"("ports":[{"container":80,"ip":"0.0.0.0"}]},"services":[{"name":"s","image":"r","health":null}]})");
    ASSERT_TRUE(lenient.has_value()) << lenient.error().message;
    EXPECT_EQ(lenient->env, (std::map<std::string, std::string>{{"A", "2"}}));
    ASSERT_TRUE(lenient->container.has_value());
    EXPECT_EQ(lenient->container->ports, (std::vector<PortBinding>{{80, std::nullopt, "0.0.0.0"}}));
    EXPECT_EQ(lenient->container->resources, ContainerResources{});
    EXPECT_EQ(lenient->services, (std::vector<JobService>{JobService{.name = "s", .image = "r"}}));
}

TEST(JobConfigJson, Refusals) {
    const std::string head = R"("name":"n","steps":[],"docker_image":"i","timeout_secs":1)";
    auto with = [&](std::string extra) { return "{" + head + "," + extra + "}"; };
    auto container = [&](std::string fields) { return with(R"("container":{"image":"c",)" + fields + "}"); };
    struct Case {
        std::string json;
        std::string error;
    };
    const Case cases[] = {
        {"[]", "invalid type: sequence, expected struct JobConfig"},
        {"null", "invalid type: null, expected struct JobConfig"},
        {R"({"steps":[],"docker_image":"i","timeout_secs":1})", "missing field `name`"},
        {R"({"docker_image":"i","timeout_secs":1})", "missing field `name`"},
        {R"({"name":"n","steps":[],"timeout_secs":1})", "missing field `docker_image`"},
        {with(R"("env":{},"env":{})"), "duplicate field `env`"},
        {with(R"("env":{"PORT":8080})"), "invalid type: integer `8080`, expected a string"},
        {with(R"("env":null)"), "invalid type: null, expected a map"},
        {with(R"("artifacts":null)"), "invalid type: null, expected a sequence"},
        {with(R"("job_token":null)"), "invalid type: null, expected a string"},
        {R"({"name":"n","steps":[],"docker_image":"i","timeout_secs":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"name":"n","steps":[],"docker_image":"i","timeout_secs":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"name":"n","steps":[],"docker_image":"i","timeout_secs":"1"})",
         "invalid type: string \"1\", expected u64"},
        {R"({"name":5,"steps":[],"docker_image":"i","timeout_secs":1})", "invalid type: integer `5`, expected a string"},
        {with(R"("container":"nginx")"), "invalid type: string \"nginx\", expected struct JobContainer"},
        {container(R"("resources":null)"), "invalid type: null, expected struct ContainerResources"},
        {container(R"("options":null)"), "invalid type: null, expected a string"},
        {container(R"("ports":["8080:80"])"), "invalid type: string \"8080:80\", expected struct PortBinding"},
        {container(R"("ports":[{"container":65536}])"), "invalid value: integer `65536`, expected u16"},
        {container(R"("ports":[{"container":-1}])"), "invalid value: integer `-1`, expected u16"},
        {container(R"("ports":[{"host":80}])"), "missing field `container`"},
        {container(R"("volumes":[{"source":"v","target":"/t"}])"), "missing field `read_only`"},
        {container(R"("volumes":[{"target":"/t","read_only":"yes"}])"),
         "invalid type: string \"yes\", expected a boolean"},
        {container(R"("credentials":{"username":"u"})"), "missing field `password`"},
        {container(R"("resources":{"memory_bytes":9223372036854775808})"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {with(R"("services":[{"env":{}}])"), "missing field `name`"},
        {with(R"("services":[{"name":"s","image":"i","health":{"cmd":"c","timeout_secs":1}}])"),
         "missing field `interval_secs`"},
        {with(R"("services":[{"name":"s","image":"i","health":{"cmd":"c","interval_secs":1,"timeout_secs":1,"retries":4294967296}}])"),
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"name":"n","steps":[{"name":"s"}],"docker_image":"i","timeout_secs":1})", "missing field `run`"},
        {R"({"name":"n","steps":[{"name":"s","run":"r","condition":"Success"}],"docker_image":"i","timeout_secs":1})",
         "unknown variant `Success`, expected one of `success`, `failure`, `always`, `cancelled`, `expr`"},
        {R"({"name":"n","steps":[{"name":"s","run":"r","condition":"expr"}],"docker_image":"i","timeout_secs":1})",
         "invalid type: unit variant, expected newtype variant"},
        {R"({"name":"n","steps":[{"name":"s","run":"r","condition":{"expr":1}}],"docker_image":"i","timeout_secs":1})",
         "invalid type: integer `1`, expected a string"},
        {R"({"name":"n","steps":[{"name":"s","run":"r","condition":{"when":"x"}}],"docker_image":"i","timeout_secs":1})",
         "unknown variant `when`, expected one of `success`, `failure`, `always`, `cancelled`, `expr`"},
        {R"({"name":"n","steps":[{"name":"s","run":"r","condition":null}],"docker_image":"i","timeout_secs":1})",
         "invalid type: null, expected enum RunCondition"},
        {R"({"name":"n","steps":[null],"docker_image":"i","timeout_secs":1})", "invalid type: null, expected struct JobStep"},
        {with(R"("x":)" + std::string(129, '[') + std::string(129, ']')), "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto r = JobConfig::from_json(c.json);
        ASSERT_FALSE(r.has_value()) << c.json;
        EXPECT_EQ(r.error().message, c.error) << c.json;
    }
    // Nesting up to the limit is fine; broken JSON is refused with the parser's message.
    EXPECT_TRUE(JobConfig::from_json(with(R"("x":)" + std::string(127, '[') + std::string(127, ']'))).has_value());
    for (std::string_view broken : {"", "{", R"({"name":"n"} x)", "{\"name\":\"\xff\"}"}) {
        auto r = JobConfig::from_json(broken);
        ASSERT_FALSE(r.has_value()) << broken;
        EXPECT_FALSE(r.error().message.empty());
    }
}

TEST(JobConfigYaml, ValidFiles) {
    auto minimal_file = parse_ci_config("name: build\nsteps:\n  - name: make\n    run: make all\n"
                                        "docker_image: alpine:3\ntimeout_secs: 600\n");
    ASSERT_TRUE(minimal_file.has_value()) << minimal_file.error().message;
    EXPECT_EQ(*minimal_file, minimal());

    auto f = parse_ci_config(R"(# the whole record
name: "Bau \"ü\" \\ é"
timeout-minutes: 5            # not a key of the file: skipped
steps:
  - name: "a\tb"
    run: "echo 1\necho 2\r\n"
    continue_on_error: true
    working_directory: sub dir
    id: s1
  - name: ctl
    run: "\x01\b\f\x1f\x7f\u2028"
    condition: {expr: "needs.a.result == 'success'"}
  - {name: last, run: 'true', condition: always}
docker_image: ghcr.io/x/y:1
timeout_secs: 18446744073709551615
env: {PORT: 8080, B: two words, A: 1}
secrets:
  TOKEN: s3crét
artifacts: [out/a.bin, 日本]
outputs:
  ver: ${{ steps.s1.outputs.ver }}
services:
  - name: db
    image: postgres:16
    env: {POSTGRES_PASSWORD: pw}
    ports: [{container: 5432, host: 15432, ip: 0.0.0.0}]
    health: {cmd: pg_isready, interval_secs: 5, timeout_secs: 3, retries: 4294967295}
  - name: cache
    image: redis
    health: ~
container:
  image: node:20
  credentials: {username: u, password: "p\"w"}
  env: {NODE_ENV: test}
  ports:
    - container: 8080
      host:
  volumes:
    - {source: cache, target: /cache, read_only: true}
    - {source: null, target: /tmp/x, read_only: false}
  resources: {nano_cpus: 1500000000, memory_bytes: -1, shm_bytes: NULL}
  options: --init
job_token: mfj.abc.def
)");
    ASSERT_TRUE(f.has_value()) << f.error().message;
    EXPECT_EQ(*f, full());
    // The same record as the JSON form, so both readers agree.
    EXPECT_EQ(f->to_json(), full().to_json());

    struct Case {
        std::string yaml;
        JobConfig want;
    };
    const std::string head = "name: n\nsteps: []\ndocker_image: i\ntimeout_secs: 1\n";
    auto want = [](auto edit) {
        JobConfig c;
        c.name = "n";
        c.docker_image = "i";
        c.timeout_secs = 1;
        edit(c);
        return c;
    };
    const Case cases[] = {
        // Empty values: a present empty name, no steps, empty maps and lists, no container.
        {"name:\nsteps:\ndocker_image: i\ntimeout_secs: 1\nenv:\nartifacts:\ncontainer:\n",
         want([](JobConfig& c) { c.name = ""; })},
        {head + "container: null\nservices:\nsecrets: {}\n", want([](JobConfig&) {})},
        // Every scalar is its literal text where text is expected.
        {"name: 1.50\nsteps: []\ndocker_image: ~\ntimeout_secs: 0x10\nenv: {8080: true, 'N': null}\nartifacts: [0o7, -.inf]\n",
         want([](JobConfig& c) {
             c.name = "1.50";
             c.docker_image = "~";
             c.timeout_secs = 16;
             c.env = {{"8080", "true"}, {"N", "null"}};
             c.artifacts = {"0o7", "-.inf"};
         })},
        // An empty resources node reads as all-null limits; an empty port is an empty record.
        {head + "container: {image: c, resources: }\n",
         want([](JobConfig& c) { c.container = JobContainer{.image = "c"}; })},
        // Anchors are followed.
        {head + "env: &e {A: x}\nsecrets: *e\n", want([](JobConfig& c) { c.env = c.secrets = {{"A", "x"}}; })},
        // A step condition under each plain name, and optional step members written as null.
        {"name: n\ndocker_image: i\ntimeout_secs: 1\nsteps:\n - {name: a, run: r, condition: failure, id: ~}\n"
         " - {name: b, run: r, condition: cancelled, working_directory: null}\n - {name: c, run: r, condition: success}\n",
         want([](JobConfig& c) {
             c.steps = {step("a", "r"), step("b", "r"), step("c", "r")};
             c.steps[0].condition = RunCondition::failure();
             c.steps[1].condition = RunCondition::cancelled();
         })},
    };
    for (const auto& c : cases) {
        auto r = parse_ci_config(c.yaml);
        ASSERT_TRUE(r.has_value()) << c.yaml << "\n" << r.error().message;
        EXPECT_EQ(*r, c.want) << c.yaml;
    }
}

TEST(JobConfigYaml, RefusedFiles) {
    const std::string head = "name: n\nsteps: []\ndocker_image: i\ntimeout_secs: 1\n";
    auto step_with = [](std::string fields) {
        return "name: n\ndocker_image: i\ntimeout_secs: 1\nsteps:\n  - {name: s, run: r, " + fields + "}\n";
    };
    struct Case {
        std::string yaml;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value"},
        {"# nothing but a comment\n", "EOF while parsing a value"},
        {head + "---\n" + head, "deserializing from YAML containing more than one document is not supported"},
        {"---\n", "missing field `name`"},
        {"~", "invalid type: null, expected struct JobConfig"},
        {"- name: n", "invalid type: sequence, expected struct JobConfig"},
        {"name: n\nsteps: []\ntimeout_secs: 1\n", "missing field `docker_image`"},
        {"docker_image: i\ntimeout_secs: 1\n", "missing field `name`"},
        {"name: n\nsteps: []\ndocker_image: i\ntimeout-minutes: 5\n", "missing field `timeout_secs`"},
        {head + "env: {A: 1}\nenv: {B: 2}\n", "duplicate field `env`"},
        {head + "env: ~\n", "invalid type: null, expected a map"},
        {head + "env: [A=1]\n", "invalid type: sequence, expected a map"},
        {head + "env: {A: [1]}\n", "invalid type: sequence, expected a string"},
        {"name: [n]\nsteps: []\ndocker_image: i\ntimeout_secs: 1\n", "invalid type: sequence, expected a string"},
        {"name: n\nsteps: x\ndocker_image: i\ntimeout_secs: 1\n", "invalid type: string \"x\", expected a sequence"},
        {"name: n\nsteps: []\ndocker_image: i\ntimeout_secs: -1\n", "invalid value: integer `-1`, expected u64"},
        {"name: n\nsteps: []\ndocker_image: i\ntimeout_secs: '60'\n", "invalid type: string \"60\", expected u64"},
        {"name: n\nsteps: []\ndocker_image: i\ntimeout_secs: 1.5\n", "invalid type: floating point `1.5`, expected u64"},
        {"name: n\nsteps: []\ndocker_image: i\ntimeout_secs:\n", "invalid type: null, expected u64"},
        {step_with("condition: Success"),
         "unknown variant `Success`, expected one of `success`, `failure`, `always`, `cancelled`, `expr`"},
        {step_with("condition: expr"), "invalid type: unit variant, expected newtype variant"},
        {step_with("condition: {always: x}"), "invalid type: newtype variant, expected unit variant"},
        {step_with("condition: [always]"), "invalid type: sequence, expected enum RunCondition"},
        {step_with("continue_on_error: yes"), "invalid type: string \"yes\", expected a boolean"},
        {"name: n\ndocker_image: i\ntimeout_secs: 1\nsteps:\n  - {name: s}\n", "missing field `run`"},
        {"name: n\ndocker_image: i\ntimeout_secs: 1\nsteps:\n  -\n", "missing field `name`"},
        {head + "container: nginx\n", "invalid type: string \"nginx\", expected struct JobContainer"},
        {head + "container: [nginx]\n", "invalid type: sequence, expected struct JobContainer"},
        {head + "container: {image: c, resources: null}\n", "invalid type: null, expected struct ContainerResources"},
        {head + "container: {image: c, options: [a]}\n", "invalid type: sequence, expected a string"},
        {head + "container: {image: c, ports: ['8080:80']}\n",
         "invalid type: string \"8080:80\", expected struct PortBinding"},
        {head + "container: {image: c, ports: [{container: 65536}]}\n", "invalid value: integer `65536`, expected u16"},
        {head + "container: {image: c, ports: [{container: -1}]}\n", "invalid value: integer `-1`, expected u16"},
        {head + "container: {image: c, ports: [~]}\n", "invalid type: null, expected struct PortBinding"},
        {head + "container: {image: c, ports: [ ]}\ncontainer: {image: d}\n", "duplicate field `container`"},
        {head + "container: {image: c, volumes: ['cache:/c:ro']}\n",
         "invalid type: string \"cache:/c:ro\", expected struct JobVolume"},
        {head + "container: {image: c, volumes: [{source: v, target: /t}]}\n", "missing field `read_only`"},
        {head + "container: {image: c, credentials: {password: p}}\n", "missing field `username`"},
        {head + "container: {credentials: ~}\n", "missing field `image`"},
        {head + "container: {image: c, image: d}\n", "duplicate field `image`"},
        {head + "services: [{image: i}]\n", "missing field `name`"},
        {head + "services: [[db]]\n", "invalid type: sequence, expected struct JobService"},
        {head + "services: {db: {image: i}}\n", "invalid type: map, expected a sequence"},
        {head + "services: [{name: s, image: i, health: {cmd: c, timeout_secs: 1}}]\n", "missing field `interval_secs`"},
        {head + "services: [{name: s, image: i, health: [c]}]\n", "invalid type: sequence, expected struct ServiceHealth"},
        {head + "x: " + std::string(129, '[') + std::string(129, ']') + "\n", "recursion limit exceeded"},
        {head + "bad: [unclosed\n", "did not find expected ',' or ']'"},
    };
    for (const auto& c : cases) {
        auto r = parse_ci_config(c.yaml);
        ASSERT_FALSE(r.has_value()) << c.yaml;
        EXPECT_EQ(bare(r.error()), c.error) << c.yaml << "\n" << r.error().message;
    }
    // Errors name where they are.
    auto r = parse_ci_config("name: n\nsteps: []\ndocker_image: i\ntimeout_secs: 1\ncontainer:\n  image: [c]\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid type: sequence, expected a string at line 6 column 10");
}

TEST(RunCondition, ParsePlainNames) {
    struct Case {
        std::string_view text;
        std::optional<RunCondition> want;
    };
    const Case cases[] = {
        {" Always() ", RunCondition::always()},
        {"FAILURE", RunCondition::failure()},
        {"cancelled()", RunCondition::cancelled()},
        {"success", RunCondition::success()},
        {"\u00a0success ( )", std::nullopt},  // only the last two bytes are tested for "()"
        {"success (  )", std::nullopt},
        {"success()", RunCondition::success()},
        {"success ()", RunCondition::success()},
        {"always()()", std::nullopt},
        {"()", std::nullopt},
        {"", std::nullopt},
        {"expr", std::nullopt},
        {"success && failure", std::nullopt},
        {"\u2003failure\u2003", RunCondition::failure()},
    };
    for (const auto& c : cases) EXPECT_EQ(RunCondition::parse(c.text), c.want) << c.text;
}
