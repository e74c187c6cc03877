#pragma once
// The error of the JSON layer, light enough for record headers.
#include <string>

namespace mw_core::json {

struct JsonError {
    std::string message;
    // Where the failing value sits, e.g. "artifact_blobs[0].blob_id"; empty at the top.
    std::string path = {};

    // "{path}: {message}", or the bare message at the top of the document.
    std::string with_path() const { return path.empty() ? message : path + ": " + message; }
};

// Puts `e` one level deeper: under the key or list position `segment` ("name" or "[3]").
inline JsonError nested(JsonError e, const std::string& segment) {
    if (e.path.empty())
        e.path = segment;
    else if (e.path.front() == '[')
        e.path = segment + e.path;
    else
        e.path = segment + "." + e.path;
    return e;
}

}  // namespace mw_core::json
