#pragma once
// File helpers shared by every module that keeps state on disk.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace mw_core::fs {

struct WriteOptions {
    // Permission bits of the new file, applied from creation (never wider in between).
    unsigned mode = 0644;
    // Create missing parent folders first.
    bool create_parents = true;
};

// Writes `data` as the whole content of `path`: a temporary file in the same folder, fsync,
// rename over the target, fsync of the folder. A crash leaves either the old or the new file.
// A symbolic link at `path` is replaced, never followed.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                                                  WriteOptions opts = {});
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view data,
                                                  WriteOptions opts = {});

// Reads a whole file.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
// Reads a whole file of at most `max_bytes`; a larger one (by its size, or by what a device or
// pipe keeps giving) fails with EFBIG before more than `max_bytes` + 1 bytes are read.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, size_t max_bytes);

// The operating system's text for an I/O error, as users see it, e.g.
// "No such file or directory (os error 2)".
std::string describe(const std::error_code& ec);

}  // namespace mw_core::fs
