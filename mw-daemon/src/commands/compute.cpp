// GCC 12 at -O2 reports a false use of an uninitialised value inside libstdc++'s std::expected and std::string moves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The compute commands: job and market calls to the daemon, and the worker settings.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include <fmt/core.h>
#include <sodium.h>

#include "http.hpp"
#include "mw_pay/chain.hpp"
#include "mw_pay/keystore.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/hex.hpp"
#include "mw_workflow/job_config.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/utf8.hpp"
#include "mw_core/process.hpp"

namespace marrowfen::commands {

namespace {

using C = cli::ComputeAction;
using client::encode_segment;
using nlohmann::json;

std::string job_path(const std::string& job_id) { return "/api/compute/jobs/" + encode_segment(job_id); }

// The commit HEAD names in the repository's folder; "HEAD" when git cannot tell.
std::string head_commit(const std::filesystem::path& repo) {
    mw_core::process::Command cmd{.program = "git", .args = {"rev-parse", "HEAD"}, .cwd = repo};
    cmd.err = mw_core::process::Stdio::Null;
    auto out = mw_core::process::run(cmd);
    if (!out || mw_core::utf8::first_flaw(out->out)) return "HEAD";
    std::string_view text = out->out;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

Outcome submit(const Cli& cli, const C::Submit& a) {
    MW_CMD_TRY(config, config_for(cli));
    MW_CMD_TRY(identity, load_identity(cli));
    (void)identity;
    const mw_core::config::RepoConfig* repo = nullptr;
    for (const auto& r : config.repos)
        if (r.name == a.repo) {
            repo = &r;
            break;
        }
    const std::string commit = a.commit ? *a.commit : repo ? head_commit(repo->path) : std::string("HEAD");
    if (!repo) {
        fmt::print(stderr, "Repo '{}' not found locally. Add it first with `marrowfen add`.\n", a.repo);
        return refuse();
    }
    const auto file = repo->path / ".marrowfen-ci.yml";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        fmt::print(stderr, "No .marrowfen-ci.yml found in repo. Create one first.\n");
        return refuse();
    }
    auto text = mw_core::fs::read_file(file);
    if (!text) return fail(mw_core::fs::describe(text.error()));
    if (mw_core::utf8::first_flaw(*text)) return fail("stream did not contain valid UTF-8");
    if (auto parsed = mw_compute::job::parse_ci_config(*text); !parsed) {
        fmt::print(stderr, "Invalid .marrowfen-ci.yml: {}\n", parsed.error().message);
        return refuse();
    }
    json body = {{"repo_name", a.repo},
                 {"commit_sha", commit},
                 {"job_config_yaml", *text},
                 {"max_payment_sats", a.max_sats},
                 {"preferred_chain", a.chain}};
    MW_CMD_TRY(answer, call_daemon(config, Call::post("/api/compute/jobs", body.dump()), {402}));
    if (answer.status == 402) {
        fmt::print(stderr,
                   "Mutual credit exhausted: run `marrowfen compute worker-start` to earn credit, or configure a money "
                   "backend.\n");
        return refuse();
    }
    auto j = loose_json(answer.body);
    const std::string id = text_of(j, "id");
    // The amount is in the chain's own unit; a text that names no chain runs on credit, in sats.
    const auto chain = mw_compute::payment::ChainType::from_str(a.chain);
    const std::string_view unit = chain ? chain->amount_unit() : std::string_view("sats");
    fmt::print("Job submitted: {}\n  Repo: {}\n  Commit: {}\n  Status: {}\n  Max payment: {} {}\n", id, a.repo,
               commit, text_of(j, "status"), a.max_sats, unit);
    if (auto w = string_of(j, "warning")) fmt::print("  Warning: {}\n", *w);
    if (auto n = string_of(j, "notice")) fmt::print("  Notice: {}\n", *n);
    fmt::print("\nTo check status: marrowfen compute status {}\n", id);
    return 0;
}

Outcome job_status(const Cli& cli, const C::JobStatus& a) {
    MW_CMD_TRY(config, config_for(cli));
    MW_CMD_TRY(answer, call_daemon(config, Call::get(job_path(a.job_id))));
    auto j = loose_json(answer.body);
    fmt::print("Job {}\n  Status: {}\n  Repo: {}\n  Commit: {}\n", a.job_id, text_of(j, "status"), text_of(j, "repo_name"),
               text_of(j, "commit_sha"));
    if (auto w = string_of(j, "warning")) fmt::print("  Warning: {}\n", *w);
    if (auto w = string_of(j, "waiting_reason")) fmt::print("  Waiting: {}\n", *w);
    if (auto e = string_of(j, "error")) fmt::print("  Error: {}\n", *e);
    if (auto n = string_of(j, "notice")) fmt::print("  Notice: {}\n", *n);
    if (j.is_object() && j.contains("permissions") && j["permissions"].is_object() && !j["permissions"].empty()) {
        std::vector<std::string> items;
        for (const auto& [scope, level] : j["permissions"].items())
            items.push_back(scope + ":" + (level.is_string() ? level.get<std::string>() : "?"));
        std::sort(items.begin(), items.end());
        std::string joined;
        for (const auto& i : items) joined += (joined.empty() ? "" : ", ") + i;
        fmt::print("  Permissions: {}\n", joined);
    }
    if (!j.is_object() || !j.contains("result")) return 0;
    // Steps the job left out, so that a green job that skipped its tests does not read as a pass.
    if (j.contains("skipped_steps") && j["skipped_steps"].is_array() && !j["skipped_steps"].empty()) {
        const auto& skipped = j["skipped_steps"];
        const json config = j.contains("job_config") ? j["job_config"] : json::object();
        fmt::print("  Skipped steps: {} of {}\n", skipped.size(), count_of(config, "steps"));
        for (const auto& s : skipped) fmt::print("    {}: {}\n", text_of(s, "step"), text_of(s, "message"));
    }
    const auto& r = j["result"];
    if (r.is_object() && r.contains("exit_code") && r["exit_code"].is_number_integer())
        fmt::print("  Exit code: {}\n", r["exit_code"].get<int64_t>());
    // The failing step's commands as its script held them, where "lines A-B of run.sh" points.
    if (r.is_object() && r.contains("failed_step") && r["failed_step"].is_object()) {
        const auto& f = r["failed_step"];
        fmt::print("  Failed step: {} (lines {}-{} of run.sh)\n", text_of(f, "name"), count_of(f, "first_line"),
                   count_of(f, "last_line"));
        constexpr size_t kShown = 20;
        const json lines = f.contains("lines") && f["lines"].is_array() ? f["lines"] : json::array();
        for (size_t i = 0; i < lines.size() && i < kShown; ++i)
            fmt::print("    {:>4}  {}\n", count_of(lines[i], "number"), text_of(lines[i], "text"));
        if (lines.size() > kShown) fmt::print("    ... {} more lines in the job's script\n", lines.size() - kShown);
    }
    if (r.is_object() && r.contains("resource_usage")) {
        const auto& u = r["resource_usage"];
        fmt::print("  Peak usage: {:.1f}% CPU, {} MB RAM, {} MB disk\n", number_of(u, "peak_cpu_percent"),
                   count_of(u, "peak_ram_mb"), count_of(u, "disk_used_mb"));
    }
    for (auto [key, title] : {std::pair{"summary", "summary"}, {"stdout_tail", "stdout"}, {"stderr_tail", "stderr"}}) {
        if (auto text = string_of(r, key); text && !text->empty()) fmt::print("  --- {} ---\n{}\n", title, *text);
    }
    if (r.is_object() && r.contains("artifact_blobs") && r["artifact_blobs"].is_array() && !r["artifact_blobs"].empty()) {
        fmt::print("  Artifacts:\n");
        for (const auto& a : r["artifact_blobs"])
            fmt::print("    {} ({} bytes, {})\n", text_of(a, "name"), count_of(a, "size"),
                       flag_of(a, "local") ? "local" : "remote");
    }
    return 0;
}

// cancel, approve and reject: a POST and the answer's flag.
Outcome job_action(const Cli& cli, const std::string& job_id, std::string_view verb, std::string_view done) {
    MW_CMD_TRY(config, config_for(cli));
    MW_CMD_TRY(answer, call_daemon(config, Call::post(job_path(job_id) + "/" + std::string(verb))));
    auto j = loose_json(answer.body);
    if (!flag_of(j, done)) {
        fmt::print("Job {} was not {}.\n", job_id, done);
        return 0;
    }
    fmt::print("Job {} {}.\n", job_id, done);
    if (verb == "approve")
        if (auto env = string_of(j, "environment")) fmt::print("  Environment: {}\n", *env);
    if (auto note = string_of(j, "note")) fmt::print("  Note: {}\n", *note);
    if (verb == "cancel" && flag_of(j, "remote_notified")) fmt::print("  Worker notified.\n");
    return 0;
}

Outcome download_artifact(const Cli& cli, const C::DownloadArtifact& a) {
    MW_CMD_TRY(config, config_for(cli));
    auto call = Call::get(job_path(a.job_id) + "/artifacts/" + encode_segment(a.name));
    call.bytes = true;
    MW_CMD_TRY(answer, call_daemon(config, call));
    std::string out = a.out ? *a.out : a.name.substr(a.name.rfind('/') == std::string::npos ? 0 : a.name.rfind('/') + 1);
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(answer.body.data(), static_cast<std::streamsize>(answer.body.size()));
    f.close();
    if (!f) {
        fmt::print(stderr, "Failed to write {}: {}\n", out,
                   mw_core::fs::describe(std::error_code(errno ? errno : EIO, std::system_category())));
        return refuse();
    }
    fmt::print("Wrote {} bytes to {}\n", answer.body.size(), out);
    return 0;
}

Outcome offers(const Cli& cli) {
    MW_CMD_TRY(config, config_for(cli));
    MW_CMD_TRY(answer, call_daemon(config, Call::get("/api/compute/offers")));
    auto j = loose_json(answer.body);
    if (!j.is_array() || j.empty()) {
        fmt::print("No compute workers available.\n");
        return 0;
    }
    fmt::print("{:<20} {:>4} {:>8} {:>10} {:>6}\n", "WORKER", "CPU", "RAM_MB", "RATE_SATS", "REP");
    for (const auto& o : j)
        fmt::print("{:<20} {:>4} {:>8} {:>10} {:>6.2f}\n", text_of(o, "worker_id").substr(0, 20), count_of(o, "cpu_cores"),
                   count_of(o, "ram_mb"), count_of(o, "hourly_rate_sats"), number_of(o, "reputation"));
    return 0;
}

Outcome credit(const Cli& cli) {
    MW_CMD_TRY(config, config_for(cli));
    MW_CMD_TRY(answer, call_daemon(config, Call::get("/api/compute/credit")));
    auto j = loose_json(answer.body);
    fmt::print("Mutual credit (compute-seconds, owed to the network)\n");
    fmt::print("  Given: {}s   Taken: {}s   Deficit: {}s / {}s\n", count_of(j, "given_secs"), count_of(j, "taken_secs"),
               count_of(j, "own_deficit_secs"), count_of(j, "allowance_secs"));
    fmt::print("  Status: {}\n", flag_of(j, "may_spend") ? "may submit" : "exhausted \u2014 run a worker to earn");
    if (j.is_object() && j.contains("peers") && j["peers"].is_array()) {
        for (const auto& p : j["peers"])
            fmt::print("  peer {}\u2026: given {}s taken {}s\n", text_of(p, "peer_id").substr(0, 12), count_of(p, "given_secs"),
                       count_of(p, "taken_secs"));
    }
    return 0;
}

Outcome worker_start(const Cli& cli, const C::WorkerStart& a) {
    MW_CMD_TRY(config, config_for(cli));
    using mw_core::config::ExecutionMode;
    const auto mode = a.local ? ExecutionMode::Local : ExecutionMode::Docker;
    const auto configured = config.compute ? config.compute->execution_mode : mw_core::config::ComputeConfig{}.execution_mode;
    auto print_settings = [&] {
        fmt::print("Compute worker enabled:\n  CPU: {} cores\n  RAM: {} MB\n  Rate: {} sats/hr\n  Mode: {}\n\n", a.cpu,
                   a.ram, a.rate, mw_core::config::to_string(mode));
    };
    const bool running = own_daemon_running(cli, config);
    // The start route sets the numbers but not the mode, and the running daemon runs jobs in the
    // mode it was started with: a worker in another mode than asked (local in place of docker
    // above all) must not start, so a change of mode waits for the next start.
    if (running && mode == configured) {
        json body = {{"cpu", a.cpu}, {"ram_mb", a.ram}, {"rate_sats", a.rate}};
        // The route sets exactly the three numbers sent.
        MW_CMD_TRY(answer, call_daemon(config, Call::post("/api/compute/worker/start", body.dump())));
        (void)answer;
        print_settings();
        fmt::print("The running daemon offers compute now.\n");
        return 0;
    }
    auto r = update_config(cli, config, [&](mw_core::Config& c) { c.enable_worker(a.cpu, a.ram, a.rate).execution_mode = mode; });
    if (!r) return r;
    print_settings();
    if (running)
        fmt::print("The running daemon cannot switch its worker from {} to {} mode: restart it to start offering "
                   "compute in {} mode.\n",
                   mw_core::config::to_string(configured), mw_core::config::to_string(mode),
                   mw_core::config::to_string(mode));
    else
        fmt::print("Restart the daemon to start offering compute.\n");
    return 0;
}

Outcome worker_stop(const Cli& cli) {
    MW_CMD_TRY(config, config_for(cli));
    if (!config.compute) {
        fmt::print("Compute worker is not configured.\n");
        return 0;
    }
    if (own_daemon_running(cli, config)) {
        MW_CMD_TRY(answer, call_daemon(config, Call::post("/api/compute/worker/stop")));
        (void)answer;
        fmt::print("Compute worker disabled. The running daemon has withdrawn its offer; jobs it runs already go on "
                   "to their end.\n");
        return 0;
    }
    auto r = update_config(cli, config, [](mw_core::Config& c) {
        if (c.compute) c.compute->worker_enabled = false;
    });
    if (!r) return r;
    fmt::print("Compute worker disabled. Restart the daemon to apply.\n");
    return 0;
}

Outcome wallet(const Cli& cli, const C::Wallet& a) {
    MW_CMD_TRY(config, config_for(cli));
    // A chain's wallet is stored under the chain's own name ("base" as "eth-base"): the remote
    // submission route looks it up by that name. Texts that name no chain stay as given.
    using mw_compute::payment::ChainType;
    const auto chain = ChainType::from_str(a.chain);
    const std::string key = chain ? chain->to_string() : a.chain;
    auto same_chain = [&](const std::string& other) {
        if (other == key) return true;
        auto o = ChainType::from_str(other);
        return chain && o && *o == *chain;
    };
    auto r = update_config(cli, config, [&](mw_core::Config& whole) {
        if (!whole.compute) whole.compute.emplace();
        auto& c = *whole.compute;
        std::erase_if(c.wallets, [&](const auto& e) { return e.first != key && same_chain(e.first); });
        c.wallets[key] = a.address;
        if (std::ranges::none_of(c.accepted_chains, same_chain)) c.accepted_chains.push_back(key);
    });
    if (!r) return r;
    fmt::print("Wallet configured: {} = {}\n", a.chain, a.address);
    if (own_daemon_running(cli, config)) print_waits_for_next_start("keeps the wallets and chains it started with");
    return 0;
}

// Bytes of a secret that are overwritten with zeros when they go.
struct SecretBytes {
    std::string bytes;
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

// A file that holds a secret, refused when its group or others may read it.
std::expected<void, Outcome> read_secret_file(const std::filesystem::path& path, SecretBytes& out) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec) return std::unexpected(fail(mw_core::fs::describe(ec)));
    const auto bits = static_cast<unsigned>(st.permissions()) & 0777u;
    if (bits & 077u)
        return std::unexpected(fail(fmt::format("{} is mode {:o}; secrets must not be group/world-accessible (chmod 600)",
                                                path.string(), bits)));
    auto text = mw_core::fs::read_file(path);
    if (!text) return std::unexpected(fail(mw_core::fs::describe(text.error())));
    out.bytes = std::move(*text);
    return {};
}

// A password file's content less its trailing CR and LF; "Password file is empty" when nothing
// is left.
std::expected<void, Outcome> read_password(const std::filesystem::path& path, SecretBytes& out) {
    if (auto r = read_secret_file(path, out); !r) return r;
    while (!out.bytes.empty() && (out.bytes.back() == '\n' || out.bytes.back() == '\r')) out.bytes.pop_back();
    if (out.bytes.empty()) {
        fmt::print(stderr, "Password file is empty\n");
        return std::unexpected(refuse());
    }
    return {};
}

Outcome keystore_create(const C::EvmKeystoreCreate& a) {
    std::error_code ec;
    if (std::filesystem::symlink_status(a.path, ec).type() != std::filesystem::file_type::not_found && !ec) {
        fmt::print(stderr, "Refusing to overwrite existing {}\n", a.path.string());
        return refuse();
    }
    mw_compute::keystore::SecretKey secret;
    if (a.generate) {
        mw_core::crypto::random_bytes(secret.mutable_bytes());
    } else if (!a.key_file) {
        fmt::print(stderr, "Pass --key-file or --generate\n");
        return refuse();
    } else {
        SecretBytes file;
        if (auto r = read_secret_file(*a.key_file, file); !r) return std::move(r.error());
        if (mw_core::utf8::first_flaw(file.bytes)) return fail("stream did not contain valid UTF-8");
        std::string_view text = file.bytes;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
        if (text.starts_with("0x")) text.remove_prefix(2);
        auto bytes = mw_core::hex::decode(text);
        if (!bytes) return fail(bytes.error());
        const bool right_size = bytes->size() == 32;
        if (right_size) std::copy(bytes->begin(), bytes->end(), secret.mutable_bytes().begin());
        sodium_memzero(bytes->data(), bytes->size());
        if (!right_size) {
            fmt::print(stderr, "Key file must hold 32 bytes of hex\n");
            return refuse();
        }
    }
    SecretBytes password;
    if (auto r = read_password(a.password_file, password); !r) return std::move(r.error());
    auto address = mw_compute::keystore::eth_address_of_secret(secret.bytes());
    if (!address) return fail(address.error());
    if (auto w = mw_compute::keystore::create_keystore(a.path, secret.bytes(), password.bytes, *address); !w)
        return fail(w.error());
    fmt::print("Keystore written to {}\nAddress: {}\n", a.path.string(), *address);
    return 0;
}

Outcome keystore_rotate(const C::EvmKeystoreRotate& a) {
    SecretBytes old_password, new_password;
    if (auto r = read_password(a.password_file, old_password); !r) return std::move(r.error());
    if (a.new_password_file) {
        if (auto r = read_password(*a.new_password_file, new_password); !r) return std::move(r.error());
    } else {
        new_password.bytes = old_password.bytes;
    }
    auto rotated = mw_compute::keystore::rotate_keystore(a.from, old_password.bytes, a.path, new_password.bytes);
    if (!rotated) return fail(rotated.error());
    const auto& [old_address, new_address] = *rotated;
    fmt::print("Rotated {} -> {}\nOld address: {}\nNew address: {}\nNext steps:\n", a.from.string(), a.path.string(),
               old_address, new_address);
    fmt::print("  1. Fund {} for gas + escrow.\n", new_address);
    fmt::print("  2. Point the backend at {} and from_address {}.\n", a.path.string(), new_address);
    fmt::print("  3. Restart the daemon and confirm release works on a test job.\n");
    fmt::print("  4. Drain {}, then delete {}.\n", old_address, a.from.string());
    return 0;
}

}  // namespace

Outcome compute(const Cli& cli, const cli::ComputeAction& action) {
    return std::visit(
        [&](const auto& leaf) -> Outcome {
            using T = std::decay_t<decltype(leaf)>;
            if constexpr (std::is_same_v<T, C::Submit>) return submit(cli, leaf);
            else if constexpr (std::is_same_v<T, C::JobStatus>) return job_status(cli, leaf);
            else if constexpr (std::is_same_v<T, C::Cancel>) return job_action(cli, leaf.job_id, "cancel", "cancelled");
            else if constexpr (std::is_same_v<T, C::Approve>) return job_action(cli, leaf.job_id, "approve", "approved");
            else if constexpr (std::is_same_v<T, C::Reject>) return job_action(cli, leaf.job_id, "reject", "rejected");
            else if constexpr (std::is_same_v<T, C::DownloadArtifact>) return download_artifact(cli, leaf);
            else if constexpr (std::is_same_v<T, C::EvmKeystoreCreate>) return keystore_create(leaf);
            else if constexpr (std::is_same_v<T, C::EvmKeystoreRotate>) return keystore_rotate(leaf);
            else if constexpr (std::is_same_v<T, C::WorkerStart>) return worker_start(cli, leaf);
            else if constexpr (std::is_same_v<T, C::WorkerStop>) return worker_stop(cli);
            else if constexpr (std::is_same_v<T, C::Offers>) return offers(cli);
            else if constexpr (std::is_same_v<T, C::Credit>) return credit(cli);
            else return wallet(cli, leaf);
        },
        action.leaf);
}

}  // namespace marrowfen::commands
#pragma GCC diagnostic pop
