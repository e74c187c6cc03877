#pragma once
// The browser interface's files, built into the program (see mw-web/CMakeLists.txt).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace mw_web {

struct Asset {
  std::string_view name;                 // "app.css", "app.js" or "index.html"
  std::span<const std::uint8_t> bytes;   // the file's content, read-only for the program's life
  std::array<std::uint8_t, 32> sha256;   // of `bytes`
  std::int64_t modified;                 // the file's modification time, Unix seconds

  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

class Assets {
 public:
  // Every embedded file, sorted by name.
  static std::span<const Asset> all();

  // The file named exactly `path` (byte for byte, case-sensitive) after every backslash is
  // turned into a forward slash; nothing for any other path.
  static std::optional<Asset> get(std::string_view path);
};

}  // namespace mw_web
