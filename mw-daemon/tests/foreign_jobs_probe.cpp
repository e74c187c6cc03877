// Drives the worker's foreign-job calls for the end-to-end tests.
//   foreign_jobs_probe fetch BASE PEER REPO COMMIT DEST [MAX_BUNDLE_BYTES [DISK_QUOTA_MB [MAX_ENTRIES [KEPT]]]]
//     fetches and checks out, keeping checkouts for reuse in KEPT when given; the last line on
//     standard error is "ok DEST" or "error: TEXT".
//   foreign_jobs_probe ship CONFIG IDENTITY JOB_FILE
//     builds the state from CONFIG and IDENTITY, records the foreign job that JOB_FILE describes,
//     ships its result and says on standard error whether the checkout entry is still recorded.
//   foreign_jobs_probe tick CONFIG IDENTITY JOB_FILE
//     records a pending foreign job running JOB_FILE's "ci_yaml" (with its "job_token") on the
//     checkout, runs one pass of the worker loop and says on standard error the job's status and
//     whether the checkout entry is still recorded.
// JOB_FILE: {"job_id", "submitter" (64 hex), "checkout", "known_peers": [...], and "failure"
// (reason text) and/or "result": {"exit_code", "stdout", "stderr", "execution_time_ms",
// "outputs", "summary", "artifacts": [{"name", "bytes"}], "artifact_blobs": [{"name", "blob_id",
// "size"}], "peak_cpu_percent", "peak_ram_mb", "disk_used_mb"}}.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "market/worker_loop.hpp"
#include "market/foreign_jobs.hpp"
#include "market/compute_jobs.hpp"
#include "services/peer_book.hpp"
#include "services/state.hpp"
#include "mw_workflow/job_config.hpp"
#include "mw_core/log.hpp"

namespace asio = boost::asio;
using nlohmann::json;

namespace {

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    io.run();
    return std::move(*out);
}

void run(asio::awaitable<void> task) {
    asio::io_context io;
    asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

int fetch(int argc, char** argv) {
    if (argc < 7 || argc > 11) return 2;
    marrowfen::dispatch::JobRepoFetchLimits limits;
    if (argc >= 8) limits.max_bundle_bytes = std::stoull(argv[7]);
    if (argc >= 9) limits.disk_quota_mb = std::stoull(argv[8]);
    if (argc >= 10) limits.max_checkout_entries = std::stoull(argv[9]);
    if (argc >= 11) limits.kept_checkouts = argv[10];
    asio::thread_pool pool(2);
    auto r = run(marrowfen::dispatch::fetch_job_repo(pool, argv[2], argv[3], argv[4], argv[5], argv[6], limits));
    pool.join();
    if (!r) {
        std::fprintf(stderr, "error: %s\n", r.error().message.c_str());
        return 1;
    }
    std::fprintf(stderr, "ok %s\n", r->c_str());
    return 0;
}

std::shared_ptr<marrowfen::api::StateCell> load_state(char** argv) {
    auto config = mw_core::config::Config::load(argv[2]);
    if (!config) {
        std::fprintf(stderr, "error: %s\n", config.error().message().c_str());
        return nullptr;
    }
    auto identity = mw_core::Identity::load(argv[3]);
    if (!identity) {
        std::fprintf(stderr, "error: %s\n", identity.error().message().c_str());
        return nullptr;
    }
    auto built = marrowfen::api::build_app_state(std::move(*config), argv[2], std::move(*identity), argv[3], nullptr);
    if (!built) {
        std::fprintf(stderr, "error: %s\n", built.error().message.c_str());
        return nullptr;
    }
    return std::make_shared<marrowfen::api::StateCell>(std::move(*built));
}

// The spec file both entry points read: the job it is about and who submitted it.
struct Spec {
    json doc;
    std::string job_id;
    decltype(mw_core::PeerId::from_str(std::string())) submitter;
};

Spec read_spec(const char* path) {
    std::ifstream in(path);
    Spec s{json::parse(in), {}, {}};
    s.job_id = s.doc.at("job_id").get<std::string>();
    s.submitter = mw_core::PeerId::from_str(s.doc.at("submitter").get<std::string>());
    return s;
}

int ship(int argc, char** argv) {
    if (argc != 5) return 2;
    auto state = load_state(argv);
    if (!state) return 1;
    const Spec read = read_spec(argv[4]);
    const json& spec = read.doc;
    const std::string& job_id = read.job_id;
    const auto& submitter = read.submitter;
    if (!submitter) return 2;

    auto record = [&]() -> asio::awaitable<int> {
        auto g = co_await state->write();
        const auto own = g->identity;
        g->peers->known_peers = spec.value("known_peers", std::vector<std::string>{});
        mw_compute::job::ComputeJob job;
        job.id = job_id;
        job.submitter = *submitter;
        job.repo_name = "site";
        job.status = mw_compute::job::status::Completed{};
        if (spec.contains("failure")) job.status = mw_compute::job::status::Failed{spec.at("failure").get<std::string>()};
        if (spec.contains("result")) {
            const auto& r = spec.at("result");
            const std::string out = r.value("stdout", ""), err = r.value("stderr", "");
            std::vector<std::string> bytes;
            std::vector<mw_compute::result::CollectedArtifact> collected;
            for (const auto& a : r.value("artifacts", json::array())) bytes.push_back(a.at("bytes"));
            size_t i = 0;
            for (const auto& a : r.value("artifacts", json::array())) collected.push_back({a.at("name"), bytes[i++]});
            mw_compute::result::ResourceUsage usage{r.value("peak_cpu_percent", 0.0f), r.value("peak_ram_mb", 0ull),
                                                    r.value("disk_used_mb", 0ull)};
            auto result = mw_compute::result::JobResult::create(own, job_id, r.at("exit_code").get<int32_t>(), out, err,
                                                                collected, r.value("execution_time_ms", 0ull), usage);
            std::vector<mw_core::types::ArtifactBlob> blobs;
            for (const auto& b : r.value("artifact_blobs", json::array())) {
                auto id = mw_core::BlobId::from_str(b.at("blob_id").get<std::string>());
                if (!id) co_return 2;
                blobs.push_back({b.at("name"), *id, b.at("size")});
            }
            result.set_artifact_blobs(own, std::move(blobs));
            result.set_outputs(own, r.value("outputs", std::map<std::string, std::string>{}));
            result.set_summary(r.value("summary", ""));
            g->job_results->add(std::move(result));
        }
        g->compute_jobs->add(std::move(job));
        g->foreign_repos->insert(job_id, {spec.at("checkout").get<std::string>(), *submitter, ""});
        co_return 0;
    };
    if (int rc = run(record()); rc != 0) return rc;
    run(marrowfen::dispatch::ship_result_back(state, job_id));
    auto recorded = [&]() -> asio::awaitable<bool> {
        auto g = co_await state->read();
        co_return g->foreign_repos->contains(job_id);
    };
    std::fprintf(stderr, run(recorded()) ? "recorded\n" : "dropped\n");
    return 0;
}

int tick(int argc, char** argv) {
    if (argc != 5) return 2;
    auto state = load_state(argv);
    if (!state) return 1;
    const Spec read = read_spec(argv[4]);
    const json& spec = read.doc;
    const std::string& job_id = read.job_id;
    const auto& submitter = read.submitter;
    auto config = mw_compute::job::parse_ci_config(spec.at("ci_yaml").get<std::string>());
    if (!submitter || !config) return 2;
    config->job_token = spec.value("job_token", "");
    auto record = [&]() -> asio::awaitable<void> {
        auto g = co_await state->write();
        g->peers->known_peers = spec.value("known_peers", std::vector<std::string>{});
        mw_compute::job::ComputeJob job;
        job.id = job_id;
        job.submitter = *submitter;
        job.repo_owner = *submitter;
        job.repo_name = spec.value("repo", "site");
        job.commit_sha = spec.value("commit", "");
        job.created_at = mw_core::time::UtcTime::now();
        job.config = std::move(*config);
        g->compute_jobs->add(std::move(job));
        g->foreign_repos->insert(job_id, {spec.at("checkout").get<std::string>(), *submitter, ""});
    };
    run(record());
    run(marrowfen::dispatch::run_dispatch_tick(state));
    auto report = [&]() -> asio::awaitable<std::string> {
        auto g = co_await state->read();
        const auto* job = g->compute_jobs->get(job_id);
        co_return std::string(job ? job->status.name() : "gone") + " " +
            (g->foreign_repos->contains(job_id) ? "recorded" : "dropped");
    };
    std::fprintf(stderr, "%s\n", run(report()).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    mw_core::log::init_from_env();
    const std::string mode = argc > 1 ? argv[1] : "";
    int rc = 2;
    if (mode == "fetch") rc = fetch(argc, argv);
    if (mode == "ship") rc = ship(argc, argv);
    if (mode == "tick") rc = tick(argc, argv);
    if (rc == 2) std::fprintf(stderr, "usage: %s fetch BASE PEER REPO COMMIT DEST [MAX] | ship|tick CONFIG IDENTITY JOB\n", argv[0]);
    return rc;
}
