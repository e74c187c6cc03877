/*
 * Counts the machine's GPUs from three sources: the text output of two command-line tools and the
 * DRM folder in sysfs. detect_gpu_count asks them in turn and adds up the results. The tools run
 * through probe_output, and separate parsers count the matching lines of their text. A source that
 * is absent or fails counts as 0, so callers can't tell a failed probe from a machine without such
 * a GPU.
 */
#include "mw_runner/gpu.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>

#include "mw_core/log.hpp"
#include "mw_core/utf8.hpp"
#include "mw_core/process.hpp"
#include "mw_transport/text.hpp"

namespace mw_compute::gpu {
namespace {

constexpr std::string_view kGpuTarget = "mw_compute::gpu";

// Returns a view into `s`, so the text must outlive the result.
std::string_view trim_start(std::string_view s) {
    // ASCII white space and the other Unicode white space a tool might indent with.
    auto cps = mw_transport::text::code_points(s);
    if (!cps) {
        // Text that can't be decoded gets the ASCII rule alone. The cast is needed because isspace
        // is undefined for negative char values.
        size_t i = 0;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        return s.substr(i);
    }
    // The offset is in bytes, not characters: after one leading no-break space, two bytes in
    // UTF-8, the cut is at 2.
    for (const auto& cp : *cps)
        if (!mw_transport::text::is_white_space(cp.cp)) return s.substr(cp.offset);
    return {};
}

template <class Pred>
size_t count_lines(std::string_view text, Pred pred) {
    const auto lines = mw_transport::text::lines(text);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](std::string_view line) { return pred(trim_start(line)); }));
}

// Standard output of a probe that exits 0 within the time limit; none otherwise.
std::optional<std::string> probe_output(const std::string& program, const char* arg, std::chrono::milliseconds timeout) {
    mw_core::process::Command cmd;
    cmd.program = program;
    cmd.args = {arg};
    // Without input, a tool that reads from it sees the end at once instead of waiting.
    cmd.in = mw_core::process::Stdio::Null;
    cmd.timeout = timeout;
    auto out = mw_core::process::run(cmd);
    if (!out) {
        mw_core::log::debug(kGpuTarget, "GPU probe {} gave nothing: {}", program, out.error().message());
        return std::nullopt;
    }
    if (!out->status.success()) return std::nullopt;
    // Invalid bytes are replaced, so one odd character in a device name doesn't cost the whole
    // output.
    return mw_core::utf8::lossy(out->out);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // The size check must come first, since std::equal reads as many characters from `b` as `a`
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// A line such as "GPU 0: name" counts; one without a colon after "GPU ", such as a message, does
// not, nor does an indented "MIG" line below its GPU.
size_t parse_nvidia_smi_list(std::string_view text) {
    return count_lines(text, [](std::string_view l) {
        return l.starts_with("GPU ") && l.find(':', 4) != std::string_view::npos;
    });
}

size_t parse_system_profiler_displays(std::string_view text) {
    return count_lines(text, [](std::string_view l) { return l.starts_with("Chipset Model:"); });
}

// A folder that can't be opened sets `ec` and gives 0; an error on the way ends the walk with the
// count so far.
size_t count_amd_cards_sysfs(const std::filesystem::path& drm_dir) {
    namespace fs = std::filesystem;
    size_t count = 0;
    std::error_code ec;
    fs::directory_iterator it(drm_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("card") || !mw_core::utf8::is_valid(name)) continue;
        // Lets "card0" through but not a connector such as "card0-DP-1", which would count its
        // card again.
        if (!std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        // The vendor file holds a few bytes; anything long is not one.
        std::ifstream in(it->path() / "device" / "vendor");
        if (!in) continue;
        std::string vendor(64, '\0');
        in.read(vendor.data(), static_cast<std::streamsize>(vendor.size()));
        // Cuts off the unused zero bytes, which would spoil the comparison: "0x1002" and a newline
        // give 7 bytes, and trim leaves the 6 to compare.
        vendor.resize(static_cast<size_t>(in.gcount()));
        if (ascii_iequals(mw_transport::text::trim(vendor), "0x1002")) ++count;
    }
    return count;
}

size_t detect_nvidia_gpu_count(const GpuProbes& probes) {
    auto out = probe_output(probes.nvidia_smi, "-L", probes.timeout);
    return out ? parse_nvidia_smi_list(*out) : 0;
}

size_t detect_apple_gpu_count(const GpuProbes& probes) {
    auto out = probe_output(probes.system_profiler, "SPDisplaysDataType", probes.timeout);
    return out ? parse_system_profiler_displays(*out) : 0;
}

// The probes run one after another, so two hanging tools can hold the caller for about two
// timeouts.
size_t detect_gpu_count(const GpuProbes& probes) {
    const size_t nvidia = detect_nvidia_gpu_count(probes);
    const size_t amd = count_amd_cards_sysfs(probes.drm_dir);
    const size_t apple = detect_apple_gpu_count(probes);
    mw_core::log::debug(kGpuTarget, "GPUs found: nvidia={} amd={} apple={}", nvidia, amd, apple);
    return nvidia + amd + apple;
}

}  // namespace mw_compute::gpu
