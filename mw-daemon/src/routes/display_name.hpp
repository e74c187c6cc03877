#pragma once
// The node's display name for routes that answer often (GET /api/id): a name saved through the
// daemon is seen by the next request; the file itself is looked at again at most once a second
// per thread, so a change made beside the daemon (an editor, the command line) shows within a
// second, and a request costs no file-system call.
#include <optional>
#include <string>

namespace marrowfen::api {

// What mw_core::identity::load_display_name gives, without reading an unchanged file: device,
// inode, size, change and modification times are compared; a rename over the file, a rewrite or
// a removal is seen.
std::optional<std::string> current_display_name();

// After the daemon has written the display-name file: every thread reads it afresh.
void display_name_changed();

}  // namespace marrowfen::api
