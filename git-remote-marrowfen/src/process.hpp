#pragma once
// Blocking child processes for the helper's git runs. Output never reaches the helper's own
// standard output, which belongs to the remote-helper protocol.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace remote_helper {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // Capture standard output; when false it is sent to the helper's standard error.
    bool capture_out = true;
    // Capture standard error; when false it is inherited.
    bool capture_err = true;
    // Bytes fed to the child's standard input (closed afterwards); none leaves it at /dev/null.
    std::optional<std::string> input;
    // Write standard output to this file instead of capturing it.
    std::optional<std::filesystem::path> out_file;
    // Append to out_file instead of truncating it.
    bool append = false;
};

std::expected<ProcessResult, std::error_code> run_process(const std::vector<std::string>& argv,
                                                          const ProcessOptions& opts = {});

}  // namespace remote_helper
