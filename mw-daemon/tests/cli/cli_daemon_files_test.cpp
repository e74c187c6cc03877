// The pid file rules, the daemon lock and the panic log.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/daemon_files.hpp"

namespace marrowfen::daemon {
namespace {

namespace fs = std::filesystem;

fs::path temp_dir(const char* name) {
    auto d = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

TEST(DaemonFiles, ParsePid) {
    EXPECT_EQ(parse_pid("1234\n"), 1234);
    EXPECT_EQ(parse_pid("  42 "), 42);
    EXPECT_EQ(parse_pid("2147483647"), 2147483647);
    for (const char* bad : {"", "0", "-5", "+5", "text", "12x", "2147483648", "99999999999", " \n"})
        EXPECT_FALSE(parse_pid(bad).has_value()) << bad;
}

TEST(DaemonFiles, PidfilePathFollowsRuntimeDir) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = old ? old : "";
    setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
    EXPECT_EQ(pidfile_path(), fs::path("/run/user/7/marrowfen.pid"));
    setenv("XDG_RUNTIME_DIR", "", 1);
    EXPECT_EQ(pidfile_path(), fs::path("marrowfen.pid"));
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(pidfile_path(), fs::temp_directory_path() / "marrowfen.pid");
    if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(DaemonFiles, LockNamesItsHolderToOtherProcesses) {
    auto dir = temp_dir("mf-lock-test");
    auto pidfile = dir / "marrowfen.pid";
    EXPECT_FALSE(lock_holder(pidfile).has_value());
    {
        auto lock = PidLock::acquire(pidfile);
        ASSERT_TRUE(lock.has_value());
        // Record locks are per process, so the check runs in a child.
        pid_t child = fork();
        if (child == 0) {
            auto holder = lock_holder(pidfile);
            auto again = PidLock::acquire(pidfile);
            _exit(holder == getppid() && !again && again.error() == getppid() ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    pid_t child = fork();
    if (child == 0) _exit(lock_holder(pidfile).has_value() ? 1 : 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fs::remove_all(dir);
}

TEST(DaemonFiles, PanicRecordsAreAppended) {
    auto dir = temp_dir("mf-panic-test");
    install_panic_hook(dir / "data");
    record_panic("first");
    record_panic("second");
    std::ifstream in(dir / "data" / "panics.log");
    std::stringstream text;
    text << in.rdbuf();
    auto s = text.str();
    auto a = s.find("panic: first at ");
    auto b = s.find("panic: second at ");
    ASSERT_NE(a, std::string::npos) << s;
    ASSERT_NE(b, std::string::npos) << s;
    EXPECT_LT(a, b);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace marrowfen::daemon
