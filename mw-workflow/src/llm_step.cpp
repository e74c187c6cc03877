#include "mw_workflow/llm_step.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "mw_workflow/ifexpr_shell.hpp"
#include "mw_core/identity.hpp"

namespace mw_compute::llm {

namespace {

using mw_core::identity::trim;

std::unexpected<ContextError> fail(std::string msg) { return std::unexpected(ContextError(std::move(msg))); }

const std::string* find(const std::map<std::string, std::string>& with, const char* key) {
    auto it = with.find(key);
    return it == with.end() ? nullptr : &it->second;
}

// Decimal digits after at most one "+", the whole text.
template <class T>
std::optional<T> plus_decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
    T v{};
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// A float as text: an optional sign ("+" or "-"), digits, "inf" or "nan".
std::optional<float> read_float(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    float v{};
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::expected<LlmRequest, ContextError> LlmRequest::from_with(const std::map<std::string, std::string>& with) {
    LlmRequest r;
    const std::string* model = find(with, "model");
    r.model = model ? trim(*model) : "";
    if (r.model.empty()) return fail("llm step needs a model");
    if (r.model.size() > 256) return fail("llm model name is too long");
    const std::string* prompt = find(with, "prompt");
    if (!prompt || prompt->empty()) return fail("llm step needs a prompt");
    if (prompt->size() > 32768) return fail("llm prompt exceeds 32KiB");
    r.prompt = *prompt;
    if (const std::string* v = find(with, "max-tokens")) {
        auto n = plus_decimal<uint32_t>(trim(*v));
        if (!n) return fail("bad max-tokens");
        if (*n < 1 || *n > 8192) return fail("max-tokens must be 1..=8192");
        r.max_tokens = *n;
    }
    if (const std::string* v = find(with, "temperature")) {
        auto f = read_float(trim(*v));
        if (!f) return fail("bad temperature");
        if (!std::isfinite(*f) || *f < 0 || *f > 2) return fail("temperature must be 0..=2");
        r.temperature = *f;
    }
    if (const std::string* v = find(with, "system")) {
        std::string s = trim(*v);
        if (s.size() > 32768) return fail("llm system prompt exceeds 32KiB");
        if (!s.empty()) r.system = std::move(s);
    }
    if (const std::string* v = find(with, "timeout-secs")) {
        auto n = plus_decimal<uint64_t>(trim(*v));
        if (!n) return fail("bad timeout-secs");
        if (*n < 1 || *n > 3600) return fail("timeout-secs must be 1..=3600");
        r.timeout_secs = *n;
    }
    return r;
}

std::string format_temperature(float t) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

std::string shell_quote(std::string_view text) { return ifexpr::shell_single_quote(text); }

std::string llm_step_script(const std::map<std::string, std::string>& with) {
    auto req = LlmRequest::from_with(with);
    if (!req) return fmt::format("echo 'marrowfen/llm: {}' >&2; exit 1", req.error().message);
    std::string args = fmt::format("llm run --model {} --prompt {} --max-tokens {} --temperature {} --timeout {}",
                                   shell_quote(req->model), shell_quote(req->prompt), req->max_tokens,
                                   format_temperature(req->temperature), req->timeout_secs);
    if (req->system) args += " --system " + shell_quote(*req->system);
    return fmt::format("_mf_completion=$(marrowfen {}) || exit 1\n"
                       "printf 'completion<<MF_EOF\\n%s\\nMF_EOF\\n' \"$_mf_completion\" >> \"$MF_OUTPUTS\"",
                       args);
}

}  // namespace mw_compute::llm
