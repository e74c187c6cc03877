#include "mw_runner/job_folder.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runner_fixture.hpp"

namespace mw_compute::runner {
namespace {

using mw_runner_test::TempDir;
using mw_runner_test::write_file;

// Builds a job folder with locked subfolders and a link out, then removes it; 0 when all went
// as it should.
int lock_and_remove(const std::filesystem::path& base) {
    const auto job = base / "job";
    write_file(base / "keep" / "precious", "x");
    write_file(job / "workspace" / "locked" / "inner" / "f", "y");
    std::filesystem::create_directory_symlink(base / "keep", job / "workspace" / "link");
    std::filesystem::permissions(job / "workspace" / "locked" / "inner", std::filesystem::perms::none);
    std::filesystem::permissions(job / "workspace" / "locked", std::filesystem::perms::owner_read);
    if (!remove_job_folder(job)) return 1;
    if (std::filesystem::exists(job)) return 2;
    if (!std::filesystem::exists(base / "keep" / "precious")) return 3;
    if (!remove_job_folder(base / "never-made")) return 4;
    return 0;
}

TEST(RemoveJobFolder, LockedFoldersAndLinks) {
    TempDir dir;
    if (::geteuid() != 0) {
        EXPECT_EQ(lock_and_remove(dir.path()), 0);
        return;
    }
    // Root ignores permission bits: run the case as an ordinary user in a child.
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
        int rc = 11;
        try {
            rc = lock_and_remove(dir.path());
        } catch (...) {
        }
        ::_exit(rc);
    }
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 0);
}

}  // namespace
}  // namespace mw_compute::runner
