/*
 * Turns the bytes a job wrote to its outputs file into the map of outputs reported for it. The
 * bytes become a list of entries in file order, each tagged with the step marker last seen, and
 * these are folded into one flat map and one map per step. A job that declares outputs gets its
 * expressions evaluated against the per-step maps; otherwise the flat map is taken whole. Secret
 * values are replaced last, on either path.
 */
#include "mw_runner/job_outputs.hpp"

#include <algorithm>

#include "mw_workflow/ifexpr_shell.hpp"
#include "mw_core/utf8.hpp"
#include "mw_transport/text.hpp"

namespace mw_compute::runner {
namespace {

// Lines split at "\n" with one trailing "\r" removed, also from a last line without "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
    auto lines = mw_transport::text::lines(text);
    if (!lines.empty() && lines.back().ends_with('\r')) lines.back().remove_suffix(1);
    return lines;
}

// At most the cap, cut back to a character boundary (the text is valid UTF-8).
std::string cut_value(std::string value) {
    if (value.size() <= kMaxOutputValueLen) return value;
    // value[n] is the first byte to be dropped. If a three-byte character starts at cap - 1,
    // value[cap] is a continuation byte, so n steps back to cap - 1 and the whole character goes.
    size_t n = kMaxOutputValueLen;
    while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
    value.resize(n);
    return value;
}

std::string join_lines(std::span<const std::string_view> lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

void replace_all(std::string& buffer, std::string_view secret) {
    // An empty secret would match at every position and grow the buffer without end.
    if (secret.empty() || buffer.size() < secret.size()) return;
    size_t pos = 0;
    while ((pos = buffer.find(secret, pos)) != std::string::npos) {
        buffer.replace(pos, secret.size(), "***");
        // Resumes behind the inserted stars, so a secret of "*" does not match its own replacement
        // forever.
        pos += 3;
    }
}

}  // namespace

bool valid_output_key(std::string_view key) {
    if (key.empty() || key.size() > kMaxOutputKeyLen) return false;
    auto alpha = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!alpha(static_cast<unsigned char>(key[0]))) return false;
    return std::all_of(key.begin() + 1, key.end(), [&](char c) {
        return alpha(static_cast<unsigned char>(c)) || (c >= '0' && c <= '9');
    });
}

std::vector<OutputEntry> parse_output_entries(std::string_view bytes) {
    // The lines are views into this string, so it must outlive them; cut_value also relies on its
    // valid UTF-8.
    const std::string text = mw_core::utf8::lossy(bytes);
    const auto lines = split_lines(text);
    std::vector<OutputEntry> entries;
    std::optional<std::string> step;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty()) continue;
        if (size_t h = line.find("<<"); h != std::string_view::npos) {
            const std::string_view key = line.substr(0, h), delim = line.substr(h + 2);
            if (delim.empty() || !valid_output_key(key)) continue;
            // For "A<<E", "x", "y", "E" at 0 to 3, end becomes 3 and the value "x\ny". Without a
            // closing delimiter the value runs to the end of the text.
            size_t end = i + 1;
            while (end < lines.size() && lines[end] != delim) ++end;
            std::string value = join_lines(std::span(lines).subspan(i + 1, end - (i + 1)));
            i = end;  // the delimiter line, or past the end
            // A block under the step marker's name is consumed but neither stored nor taken as a
            // step change.
            if (key != kStepMarker) entries.push_back({step, std::string(key), cut_value(std::move(value))});
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        // Holds for the entries that follow, until the next marker; those before the first marker
        // have no step.
        if (key == kStepMarker) step = std::string(value);
        else if (valid_output_key(key)) entries.push_back({step, std::string(key), cut_value(std::string(value))});
    }
    return entries;
}

ParsedOutputs parse_marrowfen_outputs_with_steps(std::string_view bytes) {
    ParsedOutputs out;
    for (auto& e : parse_output_entries(bytes)) {
        // At the cap a known key can still be overwritten, but the first new one ends the reading,
        // and everything after it is dropped.
        if (out.flat.size() >= kMaxOutputKeys && !out.flat.contains(e.key)) break;
        out.flat[e.key] = e.value;
        // The flat map has its copy by now, so the value can be moved.
        if (e.step) out.steps[*e.step][e.key] = std::move(e.value);
    }
    return out;
}

Outputs resolve_job_outputs(const std::map<std::string, std::string>& declared, const StepOutputs& steps,
                            const ifexpr::IfContext& ctx) {
    ifexpr::IfContext with_steps = ctx;
    with_steps.steps = steps;
    static const std::vector<std::string> roots = {"needs", "inputs", "matrix", "env", "marrowfen", "steps"};
    Outputs out;
    for (const auto& [name, expr] : declared)
        out[name] = ifexpr::substitute_roots_quoted(expr, with_steps, roots, false);
    return out;
}

Outputs finalize_job_outputs(std::string_view outputs_file, const job::JobConfig& config,
                             const std::map<std::string, std::string>& inputs,
                             const std::map<std::string, std::string>& matrix) {
    ParsedOutputs parsed = parse_marrowfen_outputs_with_steps(outputs_file);
    Outputs outputs;
    // With declared outputs, a key written to the file shows up only if an expression refers to
    // it.
    if (!config.outputs.empty()) {
        ifexpr::IfContext ctx;
        ctx.inputs = inputs;
        ctx.matrix = matrix;
        ctx.env = config.env;
        outputs = resolve_job_outputs(config.outputs, parsed.steps, ctx);
    } else {
        outputs = std::move(parsed.flat);
    }
    // Done after the expressions, which can also bring in values from env, inputs or matrix.
    scrub_output_values(outputs, secret_values_of(config.secrets));
    return outputs;
}

std::vector<std::string> ordered_secret_values(std::span<const std::string> values) {
    std::vector<std::string> out;
    for (const auto& v : values)
        if (!v.empty()) out.push_back(v);
    // Longest first: with "abc" ahead of "abcdef", the text "abcdef" would become "***def" and
    // leave part of the longer secret.
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
}

// Applies the secrets in the order given, so the list should come from ordered_secret_values.
void redact_secrets(std::string& buffer, std::span<const std::string> ordered) {
    for (const auto& secret : ordered) replace_all(buffer, secret);
}

// Only values are changed; the keys stay as they are.
void scrub_output_values(Outputs& outputs, std::span<const std::string> ordered) {
    for (auto& [key, value] : outputs)
        for (const auto& secret : ordered) replace_all(value, secret);
}

}  // namespace mw_compute::runner
