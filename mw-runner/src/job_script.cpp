#include "mw_runner/job_script.hpp"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

#include "mw_workflow/ifexpr_shell.hpp"
#include "mw_workflow/workflow_yaml.hpp"
#include "mw_core/log.hpp"
#include "runner_log.hpp"

namespace mw_compute::runner {
namespace {

using job::JobStep;
using job::RunCondition;

constexpr std::string_view kHeader = "#!/bin/sh\nMF_FAILED=0\nMF_FAIL_CODE=0\n\n";

// Prints the value a step wrote for a key: the last key=value line in that step's sections,
// skipping key<<DELIM blocks.
constexpr std::string_view kOutputReader =
    "mf_step_output() {\n"
    "awk -F= -v id=\"$1\" -v key=\"$2\" '\n"
    "in_h { if ($0 == hdelim) { in_h = 0 } next }\n"
    "$1 == \"__MF_STEP__\" { cur = ($2 == id); next }\n"
    "/^[^=]+<<[^=]*$/ { in_h = 1; hdelim = substr($0, index($0, \"<<\") + 2); next }\n"
    "cur && index($0, \"=\") > 0 { k = substr($0, 1, index($0, \"=\") - 1); if (k == key) { val = substr($0, "
    "index($0, \"=\") + 1) } }\n"
    "END { print val }\n"
    "' \"${MF_OUTPUTS:-/dev/null}\" 2>/dev/null\n"
    "}\n"
    "\n";

// A clock reading in milliseconds, in MF_NOW: the kernel's uptime (10 ms steps) read by the shell
// itself, else GNU date's. Running date costs a process start before and after every step, more
// than a short step itself takes. Its lines go to the times file, never to the step's own output.
constexpr std::string_view kClock =
    "mf_now() {\n"
    "MF_NOW=\n"
    "{ read MF_NOW MF_IDLE < /proc/uptime; } 2>/dev/null || MF_NOW=\n"
    "case \"$MF_NOW\" in *.[0-9][0-9]) MF_NOW=\"${MF_NOW%.*}${MF_NOW#*.}0\" ;; *) MF_NOW= ;; esac\n"
    "case \"$MF_NOW\" in ''|*[!0-9]*) MF_NOW=$(date +%s%3N 2>/dev/null) || MF_NOW=0 ;; esac\n"
    "}\n"
    "\n";

constexpr std::string_view kRecordFailure =
    "if [ $MF_RC -ne 0 ]; then\n"
    "if [ \"$MF_FAILED\" -eq 0 ]; then MF_FAIL_CODE=$MF_RC; fi\n"
    "MF_FAILED=1\n";
constexpr std::string_view kReportFailure =
    "if [ $MF_RC -ne 0 ]; then\n"
    "echo \"[marrowfen] step failed with $MF_RC (continue-on-error)\"\n";

// Text inside a single-quoted shell word: each "'" closes the word, adds an escaped quote and
// reopens it, so a name such as "Don't" neither breaks the script nor changes what is printed.
// Text for inside '…' within a double-quoted echo: single quotes become ’ so the quoting stays plain.
std::string in_single_quotes_free(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\'') out += "\u2019";
        else if (c == '\n' || c == '\r') out += ' ';
        else out += c;
    }
    return out;
}

std::string in_single_quotes(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out;
}

std::string single_quoted(std::string_view text) {
    std::string out(1, '\'');
    out.append(in_single_quotes(text));
    out.push_back('\'');
    return out;
}

// Text inside a double-quoted shell word, printed as it stands ("$", "`", "\\" and '"' escaped).
std::string in_double_quotes(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '$' || c == '`' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

size_t count_lines(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

std::string shown_step_name(const JobStep& step, size_t number) {
    if (!step.name.empty()) return step.name;
    std::string_view first = step.run;
    while (!first.empty() && (first.front() == '\n' || first.front() == ' ')) first.remove_prefix(1);
    first = first.substr(0, first.find('\n'));
    while (!first.empty() && first.back() == ' ') first.remove_suffix(1);
    if (first.empty()) return fmt::format("step {}", number);
    std::string out = "Run " + std::string(first.substr(0, 60));
    if (first.size() > 60) out += "...";
    return out;
}

namespace {

class StepWriter {
public:
    StepWriter(std::string& out, const JobStep& step, std::string name, std::string_view job, std::optional<size_t> timed_as)
        : out_(out), step_(step), name_(std::move(name)), job_(job), timed_as_(timed_as) {
        if (step.id) outcome_ = fmt::format("MF_STEP_{}_OUTCOME", ifexpr::sanitize_step_id(*step.id));
    }

    const std::string& name() const { return name_; }

    void runnable() {
        if (timed_as_) line(time_line("start"));
        if (step_.id)
            line(fmt::format("[ -n \"$MF_OUTPUTS\" ] && echo \"__MF_STEP__={}\" >> \"$MF_OUTPUTS\"", in_double_quotes(*step_.id)));
        line(step_.working_directory ? fmt::format("(cd {} && set -e", single_quoted(*step_.working_directory))
                                     : std::string("(set -e"));
        // The shell names run.sh and a line of it in its own errors; the step's message maps
        // that back to the workflow file, job and step.
        const size_t first = count_lines(out_) + 1;
        line(step_.run);
        const size_t last = std::max(first, count_lines(out_));
        line(")");
        line("MF_RC=$?");
        if (timed_as_) line(time_line("end"));
        if (!outcome_.empty()) line(outcome_ + "=success");
        out_ += step_.continue_on_error ? kReportFailure : kRecordFailure;
        if (!step_.continue_on_error)
            line(fmt::format("echo \"[marrowfen] step '{}'{} failed with exit code $MF_RC${{MARROWFEN_WORKFLOW_FILE:+ (workflow "
                             "file $MARROWFEN_WORKFLOW_FILE)}}; its commands are lines {}-{} of run.sh\" >&2",
                             in_double_quotes(in_single_quotes_free(name_)),
                             job_.empty() ? std::string() : " of job '" + in_double_quotes(in_single_quotes_free(std::string(job_))) + "'",
                             first, last));
        if (!outcome_.empty()) line(outcome_ + "=failure");
        line("fi");
    }

    void skipped(std::string_view why) {
        if (!outcome_.empty()) line(outcome_ + "=skipped");
        line(fmt::format("echo '[marrowfen] skipping step {} (if: {})'", in_single_quotes(name_), in_single_quotes(why)));
    }

    void guarded(std::string_view test, std::string_view why) {
        line(fmt::format("if {}; then", test));
        runnable();
        line("else");
        skipped(why);
        line("fi");
    }

    void line(std::string_view text) {
        out_ += text;
        out_ += '\n';
    }

private:
    std::string time_line(std::string_view kind) const {
        return fmt::format("mf_now; echo \"{} {} $MF_NOW\" >> \"$MF_STEP_TIMES\"", *timed_as_, kind);
    }

    std::string& out_;
    const JobStep& step_;
    std::string name_;
    std::string_view job_;
    std::string outcome_;  // MF_STEP_<ID>_OUTCOME, empty without an id
    std::optional<size_t> timed_as_;  // the step's index in the times file, when timed
};

void write_expression_step(StepWriter& w, const JobStep& step, const ifexpr::IfContext& ctx) {
    static const std::vector<std::string> known_roots = {"needs", "inputs", "matrix", "env", "marrowfen"};
    const std::string& written = step.condition.expr;
    const std::string substituted = ifexpr::substitute_roots_quoted(written, ctx, known_roots, true);
    const std::string folded = ifexpr::fold_constants(substituted);
    const std::string_view decided = ifexpr::trim(folded);
    if (decided == "false") return w.skipped(written);
    if (decided == "true") return w.runnable();
    if (auto guard = ifexpr::compile_shell_guard(folded)) return w.guarded(*guard, written);
    mw_core::log::warn(kRunnerTarget, "step {} has runtime-only if {}; evaluating statically",
                       log_text(workflow::quote_text(w.name())), log_text(workflow::quote_text(written)));
    if (ifexpr::eval(folded, ctx)) w.runnable();
    else w.skipped(written);
}

}  // namespace

std::string build_script(const std::vector<JobStep>& steps, const ifexpr::IfContext& ctx, std::string_view job_name,
                         std::string_view times_file) {
    const bool timed = !times_file.empty();
    std::string out(kHeader);
    if (timed) {
        // A variable of the script's, not of the job's environment.
        out += "MF_STEP_TIMES=" + single_quoted(times_file) + "\n";
        out += kClock;
    }
    for (const auto& step : steps) {
        if (step.condition.kind == RunCondition::Kind::Expr && ifexpr::mentions_steps(step.condition.expr)) {
            out += kOutputReader;
            break;
        }
    }
    size_t number = 0;
    for (const auto& step : steps) {
        StepWriter w(out, step, shown_step_name(step, number + 1), job_name, timed ? std::optional(number) : std::nullopt);
        ++number;
        w.line(fmt::format("echo '=== {} ==='", in_single_quotes(w.name())));
        switch (step.condition.kind) {
            case RunCondition::Kind::Success: w.guarded("[ \"$MF_FAILED\" -eq 0 ]", "success()"); break;
            case RunCondition::Kind::Failure: w.guarded("[ \"$MF_FAILED\" -ne 0 ]", "failure()"); break;
            case RunCondition::Kind::Always: w.runnable(); break;
            case RunCondition::Kind::Cancelled: w.skipped("cancelled()"); break;
            case RunCondition::Kind::Expr: write_expression_step(w, step, ctx); break;
        }
        w.line("");
    }
    out += "exit $MF_FAIL_CODE\n";
    return out;
}

ifexpr::IfContext script_context(const std::map<std::string, std::string>& inputs,
                                 const std::map<std::string, std::string>& matrix,
                                 const std::map<std::string, std::string>& env) {
    ifexpr::IfContext ctx;
    ctx.inputs = inputs;
    ctx.matrix = matrix;
    ctx.env = env;
    ctx.success = true;
    return ctx;
}

}  // namespace mw_compute::runner
