#include "mw_web/assets.hpp"

#include <algorithm>
#include <string>

namespace mw_web {

std::optional<Asset> Assets::get(std::string_view path) {
  std::string name(path);
  std::replace(name.begin(), name.end(), '\\', '/');
  for (const Asset& asset : all()) {
    if (asset.name == name) return asset;
  }
  return std::nullopt;
}

}  // namespace mw_web
