#pragma once
// A model is a collection whose metadata describes a language model. This reads and checks that
// description, parses parameter counts written by people (7B, 350M), groups the files of one
// sharded weight set, checks member paths before they touch the disk and picks the weights file
// to run, and lays a model out as ordinary files in a folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mw_core/types.hpp"
#include "mw_core/dht_keys.hpp"

namespace mw_lfs::store {
class BlobStore;
}

namespace mw_lfs::model {

using mw_core::types::CollectionFile;
using mw_core::types::CollectionManifest;

class ModelFormat {
public:
    enum class Kind { Safetensors, Gguf, Pytorch, Onnx, Other };

    ModelFormat() = default;
    static ModelFormat of(Kind k) { return ModelFormat(k, {}); }
    static ModelFormat other(std::string text) { return ModelFormat(Kind::Other, std::move(text)); }

    // Whole text, lower-cased and not trimmed: "pt", "pth" and "bin" are Pytorch; anything
    // unknown (the empty text too) is Other with the lower-cased text. Never fails.
    static ModelFormat parse(std::string_view text);
    // "safetensors", "gguf", "pytorch", "onnx", or the carried text.
    std::string as_str() const;

    Kind kind() const { return kind_; }
    // The carried text of Other; empty for the others.
    const std::string& other_text() const { return other_; }

    // "Gguf", ..., or {"Other": text}.
    nlohmann::ordered_json to_json_value() const;

    bool operator==(const ModelFormat&) const = default;

private:
    ModelFormat(Kind k, std::string o) : kind_(k), other_(std::move(o)) {}
    Kind kind_ = Kind::Other;
    std::string other_ = "unknown";
};

struct ModelMetadata {
    std::string architecture;
    uint64_t parameter_count = 0;
    std::optional<std::string> quantization;
    std::optional<uint64_t> context_length;
    ModelFormat format;
    std::optional<std::string> license;

    // Fails when the manifest is not a model; the error text says why.
    static std::expected<ModelMetadata, std::string> from_manifest(const CollectionManifest& manifest);
    static std::expected<ModelMetadata, std::string> from_map(const std::map<std::string, std::string>& metadata);
    std::expected<void, std::string> validate() const;

    // The six fields by name, absent ones as null.
    nlohmann::ordered_json to_json_value() const;

    bool operator==(const ModelMetadata&) const = default;
};

// "7B", "1.5b", "350M", "90k", "1_000_000": the count, truncated toward zero and saturating.
std::expected<uint64_t, std::string> parse_param_count(std::string_view text);

// The key shared by the files of one sharded weight set: "w/model-00001-of-00003.safetensors"
// gives "w/model"; a path that is no shard gives its folder and stem.
std::string shard_base(std::string_view path);
// Files by shard key, each list in bytewise path order.
std::map<std::string, std::vector<const CollectionFile*>> group_shards(const std::vector<CollectionFile>& files);

// A member path as a relative path below a folder, or "bad collection member path": no empty,
// "." or ".." component, no leading or trailing "/", no control character, at most 512 bytes in
// all and 255 per component.
std::expected<std::filesystem::path, std::string> safe_member_path(std::string_view path);

// The file to run: the first gguf, else safetensors, else pytorch, else onnx, else the first path.
std::optional<std::filesystem::path> pick_weights_file(const std::vector<std::filesystem::path>& paths);

// Copies the manifest's files out of the store to their member paths below `folder` and then
// writes the marker ".marrowfen-materialized" holding the manifest id. Once the marker is there
// the folder is trusted as it is. Returns the files' paths in manifest order. Sizes are
// checked, contents are not rehashed. A failure part-way leaves no marker.
std::expected<std::vector<std::filesystem::path>, std::string> materialize_manifest(const store::BlobStore& store,
                                                                                   const CollectionManifest& manifest,
                                                                                   const std::filesystem::path& folder);

// The DHT keys that model announcements are put under: by name and by architecture, each
// lower-cased in full so that "Llama" and "LLAMA" meet.
using mw_core::keys::model_arch_dht_address;
using mw_core::keys::model_name_dht_address;

// The six optional filters of a model search; an absent one lets everything pass.
struct ModelQuery {
    std::optional<std::string> text;
    std::optional<std::string> architecture;
    std::optional<std::string> quantization;
    std::optional<ModelFormat> format;
    std::optional<uint64_t> min_params;
    std::optional<uint64_t> max_params;
};

}  // namespace mw_lfs::model
