// Job configurations from single-job files and from other nodes' submissions. Input: one text,
// read both as the YAML file and as the JSON form. Whatever either reader accepts writes out as
// JSON that reads back to the same record and writes the same text again.
#include <cstdlib>
#include <string>
#include <string_view>

#include "mw_workflow/job_config.hpp"

namespace job = mw_compute::job;

namespace {

void check_round_trip(const job::JobConfig& c) {
    std::string text = c.to_json();
    auto back = job::JobConfig::from_json(text);
    if (!back || !(*back == c) || back->to_json() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto r : {job::parse_ci_config(text), job::JobConfig::from_json(text)}) {
        if (r) check_round_trip(*r);
        else if (r.error().message.empty()) std::abort();
    }
    (void)job::RunCondition::parse(text);
    return 0;
}
