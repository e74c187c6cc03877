// config.toml: the fixed-form writer against hand-written golden files, reading them back, the
// refused documents with their messages, and the port rule.
#include "mw_core/config.hpp"

#include <gtest/gtest.h>

#include "mw_core/fs.hpp"
#include "test_env.hpp"

using namespace mw_core;
using namespace mw_core::config;

namespace {

// Three ids that are easy to tell apart in a failure message. Each must be 64 hex digits, since
// pid takes the result without checking it.
constexpr const char* kPA = "3f2a111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kPB = "a0b1222222222222222222222222222222222222222222222222222222222222";
constexpr const char* kPC = "c0ffee3333333333333333333333333333333333333333333333333333333333";

// Dereferences without a check, so it may be given just valid ids; on a failed parse the
// dereference is undefined behaviour.
PeerId pid(const char* hex) { return *PeerId::from_str(hex); }

std::string golden(const char* name) {
    auto text = fs::read_file(std::filesystem::path(MW_TEST_DATA_DIR) / "config" / name);
    // An EXPECT, because ASSERT needs a function returning void. The empty text returned on
    // failure then makes the caller's comparison fail too, with the file name already reported
    // here.
    EXPECT_TRUE(text.has_value()) << name;
    return text.value_or("");
}

// The default folder as the golden files spell it.
struct AliceHome {
    mw_test::ScopedEnv home{"HOME", "/home/alice"};
    mw_test::ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
};

// The record of full.toml, written out by hand.
Config full_record() {
    Config c;
    c.data_dir = "/srv/marrowfen";
    c.p2p_port = 9500;
    c.api_port = 9600;
    c.auto_seed = false;
    c.max_upload_rate = 1048576;
    // The largest integer TOML can hold here, so the round trip covers the upper limit as well.
    c.max_download_rate = 9223372036854775807ull;
    // One entry has a description with a line break and a tab, the other has none, which covers
    // both escaping and an absent optional text.
    c.repos = {
        RepoConfig{"hello-world", "/srv/repos/hello-world", pid(kPA), "First line\nsecond line\twith a tab", true},
        RepoConfig{"notes", "/srv/repos/notes", pid(kPB), std::nullopt, false},
    };
    c.bootstrap_peers = {
        "/ip4/127.0.0.1/tcp/9418/p2p/12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5/api/7878",
        "/ip4/127.0.0.2/tcp/9500/api/9600",
    };
    c.advertise_addr = "/ip4/127.0.0.1/tcp/9500";
    c.cluster_token = "s3cret \"quoted\" \\ token";
    ComputeConfig k;
    k.worker_enabled = true;
    k.max_cpu_cores = 8;
    k.max_ram_mb = 16384;
    k.max_disk_mb = 204800;
    k.docker_socket = "/run/user/1000/docker.sock";
    k.hourly_rate_sats = 2500;
    k.accepted_chains = {"lightning", "base"};
    k.wallets = {{"base", "0x00000000000000000000000000000000000000aa"}, {"lightning", "03abcdef@127.0.0.1:9735"}};
    k.max_concurrent_jobs = 4;
    k.allowed_images = {"busybox:1.36"};
    k.max_job_timeout_secs = 7200;
    k.allow_network_jobs = true;
    k.gpu_enabled = true;
    k.gpu_auto_detect = false;
    k.execution_mode = ExecutionMode::Local;
    k.require_verification = true;
    k.min_pow_bits = 20;
    k.pow_target_bits = 24;
    k.credit_allowance_secs = 600;
    k.protected_environments = {"production", "staging"};
    c.compute = k;
    c.payments.lnd = LndDaemonConfig{"https://127.0.0.1:10009", "/srv/lnd/admin.macaroon", "/srv/lnd/tls.cert"};
    // The first entry uses key files and an empty signer command, the second a command and no key
    // files. An empty command is still written as a key, while an absent path is left out.
    c.payments.evm = {
        EvmDaemonConfig{"base", "http://127.0.0.1:8545", "0x00000000000000000000000000000000000000aA", "",
                        "/srv/keys/base.json", "/srv/keys/base.pass"},
        EvmDaemonConfig{"eth-arbitrum", "http://127.0.0.1:8546", "0x00000000000000000000000000000000000000bb",
                        "sign-tx --chain arbitrum", std::nullopt, std::nullopt},
    };
    // The last value is no peer id on purpose: names are stored as plain text, so such an entry
    // must be read and written unchanged.
    c.peer_names = {{"alice", kPA}, {"bob smith", kPB}, {"café#1", "not-a-peer-id"}};
    // A repository with an empty list of grants has to keep its name through the round trip, and
    // so does the model with an empty list below.
    c.acl_grants = {
        {"archive", {}},
        {"hello-world", {AclGrantConfig{pid(kPB), "refs/heads/*"}, AclGrantConfig{pid(kPC), "refs/heads/main"}}},
    };
    c.model_acl_grants = {{"empty-model", {}}, {"one-model", {pid(kPC)}}, {"shared-model", {pid(kPA), pid(kPB)}}};
    c.llm_backend = "/usr/local/bin/llama-server";
    c.p2p_listen = "::1";
    // The opposite of the default, so a reader that ignored the key would be noticed.
    c.enable_mdns = false;
    return c;
}

}  // namespace

TEST(ConfigGolden, DefaultRecord) {
    // Has to come before the record, because a new Config takes its data_dir from the environment
    // at that moment.
    AliceHome env;
    Config c;
    EXPECT_EQ(c.data_dir, "/home/alice/.config/marrowfen");
    EXPECT_EQ(c.to_toml().value(), golden("default.toml"));
    // Reads the golden file and not the text just written, so an error shared by writer and reader
    // cannot cancel itself out.
    auto back = Config::from_toml(golden("default.toml"));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c);
    EXPECT_FALSE(back->compute);
    EXPECT_FALSE(back->payments.lnd);
    EXPECT_TRUE(back->payments.evm.empty());
    EXPECT_TRUE(back->enable_mdns);
}

TEST(ConfigGolden, FreshInstall) {
    AliceHome env;
    auto c = Config::fresh_install();
    // Spelled out instead of calling default_bootstrap_peers, so that a change to the built-in
    // list has to be made here as well.
    std::vector<std::string> builtin = {
        "/ip4/127.0.0.1/tcp/9418/p2p/12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5/api/7878",
        "/ip4/127.0.0.2/tcp/9418/p2p/12D3KooWJWoaqZhDaoEFshF7Rh1bpY9ohihFhzcW6d69Lr2NASuq/api/7878",
        "/ip4/127.0.0.3/tcp/9418/p2p/12D3KooWRndVhVZPCiQwHBBBdg769GyrPUW13zxwqQyf9r3ANaba/api/7878",
    };
#ifndef MW_BOOTSTRAP_IS_DEFAULT
    // Skipping returns from the test, so the comparisons below run just in builds that use the
    // built-in list, the one the golden file contains.
    GTEST_SKIP() << "built with a custom MW_BOOTSTRAP_PEERS";
#endif
    EXPECT_EQ(c.bootstrap_peers, builtin);
    EXPECT_EQ(c.to_toml().value(), golden("fresh_install.toml"));
    auto back = Config::from_toml(golden("fresh_install.toml"));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c);
}

TEST(ConfigGolden, EnabledWorkerWritesAllTwentyComputeKeys) {
    AliceHome env;
    Config c;
    // The memory is given and the other two arguments are absent, so worker.toml shows the default
    // cores and rate next to the chosen 8192.
    auto& k = c.enable_worker(std::nullopt, 8192, std::nullopt);
    k.gpu_detected = true;  // run time only: never written
    EXPECT_EQ(c.to_toml().value(), golden("worker.toml"));
    auto back = Config::from_toml(golden("worker.toml"));
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_TRUE(back->compute);
    EXPECT_FALSE(back->compute->gpu_detected);
    // Set by hand before comparing, since the file cannot carry it and the original record has it
    // on.
    back->compute->gpu_detected = true;
    EXPECT_EQ(*back, c);
}

TEST(ConfigGolden, FullRecordEverySection) {
    auto expected = full_record();
    EXPECT_EQ(expected.to_toml().value(), golden("full.toml"));
    auto back = Config::from_toml(golden("full.toml"));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, expected);
}

// The same record in other TOML spellings, with stray keys mixed in. Reading must give an equal
// record, and writing that record must return to the fixed form of full.toml.
TEST(ConfigGolden, OtherTomlFormsReadTheSameAndUnknownKeysAreDropped) {
    std::vector<std::string> unknown;
    auto c = Config::from_toml(golden("full_other_forms.toml"), &unknown);
    ASSERT_TRUE(c) << c.error().message();
    // Positions in lists count from 0, so repos[0] is the first entry and payments.evm[1] the
    // second. A name in backquotes gives the full path from the root.
    EXPECT_EQ(unknown, (std::vector<std::string>{"`future_setting` at line 15", "`repos[0].stars` at line 18",
                                                 "`compute.gpu_detected` at line 47", "`compute.old_knob` at line 48",
                                                 "`payments.evm[1].chain_id` at line 54",
                                                 "`acl_grants.hello-world[1].note` at line 61"}));
    EXPECT_FALSE(c->compute->gpu_detected);  // no key feeds it
    EXPECT_EQ(*c, full_record());
    EXPECT_EQ(c->to_toml().value(), golden("full.toml"));
}

TEST(ConfigRead, OnlyTheSixRequiredKeys) {
    auto c = Config::from_toml(golden("required_only.toml"));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->data_dir, "/tmp/mw");
    EXPECT_TRUE(c->repos.empty());
    // An absent key means an empty list. The built-in peers belong to a fresh install and are not
    // added to a file that leaves them out.
    EXPECT_TRUE(c->bootstrap_peers.empty());
    EXPECT_FALSE(c->compute);
    EXPECT_EQ(c->payments, PaymentsConfig{});
    EXPECT_TRUE(c->peer_names.empty() && c->acl_grants.empty() && c->model_acl_grants.empty());
    EXPECT_FALSE(c->advertise_addr || c->cluster_token || c->llm_backend || c->p2p_listen);
    EXPECT_TRUE(c->enable_mdns);
}

TEST(ConfigRead, ComputeWithOnlyTheTenRequiredKeysTakesTheDefaults) {
    // The appended text starts with a line break, so the header stands on its own line whatever
    // the golden file ends with. The root keys must come first, because a key after this header
    // would belong to compute.
    auto c = Config::from_toml(golden("required_only.toml") + R"(
[compute]
worker_enabled = false
max_cpu_cores = 1
max_ram_mb = 512
max_disk_mb = 1024
docker_socket = "/d.sock"
hourly_rate_sats = 5
accepted_chains = []
wallets = {}
max_concurrent_jobs = 0
allowed_images = []
)");
    ASSERT_TRUE(c) << c.error().message();
    const auto& k = *c->compute;
    EXPECT_EQ(k.max_job_timeout_secs, 3600u);
    EXPECT_EQ(k.credit_allowance_secs, 3600u);
    EXPECT_TRUE(k.gpu_auto_detect);
    EXPECT_EQ(k.execution_mode, ExecutionMode::Docker);
    // Both proof-of-work values fall back to 16 on their own; full_record uses 20 and 24, which
    // tells the two keys apart.
    EXPECT_EQ(k.min_pow_bits, 16);
    EXPECT_EQ(k.pow_target_bits, 16);
    EXPECT_TRUE(k.protected_environments.empty());
    EXPECT_TRUE(k.allowed_volumes.empty());
    EXPECT_EQ(k.local_job_uid, 65534u);
    EXPECT_EQ(k.local_job_gid, 65534u);
    EXPECT_FALSE(k.allow_network_jobs || k.gpu_enabled || k.require_verification || k.gpu_detected);
    // A written 0 is a value like any other and is not replaced by a default.
    EXPECT_EQ(k.max_concurrent_jobs, 0u);
}

// The volumes a job may mount and the user of local jobs are read, and written back only when set.
TEST(ConfigRead, JobVolumesAndUser) {
    // Ends inside the compute table, so the keys added after it in the first document still belong
    // to that table.
    const std::string compute = R"(
[compute]
worker_enabled = false
max_cpu_cores = 1
max_ram_mb = 512
max_disk_mb = 1024
docker_socket = "/d.sock"
hourly_rate_sats = 5
accepted_chains = []
wallets = {}
max_concurrent_jobs = 0
allowed_images = []
)";
    auto c = Config::from_toml(golden("required_only.toml") + compute +
                               "allowed_volumes = [\"models\"]\nlocal_job_uid = 1500\nlocal_job_gid = 1501\n");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->compute->allowed_volumes, std::vector<std::string>{"models"});
    EXPECT_EQ(c->compute->local_job_uid, 1500u);
    EXPECT_EQ(c->compute->local_job_gid, 1501u);
    // Goes through the writer once more, so a key that is read but not written back would make the
    // two records differ.
    auto back = Config::from_toml(c->to_toml().value());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *c);
    // The same document without the three keys. The record then holds their defaults, and the
    // writer must leave them out; the search for "local_job_" covers both the user and the group.
    auto plain = Config::from_toml(golden("required_only.toml") + compute);
    ASSERT_TRUE(plain);
    const std::string text = plain->to_toml().value();
    EXPECT_EQ(text.find("allowed_volumes"), std::string::npos);
    EXPECT_EQ(text.find("local_job_"), std::string::npos);
}

TEST(ConfigRead, EvmEntryWithOnlyRequiredKeys) {
    auto c = Config::from_toml(golden("required_only.toml") +
                               "[[payments.evm]]\nnetwork = \"base\"\nrpc_url = \"http://127.0.0.1:1\"\nfrom_address = \"0x1\"\n");
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_EQ(c->payments.evm.size(), 1u);
    // A missing command becomes an empty text, while the two file settings become absent values,
    // so code asking whether they are set has to test them differently.
    EXPECT_EQ(c->payments.evm[0].signer_command, "");
    EXPECT_FALSE(c->payments.evm[0].keystore_path || c->payments.evm[0].key_password_file);
}

TEST(ConfigHasGpu, Rule) {
    // The steps follow one rule: a GPU counts when it is enabled by hand, or when detection is on
    // and found one. The first step has a find with detection off, which gives false; the last has
    // detection on without a find, and enabling by hand alone gives true.
    ComputeConfig k;
    k.gpu_auto_detect = false;
    k.gpu_detected = true;
    EXPECT_FALSE(k.has_gpu());
    k.gpu_auto_detect = true;
    EXPECT_TRUE(k.has_gpu());
    k.gpu_detected = false;
    EXPECT_FALSE(k.has_gpu());
    k.gpu_enabled = true;
    EXPECT_TRUE(k.has_gpu());
}

namespace {
struct Refusal {
    const char* name;
    std::string doc;
    std::string message;  // ConfigError::message()
};

const std::string kReq = "data_dir = \"/d\"\np2p_port = 9418\napi_port = 7878\nauto_seed = true\n"
                         "max_upload_rate = 0\nmax_download_rate = 0\n";  // six lines

const std::string kCompute10 =
    "[compute]\nworker_enabled = true\nmax_cpu_cores = 1\nmax_ram_mb = 1\nmax_disk_mb = 1\n"
    "docker_socket = \"/s\"\nhourly_rate_sats = 1\naccepted_chains = []\nwallets = {}\n"
    "max_concurrent_jobs = 1\nallowed_images = []\n";  // lines 7 to 17 after kReq
}  // namespace

TEST(ConfigRead, RefusedDocuments) {
    const std::vector<Refusal> cases = {
        {"missing data_dir and p2p_port names both, data_dir first",
         "api_port = 7878\nauto_seed = true\nmax_upload_rate = 0\nmax_download_rate = 0\n",
         "parse error: missing fields `data_dir`, `p2p_port`"},
        {"missing max_download_rate",
         "data_dir = \"/d\"\np2p_port = 1\napi_port = 2\nauto_seed = true\nmax_upload_rate = 0\n",
         "parse error: missing field `max_download_rate`"},
        {"p2p_port above u16", "data_dir = \"/d\"\np2p_port = 70000\n",
         "parse error: invalid value: integer `70000`, expected u16 for key `p2p_port` at line 2 column 12"},
        {"negative p2p_port", "data_dir = \"/d\"\np2p_port = -1\n",
         "parse error: invalid value: integer `-1`, expected u16 for key `p2p_port` at line 2 column 12"},
        {"port as string", "data_dir = \"/d\"\np2p_port = \"9418\"\n",
         "parse error: invalid type: string, expected u16 for key `p2p_port` at line 2 column 12"},
        {"data_dir as integer", "data_dir = 5\n",
         "parse error: invalid type: integer `5`, expected a path string for key `data_dir` at line 1 column 12"},
        {"auto_seed as string", "data_dir = \"/d\"\np2p_port = 1\napi_port = 2\nauto_seed = \"yes\"\n",
         "parse error: invalid type: string, expected a boolean for key `auto_seed` at line 4 column 13"},
        {"rate as float", kReq.substr(0, kReq.find("max_upload_rate")) + "max_upload_rate = 1.5\n",
         "parse error: invalid type: floating point `1.5`, expected u64 for key `max_upload_rate` at line 5 column 19"},
        {"enable_mdns as integer", kReq + "enable_mdns = 1\n",
         "parse error: invalid type: integer `1`, expected a boolean for key `enable_mdns` at line 7 column 15"},
        {"repos entry without seeding",
         kReq + "[[repos]]\nname = \"r\"\npath = \"/r\"\nowner = \"" + kPA + "\"\n",
         "parse error: missing field `seeding` for key `repos[0]` at line 7 column 1"},
        {"repos as table", kReq + "[repos]\n",
         "parse error: invalid type: table, expected a sequence for key `repos` at line 7 column 1"},
        {"repos owner not hex",
         kReq + "repos = [{ name = \"r\", path = \"/r\", owner = \"zz\", seeding = true }]\n",
         "parse error: invalid hex: Invalid character 'z' at position 0 for key `repos[0].owner` at line 7 column 45"},
        {"grant peer_id too short", kReq + "[[acl_grants.r]]\npeer_id = \"3f2a\"\nref_pattern = \"*\"\n",
         "parse error: expected 32 bytes for key `acl_grants.r[0].peer_id` at line 8 column 11"},
        {"grant without both keys names both", kReq + "[[acl_grants.r]]\nnote = 1\n",
         "parse error: missing fields `peer_id`, `ref_pattern` for key `acl_grants.r[0]` at line 7 column 1"},
        {"model grant with an odd hex id", kReq + "model_acl_grants = { m = [\"abc\"] }\n",
         "parse error: invalid hex: Odd number of digits for key `model_acl_grants.m[0]` at line 7 column 27"},
        {"peer_names value not a string", kReq + "[peer_names]\nalice = 5\n",
         "parse error: invalid type: integer `5`, expected a string for key `peer_names.alice` at line 8 column 9"},
        {"compute not a table", kReq + "compute = 5\n",
         "parse error: invalid type: integer `5`, expected struct ComputeConfig for key `compute` at line 7 column 11"},
        {"empty compute names the ten required keys", kReq + "[compute]\n",
         "parse error: missing fields `worker_enabled`, `max_cpu_cores`, `max_ram_mb`, `max_disk_mb`, `docker_socket`, "
         "`hourly_rate_sats`, `accepted_chains`, `wallets`, `max_concurrent_jobs`, `allowed_images` for key `compute` "
         "at line 7 column 1"},
        {"execution_mode with a capital", kReq + kCompute10 + "execution_mode = \"Docker\"\n",
         "parse error: unknown variant `Docker`, expected `docker` or `local` for key `compute.execution_mode` at line 18 column 18"},
        {"min_pow_bits above u8", kReq + kCompute10 + "min_pow_bits = 256\n",
         "parse error: invalid value: integer `256`, expected u8 for key `compute.min_pow_bits` at line 18 column 16"},
        {"max_cpu_cores above u32", kReq + "[compute]\nworker_enabled = true\nmax_cpu_cores = 4294967296\n",
         "parse error: invalid value: integer `4294967296`, expected u32 for key `compute.max_cpu_cores` at line 9 column 17"},
        {"wallets value not a string", kReq + kCompute10.substr(0, kCompute10.find("wallets")) + "wallets = { base = 1 }\n",
         "parse error: invalid type: integer `1`, expected a string for key `compute.wallets.base` at line 15 column 20"},
        {"payments not a table", kReq + "payments = \"none\"\n",
         "parse error: invalid type: string, expected struct PaymentsConfig for key `payments` at line 7 column 12"},
        {"lnd not a table", kReq + "[payments]\nlnd = \"x\"\n",
         "parse error: invalid type: string, expected struct LndDaemonConfig for key `payments.lnd` at line 8 column 7"},
        {"lnd without tls_cert_path", kReq + "[payments.lnd]\ngrpc_url = \"u\"\nmacaroon_path = \"m\"\n",
         "parse error: missing field `tls_cert_path` for key `payments.lnd` at line 7 column 1"},
        {"lnd path as number", kReq + "[payments.lnd]\ngrpc_url = \"u\"\nmacaroon_path = 5\n",
         "parse error: invalid type: integer `5`, expected a path string for key `payments.lnd.macaroon_path` at line 9 column 17"},
        {"evm as a single table", kReq + "[payments.evm]\nnetwork = \"base\"\n",
         "parse error: invalid type: table, expected a sequence for key `payments.evm` at line 7 column 1"},
        {"evm entry not a table", kReq + "[payments]\nevm = [1]\n",
         "parse error: invalid type: integer `1`, expected struct EvmDaemonConfig for key `payments.evm[0]` at line 8 column 8"},
        {"evm entry without network and from_address", kReq + "[[payments.evm]]\nrpc_url = \"u\"\n",
         "parse error: missing fields `network`, `from_address` for key `payments.evm[0]` at line 7 column 1"},
        {"the three stored settings missing at once",
         "data_dir = \"/d\"\np2p_port = 9418\napi_port = 7878\nenable_mdns = false\n",
         "parse error: missing fields `auto_seed`, `max_upload_rate`, `max_download_rate`"},
        {"repos entry with only a name", kReq + "[[repos]]\nname = \"r\"\n",
         "parse error: missing fields `path`, `owner`, `seeding` for key `repos[0]` at line 7 column 1"},
        {"a wrong value is named before the missing keys after it", "data_dir = 5\n",
         "parse error: invalid type: integer `5`, expected a path string for key `data_dir` at line 1 column 12"},
        {"key defined twice", kReq + "p2p_port = 1\n",
         "parse error: Error while parsing key-value pair: cannot redefine existing integer 'p2p_port' at line 7 column 12"},
        {"unclosed table header", kReq + "[compute\n",
         "parse error: Error while parsing table header: expected ']', saw '\\n' at line 7 column 9"},
    };
    for (const auto& c : cases) {
        auto r = Config::from_toml(c.doc);
        // Stops the test at the first document that is accepted by mistake, since r would then
        // hold no error to read.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), ConfigError::Kind::Parse) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
}

// Keys that no record reads are listed with their line, in document order, wherever they sit.
TEST(ConfigRead, UnknownKeysAreListedWithTheirLine) {
    struct Case {
        const char* name;
        std::string doc;
        std::vector<std::string> unknown;
    };
    const std::string repo = std::string("name = \"r\"\npath = \"/r\"\nowner = \"") + kPA + "\"\n";
    const std::vector<Case> cases = {
        {"only known keys", kReq + "enable_mdns = false\n", {}},
        {"a misspelt root key", kReq + "enable_mnds = false\n", {"`enable_mnds` at line 7"}},
        {"document order, not name order", kReq + "zeta = 1\nalpha = { x = 1 }\n",
         {"`zeta` at line 7", "`alpha` at line 8"}},
        {"a repos entry", kReq + "[[repos]]\n" + repo + "seding = true\nseeding = true\n", {"`repos[0].seding` at line 11"}},
        {"an inline repos entry",
         kReq + "repos = [{ name = \"r\", path = \"/r\", owner = \"" + kPA + "\", seeding = true, stars = 5 }]\n",
         {"`repos[0].stars` at line 7"}},
        {"compute, payments and a grant",
         kReq + kCompute10 + "old_knob = 1\n[payments]\nlnd_url = \"x\"\n[[acl_grants.r]]\npeer_id = \"" + kPA +
             "\"\nref_pattern = \"*\"\nnote = \"n\"\n",
         {"`compute.old_knob` at line 18", "`payments.lnd_url` at line 20", "`acl_grants.r[0].note` at line 24"}},
        {"names of maps are data, not keys",
         kReq + "[peer_names]\nanyone = \"x\"\n[model_acl_grants]\nsome-model = []\n", {}},
    };
    for (const auto& c : cases) {
        // The list starts with a leftover entry to show that the reader replaces its content, even
        // when there is nothing to report.
        std::vector<std::string> unknown = {"stale"};
        auto r = Config::from_toml(c.doc, &unknown);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(unknown, c.unknown) << c.name;
    }
    // What the writer produces reads back without a single unknown key.
    Config written = full_record();
    std::vector<std::string> unknown;
    ASSERT_TRUE(Config::from_toml(written.to_toml().value(), &unknown));
    EXPECT_EQ(unknown, std::vector<std::string>{});
}

TEST(ConfigPorts, Refusals) {
    struct Case {
        uint16_t p2p, api;
        const char* refusal;  // nullptr: accepted
    };
    // The git port is p2p_port + 1, so api_port may equal neither of the two. 65535 has no next
    // port, and that is reported before any collision, as the first row shows. With 65534 the git
    // port is 65535 and still fits. Port 0 is compared like any other number: 0 and 0 collide, 0
    // and 7878 do not.
    const Case cases[] = {
        {65535, 65535, "p2p_port 65535 has no adjacent git port (u16 overflow)"},
        {65535, 7878, "p2p_port 65535 has no adjacent git port (u16 overflow)"},
        {9418, 9418, "api_port 9418 collides with p2p_port"},
        {9418, 9419,
         "api_port 9419 collides with git protocol port 9419 (p2p_port 9418 + 1); space p2p_port values by 2 when "
         "running multiple daemons"},
        {65534, 65535,
         "api_port 65535 collides with git protocol port 65535 (p2p_port 65534 + 1); space p2p_port values by 2 when "
         "running multiple daemons"},
        {0, 0, "api_port 0 collides with p2p_port"},
        {9418, 9417, nullptr},
        {9418, 9420, nullptr},
        {0, 7878, nullptr},
        {9418, 0, nullptr},
        {9418, 7878, nullptr},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.p2p_port = c.p2p;
        cfg.api_port = c.api;
        auto r = cfg.validate_ports();
        if (c.refusal) {
            ASSERT_FALSE(r) << c.p2p << "/" << c.api;
            EXPECT_EQ(r.error(), c.refusal);
        } else {
            // The text after << is evaluated just when the check fails, so error() is not called
            // on a success.
            EXPECT_TRUE(r) << c.p2p << "/" << c.api << ": " << r.error();
        }
    }
}

TEST(ConfigWrite, SectionsWithOnlySubSectionsGetNoHeader) {
    // The expected texts reuse the start of default.toml, so the records below must get the same
    // data_dir as that file.
    AliceHome env;
    // Ends before the line break in front of the payments header; each expected text below
    // therefore starts with its own blank line.
    const std::string root = golden("default.toml").substr(0, golden("default.toml").find("\n[payments]"));
    const std::string tail = "\n[peer_names]\n\n[acl_grants]\n\n[model_acl_grants]\n";

    Config lnd_only;
    // With lnd set, the empty evm list is still a plain key of payments and needs the header above
    // it. The lnd table follows after it, because a key placed later would belong to lnd.
    lnd_only.payments.lnd = LndDaemonConfig{"https://127.0.0.1:10009", "m", "t"};
    EXPECT_EQ(lnd_only.to_toml().value(),
              root + "\n[payments]\nevm = []\n\n[payments.lnd]\ngrpc_url = \"https://127.0.0.1:10009\"\n"
                     "macaroon_path = \"m\"\ntls_cert_path = \"t\"\n" + tail);

    Config evm_only;
    // Entries of evm get headers of their own and lnd is absent, so payments has no plain key left
    // and its header is dropped. The absent key store path leaves no line, while the empty command
    // does.
    evm_only.payments.evm = {EvmDaemonConfig{"base", "u", "0x1", "", std::nullopt, "/p"}};
    EXPECT_EQ(evm_only.to_toml().value(),
              root + "\n[[payments.evm]]\nnetwork = \"base\"\nrpc_url = \"u\"\nfrom_address = \"0x1\"\n"
                     "signer_command = \"\"\nkey_password_file = \"/p\"\n" + tail);

    Config grants_only;
    // The same rule for a map of lists: [[acl_grants.r]] implies its parent, so no [acl_grants]
    // line appears, whereas the empty maps around it keep their headers.
    grants_only.acl_grants["r"] = {AclGrantConfig{pid(kPA), "*"}};
    EXPECT_EQ(grants_only.to_toml().value(),
              root + "\n[payments]\nevm = []\n\n[peer_names]\n\n[[acl_grants.r]]\npeer_id = \"" + kPA +
                  "\"\nref_pattern = \"*\"\n\n[model_acl_grants]\n");
    // Reading back shows that a section without its own header is still found through the headers
    // below it.
    for (const Config* c : {&lnd_only, &evm_only, &grants_only})
        EXPECT_EQ(Config::from_toml(c->to_toml().value()).value(), *c);
}
