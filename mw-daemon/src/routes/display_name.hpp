#pragma once
// The node's display name for routes that answer often (GET /api/id): the file is read again
// only when a stat of it differs from the last read on this thread.
#include <optional>
#include <string>

namespace marrowfen::api {

// What mw_core::identity::load_display_name gives, without reading an unchanged file: device,
// inode, size, change and modification times are compared; a rename over the file, a rewrite or
// a removal is seen at once.
std::optional<std::string> current_display_name();

}  // namespace marrowfen::api
