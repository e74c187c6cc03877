// Model descriptions and member paths from peers' manifests. Input: lines "key=value" for the
// metadata map; each line is also tried as a parameter count, a format, a shard path and a
// member path. Accepted member paths must stay below their folder.
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mw_lfs/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> meta;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (auto eq = line.find('='); eq != std::string_view::npos)
            meta.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
        (void)mw_lfs::model::parse_param_count(line);
        (void)mw_lfs::model::ModelFormat::parse(line).as_str();
        (void)mw_lfs::model::shard_base(line);
        if (auto p = mw_lfs::model::safe_member_path(line)) {
            if (!p->is_relative()) std::abort();
            for (const auto& part : *p)
                if (part == ".." || part == "." || part.empty()) std::abort();
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (auto m = mw_lfs::model::ModelMetadata::from_map(meta)) {
        if (!m->validate() || m->parameter_count == 0) std::abort();
        (void)m->to_json_value();
    }
    return 0;
}
