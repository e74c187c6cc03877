// Foreign jobs on the worker: fetching the submitter's bundle into a checkout, asking the
// submitter to confirm a match, shipping the signed result back, and dropping a foreign job.
#include "market/foreign_jobs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "fetch/peer_client.hpp"
#include "market/compute_jobs.hpp"
#include "services/peer_book.hpp"
#include "services/state.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/http_status.hpp"
#include "mw_core/json.hpp"
#include "mw_core/log.hpp"
#include "mw_core/protocol.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_core/hex.hpp"
#include "mw_runner/disk_quota.hpp"
#include "mw_runner/tree_copy.hpp"
#include "mw_core/process.hpp"
#include "mw_runner/job_folder.hpp"
#include "services/offload.hpp"

namespace marrowfen::dispatch {

namespace {

namespace fs = std::filesystem;
namespace process = mw_core::process;

constexpr std::string_view kForeignJobsTarget = "marrowfen::dispatch";

bool is_hex(std::string_view s) {
    for (unsigned char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// "404 Not Found"; the phrase is the standard one, never the peer's own text.
std::string status_text(unsigned status) { return mw_core::http_status_text(status); }

// A new file only this user may read, for the bundle between download and unbundling.
struct BundleFile {
    fs::path path;
    int fd = -1;
    std::string write_error;

    ~BundleFile() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool write(std::span<const uint8_t> chunk) {
        while (!chunk.empty()) {
            const auto n = ::write(fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                write_error = std::error_code(errno, std::generic_category()).message();
                return false;
            }
            chunk = chunk.subspan(static_cast<size_t>(n));
        }
        return true;
    }
    void remove() {
        close();
        std::error_code ec;
        fs::remove(path, ec);
    }
};

std::expected<std::shared_ptr<BundleFile>, std::string> new_bundle_file() {
    std::error_code ec;
    auto dir = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    auto file = std::make_shared<BundleFile>();
    file->path = dir / fmt::format("mf_job_{}.bundle", mw_core::crypto::uuid_v4());
    file->fd = ::open(file->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file->fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    return file;
}

// git with `args` in `dir`: no input, output dropped, no time limit. The error is the start
// failure's text; otherwise whether it exited with 0.
std::expected<bool, std::string> git_in(const fs::path& dir, std::vector<std::string> args,
                                        const api::CancelFlag& cancel) {
    process::Command cmd;
    cmd.program = "git";
    cmd.args = std::move(args);
    cmd.cwd = dir;
    cmd.in = process::Stdio::Null;
    cmd.out = process::Stdio::Null;
    cmd.err = process::Stdio::Null;
    cmd.cancel = cancel;
    auto ran = process::run(cmd);
    if (!ran) return std::unexpected(ran.error().message());
    return ran->status.success();
}

constexpr uint64_t kMiB = 1024 * 1024;

// The most bytes a job with this quota may hold: whole MiB are compared, and equal passes.
uint64_t quota_bytes(uint64_t quota_mb) {
    return quota_mb >= UINT64_MAX / kMiB - 1 ? UINT64_MAX : (quota_mb + 1) * kMiB - 1;
}

std::unexpected<JobFetchError> failed(JobFetchFailure why, std::string message) {
    return mw_core::fail(why, std::move(message));
}

std::unexpected<JobFetchError> over_quota(uint64_t bytes, uint64_t quota_mb) {
    const auto checked = mw_compute::runner::check_disk_quota(bytes, quota_mb);
    const std::string cause = checked ? fmt::format("{} bytes", bytes) : checked.error().message();
    return failed(JobFetchFailure::OverQuota, fmt::format("repo exceeds job disk quota: {}", cause));
}

std::unexpected<JobFetchError> checkout_failed(const std::string& commit) {
    return failed(JobFetchFailure::BadBundle, fmt::format("checkout of {} failed", commit));
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// What the checkout of `commit` would write, from the sizes that its tree names, added to `held`
// bytes the repository already takes; read before a file is written and given up as soon as the
// sum passes the quota or the entries pass `max_entries`. The tree may name far more than the
// bundle held (one large blob under many names, one subtree many times), so the listing is read
// as it comes and never whole.
std::expected<void, JobFetchError> checkout_fits(const fs::path& dest, const std::string& commit, uint64_t held,
                                               uint64_t quota_mb, uint64_t max_entries,
                                               const api::CancelFlag& cancel) {
    process::Command cmd;
    cmd.program = "git";
    cmd.args = {"ls-tree", "-r", "-l", "-z", "--full-tree", commit};
    cmd.cwd = dest;
    cmd.in = process::Stdio::Null;
    cmd.out = process::Stdio::Capture;
    cmd.err = process::Stdio::Null;
    auto child = process::spawn(cmd);
    if (!child) return failed(JobFetchFailure::Worker, child.error().message());
    const uint64_t limit = quota_bytes(quota_mb);
    uint64_t total = held;
    uint64_t entries = 0;
    std::optional<std::unexpected<JobFetchError>> refused;
    bool cancelled = false;
    std::string pending;
    std::vector<char> chunk(64 * 1024);
    while (!refused && !cancelled) {
        if (cancel && cancel->load()) {
            cancelled = true;
            break;
        }
        pollfd p{child->out, POLLIN, 0};
        const int ready = ::poll(&p, 1, 200);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        const auto n = ::read(child->out, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(chunk.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; !refused && (end = pending.find('\0', start)) != std::string::npos; start = end + 1) {
            // "<mode> <type> <object> <size, padded>\t<path>"; a size of "-" is a submodule's commit.
            const std::string_view entry(pending.data() + start, end - start);
            const std::string_view meta = entry.substr(0, entry.find('\t'));
            const std::string_view size = meta.substr(meta.rfind(' ') + 1);
            uint64_t bytes = 0;
            if (size != "-") {
                const auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), bytes);
                if (ec != std::errc() || ptr != size.data() + size.size()) bytes = UINT64_MAX;
            }
            total = saturating_add(total, bytes);
            if (total > limit) refused = over_quota(total, quota_mb);
            else if (++entries > max_entries)
                refused = failed(JobFetchFailure::OverQuota,
                                 fmt::format("repo exceeds job disk quota: more than {} files", max_entries));
        }
        pending.erase(0, start);
        // No path is this long; a listing that says otherwise is not read further.
        if (!refused && pending.size() > kMiB) refused = checkout_failed(commit);
    }
    ::close(child->out);
    if (refused || cancelled) {
        ::kill(-child->pid, SIGKILL);
        ::kill(child->pid, SIGKILL);
    }
    const auto ended = process::reap(child->pid);
    if (refused) return *refused;
    if (cancelled) return failed(JobFetchFailure::Worker, "cancelled");
    if (!ended) return failed(JobFetchFailure::Worker, ended.error().message());
    if (!ended->success()) return checkout_failed(commit);
    return {};
}

// Steps after the download, on the git pool: the new repository, the unbundle, the commit check
// and the checkout, each held to the job's disk quota before it writes.
std::expected<fs::path, JobFetchError> unpack_bundle(const fs::path& bundle, const fs::path& dest,
                                                   const std::string& commit, const JobRepoFetchLimits& limits,
                                                   const api::CancelFlag& cancel) {
    auto drop_bundle = [&] {
        std::error_code ignore;
        fs::remove(bundle, ignore);
    };
    std::error_code ec;
    const uint64_t quota_mb = limits.disk_quota_mb;
    // The unbundle keeps the bundle's pack as it is: one larger than the quota cannot fit.
    if (quota_mb != 0)
        if (const auto size = fs::file_size(bundle, ec); !ec && size > quota_bytes(quota_mb)) {
            drop_bundle();
            return over_quota(size, quota_mb);
        }
    fs::create_directories(dest, ec);
    if (ec) {
        drop_bundle();
        return failed(JobFetchFailure::Worker, ec.message());
    }
    auto init = git_in(dest, {"init", "-q"}, cancel);
    if (!init || !*init) {
        drop_bundle();
        return failed(JobFetchFailure::Worker, init ? std::string("git init failed") : init.error());
    }
    // Objects above 16 MiB are streamed, not held whole while hashed, as for a push.
    auto unbundle = git_in(dest, {"-c", "core.bigFileThreshold=16m", "bundle", "unbundle", bundle.string()}, cancel);
    drop_bundle();
    if (!unbundle) return failed(JobFetchFailure::Worker, unbundle.error());
    if (!*unbundle) return failed(JobFetchFailure::BadBundle, "bundle unbundle failed");
    // Whether the bundle holds the commit is asked only once a step that needs it failed: one
    // git run less for every job that names a commit its bundle has.
    auto not_in_bundle = [&]() -> std::optional<std::unexpected<JobFetchError>> {
        auto known = git_in(dest, {"rev-parse", "--verify", commit + "^{commit}"}, cancel);
        if (!known) return failed(JobFetchFailure::Worker, known.error());
        if (!*known) return failed(JobFetchFailure::BadBundle, fmt::format("commit {} not in bundle", commit));
        return std::nullopt;
    };
    if (quota_mb != 0) {
        // The refused repository goes: it holds nothing the job may use.
        const uint64_t held = mw_compute::runner::dir_size_bytes(dest);
        if (auto fits = checkout_fits(dest, commit, held, quota_mb, limits.max_checkout_entries, cancel); !fits) {
            if (fits.error().code == JobFetchFailure::OverQuota) {
                fs::remove_all(dest, ec);
                return std::unexpected(std::move(fits.error()));
            }
            if (auto missing = not_in_bundle()) return *missing;
            return std::unexpected(std::move(fits.error()));
        }
    }
    auto checkout = git_in(dest, {"checkout", "-q", commit}, cancel);
    if (!checkout || !*checkout)
        if (auto missing = not_in_bundle()) return *missing;
    if (!checkout) return failed(JobFetchFailure::Worker, checkout.error());
    if (!*checkout) return checkout_failed(commit);
    return dest;
}

// Checkouts kept for the next job of the same bundle: a workflow's matrix jobs and a submitter's
// batches fetch the same bytes again and again, and unpacking them (three git runs and an
// index-pack) costs a worker more than a short job itself. A checkout is named by the SHA-256 of
// the bundle's bytes, the commit and the limits it was made under, so only the same bytes under
// the same limits give it again. Eight are kept, the least recently used go first; none above
// 64 MiB.
constexpr size_t kKeptCheckouts = 8;
constexpr uint64_t kMaxKeptCheckoutBytes = 64 * kMiB;

// The kept checkouts' lock, a file's: shared while one is copied, exclusive while some go, so
// that no copy reads a checkout half removed.
class KeptLock {
public:
    KeptLock(const fs::path& dir, int how) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        fd_ = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        int r;
        while ((r = ::flock(fd_, how)) != 0 && errno == EINTR) {
        }
        if (r != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~KeptLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    KeptLock(const KeptLock&) = delete;
    KeptLock& operator=(const KeptLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

void keep_checkout(const fs::path& dest, const fs::path& kept, const api::CancelFlag& cancel) {
    std::error_code ec;
    if (mw_compute::runner::dir_size_bytes(dest) > kMaxKeptCheckoutBytes) return;
    fs::create_directories(kept.parent_path(), ec);
    // Made aside and renamed into place, so a reader never meets half a copy.
    const fs::path aside = kept.parent_path() / fmt::format(".{}.{}", kept.filename().string(), mw_core::crypto::uuid_v4());
    if (!mw_compute::runner::copy_tree(dest, aside, cancel.get())) {
        fs::remove_all(aside, ec);
        return;
    }
    fs::rename(aside, kept, ec);
    if (ec) fs::remove_all(aside, ec);  // another job kept the same checkout meanwhile
    // The copy kept the checkout's own times: as used now, it is not the first to go.
    fs::last_write_time(kept, fs::file_time_type::clock::now(), ec);
    const KeptLock lock(kept.parent_path(), LOCK_EX);
    if (!lock.held()) return;
    std::vector<std::pair<fs::file_time_type, fs::path>> all;
    for (const auto& e : fs::directory_iterator(kept.parent_path(), ec))
        if (!e.path().filename().string().starts_with(".")) all.emplace_back(e.last_write_time(ec), e.path());
    if (all.size() <= kKeptCheckouts) return;
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i + kKeptCheckouts < all.size(); ++i) fs::remove_all(all[i].second, ec);
}

// The kept checkout copied to `dest`, when there is one; a copy that fails (the checkout went
// meanwhile) leaves nothing, and the bundle is unpacked instead.
bool reuse_checkout(const fs::path& kept, const fs::path& dest, const api::CancelFlag& cancel) {
    std::error_code ec;
    const KeptLock lock(kept.parent_path(), LOCK_SH);
    if (!lock.held() || !fs::is_directory(kept, ec)) return false;
    fs::remove_all(dest, ec);
    fs::create_directories(dest.parent_path(), ec);
    if (!mw_compute::runner::copy_tree(kept, dest, cancel.get())) {
        fs::remove_all(dest, ec);
        return false;
    }
    fs::last_write_time(kept, fs::file_time_type::clock::now(), ec);  // recently used
    return true;
}

std::expected<fs::path, JobFetchError> unpack_or_reuse(const fs::path& bundle, const fs::path& dest,
                                                     const std::string& commit, const JobRepoFetchLimits& limits,
                                                     const std::string& name, const api::CancelFlag& cancel) {
    if (name.empty()) return unpack_bundle(bundle, dest, commit, limits, cancel);
    const fs::path kept = limits.kept_checkouts / name;
    if (reuse_checkout(kept, dest, cancel)) {
        std::error_code ignore;
        fs::remove(bundle, ignore);
        return dest;
    }
    auto unpacked = unpack_bundle(bundle, dest, commit, limits, cancel);
    if (unpacked) keep_checkout(dest, kept, cancel);
    return unpacked;
}

// What ship_result_back needs of the state, copied under one read guard.
struct Shipment {
    api::ForeignRepo repo;
    std::optional<mw_compute::result::JobResult> result;
    std::optional<std::string> failure;
    std::vector<std::string> known_peers;
    std::optional<std::string> cluster_token;
    std::optional<mw_core::Identity> identity;
};

mw_core::protocol::JobResultMessage result_message(const std::string& job_id, const Shipment& s) {
    mw_core::protocol::JobResultMessage m;
    m.job_id = job_id;
    m.worker_id = s.identity->peer_id();
    if (s.result) {
        const auto& r = *s.result;
        m.result_id = r.id;
        m.exit_code = r.exit_code;
        m.stdout_hash = r.stdout_hash;
        m.stderr_hash = r.stderr_hash;
        m.stdout_tail = r.stdout_tail;
        m.stderr_tail = r.stderr_tail;
        m.artifact_hashes = r.artifacts;
        m.artifact_blobs = r.artifact_blobs;
        m.execution_time_ms = r.execution_time_ms;
        m.outputs = r.outputs;
        m.summary_md = r.summary_md;
        m.peak_cpu_percent = r.peak_cpu_percent;
        m.peak_ram_mb = r.peak_ram_mb;
        m.disk_used_mb = r.disk_used_mb;
        m.result_signature = r.signature;
    } else {
        m.exit_code = -1;
        m.stderr_tail = *s.failure;
    }
    m.sign(*s.identity);
    return m;
}

}  // namespace

bool valid_peer_id_text(std::string_view peer) { return peer.size() == 64 && is_hex(peer); }

bool valid_job_repo_name(std::string_view repo) {
    if (repo.empty() || repo.size() > 128 || repo == "." || repo == "..") return false;
    for (unsigned char c : repo)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

// SHA-1 or SHA-256 object ids, written out in full: anything else (a ref name, an option, a
// revision expression) is not a commit a submitter may name.
bool valid_commit_id(std::string_view commit) {
    return (commit.size() == 40 || commit.size() == 64) && is_hex(commit);
}

bool submitters_fault(JobFetchFailure why) {
    return why == JobFetchFailure::Refused || why == JobFetchFailure::BadRequest || why == JobFetchFailure::BadBundle;
}

api::Task<std::expected<fs::path, JobFetchError>> fetch_job_repo(boost::asio::thread_pool& pool, std::string base,
                                                               std::string peer, std::string repo,
                                                               std::string commit, fs::path dest,
                                                               JobRepoFetchLimits limits,
                                                               std::optional<mw_core::Identity> signer) {
    if (!valid_peer_id_text(peer)) co_return failed(JobFetchFailure::BadRequest, "invalid peer id");
    if (!valid_job_repo_name(repo)) co_return failed(JobFetchFailure::BadRequest, "invalid repository name");
    if (!valid_commit_id(commit)) co_return failed(JobFetchFailure::ShortCommit, "invalid commit id");
    auto url = fetch::split_http_url(base);
    if (!url) co_return failed(JobFetchFailure::BadRequest, "invalid API base");

    auto bundle = new_bundle_file();
    if (!bundle) co_return failed(JobFetchFailure::Worker, bundle.error());
    auto file = *bundle;

    fetch::PeerRequest req;
    req.method = api::Method::Post;
    req.host = url->host;
    req.port = url->port;
    const std::string prefix = url->target == "/" ? std::string() : url->target;
    req.target = fmt::format("{}/api/remote/{}/{}/fetch", prefix, peer, repo);
    req.discard_error_body = true;
    if (signer) fetch::sign_peer_request(req, *signer);
    // The bundle is held to the quota too, as it arrives.
    const bool quota_bounds = limits.disk_quota_mb != 0 && quota_bytes(limits.disk_quota_mb) < limits.max_bundle_bytes;
    req.answer_file_limit = quota_bounds ? quota_bytes(limits.disk_quota_mb) : limits.max_bundle_bytes;
    // The bundle's digest as it arrives names a checkout kept of the same bytes.
    auto digest = limits.kept_checkouts.empty() ? nullptr : std::make_shared<mw_core::crypto::Sha256>();
    req.answer_sink = [file, digest](std::span<const uint8_t> chunk) {
        if (digest) digest->update(chunk);
        return file->write(chunk);
    };
    const fetch::PeerClient client(limits.timeout);
    auto answer = co_await client.call(std::move(req));
    file->close();
    if (!answer) {
        file->remove();
        const auto& e = answer.error();
        switch (e.code) {
            case fetch::PeerFailure::TooLarge: {
                // The message ends with the declared length.
                const std::string_view declared = std::string_view(e.message).substr(fetch::kAnswerTooLarge.size());
                uint64_t length = 0;
                const auto [ptr, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
                if (quota_bounds && ec == std::errc() && ptr == declared.data() + declared.size() &&
                    length <= limits.max_bundle_bytes)
                    co_return over_quota(length, limits.disk_quota_mb);
                co_return failed(JobFetchFailure::BadBundle, "bundle " + e.message);
            }
            case fetch::PeerFailure::OverLimit:
                if (quota_bounds) co_return over_quota(quota_bytes(limits.disk_quota_mb) + 1, limits.disk_quota_mb);
                co_return failed(JobFetchFailure::BadBundle,
                                 fmt::format("bundle too large: more than {}", limits.max_bundle_bytes));
            case fetch::PeerFailure::Refused:
                // Only the bundle file refuses a chunk: this node could not write it.
                co_return failed(JobFetchFailure::Worker, file->write_error.empty() ? e.message : file->write_error);
            case fetch::PeerFailure::File:
                co_return failed(JobFetchFailure::Worker, e.message);
            case fetch::PeerFailure::Transport:
            case fetch::PeerFailure::TimedOut:
                break;
        }
        co_return failed(JobFetchFailure::Unreachable, e.message);
    }
    if (!answer->ok()) {
        file->remove();
        const bool busy = answer->status == 429 || answer->status >= 500 || answer->status < 400;
        co_return failed(busy ? JobFetchFailure::Unreachable : JobFetchFailure::Refused,
                         fmt::format("fetch failed: {}", status_text(answer->status)));
    }

    std::string kept_name;
    if (digest)
        kept_name = fmt::format("{}-{}-{}-{}", mw_core::hex::encode(digest->finish()), commit, limits.disk_quota_mb,
                                limits.max_checkout_entries);
    auto work = [path = file->path, dest = std::move(dest), commit = std::move(commit), limits,
                 kept_name = std::move(kept_name)](const api::CancelFlag& cancel) {
        return unpack_or_reuse(path, dest, commit, limits, kept_name, cancel);
    };
    auto unpacked = co_await api::offload(pool, std::move(work));
    co_return unpacked;
}

namespace {

// A JSON POST to `target` of the submitter's API, with the cluster token.
fetch::PeerRequest submitter_post(const fetch::HttpUrl& url, std::string target, const std::string& cluster_token,
                                  std::string body) {
    fetch::PeerRequest req;
    req.method = api::Method::Post;
    req.host = url.host;
    req.port = url.port;
    req.target = std::move(target);
    req.headers.push_back({"Content-Type", "application/json"});
    req.headers.push_back({"Authorization", "Bearer " + cluster_token});
    req.body = std::move(body);
    return req;
}

}  // namespace

api::Task<std::expected<mw_core::protocol::MatchConfirmation, std::string>> confirm_with_submitter(
    std::string base, std::string cluster_token, mw_core::Identity identity, mw_core::PeerId submitter,
    std::string job_id, std::chrono::milliseconds timeout) {
    using Result = std::expected<mw_core::protocol::MatchConfirmation, std::string>;
    auto url = fetch::split_http_url(base);
    if (!url) co_return Result(std::unexpect, "submitter unreachable");
    const mw_core::protocol::MatchQuery query{std::move(job_id), identity.peer_id(),
                                              mw_core::protocol::MatchQuery::fresh_nonce()};
    auto req = submitter_post(*url, "/api/compute/remote/confirm", cluster_token, query.to_json());
    req.answer_limit = 64 * 1024;  // a confirmation is a few hundred bytes
    req.discard_error_body = true;
    fetch::sign_peer_request(req, identity);
    const fetch::PeerClient client(timeout);
    auto answer = co_await client.send(std::move(req));
    if (!answer) co_return Result(std::unexpect, "no answer: " + mw_core::sanitize_log(answer.error()));
    if (!answer->ok()) co_return Result(std::unexpect, "answered " + status_text(answer->status));
    auto parsed = mw_core::json::parse_strict(answer->body);
    if (!parsed) co_return Result(std::unexpect, "unreadable answer");
    auto confirmation = mw_core::protocol::MatchConfirmation::from_json_value(*parsed);
    if (!confirmation || !confirmation->answers(query, submitter))
        co_return Result(std::unexpect, "answer not signed by the submitter for this request");
    co_return std::move(*confirmation);
}

namespace {

// Sends a finished job's result to its submitter until it takes it (true) or the tries are spent.
api::Task<bool> deliver_result(const fetch::PeerClient& client, const fetch::PeerRequest& req,
                               const mw_core::Identity& identity, const std::string& job_id,
                               const std::string& base) {
    // The answer's body decides, whatever its status. A result is still worth more tries when
    // the submitter is busy (429, 5xx without taking it) or was out of reach once, and, for a job
    // started at once, when it has not read the acceptance yet (asked again a few times, a second
    // apart); a refusal for any other reason is final and not logged.
    constexpr int kNotYetMatchedTries = 4;
    constexpr int kUnreachableTries = 3;
    constexpr auto kGiveUpAfter = std::chrono::minutes(10);
    constexpr auto kLongestPause = std::chrono::seconds(60);
    const auto started = std::chrono::steady_clock::now();
    auto pause = std::chrono::seconds(2);
    int not_yet = 0, unreachable = 0;
    for (;;) {
        // Signed again for every try: a signature is good for a few minutes only.
        auto attempt = req;
        fetch::sign_peer_request(attempt, identity);
        auto answer = co_await client.send(std::move(attempt));
        std::string why;
        bool again = false, logged = true;
        auto wait = pause;
        if (!answer) {
            why = answer.error();
            again = ++unreachable < kUnreachableTries;
        } else {
            auto body = mw_core::json::parse_strict(answer->body);
            const bool object = body && body->is_object();
            if (object && body->value("ok", nlohmann::json()) == nlohmann::json(true)) co_return true;
            const auto reason = object ? body->value("reason", nlohmann::json()) : nlohmann::json();
            if (answer->status == 429 || answer->status >= 500) {
                why = status_text(answer->status);
                again = true;
            } else {
                why = reason.is_string() ? reason.get<std::string>() : std::string("unexpected answer");
                again = why == "job not matched to this worker" && ++not_yet < kNotYetMatchedTries;
                logged = again;
                wait = std::chrono::seconds(1);
            }
        }
        if (!again || std::chrono::steady_clock::now() - started + wait > kGiveUpAfter) {
            if (logged)
                mw_core::log::warn(kForeignJobsTarget, "ship job {} to {} failed: {}", mw_core::sanitize_log(job_id),
                                   mw_core::sanitize_log(base), mw_core::sanitize_log(why));
            co_return false;
        }
        mw_core::log::info(kForeignJobsTarget, "ship job {} to {}: {}; trying again in {} s", mw_core::sanitize_log(job_id),
                           mw_core::sanitize_log(base), mw_core::sanitize_log(why), wait.count());
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
        co_await timer.async_wait(boost::asio::use_awaitable);
        if (wait == pause) pause = std::min(pause * 2, kLongestPause);
    }
}

}  // namespace

api::Task<void> ship_result_back(api::SharedState state, std::string job_id) {
    Shipment s;
    {
        auto g = co_await state->read();
        const auto* repo = g->foreign_repos->find(job_id);
        if (!repo) co_return;
        s.repo = *repo;
        if (const auto* r = g->job_results->for_job(job_id)) s.result = *r;
        if (const auto* job = g->compute_jobs->get(job_id))
            if (const auto* failed = job->status.get<mw_compute::job::status::Failed>()) s.failure = failed->reason;
        s.known_peers = g->peers->known_peers;
        s.cluster_token = g->config.cluster_token;
        s.identity = g->identity;
    }
    if (!s.result && !s.failure) co_return;
    const auto base = fetch::peer_http_base(s.known_peers, s.repo.submitter);
    if (!base) {
        mw_core::log::warn(kForeignJobsTarget, "cannot ship job {}: submitter unreachable", mw_core::sanitize_log(job_id));
        co_return;
    }
    if (!s.cluster_token) {
        mw_core::log::warn(kForeignJobsTarget, "cannot ship job {}: no cluster token", mw_core::sanitize_log(job_id));
        co_return;
    }
    auto url = fetch::split_http_url(*base);
    if (!url) co_return;  // peer_http_base only gives "http://host:port"

    auto req = submitter_post(*url, "/api/compute/remote/result", *s.cluster_token, result_message(job_id, s).to_json());
    const fetch::PeerClient client(kShipResultTimeout);
    auto delivering = deliver_result(client, req, *s.identity, job_id, *base);
    if (!co_await std::move(delivering)) co_return;

    std::optional<api::ForeignRepo> taken;
    {
        auto g = co_await state->write();
        taken = g->foreign_repos->remove(job_id);
    }
    // The folder goes once the guard is released, on the remover's thread: nothing on disk waits
    // under the lock or on the I/O threads.
    if (taken) mw_compute::runner::discard_job_folder(taken->path);
}

api::Task<void> drop_foreign_job(api::SharedState state, std::string job_id) {
    std::optional<api::ForeignRepo> taken;
    {
        auto g = co_await state->write();
        g->compute_jobs->remove(job_id);
        g->job_results->remove_job(job_id);
        taken = g->foreign_repos->remove(job_id);
    }
    if (taken) mw_compute::runner::discard_job_folder(taken->path);
}

}  // namespace marrowfen::dispatch
