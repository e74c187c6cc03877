// The Docker job runner end to end on a real engine: a service healthy before the steps, limits
// in the engine's record and in the container's cgroup files, logs and exit codes, time limit,
// disk quota, the job's API address, and clean-up after every kind of end.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "../run_sync.hpp"
#include "engine_env.hpp"
#include "mw_runner/docker_runner.hpp"
#include "mw_core/crypto.hpp"

using namespace mw_compute::runner;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testutil::run_sync;

namespace {

// Runs whole jobs through the Docker runner on a real engine and compares the report, the engine's
// objects and the job folder with what the script should have caused. A test makes a Scratch tree
// under /tmp, builds a runner on its jobs folder, describes a job with step and job_of, and runs
// it to the end with run_sync. Most tests then call expect_clean, which asks the docker command
// line and the file system for leftovers named after the job's id. Scratch is declared before the
// runner, so its destructor deletes the tree after the runner is gone.
struct Scratch {
    fs::path dir;
    Scratch() {
        char t[] = "/tmp/mfrun-XXXXXX";
        dir = ::mkdtemp(t);
        fs::create_directories(dir / "repo");
        // The end-to-end test prints this file by its bare name, which shows that a step starts in
        // the copied repository.
        std::ofstream(dir / "repo" / "README") << "hello from the repository\n";
        fs::create_directories(dir / "jobs");
    }
    ~Scratch() { fs::remove_all(dir); }
};

// Gives each job an id of its own. Container name, service network and folder are derived from it,
// so jobs on the shared engine do not meet and expect_clean cannot mistake one job's leftovers for
// another's.
std::string new_job_id() {
    std::random_device rd;
    std::mt19937_64 g(rd());
    char buf[40];
    // Prints hex groups of 8-4-4-4-12 digits with a fixed 4 and a at the version and variant
    // places of a random UUID. That is 36 characters and the terminator, within the 40 of buf; the
    // masks keep a group from growing past its width.
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-a%03x-%012llx", uint32_t(g()), uint32_t(g() & 0xffff),
                  uint32_t(g() & 0xfff), uint32_t(g() & 0xfff), (unsigned long long)(g() & 0xffffffffffffull));
    return buf;
}

mw_compute::job::JobStep step(std::string name, std::string run) {
    mw_compute::job::JobStep s;
    s.name = std::move(name);
    s.run = std::move(run);
    return s;
}

JobRunner runner(const Scratch& s) {
    auto r = JobRunner::with_socket(engine_test::facts().socket, s.dir / "jobs");
    EXPECT_TRUE(r) << r.error().message;
    r->health_polling = HealthPolling{200ms, 45};
    // r is the expected around the runner, not the runner itself, so the value has to be moved out
    // explicitly.
    return std::move(*r);
}

// Fills in what a plain job needs; tests change fields of the returned job before they run it. The
// 120 seconds are a ceiling for jobs that should end by themselves, and the time limit test sets
// its own.
DockerJob job_of(std::vector<mw_compute::job::JobStep> steps) {
    DockerJob j;
    j.id = new_job_id();
    j.config.docker_image = engine_test::facts().image;
    j.config.timeout_secs = 120;
    j.config.steps = std::move(steps);
    return j;
}

// Nothing of the job is left: no container named after it, no service network, no folder.
void expect_clean(const Scratch& s, const DockerJob& j) {
    auto prefix = sanitize_container_name(j.id);
    // The -a also lists stopped containers, which a forgotten removal would leave. The search
    // looks for the job's container name anywhere in the listing, so longer names that contain it
    // are found as well.
    auto ps = engine_test::docker_cli("ps -a --format '{{.Names}}'");
    EXPECT_EQ(ps.find(prefix), std::string::npos) << ps;
    auto nets = engine_test::docker_cli("network ls --format '{{.Name}}'");
    EXPECT_EQ(nets.find(service_network_name(j.id)), std::string::npos) << nets;
    EXPECT_FALSE(fs::exists(s.dir / "jobs" / j.id));
}

}  // namespace

// The script inside the image times each step on its own clock; the times come back with the
// report and nothing of them reaches the step's output.
TEST(DockerRunnerEngine, StepsCarryTheirOwnTimes) {
    REQUIRE_ENGINE();
    Scratch s;
    auto r = runner(s);
    auto j = job_of({step("slow", "sleep 1"), step("quick", "echo quick")});
    auto rep = run_sync(r.run(j, s.dir / "repo"));
    ASSERT_TRUE(rep) << rep.error().message;
    EXPECT_EQ(rep->exit_code, 0) << rep->stderr_tail;
    // The first heading is followed directly by the second because sleep prints nothing. Comparing
    // the whole text is what would reveal a stray timing line.
    EXPECT_EQ(rep->stdout_tail, "=== slow ===\n=== quick ===\nquick\n");
    ASSERT_EQ(rep->step_times.size(), 2u);
    EXPECT_EQ(rep->step_times[0].index, 0u);
    EXPECT_EQ(rep->step_times[1].index, 1u);
    // One second of sleep is checked against 900 ms, which leaves room for rounding in the step's
    // clock.
    EXPECT_GE(rep->step_times[0].duration_ms, 900u);
    EXPECT_LT(rep->step_times[1].duration_ms, rep->step_times[0].duration_ms);
    // The steps run one after the other inside the measured run, so their sum cannot exceed the
    // total.
    EXPECT_LE(rep->step_times[0].duration_ms + rep->step_times[1].duration_ms, rep->execution_time_ms);
}

TEST(DockerRunnerEngine, JobWithAHealthyServiceEndToEnd) {
    REQUIRE_ENGINE();
    Scratch s;
    auto r = runner(s);
    // Three steps cover three paths: reaching the service by its name db, writing outputs and a
    // summary through the files named in the environment, and printing a secret while making an
    // artifact.
    auto j = job_of({
        step("service answers", "wget -q -O - http://db:8080/passwd | head -1"),
        step("repo and outputs",
             "cat README; echo \"greeting=hello\" >> \"$MF_OUTPUTS\"; echo '# Done' >> \"$MF_SUMMARY\""),
        step("secret", "echo \"token is $API_TOKEN\"; echo oops >&2; mkdir -p dist; echo built > dist/app.txt"),
    });
    j.config.secrets = {{"API_TOKEN", "s3cr3t-value"}};
    // One name is good, one points out of the workspace and one does not exist. Just the first
    // comes back below, and the other two do not fail the job.
    j.config.artifacts = {"dist/app.txt", "../escape", "missing.txt"};
    mw_compute::job::JobService db;
    db.name = "db";
    db.image = engine_test::facts().service_image;
    db.env = {{"READY_AFTER", "2"}};
    // The health command succeeds once /tmp/ready exists in the service's container. The runner
    // has to wait for that, since the first step connects straight away.
    db.health = mw_compute::job::ServiceHealth{"test -f /tmp/ready", 1, 1, 3};
    j.config.services = {db};
    auto rep = run_sync(r.run(j, s.dir / "repo"));
    ASSERT_TRUE(rep) << rep.error().message;
    EXPECT_EQ(rep->exit_code, 0) << rep->stdout_tail << rep->stderr_tail;
    // The first step already reached the service: it was healthy before the steps ran.
    EXPECT_NE(rep->stdout_tail.find("root:x:0:0:root"), std::string::npos) << rep->stdout_tail;
    EXPECT_NE(rep->stdout_tail.find("hello from the repository"), std::string::npos);
    EXPECT_NE(rep->stdout_tail.find("token is ***"), std::string::npos);
    // The mask above could appear beside an unmasked copy, so the value itself is searched for
    // too.
    EXPECT_EQ(rep->stdout_tail.find("s3cr3t-value"), std::string::npos);
    EXPECT_NE(rep->stderr_tail.find("oops"), std::string::npos);
    EXPECT_EQ(rep->outputs, (Outputs{{"greeting", "hello"}}));
    // The newline comes from echo; the summary is returned as written, without trimming.
    EXPECT_EQ(rep->summary, "# Done\n");
    ASSERT_EQ(rep->artifacts.size(), 1u);
    EXPECT_EQ(rep->artifacts[0], (CollectedArtifact{"dist/app.txt", "built\n"}));
    EXPECT_TRUE(rep->stored.empty());  // no sink
    EXPECT_GT(rep->peak_ram_mb + uint64_t(rep->peak_cpu_percent) + 1, 0u);
    expect_clean(s, j);
}

TEST(DockerRunnerEngine, LimitsInTheEngineRecordAndTheCgroupFiles) {
    REQUIRE_ENGINE();
    Scratch s;
    auto r = runner(s);
    // These are the cgroup version 1 paths, read from inside the container. The sleep keeps the
    // container in place long enough for the watcher thread to inspect it.
    auto j = job_of({step("limits",
                          "cat /sys/fs/cgroup/memory/memory.limit_in_bytes /sys/fs/cgroup/pids/pids.max "
                          "/sys/fs/cgroup/cpu/cpu.cfs_quota_us /sys/fs/cgroup/cpu/cpu.cfs_period_us; sleep 3")});
    j.requirements.cpu_cores = 2;
    j.requirements.ram_mb = 100;
    r.limits.max_cpu_cores = 1;  // the worker's ceiling wins over the job's wish
    std::string inspected;
    // run_sync blocks this thread until the job is over and the container is removed, so the
    // inspection needs a second thread. It tries up to 200 times with 100 ms between attempts,
    // because the container does not exist at first.
    std::thread watcher([&] {
        auto name = sanitize_container_name(j.id);
        for (int i = 0; i < 200 && inspected.empty(); ++i) {
            int rc = 0;
            auto out = engine_test::docker_cli(
                "inspect --format '{{.HostConfig.Memory}} {{.HostConfig.NanoCpus}} {{.HostConfig.PidsLimit}} "
                "{{.HostConfig.NetworkMode}} {{.HostConfig.CapDrop}} {{.HostConfig.SecurityOpt}}' " + name,
                &rc);
            // docker_cli mixes error output into its text, so the exit status, not a non-empty
            // answer, tells a real record from "no such container".
            if (rc == 0) inspected = out;
            else std::this_thread::sleep_for(100ms);
        }
    });
    auto rep = run_sync(r.run(j, s.dir / "repo"));
    // Joining comes before the first ASSERT, which could return while the thread still runs and
    // end the process. It also makes reading inspected free of a race.
    watcher.join();
    ASSERT_TRUE(rep) << rep.error().message;
    EXPECT_EQ(rep->exit_code, 0) << rep->stderr_tail;
    // 100 MB is 100 * 1048576 = 104857600 bytes, and one core is 1000000000 billionths of a CPU.
    // The job asked for two cores, so this value shows the ceiling at work.
    EXPECT_EQ(inspected, "104857600 1000000000 512 none [ALL] [no-new-privileges]\n");
    // The same limits as the kernel sees them: a quota of 100000 microseconds in a period of
    // 100000 is one full core.
    EXPECT_EQ(rep->stdout_tail, "=== limits ===\n104857600\n512\n100000\n100000\n");
    expect_clean(s, j);
}

TEST(DockerRunnerEngine, ExitCodesAndTimeLimit) {
    REQUIRE_ENGINE();
    // A script that ends by itself keeps its own code, here 7. Negative values are the runner's:
    // -1 when the container was killed from outside and -2 when the time limit ended it.
    struct Case {
        const char* name;
        std::string script;
        uint64_t timeout;
        int32_t want;
        bool kill_from_outside = false;
    } cases[] = {
        {"last step fails", "echo before; exit 7", 60, 7},
        // Status 137 and no exit_code file: the wait's error decides.
        {"killed from outside", "sleep 30", 60, -1, true},
        {"time limit", "sleep 30", 2, -2},
    };
    for (auto& c : cases) {
        // A fresh tree and runner for each case keep one case's leftovers from hiding or causing a
        // failure in the next.
        Scratch s;
        auto r = runner(s);
        auto j = job_of({step(c.name, c.script)});
        j.config.timeout_secs = c.timeout;
        auto t0 = std::chrono::steady_clock::now();
        // The thread is started for every case and returns at once where no kill is wanted, so the
        // join below needs no condition. Otherwise it repeats the kill up to 100 times, 200 ms
        // apart, as the command fails until the container runs.
        std::thread killer([&] {
            if (!c.kill_from_outside) return;
            for (int i = 0; i < 100; ++i) {
                int rc = 0;
                engine_test::docker_cli("kill " + sanitize_container_name(j.id), &rc);
                if (rc == 0) return;
                std::this_thread::sleep_for(200ms);
            }
        });
        auto rep = run_sync(r.run(j, s.dir / "repo"));
        killer.join();
        ASSERT_TRUE(rep) << c.name << ": " << rep.error().message;
        EXPECT_EQ(rep->exit_code, c.want) << c.name << " " << rep->stdout_tail << rep->stderr_tail;
        // The lower bound shows that the job got its full 2 seconds; the upper one shows that the
        // 30 second sleep was cut short.
        if (c.want == -2) {
            EXPECT_GE(rep->execution_time_ms, 2000u);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
        }
        expect_clean(s, j);
    }
}

TEST(DockerRunnerEngine, DiskQuotaKillsTheJob) {
    REQUIRE_ENGINE();
    Scratch s;
    auto r = runner(s);
    r.limits.max_disk_mb = 1;
    // Writes 2048 blocks of 1024 bytes, 2 MiB against a quota of 1 MB. The long sleep keeps the
    // job alive afterwards, so its end must come from the quota check and not from the script.
    auto j = job_of({step("fill", "dd if=/dev/zero of=big bs=1024 count=2048 2>/dev/null; sleep 60")});
    auto t0 = std::chrono::steady_clock::now();
    auto rep = run_sync(r.run(j, s.dir / "repo"));
    ASSERT_TRUE(rep) << rep.error().message;
    EXPECT_EQ(rep->exit_code, -3);
    // Well under the script's 60 seconds, so a job that merely ran out its sleep would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    expect_clean(s, j);
}

// A job that swaps its workspace (or a file the worker reads back) for a link to a folder of the
// host gets nothing of that folder back: not as an artifact, an output, the summary or a log.
TEST(DockerRunnerEngine, LinksPlantedByTheJobReadAsMissing) {
    REQUIRE_ENGINE();
    Scratch s;
    // Stands for a private folder of the host. It lies in the scratch tree but outside the
    // repository and the jobs folder, so no legitimate copy brings its files into the job.
    const fs::path node = s.dir / "node";
    fs::create_directories(node);
    std::ofstream(node / "identity.key") << "node-key-31c7\n";
    std::ofstream(node / "config.toml") << "cluster_token = \"node-cluster-8e2a\"\n";
    std::ofstream(node / "outputs.env") << "stolen=node-out-6d40\n";
    auto r = runner(s);
    const std::string n = node.string();
    // The links carry host paths that do not exist inside the container, so there they dangle.
    // They would lead somewhere only when the worker follows them on the host while collecting
    // results.
    auto j = job_of({step("swap", "cd / && mv /job/workspace /job/moved && ln -s " + n + " /job/workspace\n"
                                  "rm -f /job/summary.md /job/outputs.env\n"
                                  "ln -s " + n + "/config.toml /job/summary.md\n"
                                  "ln -s " + n + "/outputs.env /job/outputs.env\n"
                                  "echo swapped")});
    // These names exist in the node folder, so following the swapped workspace link would return
    // both files.
    j.config.artifacts = {"identity.key", "config.toml"};
    // The declared output has the key used in the planted outputs.env, so a value read through the
    // link would surface under it.
    j.config.outputs = {{"stolen", "x"}};
    auto rep = run_sync(r.run(j, s.dir / "repo"));
    ASSERT_TRUE(rep) << rep.error().message;
    EXPECT_EQ(rep->exit_code, 0) << rep->stderr_tail;
    EXPECT_EQ(rep->stdout_tail, "=== swap ===\nswapped\n");
    EXPECT_TRUE(rep->artifacts.empty());
    EXPECT_EQ(rep->summary, "");
    // An output may still be present; what counts is that no value carries the planted text.
    for (const auto& [k, v] : rep->outputs) EXPECT_EQ(v.find("node-out"), std::string::npos) << k;
    // The host folder the links named is untouched by the clean-up.
    EXPECT_TRUE(fs::exists(node / "identity.key"));
    expect_clean(s, j);
}

// Runs refused while the container is being set up leave no job folder behind.
TEST(DockerRunnerEngine, RefusedSetUpLeavesNoFolder) {
    REQUIRE_ENGINE();
    Scratch s;
    auto r = runner(s);
    // change is applied to a fresh job just before the run, and message is compared in full, since
    // these refusals are worded by the runner and not by the engine.
    struct Case {
        std::string name;
        std::function<void(DockerJob&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"bad volume",
         [](DockerJob& j) { j.config.container = mw_compute::job::JobContainer{}; j.config.container->volumes = {{std::nullopt, "relative", false}}; },
         "container volume target \"relative\" is not an absolute container path"},
        {"shm of 1 TiB",
         [](DockerJob& j) {
             j.requirements.ram_mb = 256;
             j.config.container = mw_compute::job::JobContainer{};
             // The cast comes before the shift because 1 << 40 does not fit an int. The result,
             // 1099511627776, is far above the 256 * 1048576 = 268435456 bytes the job may use.
             j.config.container->resources.shm_bytes = int64_t(1) << 40;
         },
         "container shm_bytes 1099511627776 exceeds the job's memory limit of 268435456 bytes"},
    };
    for (const auto& c : cases) {
        auto j = job_of({step("never", "echo no")});
        c.change(j);
        auto rep = run_sync(r.run(j, s.dir / "repo"));
        ASSERT_FALSE(rep) << c.name;
        EXPECT_EQ(rep.error().message, c.message) << c.name;
        expect_clean(s, j);
    }
    // The engine refuses the container (its name is taken): the folder goes too.
    auto j = job_of({step("never", "echo no")});
    const std::string name = sanitize_container_name(j.id);
    // Takes the job's container name with a container that is created but not started, so the
    // runner's own create meets a conflict.
    engine_test::docker_cli("create --name " + name + " " + engine_test::facts().image + " true");
    auto rep = run_sync(r.run(j, s.dir / "repo"));
    // Removed before the assertions, so a failing one does not leave the blocking container on the
    // shared engine.
    engine_test::docker_cli("rm -f " + name);
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().message, "failed to create container");
    EXPECT_FALSE(fs::exists(s.dir / "jobs" / j.id));
}

TEST(DockerRunnerEngine, ServiceFailureLeavesNothing) {
    REQUIRE_ENGINE();
    Scratch s;
    auto r = runner(s);
    auto j = job_of({step("never runs", "echo no")});
    mw_compute::job::JobService ok{"web", engine_test::facts().service_image, {{"READY_AFTER", "0"}}, {}, std::nullopt};
    mw_compute::job::JobService missing{"ghost", "127.0.0.1:5000/mf/none:1", {}, {}, std::nullopt};
    // The good service is listed before the missing one, so the set-up may already hold a network
    // and a running container when the pull fails; those are what the clean-up must undo.
    j.config.services = {ok, missing};
    auto rep = run_sync(r.run(j, s.dir / "repo"));
    ASSERT_FALSE(rep);
    // Just the start is compared, because the rest of the message is the engine's own wording.
    EXPECT_TRUE(rep.error().message.starts_with("failed to pull image 127.0.0.1:5000/mf/none:1: "))
        << rep.error().message;
    auto ps = engine_test::docker_cli("ps -a --format '{{.Names}}'");
    EXPECT_EQ(ps.find(sanitize_container_name(j.id)), std::string::npos) << ps;
    auto nets = engine_test::docker_cli("network ls --format '{{.Name}}'");
    EXPECT_EQ(nets.find(service_network_name(j.id)), std::string::npos) << nets;
}

TEST(DockerRunnerEngine, JobReachesTheWorkerThroughItsApiAddress) {
    REQUIRE_ENGINE();
    Scratch s;
    // A stand-in for the daemon's API inside the engine's namespace, on all addresses like the
    // daemon; the job is given the loopback base the worker loop hands over.
    std::ofstream(s.dir / "index.txt") << "daemon answers\n";
    // It takes a free port of its own and names it only once it listens: a fixed pause raced its
    // start-up on a loaded machine, and a guessed port may be taken.
    {
        // The inner scope closes the stream, so the whole script is on disk before Python is
        // started on it.
        std::ofstream py(s.dir / "serve.py");
        // The server binds port 0 to get a free port, writes the number to a temporary file and
        // renames it. The port file therefore appears complete, and a poll cannot catch it empty.
        py << "import functools, http.server, os, sys\n"
              "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
              "server = http.server.ThreadingHTTPServer(('0.0.0.0', 0), handler)\n"
              "with open(sys.argv[2] + '.tmp', 'w') as f:\n"
              "    f.write(str(server.server_address[1]))\n"
              "os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
              "server.serve_forever()\n";
    }
    const auto port_file = s.dir / "http.port";
    // Joining the engine's network namespace puts the server where the containers' host address
    // leads. The shell sends it to the background and stores its process id, so system returns at
    // once and its status says nothing about the server.
    std::string cmd = "nsenter --net=/run/netns/" + engine_test::facts().netns + " python3 " +
                      (s.dir / "serve.py").string() + " " + s.dir.string() + " " + port_file.string() +
                      " >/dev/null 2>&1 & echo $! > " + (s.dir / "http.pid").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Waits at most 600 * 100 ms = 60 seconds for the renamed file.
    for (int i = 0; i < 600 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(100ms);
    int port = 0;
    std::ifstream(port_file) >> port;
    // A missing file leaves port at 0. The server is stopped here because the ASSERT that follows
    // returns from the test.
    if (port == 0) std::system(("kill $(cat " + (s.dir / "http.pid").string() + ")").c_str());
    ASSERT_GT(port, 0) << "the stand-in did not listen within 60 s";
    auto r = runner(s);
    r.set_api_base("http://127.0.0.1:" + std::to_string(port));
    auto j = job_of({step("call home", "echo \"$MF_API_URL\"; wget -q -O - \"$MF_API_URL/index.txt\"")});
    // Without this the job would run with network mode none, as the limits test shows, and could
    // reach no address at all.
    j.requirements.network = true;
    j.config.job_token = "mfj.test";
    auto rep = run_sync(r.run(j, s.dir / "repo"));
    std::system(("kill $(cat " + (s.dir / "http.pid").string() + ")").c_str());
    ASSERT_TRUE(rep) << rep.error().message;
    EXPECT_EQ(rep->exit_code, 0) << rep->stderr_tail;
    EXPECT_EQ(rep->stdout_tail,
              "=== call home ===\nhttp://host.docker.internal:" + std::to_string(port) + "\ndaemon answers\n");
    expect_clean(s, j);
}

namespace {

// Plays the blob store: it answers with the SHA-256 and size of the bytes and keeps copies, since
// the views passed in need not outlive the call. The lock covers the whole call, so concurrent
// stores cannot corrupt the list.
class KeepingSink : public ArtifactSink {
public:
    std::expected<mw_core::types::ArtifactBlob, std::string> store_artifact(std::string_view name,
                                                                           std::string_view bytes) override {
        std::lock_guard lock(mu);
        mw_core::types::ArtifactBlob b;
        b.name = std::string(name);
        b.blob_id = mw_core::types::BlobId(mw_core::crypto::sha256(bytes));
        b.size = bytes.size();
        kept.emplace_back(name, bytes);
        return b;
    }
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> kept;
};

}  // namespace

// A compute job through the runner comes back as a result signed by the worker, with the stored
// artifacts, the outputs and the summary of its run.
TEST(DockerRunnerEngine, RunJobGivesASignedResult) {
    REQUIRE_ENGINE();
    Scratch s;
    auto r = runner(s);
    auto sink = std::make_shared<KeepingSink>();
    r.set_artifact_sink(sink);
    // printf writes no newline, so the artifact is exactly 8 bytes and its hash is fixed. The
    // script ends with 3 to show that a failed job still delivers artifacts, outputs and a
    // summary.
    const auto dj = job_of({step("build", "mkdir -p dist; printf 'artifact' > dist/a.bin; "
                                          "echo \"v=1\" >> \"$MF_OUTPUTS\"; echo '# ok' > \"$MF_SUMMARY\"; "
                                          "echo \"key $K\"; exit 3")});
    mw_compute::job::ComputeJob job;
    job.id = dj.id;
    job.config = dj.config;
    // The output expression below finds the step by this id, so both must say build.
    job.config.steps[0].id = "build";
    job.config.secrets = {{"K", "k-secret-1"}};
    job.config.artifacts = {"dist/a.bin"};
    // Resolved after the run from what the step wrote to its outputs file: v=1 there makes v equal
    // to "1" in the result.
    job.config.outputs = {{"v", "${{ steps.build.outputs.v }}"}};
    // A fixed seed gives the same key pair on every run, so the signer's id is reproducible.
    const auto worker = mw_core::Identity::from_seed(mw_core::Identity::Seed{9});
    auto res = run_sync(r.run_job(job, s.dir / "repo", worker));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->job_id, job.id);
    EXPECT_EQ(res->worker_id, worker.peer_id());
    EXPECT_EQ(res->exit_code, 3);
    EXPECT_TRUE(res->verify());
    EXPECT_NE(res->stdout_tail.find("key ***"), std::string::npos) << res->stdout_tail;
    EXPECT_EQ(res->summary_md, "# ok\n");
    EXPECT_EQ(res->outputs, (std::map<std::string, std::string>{{"v", "1"}}));
    ASSERT_EQ(res->artifact_blobs.size(), 1u);
    EXPECT_EQ(res->artifact_blobs[0].name, "dist/a.bin");
    EXPECT_EQ(res->artifact_blobs[0].size, 8u);
    ASSERT_EQ(res->artifacts.size(), 1u);
    // sha256 of "artifact", from `printf artifact | sha256sum`.
    EXPECT_EQ(res->artifacts[0].second, "c7c5c1d70c5dec4416ab6158afd0b223ef40c29b1dc1f97ed9428b94d4cadb1c");
    ASSERT_EQ(sink->kept.size(), 1u);
    DockerJob again = dj;
    // expect_clean takes a DockerJob but looks just at its id, so this copy is enough to check the
    // job that ran.
    again.id = job.id;
    expect_clean(s, again);
}
