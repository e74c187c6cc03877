/*
 * Checks how GPUs are counted, first by feeding captured tool output to the two text parsers, then
 * by walking a fake sysfs tree, and last by running the whole detection. The detection tests put
 * shell scripts in the place of the vendor tools and point GpuProbes at a temporary drm folder, so
 * the machine's own GPUs play no part in the totals. The total is the sum of the NVIDIA, Apple and
 * AMD counts, and a probe that fails adds zero without spoiling the others.
 */
#include "mw_runner/gpu.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "runner_fixture.hpp"

namespace mw_compute::gpu {
namespace {

using mw_runner_test::FakePrograms;
using mw_runner_test::TempDir;
using mw_runner_test::write_file;

// Output lines as the real tools print them.
constexpr std::string_view kTwoNvidia =
    "GPU 0: NVIDIA A100-SXM4-40GB (UUID: GPU-0b3f8ac2-5e6a-7d28-1c4b-9f0e2d7a6b51)\n"
    "GPU 1: NVIDIA A100-SXM4-40GB (UUID: GPU-7c1e4d93-28af-4b65-e0d7-3a9f1c8b2e46)\n";
// Names the GPU in a heading, in "Chipset Model" and in "Type", yet must count as one: only the
// chipset line is a match.
constexpr std::string_view kOneApple =
    "Graphics/Displays:\n\n    Apple M2:\n\n      Chipset Model: Apple M2\n      Type: GPU\n"
    "      Bus: Built-In\n      Total Number of Cores: 10\n";

TEST(ParseNvidiaSmiList, GpuLinesWithAColon) {
    // Leading blanks and a trailing carriage return are tolerated. A line needs "GPU", a space and
    // a colon, so "GPU-less" and "GPU 0 without colon" give 0, and a MIG slice is not counted
    // beside its parent GPU.
    const std::pair<std::string_view, size_t> cases[] = {
        {kTwoNvidia, 2},
        {"  GPU 0: Tesla T4 (UUID: GPU-1)\r\n", 1},
        {"GPU-less\nGPU 0 without colon\nNo devices were found\n", 0},
        {"\tGPU 3: x\nMIG 1g.5gb Device 0: (UUID: MIG-1)\n", 1},
        {"", 0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_nvidia_smi_list(text), want) << text;
}

TEST(ParseSystemProfilerDisplays, ChipsetModelLines) {
    EXPECT_EQ(parse_system_profiler_displays(kOneApple), 1u);
    EXPECT_EQ(parse_system_profiler_displays("Chipset Model: A\r\n  Chipset Model: B\nChipset: C\n"), 2u);
    EXPECT_EQ(parse_system_profiler_displays(""), 0u);
}

// A tree shaped like the kernel's: class entries are links to the device folders.
void make_card(const std::filesystem::path& drm, const std::string& name, std::string_view vendor) {
    const auto dev = drm / ".." / "devices" / name;
    write_file(dev / "device" / "vendor", vendor);
    // The link needs its parent folder first. It stores dev as written, so drm should be absolute:
    // a relative target would resolve from the link's own folder.
    std::filesystem::create_directories(drm);
    std::filesystem::create_directory_symlink(dev, drm / name);
}

TEST(CountAmdCardsSysfs, CardEntriesWithAmdVendor) {
    TempDir dir;
    const auto drm = dir.path() / "class" / "drm";
    make_card(drm, "card0", "0x10de\n");      // NVIDIA
    make_card(drm, "card1", "0X1002\n");      // AMD, upper-case X
    make_card(drm, "card12", " 0x1002 ");     // AMD
    make_card(drm, "card1-HDMI-A-1", "0x1002\n");
    make_card(drm, "renderD128", "0x1002\n");
    make_card(drm, "card", "0x1002");          // "card" with no digits counts too
    std::filesystem::create_directories(drm / "card7");  // no vendor file
    // The three are card1, card12 and card. The connector and the render node carry the AMD vendor
    // too, but counting them would count one GPU several times.
    EXPECT_EQ(count_amd_cards_sysfs(drm), 3u);
    EXPECT_EQ(count_amd_cards_sysfs(dir.path() / "missing"), 0u);
}

TEST(DetectGpuCount, SumsTheProbesOnPath) {
    FakePrograms progs;
    TempDir sys;
    const auto drm = sys.path() / "class" / "drm";
    make_card(drm, "card0", "0x10de\n");
    make_card(drm, "card1", "0x1002\n");
    // The script exits with 9 unless it is called with -L, so a wrong argument shows up as a count
    // of zero.
    progs.add("nvidia-smi", "[ \"$1\" = -L ] || exit 9\nprintf '%s' '" + std::string(kTwoNvidia) + "'\n");
    progs.add("system_profiler", "[ \"$1\" = SPDisplaysDataType ] || exit 9\nprintf '%s' '" + std::string(kOneApple) + "'\n");
    GpuProbes probes;
    probes.drm_dir = drm;
    EXPECT_EQ(detect_nvidia_gpu_count(probes), 2u);
    EXPECT_EQ(detect_apple_gpu_count(probes), 1u);
    // 2 NVIDIA + 1 Apple + 1 AMD. The NVIDIA card0 in the drm folder is left out there, or it
    // would be counted twice.
    EXPECT_EQ(detect_gpu_count(probes), 4u);
}

TEST(DetectGpuCount, FailingMissingAndHangingProbesCountZero) {
    FakePrograms progs;
    TempDir sys;
    const auto drm = sys.path() / "drm";
    make_card(drm, "card0", "0x1002\n");
    GpuProbes probes;
    probes.drm_dir = drm;
    probes.nvidia_smi = (progs.bin() / "no-such-nvidia-smi").string();
    probes.system_profiler = (progs.bin() / "no-such-profiler").string();
    // Both tools are missing, so the 1 comes from the AMD card alone.
    EXPECT_EQ(detect_gpu_count(probes), 1u);

    // Prints a GPU but fails: not counted.
    progs.add("nvidia-smi", "echo 'GPU 0: Tesla T4 (UUID: GPU-1)'\nexit 1\n");
    probes.nvidia_smi = "nvidia-smi";
    EXPECT_EQ(detect_nvidia_gpu_count(probes), 0u);

    // Hangs past the limit, with a child that keeps the output pipe open.
    progs.add("nvidia-smi", "echo 'GPU 0: Tesla T4 (UUID: GPU-1)'\nsleep 30 &\nsleep 30\n");
    probes.timeout = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    // The GPU line printed before the hang is dropped with the failed probe; the AMD card still
    // counts.
    EXPECT_EQ(detect_gpu_count(probes), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace mw_compute::gpu
