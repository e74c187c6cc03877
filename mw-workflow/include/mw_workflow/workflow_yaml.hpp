#pragma once
// The YAML value tree that workflow files are read into, the conversion rules every workflow
// reader applies to it, and the block readers shared by the workflow, job and step levels.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mw_core/error.hpp"

namespace mw_compute::workflow {

using mw_core::ContextError;

struct YamlNumber {
    enum class Kind { Unsigned, Negative, Float };
    Kind kind = Kind::Unsigned;
    uint64_t u = 0;  // Unsigned
    int64_t i = 0;   // Negative (always below zero)
    double f = 0.0;  // Float

    bool operator==(const YamlNumber& o) const;
};

// One node of a document. Plain scalars are typed by the YAML 1.2 core schema; mappings keep
// document order and never repeat a key.
struct YamlValue {
    enum class Kind { Null, Bool, Number, String, Sequence, Mapping, Tagged };
    Kind kind = Kind::Null;
    bool boolean = false;
    YamlNumber number;
    std::string text;                                    // String: the value; Tagged: the tag
    std::vector<YamlValue> items;                        // Sequence items; Tagged: the one inner value
    std::vector<std::pair<YamlValue, YamlValue>> entries;  // Mapping
    // A scalar's text as written (plain ones before typing), for readers that take every scalar
    // as text; for a tagged scalar that of its inner value. Ignored by ==.
    std::string literal;
    // Where the node starts, 1-based; 0 for values not read from a document. Ignored by ==.
    uint32_t line = 0;
    uint32_t column = 0;

    static YamlValue null() { return {}; }
    static YamlValue of_bool(bool b);
    static YamlValue of_string(std::string s);
    static YamlValue of_unsigned(uint64_t n);

    bool is_null() const { return kind == Kind::Null; }
    bool is_mapping() const { return kind == Kind::Mapping; }
    bool is_sequence() const { return kind == Kind::Sequence; }
    bool is_string() const { return kind == Kind::String; }
    // A plain scalar with no text at all, as a key without a value reads.
    bool is_empty_node() const { return kind == Kind::Null && literal.empty(); }
    // "at line L column C" of the node, or empty for values not read from a document.
    std::string position() const;

    // The value under a string key of a mapping; null for other kinds or a missing key.
    const YamlValue* get(std::string_view key) const;
    // The value under the boolean key `key` of a mapping.
    const YamlValue* get_bool_key(bool key) const;

    bool operator==(const YamlValue& o) const;
};

struct YamlReadOptions {
    // Keep a key given twice as a second entry, for readers that decide per key what a repeat
    // means; by default a repeated key is an error.
    bool keep_duplicate_keys = false;
};

// Reads one YAML document. Syntax errors, repeated keys, more than one document and runaway
// nesting or alias expansion are errors. An empty text is the null document.
std::expected<YamlValue, ContextError> parse_yaml(std::string_view text);
// The same, telling a stream with no document at all (none) from an empty document (null).
std::expected<std::optional<YamlValue>, ContextError> parse_yaml_document(std::string_view text, YamlReadOptions options);

// A text as a double-quoted literal with backslash escapes, as messages show outside values.
std::string quote_text(std::string_view s);

// Scalar text: booleans and numbers as text, strings as they are; other kinds have none.
std::optional<std::string> yaml_scalar_string(const YamlValue* node);
inline std::optional<std::string> yaml_scalar_string(const YamlValue& node) { return yaml_scalar_string(&node); }

// A sequence's scalar items, or a scalar as a one-item list; anything else is empty.
std::vector<std::string> yaml_string_list(const YamlValue* node);

// The entries of a mapping whose key and value both have scalar text; a later key with the same
// text wins.
std::map<std::string, std::string> parse_string_map(const YamlValue* node);

// True for the boolean true or a string that trims to "true" in any letter case; never fails.
bool parse_bool_flag(const YamlValue* node);

// A boolean, or a string that trims and lower-cases to "true" or "false"; nothing otherwise.
std::optional<bool> parse_strict_bool(const YamlValue* node);

// Whitespace-trimmed, ASCII letters lower-cased.
std::string trim_lower(std::string_view s);

struct WorkflowDefaults {
    std::optional<std::string> working_directory;
    std::optional<std::string> shell;  // "sh" or "bash"
    bool operator==(const WorkflowDefaults&) const = default;
};

struct ConcurrencyGroup {
    std::string group;
    bool operator==(const ConcurrencyGroup&) const = default;
};
struct ConcurrencyFull {
    std::string group;
    bool cancel_in_progress = false;
    bool operator==(const ConcurrencyFull&) const = default;
};
// The string form (a group that never cancels) or the mapping form.
using Concurrency = std::variant<ConcurrencyGroup, ConcurrencyFull>;

// `context` names the owner in messages: "workflow", "job <id>" or "step".
std::expected<std::optional<Concurrency>, ContextError> parse_concurrency(const YamlValue* node, std::string_view context);
std::expected<WorkflowDefaults, ContextError> parse_defaults_block(const YamlValue* node, std::string_view context);
std::expected<std::optional<std::string>, ContextError> parse_shell(const YamlValue* node, std::string_view context);
std::expected<std::optional<std::string>, ContextError> parse_working_directory(const YamlValue* node,
                                                                                std::string_view context);

}  // namespace mw_compute::workflow
