/*
 * Reads YAML text into a tree of YamlValue and turns nodes of that tree into typed settings.
 * parse_yaml_document feeds libyaml's events one by one to DocumentBuilder, which keeps the open
 * collections on a stack, types scalars through scalar_value and hands each finished node to
 * place. The builder counts nodes and bytes along the way and stops the read at the limits. The
 * node-reading helpers near the end work on the finished tree and take a null pointer as an absent
 * node, so the result of get can be passed straight to them.
 */
#include "mw_workflow/workflow_yaml.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "mw_core/hex.hpp"
#include "mw_core/identity.hpp"

namespace mw_compute::workflow {

using mw_core::identity::trim;

// Numbers of different kinds are never equal, so the integer 1 differs from the float 1.0. Two NaN
// values count as equal, unlike in plain C++, so that a value equals its own copy.
bool YamlNumber::operator==(const YamlNumber& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::Unsigned: return u == o.u;
        case Kind::Negative: return i == o.i;
        case Kind::Float: return f == o.f || (std::isnan(f) && std::isnan(o.f));
    }
    return false;
}

YamlValue YamlValue::of_bool(bool b) {
    YamlValue v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
}

YamlValue YamlValue::of_string(std::string s) {
    YamlValue v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
}

// Sets only number.u and leaves number.kind at its default, so that default has to stay Unsigned;
// integer_value depends on it too.
YamlValue YamlValue::of_unsigned(uint64_t n) {
    YamlValue v;
    v.kind = Kind::Number;
    v.number.u = n;
    return v;
}

std::string YamlValue::position() const {
    if (line == 0) return {};
    return fmt::format("at line {} column {}", line, column);
}

// Looks at string keys only: a key written as 1 is a number and is not found by "1". The first
// match wins, which matters for a document read with keep_duplicate_keys. The pointer leads into
// this value and must not outlive it.
const YamlValue* YamlValue::get(std::string_view key) const {
    if (kind != Kind::Mapping) return nullptr;
    for (const auto& [k, v] : entries)
        if (k.kind == Kind::String && k.text == key) return &v;
    return nullptr;
}

// Only a key that was typed as a boolean matches; a quoted "true" is a string and is found by get.
const YamlValue* YamlValue::get_bool_key(bool key) const {
    if (kind != Kind::Mapping) return nullptr;
    for (const auto& [k, v] : entries)
        if (k.kind == Kind::Bool && k.boolean == key) return &v;
    return nullptr;
}

// Compares content and leaves out line, column and literal, so 0x10 equals 16. Mapping entries are
// compared in order: the same keys in another order make a different value.
bool YamlValue::operator==(const YamlValue& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::Null: return true;
        case Kind::Bool: return boolean == o.boolean;
        case Kind::Number: return number == o.number;
        case Kind::String: return text == o.text;
        case Kind::Sequence: return items == o.items;
        case Kind::Mapping: return entries == o.entries;
        case Kind::Tagged: return text == o.text && items == o.items;
    }
    return false;
}

namespace {

// Nesting and alias expansion bounds: far above any real workflow file, low enough that a
// hostile document cannot exhaust the stack or memory.
constexpr size_t kMaxYamlDepth = 128;
// An alias adds the full node count of its anchored value to this as well.
constexpr size_t kMaxNodes = 200'000;
// Scalar bytes of the whole document as expanded: an alias counts its anchored value again.
constexpr size_t kMaxExpandedBytes = 8u << 20;

// Empty text fails on purpose: it is what leaves a bare "0x" or a lone sign as a string.
bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hexd(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
    size_t p = 0;
    if (p < s.size() && (s[p] == '-' || s[p] == '+')) ++p;
    size_t int_digits = 0;
    while (p < s.size() && is_dec(s[p])) ++p, ++int_digits;
    size_t frac_digits = 0;
    if (p < s.size() && s[p] == '.') {
        ++p;
        while (p < s.size() && is_dec(s[p])) ++p, ++frac_digits;
    }
    // One digit on either side of the point is enough, so "3." and ".5" are floats while "." stays
    // a string.
    if (int_digits == 0 && frac_digits == 0) return false;
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
        ++p;
        if (p < s.size() && (s[p] == '-' || s[p] == '+')) ++p;
        size_t exp_digits = 0;
        while (p < s.size() && is_dec(s[p])) ++p, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    // Anything left over means it is no number: "1.2.3" stops at the second point and stays a
    // string.
    return p == s.size();
}

YamlValue float_value(double d) {
    YamlValue v;
    v.kind = YamlValue::Kind::Number;
    v.number.kind = YamlNumber::Kind::Float;
    v.number.f = d;
    return v;
}

// Gives nothing when the digits do not fit, and resolve_plain then picks the fallback. A negative
// zero becomes unsigned 0, so -0 and 0 are equal.
std::optional<YamlValue> integer_value(bool negative, std::string_view digits, int base) {
    uint64_t mag = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    if (!negative || mag == 0) return YamlValue::of_unsigned(mag);
    // The negative side reaches one further than the positive one: a magnitude of
    // 9223372036854775808 is accepted and 9223372036854775809 is not.
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    YamlValue v;
    v.kind = YamlValue::Kind::Number;
    v.number.kind = YamlNumber::Kind::Negative;
    // The lowest value is given directly, because its magnitude has no positive int64_t form that
    // could be negated.
    v.number.i = mag == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                     ? std::numeric_limits<int64_t>::min()
                     : -static_cast<int64_t>(mag);
    return v;
}

// Types a plain scalar by the YAML 1.2 core schema.
YamlValue resolve_plain(std::string_view s) {
    // A key with nothing after its colon gets a null value this way. Empty text has to leave here,
    // since the code below reads s[0].
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return YamlValue::null();
    // Only these spellings make a boolean; yes, no, on and off stay strings.
    if (s == "true" || s == "True" || s == "TRUE") return YamlValue::of_bool(true);
    if (s == "false" || s == "False" || s == "FALSE") return YamlValue::of_bool(false);
    // 0o17 becomes 15 and 0x1F becomes 31. When such digits overflow 64 bits, the text fits none
    // of the later tests either and ends as a string.
    if (s.starts_with("0o") && all_of(s.substr(2), is_oct)) {
        if (auto v = integer_value(false, s.substr(2), 8)) return *v;
    } else if (s.starts_with("0x") && all_of(s.substr(2), is_hexd)) {
        if (auto v = integer_value(false, s.substr(2), 16)) return *v;
    } else {
        bool neg = s[0] == '-';
        std::string_view digits = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
        // A leading zero has no meaning of its own: 010 is ten, not eight.
        if (all_of(digits, is_dec)) {
            if (auto v = integer_value(neg, digits, 10)) return *v;
            // Too large for 64 bits: it still reads as a number.
            return float_value(std::strtod(std::string(s).c_str(), nullptr));
        }
    }
    std::string_view unsigned_part = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF")
        return float_value(s[0] == '-' ? -std::numeric_limits<double>::infinity()
                                       : std::numeric_limits<double>::infinity());
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return float_value(std::numeric_limits<double>::quiet_NaN());
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    if (is_core_float(s)) return float_value(std::strtod(std::string(s).c_str(), nullptr));
    return YamlValue::of_string(std::string(s));
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// A scalar with its tag applied. Core tags that agree with the text give the plain type; any
// other tag (or a core tag the text does not fit) gives a tagged value.
YamlValue scalar_value(std::string_view value, const char* tag, bool plain) {
    // Without a tag only a plain scalar is typed, so a quoted "5" stays text. The lone "!" tag
    // forces a string even for a plain 5.
    if (tag == nullptr || std::string_view(tag) == "!") {
        if (plain && tag == nullptr) return resolve_plain(value);
        return YamlValue::of_string(std::string(value));
    }
    std::string_view t(tag);
    if (t == fmt::format("{}str", kCoreTag)) return YamlValue::of_string(std::string(value));
    // Typed even when the scalar was quoted, so !!int "5" gives the number 5. Also, !!float 5 is
    // accepted and keeps its integer kind, while !!int 1.5 does not fit and ends as a tagged
    // value.
    YamlValue typed = resolve_plain(value);
    using K = YamlValue::Kind;
    if ((t == fmt::format("{}null", kCoreTag) && typed.kind == K::Null) ||
        (t == fmt::format("{}bool", kCoreTag) && typed.kind == K::Bool) ||
        (t == fmt::format("{}int", kCoreTag) && typed.kind == K::Number &&
         typed.number.kind != YamlNumber::Kind::Float) ||
        (t == fmt::format("{}float", kCoreTag) && typed.kind == K::Number))
        return typed;
    YamlValue v;
    v.kind = K::Tagged;
    v.text = std::string(t);
    // A tagged value holds exactly one item, the value under the tag; DocumentBuilder::scalar
    // relies on it when it calls items.front().
    v.items.push_back(plain ? std::move(typed) : YamlValue::of_string(std::string(value)));
    return v;
}

// A canonical text of a key, so repeated keys are found with a hash set.
void canonical(const YamlValue& v, std::string& out) {
    using K = YamlValue::Kind;
    // Strings carry their length and numbers end in a semicolon, so neighbouring parts cannot run
    // together. The key "1" becomes "s1:1" and the key 1 becomes "u1;", which keeps them apart.
    switch (v.kind) {
        case K::Null: out += 'n'; return;
        case K::Bool: out += v.boolean ? "bt" : "bf"; return;
        case K::Number:
            switch (v.number.kind) {
                case YamlNumber::Kind::Unsigned: out += fmt::format("u{};", v.number.u); return;
                case YamlNumber::Kind::Negative: out += fmt::format("i{};", v.number.i); return;
                case YamlNumber::Kind::Float:
                    out += std::isnan(v.number.f) ? std::string("fnan;") : fmt::format("f{};", v.number.f);
                    return;
            }
            return;
        case K::String: out += fmt::format("s{}:", v.text.size()); out += v.text; return;
        case K::Sequence:
            out += '[';
            for (const auto& i : v.items) canonical(i, out);
            out += ']';
            return;
        case K::Mapping:
            // Entries are written in their order, so two mapping keys with the same entries in
            // another order count as different keys, as they do in operator==.
            out += '{';
            for (const auto& [k, x] : v.entries) canonical(k, out), canonical(x, out);
            out += '}';
            return;
        case K::Tagged:
            out += fmt::format("t{}:", v.text.size());
            out += v.text;
            for (const auto& i : v.items) canonical(i, out);
            return;
    }
}

// libyaml counts lines and columns from 0, while messages and stored positions count from 1.
std::string at(const yaml_mark_t& m) { return fmt::format("at line {} column {}", m.line + 1, m.column + 1); }

void mark_node(YamlValue& v, const yaml_mark_t& m) {
    v.line = static_cast<uint32_t>(m.line + 1);
    v.column = static_cast<uint32_t>(m.column + 1);
}

struct YamlParser {
    yaml_parser_t p{};
    YamlParser() { yaml_parser_initialize(&p); }
    ~YamlParser() { yaml_parser_delete(&p); }
    // The parser owns buffers that the destructor frees, so a copy would free them twice.
    YamlParser(const YamlParser&) = delete;
    YamlParser& operator=(const YamlParser&) = delete;
};

struct Event {
    yaml_event_t e{};
    // Set once yaml_parser_parse has filled e; before that there is nothing to free.
    bool live = false;
    ~Event() {
        if (live) yaml_event_delete(&e);
    }
};

// A collection being built: its value, the anchor to record when it ends, and for mappings the
// key waiting for its value and the keys seen so far.
struct Frame {
    YamlValue value;
    std::string anchor;
    // Empty while the next node will be a key and set while it will be a value; place switches
    // between the two.
    std::optional<YamlValue> pending_key;
    yaml_mark_t key_mark{};
    // Holds the texts made by canonical and serves only the duplicate test; the keys themselves go
    // into value.entries.
    std::unordered_set<std::string> keys;
    // The document's counts when the collection began, so its own size is known at its end.
    size_t nodes_before = 0;
    size_t bytes_before = 0;
};

// An anchored value with its size as expanded, which every alias of it adds again.
struct Anchored {
    YamlValue value;
    size_t nodes = 0;
    size_t bytes = 0;
};

std::string anchor_name(const yaml_char_t* a) { return a ? std::string(reinterpret_cast<const char*>(a)) : std::string(); }

ContextError too_many_bytes() {
    return ContextError(fmt::format("YAML document is too large: its values expand to more than {} bytes", kMaxExpandedBytes));
}

// The document as its events build it: the collections still open, the anchors, the root, and
// the counts of nodes and bytes as expanded.
struct DocumentBuilder {
    YamlReadOptions options;
    std::vector<Frame> stack;
    // Filled when a node is finished, so an alias inside the very collection that carries the
    // anchor does not find it yet. A later anchor of the same name replaces the earlier one.
    std::unordered_map<std::string, Anchored> anchors;
    std::optional<YamlValue> root;
    size_t nodes = 0;
    size_t bytes = 0;

    // Places a finished node into its parent, or makes it the root.
    std::expected<void, ContextError> place(YamlValue v, const yaml_mark_t& mark) {
        // Only the outermost node is finished while no collection is open.
        if (stack.empty()) {
            root = std::move(v);
            return {};
        }
        Frame& f = stack.back();
        if (f.value.kind == YamlValue::Kind::Sequence) {
            f.value.items.push_back(std::move(v));
        } else if (!f.pending_key) {
            // Nodes of a mapping arrive as key, value, key, value, so without a pending key this
            // node is a key.
            std::string c;
            canonical(v, c);
            // The insert runs before the option is looked at. With keep_duplicate_keys a repeated
            // key goes on as usual, and both entries stay in the mapping in their order.
            if (!f.keys.insert(std::move(c)).second && !options.keep_duplicate_keys) {
                if (auto s = yaml_scalar_string(v))
                    return std::unexpected(ContextError(fmt::format("duplicate entry with key {} {}", quote_text(*s), at(mark))));
                return std::unexpected(ContextError(fmt::format("duplicate entry in YAML map {}", at(mark))));
            }
            f.pending_key = std::move(v);
            f.key_mark = mark;
        } else {
            f.value.entries.emplace_back(std::move(*f.pending_key), std::move(v));
            f.pending_key.reset();
        }
        return {};
    }

    std::expected<void, ContextError> scalar(const yaml_event_t& e) {
        if (++nodes > kMaxNodes) return std::unexpected(ContextError("YAML document is too large"));
        std::string_view value(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        bytes += value.size();
        if (bytes > kMaxExpandedBytes) return std::unexpected(too_many_bytes());
        YamlValue v = scalar_value(value, reinterpret_cast<const char*>(e.data.scalar.tag),
                                   e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE);
        // Keeps the scalar's text, which typing loses: 0x10 is stored as 16 and 1.50 as 1.5. A
        // tagged scalar gets it on the wrapper and on the item inside.
        v.literal = std::string(value);
        if (v.kind == YamlValue::Kind::Tagged) v.items.front().literal = v.literal;
        mark_node(v, e.start_mark);
        // Stored as a copy before v is moved into its parent. A scalar counts as one node and its
        // own length in bytes.
        if (e.data.scalar.anchor) anchors[anchor_name(e.data.scalar.anchor)] = {v, 1, value.size()};
        return place(std::move(v), e.start_mark);
    }

    std::expected<void, ContextError> alias(const yaml_event_t& e) {
        auto it = anchors.find(anchor_name(e.data.alias.anchor));
        if (it == anchors.end())
            return std::unexpected(ContextError(fmt::format("unknown anchor {}", at(e.start_mark))));
        // Counted before the copy is made, so a refused alias allocates nothing.
        nodes += it->second.nodes;
        if (nodes > kMaxNodes) return std::unexpected(ContextError("YAML document is too large"));
        bytes += it->second.bytes;
        if (bytes > kMaxExpandedBytes) return std::unexpected(too_many_bytes());
        // The copy keeps the line and column of the anchored value; the alias's own position is
        // passed along as the mark for messages.
        return place(it->second.value, e.start_mark);
    }

    std::expected<void, ContextError> start_collection(const yaml_event_t& e) {
        if (++nodes > kMaxNodes) return std::unexpected(ContextError("YAML document is too large"));
        if (stack.size() >= kMaxYamlDepth)
            return std::unexpected(ContextError(fmt::format("recursion limit exceeded {}", at(e.start_mark))));
        Frame f;
        // nodes already includes this collection, so one is taken off. For "&a [x, y]" the
        // difference at its end is 3 nodes and 2 bytes, and an alias of it adds the same amounts
        // again.
        f.nodes_before = nodes - 1;
        f.bytes_before = bytes;
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        f.value.kind = seq ? YamlValue::Kind::Sequence : YamlValue::Kind::Mapping;
        mark_node(f.value, e.start_mark);
        const yaml_char_t* tag = seq ? e.data.sequence_start.tag : e.data.mapping_start.tag;
        const yaml_char_t* anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        f.anchor = anchor_name(anchor);
        if (tag) {
            std::string t(reinterpret_cast<const char*>(tag));
            // A lone "!" or the core tag of the collection's own kind says nothing new and is
            // dropped.
            if (t != "!" && t != fmt::format("{}{}", kCoreTag, seq ? "seq" : "map")) {
                // Kept as a tag marker on the frame; wrapped when the collection ends.
                f.value.text = std::move(t);
            }
        }
        stack.push_back(std::move(f));
        return {};
    }

    std::expected<void, ContextError> end_collection(const yaml_event_t& e) {
        Frame f = std::move(stack.back());
        stack.pop_back();
        YamlValue v = std::move(f.value);
        // text is empty here unless start_collection left a tag in it. The tag moves to a wrapper
        // around the collection, whose kind is then Tagged, so get on the wrapper finds nothing
        // and a reader has to go through its one item.
        if (!v.text.empty()) {
            YamlValue tagged;
            tagged.kind = YamlValue::Kind::Tagged;
            tagged.text = std::move(v.text);
            v.text.clear();
            tagged.line = v.line;
            tagged.column = v.column;
            tagged.items.push_back(std::move(v));
            v = std::move(tagged);
        }
        // Recorded after the wrapping, so that an alias brings the tag along, and before v is
        // moved away.
        if (!f.anchor.empty()) anchors[f.anchor] = {v, nodes - f.nodes_before, bytes - f.bytes_before};
        return place(std::move(v), e.start_mark);
    }
};

}  // namespace

// Text without any document reads as null here; a caller that must tell the two apart uses
// parse_yaml_document.
std::expected<YamlValue, ContextError> parse_yaml(std::string_view text) {
    auto doc = parse_yaml_document(text, {});
    if (!doc) return std::unexpected(doc.error());
    return doc->has_value() ? std::move(**doc) : YamlValue::null();
}

// Gives an empty optional when the text holds no document, such as one with only comments, and a
// null value for a document without content, such as a lone "---".
std::expected<std::optional<YamlValue>, ContextError> parse_yaml_document(std::string_view text, YamlReadOptions options) {
    YamlParser parser;
    // libyaml refuses a null input pointer, which an empty view may carry.
    static const unsigned char kEmpty[1] = {0};
    const auto* input = text.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text.data());
    yaml_parser_set_input_string(&parser.p, input, text.size());
    DocumentBuilder doc;
    doc.options = options;
    int documents = 0;

    for (;;) {
        // Lives for one turn of the loop and is freed at its end or on an early return, so the
        // builder has to copy whatever it keeps from the event.
        Event ev;
        if (!yaml_parser_parse(&parser.p, &ev.e)) {
            const char* problem = parser.p.problem ? parser.p.problem : "invalid YAML";
            std::string msg = fmt::format("{} {}", problem, at(parser.p.problem_mark));
            if (parser.p.context) msg += fmt::format(", {} {}", parser.p.context, at(parser.p.context_mark));
            return std::unexpected(ContextError(msg));
        }
        ev.live = true;
        const yaml_event_t& e = ev.e;
        switch (e.type) {
            case YAML_STREAM_END_EVENT:
                if (documents == 0) return std::optional<YamlValue>();
                return std::optional<YamlValue>(doc.root ? std::move(*doc.root) : YamlValue::null());
            case YAML_DOCUMENT_START_EVENT:
                // A second document is an error at its start, so its content is never mixed into
                // the first one's root.
                if (++documents > 1)
                    return std::unexpected(ContextError(fmt::format(
                        "deserializing from YAML containing more than one document is not supported {}",
                        at(e.start_mark))));
                break;
            case YAML_SCALAR_EVENT:
                if (auto r = doc.scalar(e); !r) return std::unexpected(r.error());
                break;
            case YAML_ALIAS_EVENT:
                if (auto r = doc.alias(e); !r) return std::unexpected(r.error());
                break;
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT:
                if (auto r = doc.start_collection(e); !r) return std::unexpected(r.error());
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                if (auto r = doc.end_collection(e); !r) return std::unexpected(r.error());
                break;
            default: break;
        }
    }
}

// Wraps the text in double quotes and escapes double quotes, backslashes and control characters,
// so that text from a document can be put into a message.
std::string quote_text(std::string_view s) {
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the sequence. The bytes C3 A9 decode to (3 << 6) |
        // 0x29 = 0xE9 and are copied unchanged, while C2 85 decodes to 0x85 and is escaped.
        size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        // Shortens a sequence that the end of the text cuts off, which keeps the reads of the
        // following bytes inside s.
        if (i + len > s.size()) len = s.size() - i;
        char32_t cp = b;
        if (len == 2) cp = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
        if (len == 3) cp = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        if (len == 4)
            cp = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
        if (cp == '"') out += "\\\"";
        else if (cp == '\'') out += '\'';
        else if (cp < 0x20 || cp == '\\' || (cp >= 0x7F && cp <= 0x9F)) out += mw_core::hex::escape_char(cp);
        else out.append(s.substr(i, len));
        i += len;
    }
    out += '"';
    return out;
}

// Null, collections and tagged values give nothing. Numbers are written from their value and not
// from literal, so 0x10 gives "16".
std::optional<std::string> yaml_scalar_string(const YamlValue* node) {
    if (!node) return std::nullopt;
    switch (node->kind) {
        case YamlValue::Kind::Bool: return std::string(node->boolean ? "true" : "false");
        case YamlValue::Kind::String: return node->text;
        case YamlValue::Kind::Number:
            switch (node->number.kind) {
                case YamlNumber::Kind::Unsigned: return fmt::format("{}", node->number.u);
                case YamlNumber::Kind::Negative: return fmt::format("{}", node->number.i);
                case YamlNumber::Kind::Float: {
                    double f = node->number.f;
                    if (std::isnan(f)) return std::string(".nan");
                    if (std::isinf(f)) return std::string(f > 0 ? ".inf" : "-.inf");
                    // Shortest text that reads back as the same float (and still as a float).
                    std::string t = fmt::format("{}", f);
                    // Where fmt prints a whole float without a point, as in "2", the text would
                    // read back as an integer; the suffix prevents that.
                    if (t.find_first_of(".e") == std::string::npos) t += ".0";
                    return t;
                }
            }
            return std::nullopt;
        default: return std::nullopt;
    }
}

// Lets a setting be written as one scalar or as a list. Items that are not scalars are left out,
// and null or a mapping gives an empty list.
std::vector<std::string> yaml_string_list(const YamlValue* node) {
    std::vector<std::string> out;
    if (!node) return out;
    if (node->is_sequence()) {
        for (const auto& item : node->items)
            if (auto s = yaml_scalar_string(item)) out.push_back(std::move(*s));
    } else if (auto s = yaml_scalar_string(node)) {
        out.push_back(std::move(*s));
    }
    return out;
}

// An entry is dropped when its key or value has no scalar text, which includes a null value. Keys
// meet as text here: 1 and "1" are two keys in the document but share one entry in the map, and
// the later one wins.
std::map<std::string, std::string> parse_string_map(const YamlValue* node) {
    std::map<std::string, std::string> out;
    if (!node || !node->is_mapping()) return out;
    for (const auto& [k, v] : node->entries) {
        auto key = yaml_scalar_string(k);
        auto value = yaml_scalar_string(v);
        if (key && value) out.insert_or_assign(std::move(*key), std::move(*value));
    }
    return out;
}

// Lowers ASCII letters only, so the result does not depend on the locale and the bytes of other
// UTF-8 characters stay as they are.
std::string trim_lower(std::string_view s) {
    std::string t = trim(s);
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
}

// A number, null or other text gives nothing, so a caller can refuse it. parse_bool_flag accepts
// the same spellings of true but reads everything else as false.
std::optional<bool> parse_strict_bool(const YamlValue* node) {
    if (!node) return std::nullopt;
    if (node->kind == YamlValue::Kind::Bool) return node->boolean;
    if (node->is_string()) {
        std::string t = trim_lower(node->text);
        if (t == "true") return true;
        if (t == "false") return false;
    }
    return std::nullopt;
}

bool parse_bool_flag(const YamlValue* node) {
    if (!node) return false;
    if (node->kind == YamlValue::Kind::Bool) return node->boolean;
    if (node->is_string()) return trim_lower(node->text) == "true";
    return false;
}

// An absent node means no concurrency, while a key with nothing after it is a null node and is
// refused. A scalar names only the group, and a number will do: 5 gives the group "5".
std::expected<std::optional<Concurrency>, ContextError> parse_concurrency(const YamlValue* node, std::string_view context) {
    if (!node) return std::optional<Concurrency>();
    if (auto s = yaml_scalar_string(node)) return std::optional<Concurrency>(ConcurrencyGroup{std::move(*s)});
    if (!node->is_mapping())
        return std::unexpected(ContextError(fmt::format("{} concurrency must be a string or a mapping", context)));
    auto group = yaml_scalar_string(node->get("group"));
    if (!group) return std::unexpected(ContextError(fmt::format("{} concurrency mapping needs a string group", context)));
    bool cancel = false;
    if (const YamlValue* c = node->get("cancel-in-progress")) {
        // Once the key is present its value must be a clear true or false; a misspelt word or an
        // empty value is an error and does not pass as false.
        auto b = parse_strict_bool(c);
        if (!b)
            return std::unexpected(
                ContextError(fmt::format("{} concurrency cancel-in-progress must be true or false", context)));
        cancel = *b;
    }
    return std::optional<Concurrency>(ConcurrencyFull{std::move(*group), cancel});
}

// Absent defaults or an absent run give an empty result, but either one present as something other
// than a mapping is an error.
std::expected<WorkflowDefaults, ContextError> parse_defaults_block(const YamlValue* node, std::string_view context) {
    WorkflowDefaults out;
    if (!node) return out;
    if (!node->is_mapping()) return std::unexpected(ContextError(fmt::format("{} defaults must be a mapping", context)));
    const YamlValue* run = node->get("run");
    if (!run) return out;
    if (!run->is_mapping()) return std::unexpected(ContextError(fmt::format("{} defaults.run must be a mapping", context)));
    // Extends the context so that an error from the two parsers below names the block as well as
    // its owner.
    std::string inner = fmt::format("{} defaults.run", context);
    auto wd = parse_working_directory(run->get("working-directory"), inner);
    if (!wd) return std::unexpected(wd.error());
    auto shell = parse_shell(run->get("shell"), inner);
    if (!shell) return std::unexpected(shell.error());
    out.working_directory = std::move(*wd);
    out.shell = std::move(*shell);
    return out;
}

// An absent or null node means that no shell was chosen, whereas an empty string is refused.
// Blanks are trimmed before the comparison, and the message quotes the text as it was before
// trimming.
std::expected<std::optional<std::string>, ContextError> parse_shell(const YamlValue* node, std::string_view context) {
    auto text = yaml_scalar_string(node);
    if (!text) return std::optional<std::string>();
    std::string t = trim(*text);
    if (t == "sh" || t == "bash") return std::optional<std::string>(std::move(t));
    return std::unexpected(
        ContextError(fmt::format("{} has unsupported shell {}: want sh or bash", context, quote_text(*text))));
}

// Checks the text alone and does not look at the disk, so the folder may be missing. An absent or
// null node gives nothing, and an accepted path is returned trimmed.
std::expected<std::optional<std::string>, ContextError> parse_working_directory(const YamlValue* node,
                                                                                std::string_view context) {
    auto text = yaml_scalar_string(node);
    if (!text) return std::optional<std::string>();
    std::string t = trim(*text);
    auto bad = [&](std::string_view why) {
        return std::unexpected(
            ContextError(fmt::format("{} has bad working-directory {}: {}", context, quote_text(*text), why)));
    };
    if (t.empty() || t.front() == '/') return bad("want a relative path");
    // Compares whole components, so a/../b is refused while a/..b passes. The last component has
    // no slash after it and is tested before the loop ends.
    for (size_t start = 0;;) {
        size_t slash = t.find('/', start);
        std::string_view part = std::string_view(t).substr(start, slash == std::string::npos ? t.npos : slash - start);
        if (part == "..") return bad(".. is not allowed");
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Code points below 32 and 127..159; the C1 range is two bytes in UTF-8 (C2 80..C2 9F).
    for (size_t i = 0; i < t.size(); ++i) {
        auto c = static_cast<unsigned char>(t[i]);
        // C2 85 is refused, while C2 A0, the no-break space, passes. The length test keeps the
        // look at the next byte inside the string.
        bool c1 = c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) <= 0x9F;
        if (c < 32 || c == 127 || c1) return bad("control characters are not allowed");
    }
    return std::optional<std::string>(std::move(t));
}

}  // namespace mw_compute::workflow
