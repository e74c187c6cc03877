#include "mw_core/json.hpp"

#include <fmt/core.h>

#include <set>

#include "mw_core/hex.hpp"

namespace mw_core::json {

namespace {
// Builds the document through the SAX interface so that duplicate keys can be refused
// (the library's own parser silently keeps the last one).
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;

public:
    explicit StrictSax(Json& root) : Base(root, false) {}

    bool start_object(std::size_t n) {
        keys_.emplace_back();
        return Base::start_object(n);
    }
    bool end_object() {
        keys_.pop_back();
        return Base::end_object();
    }
    bool key(string_t& k) {
        if (!keys_.back().insert(k).second) {
            duplicate_ = k;
            return false;
        }
        return Base::key(k);
    }
    bool parse_error(std::size_t pos, const std::string& tok, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        (void)pos;
        (void)tok;
        return false;
    }
    std::optional<std::string> duplicate_;
    std::string error_;

private:
    std::vector<std::set<std::string>> keys_;
};
}  // namespace

std::expected<Json, JsonError> parse_strict(std::string_view text) {
    Json root;
    StrictSax sax(root);
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (sax.duplicate_) return std::unexpected(JsonError{"duplicate field `" + *sax.duplicate_ + "`"});
    if (!ok) {
        std::string msg = sax.error_.empty() ? "invalid JSON" : sax.error_;
        // Strip the library's "[json.exception.parse_error.101] " prefix.
        if (auto p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos) msg = msg.substr(p + 2);
        return std::unexpected(JsonError{msg});
    }
    return root;
}

std::string dump(const Json& v) { return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::string: return fmt::format("string {}", v.dump());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

JsonError invalid_type(const Json& v, std::string_view expected) {
    return JsonError{fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

std::expected<PeerId, JsonError> Codec<PeerId>::read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a hex string"));
    auto b = hex::decode32(v.get_ref<const std::string&>());
    if (!b) return std::unexpected(JsonError{b.error()});
    return PeerId(*b);
}

std::expected<BlobId, JsonError> Codec<BlobId>::read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a hex string"));
    auto b = hex::decode32(v.get_ref<const std::string&>());
    if (!b) return std::unexpected(JsonError{b.error()});
    return BlobId(*b);
}

std::expected<time::UtcTime, JsonError> Codec<time::UtcTime>::read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "an RFC 3339 date-time string"));
    auto t = time::parse_rfc3339(v.get_ref<const std::string&>());
    if (!t) return std::unexpected(JsonError{t.error()});
    return *t;
}

std::expected<ByteArray, JsonError> Codec<ByteArray>::read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence of bytes"));
    ByteArray out;
    out.bytes.reserve(v.size());
    for (const auto& e : v) {
        auto x = Codec<uint8_t>::read(e);
        if (!x) return std::unexpected(x.error());
        out.bytes.push_back(*x);
    }
    return out;
}

Json Codec<ByteArray>::write(const ByteArray& b) {
    Json arr = Json::array();
    for (auto x : b.bytes) arr.push_back(x);
    return arr;
}

std::expected<ObjectReader, JsonError> ObjectReader::of(const Json& v, std::string_view record_name) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, fmt::format("struct {}", record_name)));
    return ObjectReader(&v);
}

}  // namespace mw_core::json
