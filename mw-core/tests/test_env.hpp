#pragma once
// Test helpers: a scratch folder and scoped environment variables.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace mw_test {

class TempDir {
public:
    explicit TempDir(const std::filesystem::path& under = std::filesystem::temp_directory_path()) {
        std::string tmpl = (under / "mwtest-XXXXXX").string();
        if (const char* made = ::mkdtemp(tmpl.data())) path_ = made;  // stays empty when none was made
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// This user's home folder as /etc/passwd lists it (field 6 of the line whose uid is ours), read
// without the C library's password functions; nothing when no line names our uid.
inline std::optional<std::filesystem::path> passwd_file_home() {
    std::ifstream in("/etc/passwd");
    std::string line;
    const std::string uid = std::to_string(::getuid());
    while (std::getline(in, line)) {
        std::string f[7];
        size_t at = 0;
        for (int i = 0; i < 7; ++i) {
            size_t end = i == 6 ? std::string::npos : line.find(':', at);
            if (end == std::string::npos && i < 6) break;
            f[i] = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end + 1;
        }
        if (f[2] == uid && !f[5].empty()) return std::filesystem::path(f[5]);
    }
    return std::nullopt;
}

}  // namespace mw_test
