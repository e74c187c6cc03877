/*
 * Parses JSON text strictly, prints it back, and converts a few types to and from it.
 * parse_strict_kind feeds the text to nlohmann's SAX parser with StrictSax as the receiver, which
 * builds the tree while it counts depth and notes repeated keys. parse_strict is the same parse
 * with the kind of failure dropped. The codec readers check the JSON type before they decode, and
 * report failures as a JsonError value.
 */
#include "mw_core/json.hpp"

#include <fmt/core.h>

#include <set>

#include "mw_core/hex.hpp"
#include "mw_core/utf8.hpp"

namespace mw_core::json {

namespace {
// Builds the document through the SAX interface so that duplicate keys can be refused (the
// library's own parser silently keeps the last one) and nesting is bounded as it is read.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;

public:
    // The false turns off exceptions in the base class, so a failed parse shows as a false return
    // from sax_parse.
    explicit StrictSax(Json& root) : Base(root, false) {}

    bool start_object(std::size_t n) {
        if (!deeper()) return false;
        // One key set per open object, popped in end_object. That way {"a":{"a":1}} passes, while
        // {"a":1,"a":2} is a duplicate.
        keys_.emplace_back();
        return Base::start_object(n);
    }
    bool end_object() {
        --depth_;
        keys_.pop_back();
        return Base::end_object();
    }
    bool start_array(std::size_t n) { return deeper() && Base::start_array(n); }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    bool key(string_t& k) {
        // Noted and read on: a syntax error later in the document still wins.
        if (!keys_.back().insert(k).second && !duplicate_) duplicate_ = k;
        return Base::key(k);
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = detail::parser_message(ex.what());
        return false;
    }
    // The first key found twice within one object; later repeats do not replace it.
    std::optional<std::string> duplicate_;
    std::string error_;

private:
    // Objects and arrays share one counter, so mixed nesting adds up. A false return ends the
    // parse without a call to parse_error, so the message set here is the one reported.
    bool deeper() {
        if (++depth_ <= kMaxDepth) return true;
        error_ = "recursion limit exceeded";
        return false;
    }
    size_t depth_ = 0;
    std::vector<std::set<std::string>> keys_;
};
}  // namespace

namespace detail {
// The prefix test fits the library's other exceptions too, such as out_of_range for a number like
// 1e999.
std::string parser_message(std::string_view what) {
    // Strip the library's "[json.exception.parse_error.101] " prefix.
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string_view::npos) what.remove_prefix(p + 2);
    if (what.empty()) return "invalid JSON";
    if (what.size() <= kMaxMessageBytes) return std::string(what);
    // The dots come on top of what the cut keeps, so the result can be slightly longer than
    // kMaxMessageBytes.
    return utf8::cut(what, kMaxMessageBytes) + "...";
}
}  // namespace detail

std::expected<Json, StrictParseError> parse_strict_kind(std::string_view text) {
    Json root;
    StrictSax sax(root);
    // The last argument makes the parser insist on the end of input, so "{} x" is a syntax error.
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok)
        return std::unexpected(StrictParseError{StrictParseError::Kind::Syntax,
                                                JsonError{sax.error_.empty() ? "invalid JSON" : sax.error_}});
    // Looked at only once the whole text has parsed, which is what lets a syntax error take
    // precedence.
    if (sax.duplicate_)
        return std::unexpected(StrictParseError{StrictParseError::Kind::Duplicate,
                                                JsonError{"duplicate field `" + utf8::cut(*sax.duplicate_, kMaxMessageBytes) + "`"}});
    return root;
}

std::expected<Json, JsonError> parse_strict(std::string_view text) {
    auto r = parse_strict_kind(text);
    if (!r) return std::unexpected(std::move(r.error().error));
    return std::move(*r);
}

// Indent -1 prints on one line. The replace handler turns invalid UTF-8 into U+FFFD, where the
// default one would throw.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::string: return fmt::format("string {}", v.dump());
        // The parser stores -5 as number_integer and 5 as number_unsigned; both are called
        // integer, each read with the type that holds its full range.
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
    // get_ref throws on a value of another type, so the string check above has to come first.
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
        // The first bad element fails the whole array; no partial result is returned.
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
    // The reader is given the address of v, so v must stay alive while the reader is in use.
    return ObjectReader(&v);
}

}  // namespace mw_core::json
