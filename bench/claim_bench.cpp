// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// Cost of claiming the next job as the job store grows: `claim_next_job` over stores of 10, 1,000
// and 100,000 jobs, beside SQLite answering the same question from an indexed table of the same
// records in the same run. Both answer from an index in claim order; the store's is kept in step
// with every status change. Each claim is undone before the next, so every round sees the same
// store. A third column times a bare walk that reads each job's status once: what any claim
// that looked at every job would cost at least.
//   claim_bench [sizes...]   (default 10 1000 100000)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mw_jobs/dispatch.hpp"

namespace dispatch = mw_compute::dispatch;
namespace job = mw_compute::job;
using Clock = std::chrono::steady_clock;

namespace {

mw_core::PeerId peer(uint8_t n) {
    mw_core::PeerId::Bytes b{};
    b.fill(n);
    return mw_core::PeerId(b);
}

// A store as a long-running node holds it: most jobs finished, a tenth waiting, a few running,
// some in concurrency groups, some asking for more than the worker has.
std::vector<job::ComputeJob> fixture(size_t n) {
    std::mt19937_64 rng(42);
    std::vector<job::ComputeJob> jobs;
    jobs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        job::ComputeJob j;
        j.id = "job-" + std::to_string(i);
        j.job_key = "k" + std::to_string(rng() % 50);
        j.created_at = {1'700'000'000 + static_cast<int64_t>(rng() % 1'000'000), 0};
        unsigned kind = rng() % 100;
        if (kind < 89) j.status = job::status::Completed{"r"};
        else if (kind < 90) j.status = job::status::Running{j.created_at, peer(1)};
        else j.status = job::status::Pending{};
        if (rng() % 10 == 0) j.concurrency_group = "group-" + std::to_string(rng() % 20);
        if (rng() % 7 == 0) j.requirements.cpu_cores = 64;  // more than the worker offers
        jobs.push_back(std::move(j));
    }
    return jobs;
}

const dispatch::WorkerCapacity kWorker{.cpu_cores = 8, .ram_mb = 16384, .disk_mb = 100000, .gpu = false,
                                       .network = false, .docker = true};

int status_code(const job::JobStatus& s) { return static_cast<int>(s.kind()); }

void check(int rc, sqlite3* db, int want = SQLITE_OK) {
    if (rc != want) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

class SqliteStore {
public:
    explicit SqliteStore(const std::vector<job::ComputeJob>& jobs) {
        check(sqlite3_open(":memory:", &db_), db_);
        exec("CREATE TABLE jobs(id TEXT PRIMARY KEY, status INT, created_secs INT, job_key TEXT, cpu INT, ram INT,"
             " disk INT, gpu INT, network INT, approval INT, grp TEXT, docker INT)");
        exec("CREATE INDEX claim_order ON jobs(status, created_secs, job_key, id)");
        exec("CREATE INDEX groups ON jobs(grp, status)");
        exec("BEGIN");
        sqlite3_stmt* ins = prepare("INSERT INTO jobs VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
        for (const auto& j : jobs) {
            sqlite3_bind_text(ins, 1, j.id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(ins, 2, status_code(j.status));
            sqlite3_bind_int64(ins, 3, j.created_at.secs);
            sqlite3_bind_text(ins, 4, j.job_key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(ins, 5, j.requirements.cpu_cores);
            sqlite3_bind_int64(ins, 6, static_cast<int64_t>(j.requirements.ram_mb));
            sqlite3_bind_int64(ins, 7, static_cast<int64_t>(j.requirements.disk_mb));
            sqlite3_bind_int(ins, 8, j.requirements.gpu);
            sqlite3_bind_int(ins, 9, j.requirements.network);
            sqlite3_bind_int(ins, 10, j.env_approval_pending);
            sqlite3_bind_text(ins, 11, j.concurrency_group.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(ins, 12, dispatch::needs_docker(j));
            check(sqlite3_step(ins), db_, SQLITE_DONE);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        exec("COMMIT");
        // The same selection as the store's, less the matrix limit (the fixture has no matrices).
        select_ = prepare(
            "SELECT id FROM jobs WHERE status = 0 AND cpu <= ?1 AND ram <= ?2 AND disk <= ?3 AND (gpu = 0 OR ?4)"
            " AND (network = 0 OR ?5) AND approval = 0 AND (docker = 0 OR ?6)"
            " AND (grp = '' OR grp NOT IN (SELECT grp FROM jobs WHERE grp <> '' AND status IN (2, 3, 4)))"
            " ORDER BY created_secs, job_key, id LIMIT 1");
        claim_ = prepare("UPDATE jobs SET status = 4 WHERE id = ?");
        undo_ = prepare("UPDATE jobs SET status = 0 WHERE id = ?");
    }
    ~SqliteStore() {
        sqlite3_finalize(select_);
        sqlite3_finalize(claim_);
        sqlite3_finalize(undo_);
        sqlite3_close(db_);
    }

    // Claims the next job and returns its id (empty when none).
    std::string claim() {
        sqlite3_bind_int64(select_, 1, kWorker.cpu_cores);
        sqlite3_bind_int64(select_, 2, static_cast<int64_t>(kWorker.ram_mb));
        sqlite3_bind_int64(select_, 3, static_cast<int64_t>(kWorker.disk_mb));
        sqlite3_bind_int(select_, 4, kWorker.gpu);
        sqlite3_bind_int(select_, 5, kWorker.network);
        sqlite3_bind_int(select_, 6, kWorker.docker);
        std::string id;
        if (sqlite3_step(select_) == SQLITE_ROW) id = reinterpret_cast<const char*>(sqlite3_column_text(select_, 0));
        sqlite3_reset(select_);
        if (!id.empty()) run(claim_, id);
        return id;
    }
    void undo(const std::string& id) { run(undo_, id); }

private:
    void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_); }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr), db_);
        return s;
    }
    void run(sqlite3_stmt* s, const std::string& id) {
        sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(s), db_, SQLITE_DONE);
        sqlite3_reset(s);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* claim_ = nullptr;
    sqlite3_stmt* undo_ = nullptr;
};

// Rounds so that each measurement takes a few hundred milliseconds at most.
size_t rounds_for(size_t n) { return n <= 10 ? 200'000 : n <= 1000 ? 20'000 : 50; }

template <class F>
double micros_per_round(size_t rounds, F&& round) {
    round();  // warm up
    auto start = Clock::now();
    for (size_t i = 0; i < rounds; ++i) round();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(rounds);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {10, 1000, 100000};

    std::printf("%10s %16s %16s %14s %10s\n", "jobs", "store us/claim", "sqlite us/claim", "walk us", "same job");
    double first_store = 0, first_sqlite = 0;
    size_t first_n = 0;
    for (size_t n : sizes) {
        auto jobs = fixture(n);
        job::ComputeJobStore store;
        for (const auto& j : jobs) store.add(j);
        SqliteStore sql(jobs);
        const dispatch::Runnable all = [](const job::ComputeJob&) { return true; };

        auto probe = dispatch::claim_next_job(store, kWorker, peer(9), all);
        std::string sql_probe = sql.claim();
        bool same = (probe ? probe->id : std::string()) == sql_probe;
        if (probe) store.get_mut(probe->id)->status = job::status::Pending{};
        if (!sql_probe.empty()) sql.undo(sql_probe);

        size_t rounds = rounds_for(n);
        double store_us = micros_per_round(rounds, [&] {
            auto c = dispatch::claim_next_job(store, kWorker, peer(9), all);
            // The count takes the claim into the index, as SQLite's update does, before the undo.
            if (dispatch::running_count(store) == 0) std::abort();
            if (c) store.get_mut(c->id)->status = job::status::Pending{};
        });
        double sqlite_us = micros_per_round(rounds, [&] {
            std::string id = sql.claim();
            if (!id.empty()) sql.undo(id);
        });
        size_t seen = 0;
        double walk_us = micros_per_round(rounds, [&] {
            store.for_each([&](const job::ComputeJob& j) { seen += j.status.is(job::JobStatus::Kind::Pending); });
        });
        std::printf("%10zu %16.3f %16.3f %14.3f %10s\n", n, store_us, sqlite_us, walk_us, same && seen ? "yes" : "NO");
        if (!first_n) first_n = n, first_store = store_us, first_sqlite = sqlite_us;
        else
            std::printf("%10s x%.0f jobs: store x%.1f, sqlite x%.1f\n", "", static_cast<double>(n) / first_n,
                        store_us / first_store, sqlite_us / first_sqlite);
    }
    return 0;
}
#pragma GCC diagnostic pop
