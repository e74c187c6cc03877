#pragma once
// Counting the host's GPUs once at daemon start: NVIDIA cards through the driver's tool, AMD
// cards through the kernel's DRM tree, display adapters of macOS through the system profiler.
// A source that is missing, fails or takes too long counts 0; the counts are added up.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace mw_compute::gpu {

// Where the probes look; the defaults are the real host's.
struct GpuProbes {
    std::string nvidia_smi = "nvidia-smi";            // run with "-L", found on PATH
    std::filesystem::path drm_dir = "/sys/class/drm";
    std::string system_profiler = "system_profiler";  // run with "SPDisplaysDataType"
    std::chrono::milliseconds timeout{5000};          // for each probe program
};

// Runs the three probes one after another and adds their counts; blocks for at most about twice
// the timeout. Never fails.
size_t detect_gpu_count(const GpuProbes& probes = {});

size_t detect_nvidia_gpu_count(const GpuProbes& probes = {});
size_t detect_apple_gpu_count(const GpuProbes& probes = {});

// Lines that, after leading white space, begin with "GPU " and hold a ":" after it.
size_t parse_nvidia_smi_list(std::string_view text);
// Entries "card" + digits whose device/vendor reads 0x1002 (AMD), case ignored, trimmed.
size_t count_amd_cards_sysfs(const std::filesystem::path& drm_dir);
// Lines that, after leading white space, begin with "Chipset Model:".
size_t parse_system_profiler_displays(std::string_view text);

}  // namespace mw_compute::gpu
