#include "job_user.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "test_env.hpp"

namespace mw_compute::local {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// An /etc whose accounts hold every id of the job range but `free_a` and `free_b`: with one of
// them held by a process, the id a take gives does not depend on the ids given before.
fs::path etc_leaving(const fs::path& root, uint32_t free_a, uint32_t free_b) {
    std::string passwd;
    for (uint32_t id = kJobIdFirst; id < kJobIdFirst + kJobIdCount; ++id)
        if (id != free_a && id != free_b) {
            const std::string n = std::to_string(id);
            passwd.append("u").append(n).append(":x:").append(n).append(":0::/:/bin/false\n");
        }
    write(root / "etc/passwd", passwd);
    write(root / "etc/group", "root:x:0:\n");
    write(root / "etc/subuid", "");
    write(root / "etc/subgid", "");
    return root / "etc";
}

// A status file as the kernel writes it, with the ids given for each line.
std::string status(const std::string& uid, const std::string& gid, const std::string& groups) {
    return "Name:\tsh\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t7\nPid:\t7\nPPid:\t1\n"
           "Uid:\t" + uid + "\nGid:\t" + gid + "\nFDSize:\t64\nGroups:\t" + groups + "\nVmRSS:\t  1000 kB\n";
}

TEST(JobUser, NoIdARunningProcessHoldsInAnyField) {
    const uint32_t a = kJobIdFirst + 17, b = kJobIdFirst + 4242;
    const std::string as = std::to_string(a), bs = std::to_string(b);
    struct Case {
        const char* name;
        std::string status;
        std::optional<uint32_t> want;
    };
    const Case cases[] = {
        {"real uid", status(as + "\t0\t0\t0", "0\t0\t0\t0", ""), b},
        {"saved uid", status("0\t0\t" + as + "\t0", "0\t0\t0\t0", ""), b},
        {"file system gid", status("0\t0\t0\t0", "0\t0\t0\t" + as, ""), b},
        {"supplementary group", status("0\t0\t0\t0", "0\t0\t0\t0", "4 " + as + " 27 "), b},
        {"both", status(bs + "\t0\t0\t0", "0\t0\t0\t0", "4 " + as), std::nullopt},
        // Ids that only share digits with a free one hold nothing.
        {"near misses", status(as + "0\t1" + as + "\t0\t" + bs, "0\t0\t0\t0", "x" + as), a},
    };
    for (const auto& c : cases) {
        mw_test::TempDir dir;
        const fs::path etc = etc_leaving(dir.path(), a, b);
        write(dir.path() / "proc/1/status", status("0\t0\t0\t0", "0\t0\t0\t0", ""));
        write(dir.path() / "proc/77/status", c.status);
        write(dir.path() / "proc/self/status", status(bs + "\t0\t0\t0", "0\t0\t0\t0", ""));  // not a pid: left out
        auto user = JobUser::take(etc, dir.path() / "proc");
        if (!c.want) {
            ASSERT_FALSE(user.has_value()) << c.name;
            EXPECT_EQ(user.error(), "no free user id for the job") << c.name;
            continue;
        }
        ASSERT_TRUE(user.has_value()) << c.name;
        EXPECT_EQ(user->uid(), *c.want) << c.name;
    }
}

// A status file larger than one read is read whole.
TEST(JobUser, ReadsALongStatusWhole) {
    const uint32_t a = kJobIdFirst + 5, b = kJobIdFirst + 6;
    mw_test::TempDir dir;
    const fs::path etc = etc_leaving(dir.path(), a, b);
    std::string groups;
    for (int g = 0; g < 2000; ++g) groups += std::to_string(100000 + g) + " ";
    write(dir.path() / "proc/9/status", status("0\t0\t0\t0", "0\t0\t0\t0", groups + std::to_string(a)));
    auto user = JobUser::take(etc, dir.path() / "proc");
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->uid(), b);
}

}  // namespace
}  // namespace mw_compute::local
