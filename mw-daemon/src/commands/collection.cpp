// The collection commands: create a collection of stored blobs on the daemon, list and show the
// collections it knows.
#include <charconv>
#include <cstdio>
#include <map>

#include <fmt/core.h>

#include "http.hpp"
#include "mw_core/types.hpp"

namespace marrowfen::commands {

namespace {

using nlohmann::json;
using client::encode_segment;
using CA = cli::CollectionAction;

// Splits at every `sep`, keeping empty parts.
std::vector<std::string> split_all(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1)
        out.push_back(text.substr(start, at - start));
    out.push_back(text.substr(start));
    return out;
}

std::expected<uint64_t, std::string> parse_size(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range) || end != text.data() + text.size())
        return std::unexpected(std::string("invalid digit found in string"));
    if (ec == std::errc::result_out_of_range) return std::unexpected(std::string("number too large to fit in target type"));
    return n;
}

Outcome create(const mw_core::Config& config, const CA::Create& a) {
    json files = json::array();
    for (const auto& entry : a.files) {
        auto parts = split_all(entry, ':');
        if (parts.size() != 3) {
            fmt::print(stderr, "Invalid file entry: {}\nExpected format: <blob_id>:<path>:<size>\n", entry);
            return refuse();
        }
        auto id = mw_core::BlobId::from_str(parts[0]);
        if (!id) {
            fmt::print(stderr, "Invalid blob ID: {}\n", id.error());
            return refuse();
        }
        auto size = parse_size(parts[2]);
        if (!size) {
            fmt::print(stderr, "Invalid size: {}\n", size.error());
            return refuse();
        }
        files.push_back(json{{"blob_id", id->to_string()}, {"path", parts[1]}, {"size", *size}});
    }
    std::map<std::string, std::string> metadata;
    for (const auto& kv : a.metadata) {
        auto parts = split_all(kv, '=');
        if (parts.size() == 2) metadata.insert_or_assign(parts[0], parts[1]);
    }
    json body = {{"name", a.name}, {"description", a.description}, {"files", files}, {"metadata", metadata}};
    MW_CMD_TRY(answer, call_daemon(config, Call::post("/api/collections", body.dump())));
    auto j = loose_json(answer.body);
    auto id = text_of(j, "id");
    // The manifest names its signer: this node.
    MW_CMD_TRY(doc, call_daemon(config, Call::get("/api/collections/" + encode_segment(id))));
    auto manifest = loose_json(doc.body);
    fmt::print("Collection created:\n  ID:    {}\n  Name:  {}\n  Files: {}\n  Size:  {}\n  Signed by: {}\n", id, a.name,
               a.files.size(), format_size(count_of(j, "total_size")), text_of(manifest, "owner"));
    return 0;
}

Outcome list(const mw_core::Config& config) {
    MW_CMD_TRY(answer, call_daemon(config, Call::get("/api/collections")));
    auto j = loose_json(answer.body);
    if (!j.is_array() || j.empty()) {
        fmt::print("No collections known.\n");
        return 0;
    }
    fmt::print("{:<36} {:<24} {:>6} {:>10}\n", "ID", "NAME", "FILES", "SIZE");
    for (const auto& c : j)
        fmt::print("{:<36} {:<24} {:>6} {:>10}\n", text_of(c, "id"), text_of(c, "name"), count_of(c, "file_count"),
                   format_size(count_of(c, "total_size")));
    return 0;
}

Outcome info(const mw_core::Config& config, const CA::Info& a) {
    MW_CMD_TRY(answer, call_daemon(config, Call::get("/api/collections/" + encode_segment(a.id))));
    auto j = loose_json(answer.body);
    fmt::print("Collection {}\n  ID:       {}\n  Owner:    {}\n  Created:  {}\n  Size:     {}\n  Verified: {}\n",
               text_of(j, "name"), text_of(j, "id"), text_of(j, "owner"), text_of(j, "created_at"),
               format_size(count_of(j, "total_size")), flag_of(j, "verified") ? "yes" : "no");
    if (auto d = string_of(j, "description"); d && !d->empty()) fmt::print("  Description: {}\n", *d);
    if (j.is_object() && j.contains("metadata") && j["metadata"].is_object())
        for (const auto& [k, v] : j["metadata"].items())
            fmt::print("  {} = {}\n", k, v.is_string() ? v.get<std::string>() : v.dump());
    if (j.is_object() && j.contains("files") && j["files"].is_array()) {
        fmt::print("  Files: {}\n", j["files"].size());
        for (const auto& f : j["files"])
            fmt::print("    {}  {}  {}\n", text_of(f, "blob_id"), format_size(count_of(f, "size")), text_of(f, "path"));
    }
    return 0;
}

}  // namespace

Outcome collection(const Cli& cli, const cli::CollectionAction& action) {
    MW_CMD_TRY(config, config_for(cli));
    return std::visit(
        [&](const auto& leaf) -> Outcome {
            using T = std::decay_t<decltype(leaf)>;
            if constexpr (std::is_same_v<T, CA::Create>) return create(config, leaf);
            else if constexpr (std::is_same_v<T, CA::List>) return list(config);
            else return info(config, leaf);
        },
        action.leaf);
}

}  // namespace marrowfen::commands
