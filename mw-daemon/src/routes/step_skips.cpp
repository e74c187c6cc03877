#include "routes/step_skips.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "mw_runner/job_script.hpp"
#include "mw_runner/step_report.hpp"
#include "market/compute_jobs.hpp"

namespace marrowfen::api {

nlohmann::json skipped_steps_json(const mw_compute::job::ComputeJob& job, const mw_compute::result::JobResult* result) {
    nlohmann::json rows = nlohmann::json::array();
    if (!result) return rows;
    namespace runner = mw_compute::runner;
    // The context the job's script was built with, as both runners build it.
    const auto ctx = runner::script_context(job.inputs, job.matrix, job.config.env);
    for (const auto& s : runner::skipped_steps(job.config.steps, ctx, result->stdout_tail)) {
        nlohmann::json row;
        row["index"] = s.index;
        row["step"] = shown_job_text(job, s.name);
        row["reason"] = std::string(runner::skip_reason_code(s.reason));
        row["detail"] = shown_job_text(job, s.detail);
        row["message"] = shown_job_text(job, runner::skip_message(s));
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

// A step's name as the script's failure line prints it: inside '…' of a double-quoted echo.
std::string as_failure_line_prints(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '\'') out += "\u2019";
        else if (c == '\n' || c == '\r') out += ' ';
        else out += c;
    }
    return out;
}

// The names of the steps that failed, in order, from the script's lines on standard error.
std::vector<std::string> failed_step_names(std::string_view stderr_tail) {
    constexpr std::string_view head = "[marrowfen] step '";
    std::vector<std::string> out;
    for (auto line : mw_compute::runner::lines_of(stderr_tail)) {
        if (!line.starts_with(head) || line.find(" failed with exit code ") == std::string_view::npos) continue;
        line.remove_prefix(head.size());
        size_t end = std::min(line.find("' of job '"), line.find("' failed with exit code "));
        if (end != std::string_view::npos) out.emplace_back(line.substr(0, end));
    }
    return out;
}

}  // namespace

namespace {

// A job's steps as the output of its script shows them: where each step's part begins, which
// steps the script skipped, and how each one ended.
struct StepReport {
    const mw_compute::job::ComputeJob& job;
    const mw_compute::result::JobResult* result;
    const std::vector<mw_compute::job::JobStep>& steps;
    const std::vector<std::string>& names;
    const bool cancelled;
    // The script prints every step's header before the step; a tail may begin inside a step.
    const std::vector<std::string_view> lines = mw_compute::runner::lines_of(result->stdout_tail);
    std::vector<std::optional<size_t>> header = std::vector<std::optional<size_t>>(steps.size());
    std::optional<size_t> first_seen{}, last_seen{};
    std::vector<std::optional<mw_compute::runner::SkippedStep>> skipped =
        std::vector<std::optional<mw_compute::runner::SkippedStep>>(steps.size());
    std::vector<std::string> status = std::vector<std::string>(steps.size());
    size_t ran = 0;

    void find_headers() {
        size_t cursor = 0;
        for (size_t i = 0; i < steps.size(); ++i) {
            const std::string h = fmt::format("=== {} ===", names[i]);
            for (size_t k = cursor; k < lines.size(); ++k)
                if (lines[k] == h) {
                    header[i] = k;
                    cursor = k + 1;
                    break;
                }
        }
        for (size_t i = 0; i < steps.size(); ++i)
            if (header[i]) {
                if (!first_seen) first_seen = i;
                last_seen = i;
            }
    }

    void read_skips() {
        namespace runner = mw_compute::runner;
        const auto ctx = runner::script_context(job.inputs, job.matrix, job.config.env);
        for (auto& s : runner::skipped_steps(steps, ctx, result->stdout_tail))
            if (s.index < steps.size()) skipped[s.index] = std::move(s);
    }

    // Which steps started: those with a header, and those before the first one a cut tail shows.
    bool started(size_t i) const { return header[i] || (first_seen && i < *first_seen); }

    void set_statuses(const std::vector<std::string>& failures) {
        size_t next_failure = 0;
        for (size_t i = 0; i < steps.size(); ++i) {
            if (skipped[i]) {
                status[i] = "skipped";
            } else if (!started(i)) {
                // The script stopped before it: the job was cancelled or ran out of time.
                status[i] = "cancelled";
            } else {
                ++ran;
                status[i] = "success";
                if (next_failure < failures.size() && failures[next_failure] == as_failure_line_prints(names[i])) {
                    status[i] = "failure";
                    ++next_failure;
                }
            }
        }
        // A script stopped from outside prints no failure line: its last started step is the one stopped.
        if (last_seen && !skipped[*last_seen] && status[*last_seen] == "success") {
            const bool stopped = cancelled || (result->exit_code != 0 && failures.empty());
            if (stopped) status[*last_seen] = cancelled ? "cancelled" : "failure";
        }
    }

    nlohmann::json row_of(size_t i, bool cut) {
        namespace runner = mw_compute::runner;
        nlohmann::json row;
        row["index"] = i;
        row["name"] = shown_job_text(job, names[i]);
        // A step that failed under continue-on-error says so in its own part.
        std::string part;
        std::optional<size_t> from, to;
        if (header[i]) {
            from = *header[i] + 1;
        } else if (first_seen && i + 1 == *first_seen && cut) {
            from = lines.empty() ? 0 : 1;  // the tail's first line may be cut
        }
        if (from) {
            to = lines.size();
            for (size_t j = i + 1; j < steps.size(); ++j)
                if (header[j]) {
                    to = *header[j];
                    break;
                }
            for (size_t k = *from; k < *to; ++k) {
                if (lines[k].starts_with("[marrowfen] step failed with ") && lines[k].ends_with(" (continue-on-error)"))
                    status[i] = "failure";
                part.append(lines[k]);
                part.push_back('\n');
            }
        }
        row["status"] = status[i];
        row["log"] = shown_job_text(job, std::move(part));
        if (status[i] == "skipped") {
            row["reason"] = std::string(runner::skip_reason_code(skipped[i]->reason));
            row["message"] = shown_job_text(job, runner::skip_message(*skipped[i]));
            row["duration_ms"] = 0;
        } else if (!result->step_times.empty()) {
            // The script timed its steps: each one that ran to its end has its own time.
            for (const auto& t : result->step_times)
                if (t.index == i && started(i)) row["duration_ms"] = t.duration_ms;
        } else if (ran == 1 && started(i)) {
            // The job's time is the one step's that ran: skipping a step takes none.
            row["duration_ms"] = result->execution_time_ms;
        }
        return row;
    }
};

}  // namespace

nlohmann::json steps_json(const mw_compute::job::ComputeJob& job, const mw_compute::result::JobResult* result) {
    namespace runner = mw_compute::runner;
    using Kind = mw_compute::job::JobStatus::Kind;
    const auto& steps = job.config.steps;
    nlohmann::json rows = nlohmann::json::array();
    const bool cancelled = job.status.is(Kind::Cancelled);

    std::vector<std::string> names;
    for (size_t i = 0; i < steps.size(); ++i) names.push_back(runner::shown_step_name(steps[i], i + 1));
    if (!result) {
        // Nothing ran: the job was stopped first, is still to run, or a need kept it from running.
        const char* status = cancelled ? "cancelled" : job.status.finished() ? "skipped" : "pending";
        for (size_t i = 0; i < steps.size(); ++i) {
            nlohmann::json row;
            row["index"] = i;
            row["name"] = shown_job_text(job, names[i]);
            row["status"] = status;
            row["log"] = "";
            rows.push_back(std::move(row));
        }
        return rows;
    }

    StepReport report{.job = job, .result = result, .steps = steps, .names = names, .cancelled = cancelled};
    report.find_headers();
    report.read_skips();
    const auto failures = failed_step_names(result->stderr_tail);
    report.set_statuses(failures);

    const auto& lines = report.lines;
    const auto& first_seen = report.first_seen;
    const bool cut = !lines.empty() && (!first_seen || *first_seen != 0 || *report.header[0] != 0);
    for (size_t i = 0; i < steps.size(); ++i) rows.push_back(report.row_of(i, cut));
    return rows;
}

}  // namespace marrowfen::api
