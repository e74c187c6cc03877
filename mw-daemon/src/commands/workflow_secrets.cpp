// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// The workflow and secrets commands: calls to the daemon's workflow and secret routes.
#include <cstdio>

#include <fmt/core.h>

#include "http.hpp"
#include "mw_core/fs.hpp"

namespace marrowfen::commands {

namespace {

using nlohmann::json;
using client::encode_segment;
using W = cli::WorkflowAction;

const json& array_at(const json& j, std::string_view key) {
    static const json empty = json::array();
    if (!j.is_object()) return empty;
    auto it = j.find(key);
    return it != j.end() && it->is_array() ? *it : empty;
}

std::string compact_or_unknown(const json& j, std::string_view key) {
    if (!j.is_object() || !j.contains(key)) return "?";
    return j.at(std::string(key)).dump();
}

json optional_text(const cli::OptText& t) { return t ? json(*t) : json(nullptr); }

Outcome wf_list(const mw_core::Config& config, const W::List& a) {
    MW_CMD_TRY(answer, call_daemon(config, Call::get("/api/repos/" + encode_segment(a.repo) + "/workflows")));
    auto j = loose_json(answer.body);
    const auto& workflows = array_at(j, "workflows");
    if (workflows.empty()) fmt::print("No workflows in {}\n", a.repo);
    for (const auto& w : workflows) {
        std::string triggers;
        for (const auto& t : array_at(w, "triggers"))
            if (t.is_string()) triggers += (triggers.empty() ? "" : ",") + t.get<std::string>();
        fmt::print("{} ({}) triggers=[{}]\n", text_of(w, "name"), text_of(w, "file"), triggers);
    }
    for (const auto& e : array_at(j, "errors")) fmt::print("error in {}: {}\n", text_of(e, "file"), text_of(e, "error"));
    for (const auto& w : array_at(j, "warnings"))
        fmt::print(stderr, "warning in {}: {}\n", text_of(w, "file"), text_of(w, "warning"));
    return 0;
}

Outcome wf_dispatch(const mw_core::Config& config, const W::Dispatch& a) {
    json inputs = json::object();
    for (const auto& in : a.inputs) {
        auto eq = in.find('=');
        if (eq == std::string::npos || eq == 0) {
            fmt::print(stderr, "Ignoring malformed --input (want KEY=VALUE): {}\n", in);
            continue;
        }
        inputs[in.substr(0, eq)] = in.substr(eq + 1);
    }
    json body = {{"workflow", optional_text(a.workflow)},
                 {"branch", optional_text(a.branch)},
                 {"tag", optional_text(a.tag)},
                 {"commit_sha", optional_text(a.commit)},
                 {"inputs", inputs}};
    MW_CMD_TRY(answer,
               call_daemon(config, Call::post("/api/repos/" + encode_segment(a.repo) + "/workflows/dispatch", body.dump())));
    auto j = loose_json(answer.body);
    const auto& runs = array_at(j, "runs");
    if (runs.empty()) fmt::print("No workflows matched\n");
    bool broken = false;
    for (const auto& r : runs) {
        fmt::print("Run {} ({})\n", text_of(r, "id"), text_of(r, "workflow"));
        for (const auto& job : array_at(r, "job_ids")) fmt::print("  job {}\n", job.is_string() ? job.get<std::string>() : "?");
        if (auto error = string_of(r, "error")) {
            std::fflush(stdout);
            fmt::print(stderr, "error in {}: {}\n", text_of(r, "file"), *error);
            broken = true;
        }
        for (const auto& w : array_at(r, "warnings"))
            fmt::print(stderr, "warning in {}: {}\n", text_of(w, "file"), text_of(w, "warning"));
    }
    return broken ? refuse() : 0;
}

Outcome wf_runs(const mw_core::Config& config) {
    MW_CMD_TRY(answer, call_daemon(config, Call::get("/api/workflows/runs")));
    auto j = loose_json(answer.body);
    if (!j.is_array() || j.empty()) {
        fmt::print("No workflow runs\n");
        return 0;
    }
    fmt::print("{:<36} {:<16} {:<16} {:<24}\n", "ID", "REPO", "WORKFLOW", "SUMMARY");
    for (const auto& r : j) {
        const json summary = r.is_object() && r.contains("summary") ? r["summary"] : json();
        if (auto error = string_of(r, "error")) {
            fmt::print("{:<36} {:<16} {:<16} error: {}\n", text_of(r, "id"), text_of(r, "repo"), text_of(r, "workflow"),
                       *error);
            continue;
        }
        const uint64_t skipped = count_of(r, "steps_skipped");
        const uint64_t cancelled = count_of(summary, "cancelled");
        fmt::print("{:<36} {:<16} {:<16} {}/{} done, {} failed{}{}\n", text_of(r, "id"), text_of(r, "repo"),
                   text_of(r, "workflow"), compact_or_unknown(summary, "completed"), compact_or_unknown(summary, "total"),
                   compact_or_unknown(summary, "failed"),
                   cancelled ? fmt::format(", {} cancelled", cancelled) : std::string(),
                   skipped ? fmt::format(", {} step{} skipped", skipped, skipped == 1 ? "" : "s") : std::string());
    }
    return 0;
}

Outcome wf_show(const mw_core::Config& config, const W::Show& a) {
    MW_CMD_TRY(answer, call_daemon(config, Call::get("/api/workflows/runs/" + encode_segment(a.run_id))));
    auto j = loose_json(answer.body);
    fmt::print("Run {} ({})\n  Repo: {}  Event: {}  Commit: {}\n", text_of(j, "id"), text_of(j, "workflow"),
               text_of(j, "repo"), text_of(j, "event"), text_of(j, "commit_sha"));
    if (auto error = string_of(j, "error")) fmt::print("  Error in {}: {}\n", text_of(j, "file"), *error);
    for (const auto& job : array_at(j, "jobs")) {
        const auto& skipped = array_at(job, "skipped_steps");
        fmt::print("  [{}] {} ({}){}\n", text_of(job, "status"), text_of(job, "name"), text_of(job, "id"),
                   skipped.empty() ? std::string()
                                   : fmt::format(", {} step{} skipped", skipped.size(), skipped.size() == 1 ? "" : "s"));
        for (const auto& s : skipped) fmt::print("      skipped {}: {}\n", text_of(s, "step"), text_of(s, "message"));
        if (auto why = string_of(job, "waiting_reason")) fmt::print("      waiting: {}\n", *why);
        for (const auto& st : array_at(job, "steps")) {
            const bool timed = st.is_object() && st.contains("duration_ms") && st["duration_ms"].is_number_unsigned();
            fmt::print("      step {}: {}{}\n", text_of(st, "name"), text_of(st, "status"),
                       timed ? fmt::format(" ({} ms)", st["duration_ms"].get<uint64_t>()) : std::string());
        }
    }
    return 0;
}

Outcome wf_rerun(const mw_core::Config& config, const W::Rerun& a) {
    MW_CMD_TRY(answer, call_daemon(config, Call::post("/api/workflows/runs/" + encode_segment(a.run_id) + "/rerun")));
    auto j = loose_json(answer.body);
    const auto& runs = array_at(j, "runs");
    if (runs.empty()) {
        fmt::print("No failed jobs to rerun in {}\n", a.run_id);
        return 0;
    }
    fmt::print("Rerun {} ({} jobs) of {}\n", text_of(runs[0], "id"), array_at(runs[0], "job_ids").size(), a.run_id);
    return 0;
}

Outcome secrets_set(const mw_core::Config& config, const std::string& repo, const cli::SecretsAction::Set& s) {
    if (s.value.has_value() == s.from_file.has_value()) {
        fmt::print(stderr, "Provide a value or --from-file (exactly one)\n");
        return refuse();
    }
    std::string value;
    if (s.from_file) {
        auto text = mw_core::fs::read_file(*s.from_file);
        if (!text) {
            fmt::print(stderr, "Cannot read secret file: {}\n", mw_core::fs::describe(text.error()));
            return refuse();
        }
        value = std::move(*text);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    } else {
        value = *s.value;
    }
    json body = {{"key", s.key}, {"value", value}};
    MW_CMD_TRY(answer, call_daemon(config, Call::post("/api/repos/" + encode_segment(repo) + "/secrets", body.dump())));
    (void)answer;
    fmt::print("Stored secret {} for {}\n", s.key, repo);
    return 0;
}

}  // namespace

Outcome workflow(const Cli& cli, const cli::WorkflowAction& action) {
    MW_CMD_TRY(config, config_for(cli));
    return std::visit(
        [&](const auto& leaf) -> Outcome {
            using T = std::decay_t<decltype(leaf)>;
            if constexpr (std::is_same_v<T, W::List>) return wf_list(config, leaf);
            else if constexpr (std::is_same_v<T, W::Dispatch>) return wf_dispatch(config, leaf);
            else if constexpr (std::is_same_v<T, W::Runs>) return wf_runs(config);
            else if constexpr (std::is_same_v<T, W::Show>) return wf_show(config, leaf);
            else return wf_rerun(config, leaf);
        },
        action.leaf);
}

Outcome secrets(const Cli& cli, const cli::Secrets& args) {
    using S = cli::SecretsAction;
    MW_CMD_TRY(config, config_for(cli));
    const auto base = "/api/repos/" + encode_segment(args.repo) + "/secrets";
    if (const auto* set = std::get_if<S::Set>(&args.action.leaf)) return secrets_set(config, args.repo, *set);
    if (const auto* del = std::get_if<S::Delete>(&args.action.leaf)) {
        MW_CMD_TRY(answer, call_daemon(config, Call::del(base + "/" + encode_segment(del->key))));
        (void)answer;
        fmt::print("Deleted secret {} from {}\n", del->key, args.repo);
        return 0;
    }
    MW_CMD_TRY(answer, call_daemon(config, Call::get(base)));
    auto j = loose_json(answer.body);
    const auto& names = array_at(j, "names");
    if (names.empty()) fmt::print("No secrets for {}\n", args.repo);
    for (const auto& n : names) fmt::print("{}\n", n.is_string() ? n.get<std::string>() : n.dump());
    return 0;
}

}  // namespace marrowfen::commands
#pragma GCC diagnostic pop
