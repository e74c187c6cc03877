// Outputs files that jobs write, and the statistics bodies a Docker engine sends. Entries must
// keep the key and value bounds, the flat map its key limit, and redaction must leave no secret.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mw_runner/job_outputs.hpp"
#include "mw_runner/usage_sampling.hpp"
#include "mw_core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace r = mw_compute::runner;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& e : r::parse_output_entries(text)) {
        if (!r::valid_output_key(e.key) || e.value.size() > r::kMaxOutputValueLen) std::abort();
        if (!mw_core::utf8::is_valid(e.value)) std::abort();
    }
    auto parsed = r::parse_marrowfen_outputs_with_steps(text);
    if (parsed.flat.size() > r::kMaxOutputKeys) std::abort();

    // The first line's bytes serve as the secrets.
    const std::string first(text.substr(0, text.find('\n')));
    std::vector<std::string> secrets = {first, first.substr(0, first.size() / 2), "ab"};
    const auto ordered = r::ordered_secret_values(secrets);
    std::string buf(text);
    r::redact_secrets(buf, ordered);
    if (!ordered.empty() && ordered.front().find('*') == std::string::npos &&
        buf.find(ordered.front()) != std::string::npos)
        std::abort();
    r::scrub_output_values(parsed.flat, ordered);

    if (auto stats = r::parse_stats_report(text)) {
        r::ContainerPeakStats s;
        s.observe(*stats);
        s.observe(*stats);
    }
    return 0;
}
