#include "mw_web/assets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "mw_core/crypto.hpp"

namespace {

std::string read_source(std::string_view name) {
  std::ifstream in(std::string(MW_WEB_SOURCE_DIR) + "/" + std::string(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Assets, TableHoldsTheThreeFilesSortedWithTheirBytesHashAndTime) {
  auto all = mw_web::Assets::all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "app.css");
  EXPECT_EQ(all[1].name, "app.js");
  EXPECT_EQ(all[2].name, "index.html");
  for (const auto& asset : all) {
    SCOPED_TRACE(std::string(asset.name));
    std::string source = read_source(asset.name);
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(asset.text(), source);
    EXPECT_EQ(asset.sha256, mw_core::crypto::sha256(source));
    struct stat st{};
    ASSERT_EQ(::stat((std::string(MW_WEB_SOURCE_DIR) + "/" + std::string(asset.name)).c_str(), &st), 0);
    EXPECT_EQ(asset.modified, static_cast<std::int64_t>(st.st_mtime));
  }
}

TEST(Assets, GetMatchesExactNamesAfterTurningBackslashesIntoSlashes) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> found;
  };
  const Case cases[] = {
      {"index.html", "index.html"},
      {"app.js", "app.js"},
      {"app.css", "app.css"},
      {"APP.JS", std::nullopt},
      {"static/app.js", std::nullopt},
      {"static\\app.js", std::nullopt},
      {"app%2Ejs", std::nullopt},
      {"/app.js", std::nullopt},
      {"\\app.js", std::nullopt},
      {"app.js ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    auto asset = mw_web::Assets::get(c.path);
    ASSERT_EQ(asset.has_value(), c.found.has_value());
    if (asset) {
      EXPECT_EQ(asset->name, *c.found);
    }
  }
}

}  // namespace
