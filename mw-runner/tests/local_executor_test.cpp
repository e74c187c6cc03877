#include "mw_runner/local_executor.hpp"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <fstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "mw_core/config.hpp"
#include "mw_core/crypto.hpp"
#include "mw_runner/job_folder.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/process.hpp"
#include "job_cgroup.hpp"
#include "runner_fixture.hpp"

extern "C" char** environ;

namespace mw_compute::local {
namespace {

using namespace std::chrono_literals;
using job::JobStep;
using job::RunCondition;
using mw_runner_test::ScopedEnv;
using mw_runner_test::TempDir;
using mw_runner_test::in_forked_copy;
using mw_runner_test::write_file;

const mw_core::Identity& worker() {
    static const mw_core::Identity id = mw_core::Identity::from_seed(mw_core::Identity::Seed{7});
    return id;
}

JobStep step(std::string name, std::string run, RunCondition cond = RunCondition::success(),
             std::optional<std::string> id = std::nullopt) {
    return JobStep{std::move(name), std::move(run), std::move(cond), false, std::nullopt, std::move(id)};
}

job::ComputeJob make_job(std::vector<JobStep> steps, std::string id = "job-1") {
    job::ComputeJob j;
    j.id = std::move(id);
    j.config.name = "test";
    j.config.steps = std::move(steps);
    j.config.timeout_secs = 60;
    return j;
}

// SHA-256 in hex from coreutils, not from our own code.
std::string sha256sum(const std::string& bytes) {
    TempDir dir;
    write_file(dir.path() / "in", bytes);
    mw_core::process::Command cmd{.program = "sha256sum", .args = {(dir.path() / "in").string()}};
    auto r = mw_core::process::run(cmd);
    EXPECT_TRUE(r && r->status.success());
    return r ? r->out.substr(0, 64) : "";
}

class RecordingSink : public runner::ArtifactSink {
public:
    std::expected<mw_core::types::ArtifactBlob, std::string> store_artifact(std::string_view name,
                                                                           std::string_view bytes) override {
        std::lock_guard lock(mu);
        stored.emplace_back(name, bytes);
        mw_core::types::ArtifactBlob b;
        b.name = std::string(name);
        b.blob_id = mw_core::types::BlobId(mw_core::crypto::sha256(bytes));
        b.size = bytes.size();
        return b;
    }
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> stored;
};

struct Fixture {
    TempDir dir;
    std::filesystem::path repo = dir.path() / "repo";
    std::filesystem::path work = dir.path() / "jobs";
    Fixture() { write_file(repo / "README", "hello repo\n"); }
    LocalExecutor executor(runner::RunnerLimits limits = {}) const { return LocalExecutor(work, limits); }
};

// A Unix socket the job makes and reaches in its own folder: the socket probes work.
const std::string kOwnSocketProbe =
    "python3 -c \"import socket; s=socket.socket(socket.AF_UNIX); s.bind('own.sock'); s.listen(); "
    "socket.socket(socket.AF_UNIX).connect('own.sock')\" && echo own-reached\n";

// Pids of live processes whose command line is `cmdline` (arguments separated by spaces).
std::vector<pid_t> pids_of(const std::string& cmdline) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        // A process may end while its file is read (ESRCH): libstdc++'s file streams throw on that.
        std::string raw;
        try {
            std::ifstream in(e.path() / "cmdline", std::ios::binary);
            raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue;
        }
        if (!raw.empty() && raw.back() == '\0') raw.pop_back();
        std::replace(raw.begin(), raw.end(), '\0', ' ');
        if (raw == cmdline) out.push_back(std::atoi(e.path().filename().c_str()));
    }
    return out;
}

// Live (not zombie) processes of the whole machine whose command line is `cmdline`.
size_t processes_running(const std::string& cmdline) {
    size_t n = 0;
    for (pid_t pid : pids_of(cmdline)) {
        std::string line;
        try {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            if (!std::getline(stat, line)) continue;
        } catch (const std::ios_base::failure&) {
            continue;  // ended meanwhile
        }
        if (line.find(") Z ") == std::string::npos) ++n;
    }
    return n;
}

TEST(LocalExecutor, RefusedBeforeAnythingRuns) {
    Fixture f;
    struct Case {
        std::string name;
        job::ComputeJob job;
        std::filesystem::path repo;
        std::string message;
    };
    std::vector<Case> cases;
    for (std::string bad : {"", "a/b", "a..b", "a b", "a\tb"})
        cases.push_back({"id " + bad, make_job({}, bad), f.repo, "invalid job id"});
    cases.push_back({"missing repo", make_job({}), f.dir.path() / "nope", "repo path missing"});
    cases.push_back({"repo is a file", make_job({}), f.repo / "README", "repo path missing"});
    auto with_service = make_job({});
    with_service.config.services.push_back(job::JobService{});
    cases.push_back({"services", with_service, f.repo, "services require docker execution mode"});
    auto with_container = make_job({});
    with_container.config.container = job::JobContainer{};
    cases.push_back({"container", with_container, f.repo, "container jobs require docker execution mode"});
    for (const auto& c : cases) {
        auto r = f.executor().run_job_blocking(c.job, c.repo, worker());
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(f.work));
}

TEST(LocalExecutor, StepsOutputsSummaryArtifactsAndRedaction) {
    Fixture f;
    ScopedEnv passphrase("MF_SECRETS_PASSPHRASE", "daemon-passphrase");
    ScopedEnv key_password("MARROWFEN_EVM_KEY_PASSWORD", "daemon-wallet");
    ScopedEnv daemon_token("MF_JOB_TOKEN", "daemon-token");
    ScopedEnv daemon_only("MW_TEST_DAEMON_ONLY", "daemon-only");
    write_file(f.dir.path() / "outside.txt", "not for jobs");
    auto j = make_job({
        step("build", "cat README\necho \"path=dist/app.bin\" >> \"$MF_OUTPUTS\"\nmkdir -p dist\n"
                      "printf 'binary' > dist/app.bin\nln -s ../../../outside.txt leak\necho \"token is $API_KEY!\"\n"
                      "echo \"stderr has $API_KEY\" >&2\necho \"secret=$API_KEY\" >> \"$MF_OUTPUTS\"",
             RunCondition::success(), "build"),
        step("use", "echo \"got $(mf_step_output build path)\"\n"
                    "printf '# Report\\nkey %s\\n' \"$API_KEY\" > \"$MF_SUMMARY\"\n"
                    "echo \"env:$MODE:$SHADOWED:$(env | grep -c -e ^1BAD= -e ^A-B=):${MF_SECRETS_PASSPHRASE-unset}:${MARROWFEN_EVM_KEY_PASSWORD-unset}\"\n"
                    "echo \"token:${MF_JOB_TOKEN-unset}:${MF_API_URL-unset}:${MW_TEST_DAEMON_ONLY-unset}\"\n"
                    "echo \"config:${MARROWFEN_CONFIG-unset}\"\necho \"first:${PATH%%:*}\"\npwd",
             RunCondition::of_expr("steps.build.outputs.path == 'dist/app.bin'")),
    });
    j.config.env = {{"MODE", "ci"}, {"SHADOWED", "from-env"}, {"1BAD", "x"}, {"A-B", "y"}};
    // The secret of the same name wins over the env entry (and is redacted where it is printed).
    j.config.secrets = {{"API_KEY", "hunter2-secret"}, {"SHADOWED", "from-secret"}};
    j.config.artifacts = {"dist/app.bin", "../outside.txt", "missing.bin", "leak"};
    j.config.outputs = {{"artifact", "${{ steps.build.outputs.path }}"}, {"secret", "${{ steps.build.outputs.secret }}"}};
    auto ex = f.executor();
    auto sink = std::make_shared<RecordingSink>();
    ex.set_artifact_sink(sink);
    ex.set_api_base("http://127.0.0.1:7878");
    ex.set_daemon_config(f.dir.path() / "config.toml");

    auto r = ex.run_job_blocking(j, f.repo, worker());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->exit_code, 0) << r->stdout_tail << r->stderr_tail;
    // The program's folder, or where a job sees it when it lies in /tmp (each job has its own).
    std::string own_folder = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    if (own_folder.starts_with("/tmp/")) own_folder = "/run/marrowfen/bin";
    const std::string want_stdout =
        "=== build ===\nhello repo\ntoken is ***!\n=== use ===\ngot dist/app.bin\n"
        "env:ci:***:0:unset:unset\ntoken:unset:unset:unset\n"
        "config:" + (f.dir.path() / "config.toml").string() + "\nfirst:" + own_folder + "\n" +
        std::filesystem::path(f.work / "job-1" / "workspace").string() + "\n";
    EXPECT_EQ(r->stdout_tail, want_stdout);
    EXPECT_EQ(r->stdout_hash, sha256sum(want_stdout));
    EXPECT_EQ(r->stderr_tail, "stderr has ***\n");
    EXPECT_EQ(r->stderr_hash, sha256sum("stderr has ***\n"));
    EXPECT_EQ(r->summary_md, "# Report\nkey ***\n");
    EXPECT_EQ(r->outputs, (std::map<std::string, std::string>{{"artifact", "dist/app.bin"}, {"secret", "***"}}));
    ASSERT_EQ(r->artifacts.size(), 1u);
    EXPECT_EQ(r->artifacts[0].first, "dist/app.bin");
    EXPECT_EQ(r->artifacts[0].second, sha256sum("binary"));
    ASSERT_EQ(r->artifact_blobs.size(), 1u);
    EXPECT_EQ(r->artifact_blobs[0].blob_id.to_string(), sha256sum("binary"));
    EXPECT_EQ(r->artifact_blobs[0].size, 6u);
    EXPECT_EQ(sink->stored.size(), 1u);
    EXPECT_EQ(r->worker_id, worker().peer_id());
    EXPECT_TRUE(r->verify());
    // Measured now, not 0: a figure, never a NaN; a job that succeeded keeps no script.
    EXPECT_TRUE(std::isfinite(r->peak_cpu_percent) && r->peak_cpu_percent >= 0.0f);
    EXPECT_TRUE(r->script.text.empty() && !r->script.failed_step);
    EXPECT_FALSE(std::filesystem::exists(f.work / "job-1"));
}

TEST(LocalExecutor, PeakCpuMemoryAndDiskOfTheRun) {
    Fixture f;
    // One core busy for about 1.5 s while 64 MiB it wrote are held, then 20 MiB left in the workspace.
    const std::string run =
        "python3 -c \"import time\nheld = b'x' * (64 << 20)\nend = time.monotonic() + 1.5\n"
        "while time.monotonic() < end: pass\nprint(len(held))\"\n"
        "head -c 20971520 /dev/zero > big.bin\n";
    auto r = f.executor().run_job_blocking(make_job({step("work", run)}), f.repo, worker());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exit_code, 0) << r->stderr_tail;
    EXPECT_EQ(r->stdout_tail, "=== work ===\n67108864\n");
    // Loose bounds: the machine may be loaded.
    EXPECT_GT(r->peak_cpu_percent, 20.0f);
    EXPECT_GE(r->peak_ram_mb, 50u);
    EXPECT_GE(r->disk_used_mb, 15u);
    EXPECT_TRUE(r->verify());
}

TEST(LocalExecutor, FailedJobKeepsItsScriptWithSecretsMasked) {
    Fixture f;
    auto job = make_job({step("one", "echo one"), step("two", "echo 'key sekrit-42' >/dev/null\nexit 4"),
                         step("three", "echo three")});
    job.config.secrets = {{"KEY", "sekrit-42"}};
    auto r = f.executor().run_job_blocking(job, f.repo, worker());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exit_code, 4);
    EXPECT_TRUE(r->script.whole);
    EXPECT_TRUE(r->script.text.starts_with("#!/bin/sh\n"));
    EXPECT_EQ(r->script.text.find("sekrit-42"), std::string::npos);
    ASSERT_TRUE(r->script.failed_step);
    EXPECT_EQ(r->script.failed_step->name, "two");
    // The failing step's lines of the kept text, by the numbers it was kept with.
    std::vector<std::string> lines;
    std::istringstream in(r->script.text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    const auto& s = *r->script.failed_step;
    ASSERT_LE(s.last_line, lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + s.first_line - 1, lines.begin() + s.last_line),
              (std::vector<std::string>{"echo 'key ***' >/dev/null", "exit 4"}));
    EXPECT_EQ(lines[s.first_line - 2], "(set -e");
}

// Each step that ran has its own time, the script's measure of it, apart from the job's; a step
// skipped has none, and its output shows nothing of the timing.
TEST(LocalExecutor, StepsThatRanCarryTheirOwnTimes) {
    Fixture f;
    auto r = f.executor().run_job_blocking(
        make_job({step("slow", "sleep 0.5"), step("never", "echo never", RunCondition::failure()), step("quick", "echo quick")}),
        f.repo, worker());
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->stdout_tail, "=== slow ===\n=== never ===\n[marrowfen] skipping step never (if: failure())\n=== quick ===\nquick\n");
    ASSERT_EQ(r->step_times.size(), 2u);
    EXPECT_EQ(r->step_times[0].index, 0u);
    EXPECT_EQ(r->step_times[1].index, 2u);
    EXPECT_GE(r->step_times[0].duration_ms, 490u);
    EXPECT_LT(r->step_times[1].duration_ms, r->step_times[0].duration_ms);
    EXPECT_LE(r->step_times[0].duration_ms + r->step_times[1].duration_ms, r->execution_time_ms);
}

int listening_socket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

// A job cannot read the node's key, token, configuration, data folder or the daemon's
// environment, sees the installed tools, writes only its folder and /tmp, holds no capability,
// and nothing it starts outlives it, even in a session of its own or after a double fork.
TEST(LocalExecutor, SandboxHidesTheNodeAndEndsEverything) {
    Fixture f;
    ScopedEnv passphrase("MF_SECRETS_PASSPHRASE", "pass-4f1e9c");
    const auto data = f.dir.path() / "data";
    write_file(data / "identity.key", "key-77a1d0");
    write_file(data / "secrets" / "other-repo.json", "repo-secret-5b2c");
    write_file(f.dir.path() / "conf" / "config.toml", "cluster_token = \"cluster-9d3e\"\n");
    auto j = make_job({step("probe",
        "for f in /proc/*/environ; do cat \"$f\"; done 2>/dev/null | tr '\\0' '\\n' | grep -c pass-4f1e9c || true\n"
        "cat '" + (data / "identity.key").string() + "' 2>/dev/null || echo no-key\n"
        "ls -A '" + data.string() + "' | wc -l\n"
        "cat \"$MARROWFEN_CONFIG\"\n"
        "touch /etc/mw-probe 2>/dev/null || echo etc-read-only\n"
        "touch /tmp/x ../y && echo tmp-and-job-writable\n"
        "git --version >/dev/null && echo tools\n"
        "grep CapEff /proc/self/status\n"
        "setsid sh -c 'sleep 3072 & sleep 3072' >/dev/null 2>&1 &\n"
        "(sleep 3073 &) >/dev/null 2>&1\n"
        "sleep 0.2; echo done")});
    // A socket stays open to writers on a read-only mount: none of the machine's is in reach, a
    // hidden one nor another; one the job makes in its own folder shows the probe works.
    // (Outside /tmp, which every job has of its own.)
    char sock_tmpl[] = "/var/tmp/mw-sock-XXXXXX";
    ASSERT_NE(::mkdtemp(sock_tmpl), nullptr);
    const std::filesystem::path socks = sock_tmpl;
    const auto engine = socks / "engine.sock", open_sock = socks / "open.sock";
    struct Sockets {
        std::filesystem::path dir;
        int a, b;
        ~Sockets() {
            ::close(a);
            ::close(b);
            std::filesystem::remove_all(dir);
        }
    } sockets{socks, listening_socket(engine), listening_socket(open_sock)};
    j.config.steps[0].run += "\nfor s in engine open; do python3 -c \"import socket,sys; socket.socket(socket.AF_UNIX)"
                             ".connect(sys.argv[1])\" '" + socks.string() +
                             "'/$s.sock 2>/dev/null && echo $s-reached || echo $s-refused; done\n" + kOwnSocketProbe;
    auto ex = f.executor();
    ex.add_hidden(data);
    ex.add_hidden(engine);
    ex.set_daemon_config(f.dir.path() / "conf" / "config.toml");
    ex.set_config_view("api_port = 7001\n");
    auto r = ex.run_job_blocking(j, f.repo, worker());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->stdout_tail,
              "=== probe ===\n0\nno-key\n0\napi_port = 7001\netc-read-only\ntmp-and-job-writable\ntools\n"
              "CapEff:\t0000000000000000\ndone\nengine-refused\nopen-refused\nown-reached\n");
    EXPECT_EQ(r->exit_code, 0) << r->stderr_tail;
    EXPECT_EQ(processes_running("sleep 3072"), 0u);
    EXPECT_EQ(processes_running("sleep 3073"), 0u);
    EXPECT_FALSE(std::filesystem::exists("/etc/mw-probe"));
    EXPECT_FALSE(std::filesystem::exists(f.work / "job-1"));
}

// The daemon's own runtime folder (its session bus and other services' sockets) is out of a
// job's reach: it reads as empty, and its sockets cannot be reached, nor any other of the
// machine's.
TEST(LocalExecutor, SandboxHidesTheDaemonsRuntimeFolder) {
    Fixture f;
    // Outside /tmp, which every job has of its own.
    char tmpl[] = "/var/tmp/mw-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path base = tmpl;
    std::filesystem::create_directories(base / "run");
    struct Sockets {
        std::filesystem::path dir;
        int a, b;
        ~Sockets() {
            ::close(a);
            ::close(b);
            std::filesystem::remove_all(dir);
        }
    } sockets{base, listening_socket(base / "run" / "bus"), listening_socket(base / "open.sock")};
    ScopedEnv runtime("XDG_RUNTIME_DIR", (base / "run").string());
    const std::string probe =
        "ls -A \"$XDG_RUNTIME_DIR\" | wc -l\n"
        "for s in \"$XDG_RUNTIME_DIR/bus\" '" + (base / "open.sock").string() + "'; do python3 -c \"import socket,sys; "
        "socket.socket(socket.AF_UNIX).connect(sys.argv[1])\" \"$s\" 2>/dev/null && echo reached || echo refused; done\n" +
        kOwnSocketProbe;
    auto r = f.executor().run_job_blocking(make_job({step("probe", probe)}), f.repo, worker());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 0) << r->stderr_tail;
    EXPECT_EQ(r->stdout_tail, "=== probe ===\n0\nrefused\nrefused\nown-reached\n");
}

// A job reads none of the wallet's secret files: the Lightning macaroon, the EVM key stores and
// their password files (nor the TLS certificate, outside what a job is shown).
TEST(LocalExecutor, SandboxHidesTheWalletFiles) {
    Fixture f;
    // Outside /tmp, which every job has of its own.
    const TempDir scratch("/var/tmp");
    ASSERT_FALSE(scratch.path().empty());
    const std::filesystem::path base = scratch.path();
    const std::vector<std::pair<std::string, std::filesystem::path>> files = {
        {"macaroon", base / "lnd" / "admin.macaroon"},     {"cert", base / "lnd" / "tls.cert"},
        {"keystore", base / "evm" / "base.json"},          {"password", base / "evm" / "base.pass"},
        {"keystore-only", base / "evm2" / "other.json"},
    };
    std::string probe;
    for (const auto& [name, path] : files) {
        write_file(path, name + "-secret");
        probe += "printf '" + name + ":'; cat '" + path.string() + "' 2>/dev/null || true; echo\n";
    }
    mw_core::config::PaymentsConfig payments;
    payments.lnd.emplace();
    payments.lnd->grpc_url = "https://127.0.0.1:10009";
    payments.lnd->macaroon_path = files[0].second;
    payments.lnd->tls_cert_path = files[1].second;
    payments.evm.resize(2);
    payments.evm[0].network = "base";
    payments.evm[0].keystore_path = files[2].second;
    payments.evm[0].key_password_file = files[3].second;
    payments.evm[1].network = "other";
    payments.evm[1].keystore_path = files[4].second;
    auto ex = f.executor();
    ex.hide_wallet_files(payments);
    auto r = ex.run_job_blocking(make_job({step("probe", probe)}), f.repo, worker());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 0) << r->stderr_tail;
    EXPECT_EQ(r->stdout_tail, "=== probe ===\nmacaroon:\ncert:\nkeystore:\npassword:\nkeystore-only:\n");
}

// The key files of an external signer are told from its command line: every absolute path
// among its arguments, also after a "=" or in quotes; the program itself is not one.
TEST(LocalExecutor, SignerKeyFilesFromItsCommand) {
    struct Case {
        std::string command;
        std::vector<std::filesystem::path> want;
    };
    const Case cases[] = {
        {"", {}},
        {"/usr/local/bin/signer", {}},
        {"/usr/bin/signer --key /etc/signer/key.pem sign", {"/etc/signer/key.pem"}},
        {"signer --key=/srv/k.json  --pass-file '/srv/pass' rel/path", {"/srv/k.json", "/srv/pass"}},
        {"sh -c \"signer --keydir /var/lib/keys\"", {"/var/lib/keys"}},
    };
    for (const auto& c : cases) EXPECT_EQ(signer_paths(c.command), c.want) << c.command;
}

// The job folder and what the runner writes into it belong to the daemon's user alone.
TEST(LocalExecutor, JobFolderIsPrivate) {
    Fixture f;
    auto r = f.executor().run_job_blocking(
        make_job({step("modes", "stat -c %a .. ../run.sh ../stdout.log ../stderr.log")}),
        f.repo, worker());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_tail, "=== modes ===\n700\n600\n600\n600\n");
}

TEST(LocalExecutor, JobTokenAndApiBaseOnlyTogether) {
    Fixture f;
    auto j = make_job({step("t", "echo \"${MF_JOB_TOKEN-unset} ${MF_API_URL-unset}\"")});
    j.config.job_token = "mfj.token";
    auto ex = f.executor();
    auto no_base = ex.run_job_blocking(j, f.repo, worker());
    ASSERT_TRUE(no_base);
    EXPECT_EQ(no_base->stdout_tail, "=== t ===\nmfj.token unset\n");
    ex.set_api_base("http://127.0.0.1:9999");
    auto both = ex.run_job_blocking(j, f.repo, worker());
    ASSERT_TRUE(both);
    EXPECT_EQ(both->stdout_tail, "=== t ===\nmfj.token http://127.0.0.1:9999\n");
}


TEST(LocalExecutor, ExitCodesOfTheRun) {
    Fixture f;
    struct Case {
        std::string name;
        std::string run;
        int code;
        bool kill_from_outside = false;
    };
    const Case cases[] = {
        {"script status", "exit 7", 7},
        // A status of 128 + 9 is the script's own, not a signal.
        {"status of a killed program", "exit 137", 137},
        {"killed by a signal", "sleep 30", -1, true},
        {"first failure", "false", 1},
        {"orphans left behind", "(sleep 0.2 &) ; sleep 0.1 & exit 3", 3},
    };
    for (const auto& c : cases) {
        std::thread killer;
        std::atomic<bool> done = false;
        if (c.kill_from_outside)
            killer = std::thread([&] {
                const std::string shell = "sh " + (f.work / "job-1" / "run.sh").string();
                while (!done) {
                    for (pid_t pid : pids_of(shell)) ::kill(pid, SIGKILL);
                    std::this_thread::sleep_for(20ms);
                }
            });
        auto r = f.executor().run_job_blocking(make_job({step(c.name, c.run)}), f.repo, worker());
        done = true;
        if (killer.joinable()) killer.join();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->exit_code, c.code) << c.name;
        if (c.kill_from_outside) {
            EXPECT_LT(r->execution_time_ms, 10000u) << c.name;
        }
    }
}

TEST(LocalExecutor, TimeLimitKillsTheJobAndKeepsItsOutput) {
    Fixture f;
    // The background sleep is told apart by its odd length; its pid inside the sandbox means
    // nothing outside it.
    auto j = make_job({step("slow", "echo partial\nsleep 3071 &\nsleep 30")});
    j.config.timeout_secs = 2;
    auto r = f.executor().run_job_blocking(j, f.repo, worker());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, -2);
    EXPECT_GE(r->execution_time_ms, 2000u);
    EXPECT_LT(r->execution_time_ms, 3500u);
    EXPECT_EQ(r->stdout_tail, "=== slow ===\npartial\n");
    EXPECT_FALSE(std::filesystem::exists(f.work / "job-1"));
    // What the script started in the background went down with it, before the run returned.
    EXPECT_EQ(processes_running("sleep 3071"), 0u);
    // The worker's ceiling bounds the job's own limit.
    j.config.timeout_secs = 600;
    auto capped = f.executor({.max_job_timeout_secs = 1}).run_job_blocking(j, f.repo, worker());
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->exit_code, -2);
    EXPECT_LT(capped->execution_time_ms, 2500u);
}

TEST(LocalExecutor, DiskQuota) {
    Fixture f;
    auto writer = make_job({step("fill", "echo start\nhead -c 2097152 /dev/zero > big\nsleep 30")});
    auto ex = f.executor({.max_disk_mb = 1});
    ex.set_disk_interval(300ms);
    auto r = ex.run_job_blocking(writer, f.repo, worker());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, -3);
    EXPECT_LT(r->execution_time_ms, 5000u);
    EXPECT_EQ(r->stdout_tail, "=== fill ===\nstart\n");

    // No quota: no watch, the job ends by itself.
    auto quick = make_job({step("fill", "head -c 2097152 /dev/zero > big")});
    auto unlimited = f.executor({.max_disk_mb = 0}).run_job_blocking(quick, f.repo, worker());
    ASSERT_TRUE(unlimited);
    EXPECT_EQ(unlimited->exit_code, 0);

    // A repository over the quota never runs, and its copy is removed.
    write_file(f.repo / "large.bin", std::string(2 << 20, 'x'));
    auto refused = ex.run_job_blocking(quick, f.repo, worker());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "repo exceeds job disk quota");
    EXPECT_EQ(refused.error().causes, (std::vector<std::string>{"job disk quota exceeded: 2MB used, 1MB allowed"}));
    EXPECT_FALSE(std::filesystem::exists(f.work / "job-1"));
}

TEST(LocalExecutor, DiskWatchEveryFiveSeconds) {
    Fixture f;
    auto writer = make_job({step("fill", "head -c 2097152 /dev/zero > big\nsleep 30")});
    auto r = f.executor({.max_disk_mb = 1}).run_job_blocking(writer, f.repo, worker());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, -3);
    // The first measurement comes 5 s after the start.
    EXPECT_GE(r->execution_time_ms, 5000u);
    EXPECT_LT(r->execution_time_ms, 8000u);
}

TEST(LocalExecutor, LeftoversAreReadWithCapsAndNeverThroughLinks) {
    Fixture f;
    write_file(f.dir.path() / "identity.key", "private seed");
    struct Case {
        std::string name;
        std::string run;
        std::string summary;
        std::map<std::string, std::string> outputs;
    };
    const std::string outside = (f.dir.path() / "identity.key").string();
    const Case cases[] = {
        {"summary of 10 KiB is whole", "head -c 10240 /dev/zero | tr '\\0' s > \"$MF_SUMMARY\"", std::string(10240, 's'), {}},
        {"summary of 300 KiB is dropped", "head -c 307200 /dev/zero | tr '\\0' s > \"$MF_SUMMARY\"", "", {}},
        {"summary linked outside", "ln -sf '" + outside + "' \"$MF_SUMMARY\"", "", {}},
        {"outputs linked outside", "rm -f \"$MF_OUTPUTS\"; ln -s '" + outside + "' \"$MF_OUTPUTS\"", "", {}},
        {"outputs over 8 MiB are dropped",
         "echo k=v >> \"$MF_OUTPUTS\"; head -c 8388608 /dev/zero | tr '\\0' x >> \"$MF_OUTPUTS\"", "", {}},
        {"summary bytes that are not UTF-8", "printf 'a\\377b' > \"$MF_SUMMARY\"", "a\xEF\xBF\xBD" "b", {}},
        {"outputs as written", "echo k=v >> \"$MF_OUTPUTS\"", "", {{"k", "v"}}},
    };
    for (const auto& c : cases) {
        auto r = f.executor().run_job_blocking(make_job({step("s", c.run)}), f.repo, worker());
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->exit_code, 0) << c.name << r->stderr_tail;
        EXPECT_EQ(r->summary_md, c.summary) << c.name;
        EXPECT_EQ(r->outputs, c.outputs) << c.name;
    }
    // A log replaced by a link reads as empty too.
    auto linked = f.executor().run_job_blocking(
        make_job({step("s", "echo visible\nln -sf '" + outside + "' ../stdout.log")}), f.repo, worker());
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->stdout_tail, "");
}

TEST(LocalExecutor, LongLogsKeepTheirLastBytes) {
    Fixture f;
    auto r = f.executor().run_job_blocking(
        make_job({step("s", "head -c 9437184 /dev/zero | tr '\\0' a\necho END")}), f.repo, worker());
    ASSERT_TRUE(r);
    std::string want(8388608 - 4, 'a');
    want += "END\n";
    EXPECT_EQ(r->stdout_hash, sha256sum(want));
}

TEST(LocalExecutor, StaleFolderOfTheSameJobIsReplaced) {
    Fixture f;
    write_file(f.work / "job-1" / "workspace" / "old.txt", "stale");
    auto r = f.executor().run_job_blocking(make_job({step("ls", "ls")}), f.repo, worker());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_tail, "=== ls ===\nREADME\n");
}

// A work folder given relative to the daemon's working folder still runs the script and finds
// the job's files from inside the workspace.
TEST(LocalExecutor, RelativeWorkFolder) {
    Fixture f;
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(f.dir.path());
    auto j = make_job({step("s", "pwd\necho k=v >> \"$MF_OUTPUTS\"")});
    auto r = LocalExecutor("jobs", {}).run_job_blocking(j, "repo", worker());
    std::filesystem::current_path(before);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 0) << r->stderr_tail;
    EXPECT_EQ(r->stdout_tail, "=== s ===\n" + (std::filesystem::weakly_canonical(f.dir.path()) / "jobs" / "job-1" / "workspace").string() + "\n");
    EXPECT_EQ(r->outputs, (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(LocalExecutor, RunsOnTheAsyncRuntime) {
    Fixture f;
    boost::asio::io_context io;
    auto ex = f.executor();
    auto job = make_job({step("a", "echo async")});
    auto repo = f.repo;
    auto identity = worker();
    auto fut = boost::asio::co_spawn(io, ex.run_job(std::move(job), std::move(repo), std::move(identity)),
                                     boost::asio::use_future);
    io.run();
    auto r = fut.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_tail, "=== a ===\nasync\n");
}

TEST(LocalExecutor, CancellingTheAwaitKillsTheJob) {
    Fixture f;
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    boost::asio::steady_timer timer(io, 300ms);
    timer.async_wait([&](const boost::system::error_code&) { cancel.emit(boost::asio::cancellation_type::terminal); });
    auto ex = f.executor();
    auto job = make_job({step("a", "(sleep 3075 &) >/dev/null 2>&1\nsleep 30")});
    auto repo = f.repo;
    auto identity = worker();
    const auto start = std::chrono::steady_clock::now();
    auto fut = boost::asio::co_spawn(io, ex.run_job(std::move(job), std::move(repo), std::move(identity)),
                                     boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
    io.run();
    auto r = fut.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_FALSE(std::filesystem::exists(f.work / "job-1"));
    // What it started in the background was gone before the run returned.
    EXPECT_EQ(processes_running("sleep 3075"), 0u);
}

// What `work` gives back, run in a forked copy of the test turned into the unprivileged user
// `uid` (dumpable again after the change of user, as a daemon started by that user is), whose
// files `dir` and all in it become; "error\n…" when it cannot become that user.
std::string as_user(uid_t uid, const std::filesystem::path& dir, const std::function<std::string()>& work) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (::lchown(e.path().c_str(), uid, uid) != 0) return "error\ncannot give " + e.path().string() + " away";
    if (::chown(dir.c_str(), uid, uid) != 0) return "error\ncannot give " + dir.string() + " away";
    ::chmod(dir.c_str(), 0755);
    return in_forked_copy([&]() -> std::string {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
            ::prctl(PR_SET_DUMPABLE, 1) != 0)
            return "error\ncannot become the unprivileged user";
        return work();
    });
}

// The outcome of a run as text: "ok", the exit code and the tails, or "error" and the message.
std::string outcome_text(const LocalExecutor::Outcome& r) {
    return r ? "ok\n" + std::to_string(r->exit_code) + "\n" + r->stdout_tail + r->stderr_tail
             : "error\n" + r.error().message + (r.error().causes.empty() ? "" : ": " + r.error().causes[0]);
}

// A daemon that is not root gets the same sandbox through a user namespace that maps only its
// own uid and gid: files keep their owner, and the machine, the node and the processes stay out
// of reach.
TEST(LocalExecutor, SandboxOfADaemonThatIsNotRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "already not root: every other job test runs this way";
    // Not 65534: that is also what an unmapped id shows inside a user namespace.
    constexpr uid_t kUser = 4321;
    Fixture f;
    const auto data = f.dir.path() / "data";
    write_file(data / "identity.key", "key-3c9e41");
    write_file(f.repo / "owned.txt", "x");
    std::filesystem::create_directories(f.work);
    auto j = make_job({step("probe",
        "id -u; id -g; stat -c '%u:%g' owned.txt\n"
        "awk '{print $1, $2, $3}' /proc/self/uid_map\n"
        "cat '" + (data / "identity.key").string() + "' 2>/dev/null || echo no-key\n"
        "touch /etc/mw-probe-user 2>/dev/null || echo etc-read-only\n"
        "touch /tmp/x ../y && echo tmp-and-job-writable\n"
        "grep -E '^(CapEff|CapBnd|NoNewPrivs)' /proc/self/status | tr '\\t' ' '\n"
        "tr '\\0' ' ' < /proc/1/cmdline; echo\n"
        "setsid sh -c 'sleep 3074 & sleep 3074' >/dev/null 2>&1 &\n"
        "sleep 0.2; echo done")});

    const std::string text = as_user(kUser, f.dir.path(), [&] {
        auto ex = f.executor();
        ex.add_hidden(data);
        return outcome_text(ex.run_job_blocking(j, f.repo, worker()));
    });
    if (text.starts_with("error\nfailed to spawn job script: sandbox: clone: "))
        GTEST_SKIP() << "the kernel refuses user namespaces to an unprivileged user: " << text.substr(6);
    const std::string user = std::to_string(kUser);
    EXPECT_EQ(text, "ok\n0\n=== probe ===\n" + user + "\n" + user + "\n" + user + ":" + user + "\n" + user + " " + user +
                        " 1\nno-key\netc-read-only\ntmp-and-job-writable\n"
                        "CapEff: 0000000000000000\nCapBnd: 0000000000000000\nNoNewPrivs: 1\nsh " +
                        (f.work / "job-1" / "run.sh").string() + " \ndone\n");
    EXPECT_EQ(processes_running("sleep 3074"), 0u);
    EXPECT_FALSE(std::filesystem::exists("/etc/mw-probe-user"));
    EXPECT_FALSE(std::filesystem::exists(f.work / "job-1"));
}

// The real uid and gid of a live process, as its status tells them.
std::pair<uint32_t, uint32_t> ids_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    uint32_t uid = 0, gid = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:")) uid = static_cast<uint32_t>(std::stoul(line.substr(4)));
        if (line.starts_with("Gid:")) gid = static_cast<uint32_t>(std::stoul(line.substr(4)));
    }
    return {uid, gid};
}

// A root daemon's jobs run each as a user and group of their own, which no account and no other
// process holds: a process of the machine's nobody, or of another job's user, reads nothing of a
// running job (its environment, its /tmp, its script) and cannot trace it.
TEST(LocalExecutor, EachJobRunsAsAUserNoOtherProcessShares) {
    if (::geteuid() != 0) GTEST_SKIP() << "a daemon that is not root runs its jobs as its own user";
    Fixture f;
    std::filesystem::create_directories(f.work);
    auto a = make_job({step("a", "echo mine > /tmp/mark-a && sleep 3261")}, "job-a");
    a.config.secrets = {{"MW_PROBE_SECRET", "secret-7f3a19"}};
    const auto b = make_job({step("b", "sleep 3262")}, "job-b");
    const auto ex = f.executor();
    std::atomic<bool> stop{false};
    auto run_a = std::async(std::launch::async, [&] { return ex.run_job_blocking(a, f.repo, worker(), &stop); });
    auto run_b = std::async(std::launch::async, [&] { return ex.run_job_blocking(b, f.repo, worker(), &stop); });
    std::vector<pid_t> pa, pb;
    for (int i = 0; i < 1000 && (pa.size() != 1 || pb.size() != 1); ++i) {
        std::this_thread::sleep_for(20ms);
        pa = pids_of("sleep 3261");
        pb = pids_of("sleep 3262");
    }
    ASSERT_EQ(pa.size(), 1u);
    ASSERT_EQ(pb.size(), 1u);
    const auto [uid_a, gid_a] = ids_of(pa[0]);
    const auto [uid_b, gid_b] = ids_of(pb[0]);
    EXPECT_NE(uid_a, uid_b);
    EXPECT_NE(gid_a, gid_b);
    for (const uint32_t id : {uid_a, uid_b, gid_a, gid_b}) {
        EXPECT_NE(id, 0u);
        EXPECT_NE(id, 65534u);
        EXPECT_EQ(::getpwuid(id), nullptr) << id << " is an account";
        EXPECT_EQ(::getgrgid(id), nullptr) << id << " is a group";
    }
    const std::string pid = std::to_string(pa[0]);
    const std::string script = "/proc/" + pid + "/root" + (f.work / "job-a" / "run.sh").string();
    // (attacker, what it got of job a)
    const std::vector<std::pair<uint32_t, std::string>> attackers = {{65534, "nobody"}, {uid_b, "job b's user"}};
    for (const auto& [attacker, name] : attackers) {
        const std::string got = in_forked_copy([&, attacker = attacker]() -> std::string {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(attacker, attacker, attacker) != 0 ||
                ::setresuid(attacker, attacker, attacker) != 0)
                return "cannot become the attacker";
            std::string out;
            std::ifstream environ_file("/proc/" + pid + "/environ");
            std::string env((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
            out += env.find("secret-7f3a19") != std::string::npos ? "environ read\n" : "environ refused\n";
            DIR* tmp = ::opendir(("/proc/" + pid + "/root/tmp").c_str());
            out += tmp ? "tmp listed\n" : "tmp refused\n";
            if (tmp) ::closedir(tmp);
            std::ifstream script_file(script);
            out += script_file.is_open() ? "script read\n" : "script refused\n";
            const long traced = ::ptrace(PTRACE_ATTACH, pa[0], nullptr, nullptr);
            out += traced == 0 ? "traced\n" : "trace refused\n";
            if (traced == 0) ::ptrace(PTRACE_DETACH, pa[0], nullptr, nullptr);
            return out;
        });
        EXPECT_EQ(got, "environ refused\ntmp refused\nscript refused\ntrace refused\n") << "as " << name;
    }
    stop = true;
    const auto ra = run_a.get();
    const auto rb = run_b.get();
    ASSERT_TRUE(ra) << ra.error().message;
    ASSERT_TRUE(rb) << rb.error().message;
    EXPECT_EQ(ra->exit_code, -1);
    EXPECT_EQ(rb->exit_code, -1);
}

// A daemon that is not root and has no cgroup of its own still bounds a job's processes: the
// kernel counts them in the job's own user namespace, so the bound is the job's alone.
TEST(LocalExecutor, ProcessBoundOfADaemonThatIsNotRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without cgroups of its own";
    constexpr uid_t kUser = 4322;
    Fixture f;
    std::filesystem::create_directories(f.work);
    // A shell that fails to start a process ends (dash): the last number is how many it started.
    auto j = make_job({step("fork", "i=0; while [ $i -lt 600 ]; do sleep 3113 & i=$((i + 1)); echo $i; done")});
    const std::string text = as_user(kUser, f.dir.path(), [&] {
        auto r = f.executor().run_job_blocking(j, f.repo, worker());
        return r ? "ok\n" + r->stdout_tail : outcome_text(r);
    });
    if (text.starts_with("error\nfailed to spawn job script: sandbox: clone: "))
        GTEST_SKIP() << "the kernel refuses user namespaces to an unprivileged user: " << text.substr(6);
    ASSERT_TRUE(text.starts_with("ok\n=== fork ===\n") && text.ends_with("\n")) << text;
    // The sleeps it started, with the job's shells, are at most the 512 processes a job may have.
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_GE(std::atoi(last.c_str()), 500) << last;
    EXPECT_LT(std::atoi(last.c_str()), 512) << last;
    EXPECT_EQ(processes_running("sleep 3113"), 0u);
}

// A daemon that is not root bounds memory with an rlimit, which a tmpfs does not count: a job's
// /tmp and /dev/shm hold together at most its memory bound.
TEST(LocalExecutor, TmpAndShmCountAgainstTheMemoryOfADaemonThatIsNotRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without cgroups of its own";
    constexpr uid_t kUser = 4324;
    struct Case {
        int mib;  // written into each of /tmp and /dev/shm, against a bound of 64 MiB
        std::string want;
    };
    const Case cases[] = {
        {24, "ok\n0\n=== fill ===\ntmp-written\nshm-written\n"},
        {48, "ok\n3\n=== fill ===\ntmp-written\n"},
    };
    for (const auto& c : cases) {
        Fixture f;
        std::filesystem::create_directories(f.work);
        const std::string n = std::to_string(c.mib);
        auto j = make_job({step("fill", "dd if=/dev/zero of=/tmp/fill bs=1M count=" + n + " 2>/dev/null || exit 3\necho tmp-written\n"
                                        "dd if=/dev/zero of=/dev/shm/fill bs=1M count=" + n + " 2>/dev/null || exit 3\n"
                                        "echo shm-written\n")});
        j.requirements.ram_mb = 64;
        const std::string text = as_user(kUser, f.dir.path(), [&] {
            auto r = f.executor().run_job_blocking(j, f.repo, worker());
            return r ? "ok\n" + std::to_string(r->exit_code) + "\n" + r->stdout_tail : outcome_text(r);
        });
        if (text.starts_with("error\nfailed to spawn job script: sandbox: clone: "))
            GTEST_SKIP() << "the kernel refuses user namespaces to an unprivileged user: " << text.substr(6);
        EXPECT_EQ(text, c.want) << c.mib;
    }
}

// A job's environment is built: of the daemon's own it gets only the language and terminal
// settings and the PATH behind the program's folder; the rest is its own and the runner's.
TEST(LocalExecutor, EnvironmentIsBuiltNotTheDaemons) {
    Fixture f;
    std::vector<std::string> locale_names;
    for (char** e = environ; e && *e; ++e)
        if (std::string_view(*e).starts_with("LC_")) locale_names.emplace_back(std::string_view(*e).substr(0, std::string_view(*e).find('=')));
    std::vector<std::unique_ptr<ScopedEnv>> unset;
    for (const auto& name : locale_names) unset.push_back(std::make_unique<ScopedEnv>(name.c_str(), std::nullopt));
    ScopedEnv probe("MW_TEST_DAEMON_PROBE", "daemon-value");
    ScopedEnv user("USER", "daemon-user");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4323");
    ScopedEnv lang("LANG", "C.UTF-8");
    ScopedEnv language("LANGUAGE", std::nullopt);
    ScopedEnv messages("LC_MESSAGES", "C");
    ScopedEnv term("TERM", "dumb");
    ScopedEnv tz("TZ", std::nullopt);
    ScopedEnv path("PATH", "/usr/bin:/bin");
    auto j = make_job({step("env", "env | LC_ALL=C sort")});
    j.config.env = {{"MODE", "ci"}, {"TERM", "xterm"}};
    j.config.job_token = "mfj.env";
    auto ex = f.executor();
    ex.set_api_base("http://127.0.0.1:7878");
    ex.set_daemon_config(f.dir.path() / "config.toml");
    auto r = ex.run_job_blocking(j, f.repo, worker());
    ASSERT_TRUE(r) << r.error().message;
    const auto job_dir = f.work / "job-1";
    // The program's folder, or where a job sees it when it lies in /tmp (each job has its own).
    std::string own_folder = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    if (own_folder.starts_with("/tmp/")) own_folder = "/run/marrowfen/bin";
    EXPECT_EQ(r->stdout_tail, "=== env ===\n"
                              "HOME=" + (job_dir / "home").string() + "\n"
                              "LANG=C.UTF-8\nLC_MESSAGES=C\n"
                              "MARROWFEN_CONFIG=" + (f.dir.path() / "config.toml").string() + "\n"
                              "MF_API_URL=http://127.0.0.1:7878\nMF_JOB_TOKEN=mfj.env\n"
                              "MF_OUTPUTS=" + (job_dir / "outputs.env").string() + "\n"
                              "MF_SUMMARY=" + (job_dir / "summary.md").string() + "\n"
                              "MODE=ci\nPATH=" + own_folder + ":/usr/bin:/bin\n"
                              "PWD=" + (job_dir / "workspace").string() + "\n"
                              "TERM=xterm\nTMPDIR=/tmp\n"
                              "XDG_CACHE_HOME=" + (job_dir / "home" / ".cache").string() + "\n");
}

// The folder leaves its name before the result is back; its files follow on another thread, and
// a folder left under the hidden name by a crash is an ordinary folder for the start-up sweep.
TEST(LocalExecutor, JobFolderGoesAwayWithoutHoldingUpTheResult) {
    Fixture f;
    auto r = f.executor().run_job_blocking(make_job({step("s", "mkdir -p d/e && echo x > d/e/f && chmod 500 d/e d")}),
                                           f.repo, worker());
    ASSERT_TRUE(r);
    EXPECT_FALSE(std::filesystem::exists(f.work / "job-1"));
    runner::wait_for_discarded_folders();
    EXPECT_TRUE(std::filesystem::is_empty(f.work));
    // The hidden name holds "..", which no job id may: no job can ever run in a folder on its way out.
    const auto hidden = runner::discarded_name(f.work / "job-1");
    EXPECT_EQ(hidden.parent_path(), f.work);
    EXPECT_TRUE(hidden.filename().string().starts_with(".job-1..removing-")) << hidden;
    EXPECT_FALSE(runner::valid_job_id(hidden.filename().string())) << hidden;
    EXPECT_NE(hidden, runner::discarded_name(f.work / "job-1"));
    // A run of the same id again finds its name free, whatever is still being removed.
    write_file(f.work / "job-1" / "workspace" / "old.txt", "stale");
    auto again = f.executor().run_job_blocking(make_job({step("ls", "ls")}), f.repo, worker());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->stdout_tail, "=== ls ===\nREADME\n");
    runner::wait_for_discarded_folders();
    EXPECT_TRUE(std::filesystem::is_empty(f.work));
}

// A job past a bound is ended at it, with the bound as the reason at the end of its standard
// error: its memory and its processes (a cgroup of its own), and its /tmp and /dev/shm, which
// count against the disk quota.
TEST(LocalExecutor, BoundsEndTheJobWithTheirReason) {
    if (!JobCgroup::create("probe", 64 << 20, 8).bounds_memory()) GTEST_SKIP() << "no memory cgroup for jobs here";
    struct Case {
        std::string name;
        std::string run;
        uint64_t ram_mb;
        int exit_code;
        std::string reason;
    };
    const std::string fill = "dd if=/dev/zero of={}/fill bs=1M count=64 2>/dev/null || true; sleep 3094";
    const Case cases[] = {
        {"memory", "python3 -c \"b = b'x' * (1 << 30)\"; sleep 3094", 64, -1, "memory limit of 64 MB reached"},
        {"processes", "b() { b & b & wait; }; b 2>/dev/null", 512, -1, "process limit of 512 reached"},
        {"/tmp", fmt::format(fmt::runtime(fill), "/tmp"), 512, -3, "job disk quota exceeded: 17MB used, 16MB allowed"},
        {"/dev/shm", fmt::format(fmt::runtime(fill), "/dev/shm"), 512, -3, "job disk quota exceeded: 17MB used, 16MB allowed"},
    };
    for (const auto& c : cases) {
        Fixture f;
        runner::RunnerLimits limits;
        limits.max_disk_mb = 16;
        auto ex = f.executor(limits);
        ex.set_disk_interval(100ms);
        auto j = make_job({step("bound", c.run)});
        j.requirements.ram_mb = c.ram_mb;
        const auto start = std::chrono::steady_clock::now();
        auto r = ex.run_job_blocking(j, f.repo, worker());
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.name;
        EXPECT_EQ(r->exit_code, c.exit_code) << c.name << ": " << r->stderr_tail;
        EXPECT_TRUE(r->stderr_tail.ends_with("marrowfen: job ended: " + c.reason + "\n")) << c.name << ": " << r->stderr_tail;
        EXPECT_EQ(processes_running("sleep 3094"), 0u) << c.name;
    }
}

// Each job has the memory it asks for, whatever the job before it asked (the groups made ahead
// are bounded as the last job was): more than the last, and less again.
TEST(LocalExecutor, EachJobHasTheMemoryItAsksFor) {
    if (!JobCgroup::create("probe", 64 << 20, 8).bounds_memory()) GTEST_SKIP() << "no memory cgroup for jobs here";
    struct Case {
        uint64_t ram_mb;
        int exit_code;
        std::string reason;  // the end of its standard error
    };
    const std::string use_200mb = "python3 -c \"b = b'x' * (200 << 20)\" && echo used";
    const Case cases[] = {{64, 0, ""}, {512, 0, ""}, {64, -1, "marrowfen: job ended: memory limit of 64 MB reached\n"}, {512, 0, ""}};
    Fixture f;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto j = make_job({step("use", i == 0 ? "true" : use_200mb)}, "job-" + std::to_string(i));
        j.requirements.ram_mb = c.ram_mb;
        auto r = f.executor().run_job_blocking(j, f.repo, worker());
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->exit_code, c.exit_code) << i << ": " << r->stderr_tail;
        EXPECT_TRUE(r->stderr_tail.ends_with(c.reason)) << i << ": " << r->stderr_tail;
        if (c.exit_code == 0 && i > 0) {
            EXPECT_EQ(r->stdout_tail, "=== use ===\nused\n") << i;
        }
    }
}

// A loopback listener of the test's: it answers each connection with "answer:" and what it got.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                char buf[64];
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                const std::string reply = "answer:" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
                ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~Listener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
    std::thread thread_;
};

// Without network access a job reaches its API address (carried to the API) and none of the
// machine's other loopback listeners; with network access it has the machine's network.
TEST(LocalExecutor, NetworkOfAJob) {
    Listener api, other;
    const std::string probe =
        "talk() { python3 -c \"import socket,sys; s=socket.create_connection((sys.argv[1], int(sys.argv[2])), 3); "
        "s.sendall(b'ping'); print(s.recv(64).decode())\" \"$1\" \"$2\" 2>/dev/null || echo refused; }\n"
        "hostport=${MF_API_URL#http://}\n"
        "talk ${hostport%:*} ${hostport##*:}\n"
        "talk 127.0.0.1 " + std::to_string(other.port()) + "\n";
    for (const bool network : {false, true}) {
        Fixture f;
        auto ex = f.executor();
        ex.set_api_base("http://127.0.0.1:" + std::to_string(api.port()));
        auto j = make_job({step("net", probe)});
        j.config.job_token = "mfj.test";
        j.requirements.network = network;
        auto r = ex.run_job_blocking(j, f.repo, worker());
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->exit_code, 0) << r->stderr_tail;
        EXPECT_EQ(r->stdout_tail, "=== net ===\nanswer:ping\nrefused\n") << network;
    }
}

// With network access the job keeps the machine's network, but a fence on connect() keeps it off
// the loopback (its API's port aside), in every spelling of it: 127/8, 0.0.0.0, ::1, ::, and
// ::ffff:127.0.0.1, and off the machine's own addresses, for datagrams too.
TEST(LocalExecutor, NetworkJobsAreFencedOffTheLoopback) {
    const LoopbackFence none;
    if (!JobCgroup::create("probe", 0, 0, &none).fenced()) GTEST_SKIP() << "no cgroup2 connect fence here";
    std::string own_hosts, own_fenced;
    for (const auto& a : machine_fence(std::nullopt).own_v4) {
        const std::string host = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
        own_hosts += "'" + host + "', ";
        own_fenced += host + " fenced\n";
    }
    Listener api, other;
    const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(static_cast<uint16_t>(other.port()));
    const bool dual = ::bind(v6, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0 && ::listen(v6, 4) == 0;
    const std::string probe =
        "python3 - <<'EOF'\n"
        "import socket, sys\n"
        "def talk(family, host, port):\n"
        "    try:\n"
        "        s = socket.socket(family); s.settimeout(3); s.connect((host, port)); s.close(); return 'reached'\n"
        "    except PermissionError:\n"
        "        return 'fenced'\n"
        "    except OSError:\n"
        "        return 'refused'\n"
        "api, other = " + std::to_string(api.port()) + ", " + std::to_string(other.port()) + "\n"
        "print('api', talk(socket.AF_INET, '127.0.0.1', api))\n"
        "for host in ('127.0.0.1', '127.1.2.3', '0.0.0.0', " + own_hosts + "):\n"
        "    print(host, talk(socket.AF_INET, host, other))\n"
        "for host in ('::1', '::', '::ffff:127.0.0.1'):\n"
        "    print(host, talk(socket.AF_INET6, host, other))\n"
        "try:\n"
        "    socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'x', ('127.0.0.1', other)); print('udp sent')\n"
        "except PermissionError:\n"
        "    print('udp fenced')\n"
        "EOF\n";
    Fixture f;
    auto ex = f.executor();
    ex.set_api_base("http://127.0.0.1:" + std::to_string(api.port()));
    auto j = make_job({step("net", probe)});
    j.requirements.network = true;
    auto r = ex.run_job_blocking(j, f.repo, worker());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 0) << r->stderr_tail;
    EXPECT_EQ(r->stdout_tail, "=== net ===\napi reached\n127.0.0.1 fenced\n127.1.2.3 fenced\n0.0.0.0 fenced\n" + own_fenced +
                                  "::1 fenced\n:: fenced\n::ffff:127.0.0.1 fenced\nudp fenced\n")
        << dual;
    ::close(v6);
}

// The datagrams that reached `fd`, read without waiting.
int datagrams_waiting(int fd) {
    int n = 0;
    char buf[64];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
    return n;
}

// With network access a job reaches no multicast group and no broadcast address either, in
// either family and by either call (sendto, or connect and send), whatever interface or option
// it sets: a UDP service of the machine on every address hears nothing. Run in a network
// namespace of the test's own (only a loopback, given a subnet with its broadcast address too), so
// that no datagram leaves the machine whatever the fence does.
TEST(LocalExecutor, NetworkJobsReachNoMulticastOrBroadcast) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    const LoopbackFence none;
    if (!JobCgroup::create("probe", 0, 0, &none).fenced()) GTEST_SKIP() << "no cgroup2 connect fence here";
    Fixture f;
    const std::string text = in_forked_copy([&]() -> std::string {
        if (::unshare(CLONE_NEWNET) != 0) return "error\nno network namespace";
        if (std::system("ip link set lo up && ip addr add 10.213.7.1/24 brd + dev lo") != 0) return "error\nno subnet";
        // The machine's UDP service, on every address of both families.
        const int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any4{};
        any4.sin_family = AF_INET;
        socklen_t len = sizeof any4;
        if (::bind(v4, reinterpret_cast<sockaddr*>(&any4), sizeof any4) != 0 ||
            ::getsockname(v4, reinterpret_cast<sockaddr*>(&any4), &len) != 0)
            return "error\nno listener";
        const int only = 1;
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_port = any4.sin_port;
        if (::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0 ||
            ::bind(v6, reinterpret_cast<sockaddr*>(&any6), sizeof any6) != 0)
            return "error\nno listener";
        const std::string probe =
            "python3 - <<'EOF'\n"
            "import errno, socket\n"
            "P = " + std::to_string(ntohs(any4.sin_port)) + "\n"
            "LO = (socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('127.0.0.1'))\n"
            "BC = (socket.SOL_SOCKET, socket.SO_BROADCAST, 1)\n"
            "LOOP = (socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)\n"
            "cases = [\n"
            "    (socket.AF_INET, ('224.0.0.1', P), [LO]),\n"
            "    (socket.AF_INET, ('224.0.0.1', P), [LOOP]),\n"
            "    (socket.AF_INET, ('239.255.255.250', P), [LO]),\n"
            "    (socket.AF_INET, ('255.255.255.255', P), [BC]),\n"
            "    (socket.AF_INET, ('10.213.7.255', P), [BC]),\n"
            "    (socket.AF_INET6, ('::ffff:224.0.0.1', P), []),\n"
            "    (socket.AF_INET6, ('::ffff:255.255.255.255', P), [BC]),\n"
            "    (socket.AF_INET6, ('::ffff:10.213.7.255', P), [BC]),\n"
            "    (socket.AF_INET6, ('ff02::1', P, 0, 1), []),\n"
            "]\n"
            "for family, to, opts in cases:\n"
            "    for call in ('sendto', 'connect'):\n"
            "        s = socket.socket(family, socket.SOCK_DGRAM)\n"
            "        for o in opts: s.setsockopt(*o)\n"
            "        try:\n"
            "            if call == 'sendto': s.sendto(b'x', to)\n"
            "            else: s.connect(to); s.send(b'x')\n"
            "            got = 'sent'\n"
            "        except PermissionError:\n"
            "            got = 'fenced'\n"
            "        except OSError as e:\n"
            "            got = errno.errorcode[e.errno]\n"
            "        print(to[0], call, got)\n"
            "EOF\n";
        auto j = make_job({step("net", probe)});
        j.requirements.network = true;
        auto r = f.executor().run_job_blocking(j, f.repo, worker());
        // The service's answer would have reached it by now: the job sent its datagrams and ended.
        std::this_thread::sleep_for(200ms);
        return outcome_text(r) + "heard " + std::to_string(datagrams_waiting(v4) + datagrams_waiting(v6)) + "\n";
    });
    std::string want = "ok\n0\n=== net ===\n";
    for (const char* to : {"224.0.0.1", "224.0.0.1", "239.255.255.250", "255.255.255.255", "10.213.7.255", "::ffff:224.0.0.1",
                           "::ffff:255.255.255.255", "::ffff:10.213.7.255", "ff02::1"})
        for (const char* call : {"sendto", "connect"}) want += fmt::format("{} {} fenced\n", to, call);
    EXPECT_EQ(text, want + "heard 0\n");
}

// The fence leaves open the API's port and, when the resolver is on the loopback, port 53.
TEST(LocalExecutor, FenceOpensTheApiAndALoopbackResolver) {
    TempDir dir;
    struct Case {
        std::string resolv;
        std::optional<uint16_t> api;
        std::vector<uint16_t> want;
    };
    const Case cases[] = {
        {"nameserver 10.0.0.53\n", 4100, {4100}},
        {"# local\nsearch lan\nnameserver 127.0.0.53\noptions edns0\n", 4100, {4100, 53}},
        {"nameserver ::1\n", std::nullopt, {53}},
        {"", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        write_file(dir.path() / "resolv.conf", c.resolv);
        EXPECT_EQ(machine_fence(c.api, dir.path() / "resolv.conf").open_ports, c.want) << c.resolv;
    }
}

// Groups left by the jobs of a daemon that is gone are removed; a live daemon's stay.
TEST(LocalExecutor, SweepsTheGroupsOfAGoneDaemon) {
    const auto parents = sweep_job_cgroups();
    if (parents.empty()) GTEST_SKIP() << "no cgroup for jobs here";
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const auto left = parents.back() / ("marrowfen-job-t-1-" + std::to_string(gone) + "-0");
    const auto live = parents.back() / ("marrowfen-job-t-1-" + std::to_string(::getpid()) + "-7");
    if (::mkdir(left.c_str(), 0755) != 0 || ::mkdir(live.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a group here";
    sweep_job_cgroups();
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(live));
    ::rmdir(left.c_str());
    ::rmdir(live.c_str());
}

}  // namespace
}  // namespace mw_compute::local
