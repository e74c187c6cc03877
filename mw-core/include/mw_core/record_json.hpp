#pragma once
// Reading of the system's own signed and cached records: a parser that keeps a key given twice
// (so that a record can refuse its own fields twice while a free-form map lets the later value
// win), and a reader that takes a record from its object form or its array form.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "mw_core/json.hpp"

namespace mw_core::json {

// Parses one document; only white space may follow it. Objects keep every key as given,
// duplicates included, in document order.
std::expected<Json, JsonError> parse_keeping_duplicates(std::string_view text);

// Reads the fields of one record in declared order, one call per field. The object form looks
// fields up by key (unknown keys skipped, a field given twice refused); the array form takes the
// values by position and must hold between `min_fields` and `fields` of them.
class RecordReader {
public:
    static std::expected<RecordReader, JsonError> of(const Json& v, std::string_view record_name, size_t fields,
                                                     size_t min_fields = 0);

    template <class T>
    std::expected<T, JsonError> req(std::string_view key) {
        auto slot = next(key);
        if (!slot) return std::unexpected(slot.error());
        if (!*slot) return std::unexpected(JsonError{"missing field `" + std::string(key) + "`"});
        return read_at<T>(**slot, key);
    }
    // Absent or null reads as absent.
    template <class T>
    std::expected<std::optional<T>, JsonError> opt(std::string_view key) {
        auto slot = next(key);
        if (!slot) return std::unexpected(slot.error());
        if (!*slot || (*slot)->is_null()) return std::optional<T>{};
        auto x = read_at<T>(**slot, key);
        if (!x) return std::unexpected(x.error());
        return std::optional<T>(std::move(*x));
    }
    // Absent reads as `fallback`; a present value (null included) must have the field's type.
    template <class T>
    std::expected<T, JsonError> or_default(std::string_view key, T fallback = T{}) {
        auto slot = next(key);
        if (!slot) return std::unexpected(slot.error());
        if (!*slot) return fallback;
        return read_at<T>(**slot, key);
    }

private:
    RecordReader(const Json* v, bool array) : v_(v), array_(array) {}
    // The value of the next field: null pointer when absent; an error when given twice.
    std::expected<const Json*, JsonError> next(std::string_view key);
    template <class T>
    std::expected<T, JsonError> read_at(const Json& v, std::string_view key) const {
        auto x = Codec<T>::read(v);
        if (!x) return std::unexpected(nested(std::move(x.error()), std::string(key)));
        return x;
    }

    const Json* v_;
    bool array_;
    size_t index_ = 0;
};

// Parses `text` and reads it with `Codec<T>`.
template <class T>
std::expected<T, JsonError> read_record_text(std::string_view text) {
    auto doc = parse_keeping_duplicates(text);
    if (!doc) return std::unexpected(doc.error());
    return Codec<T>::read(*doc);
}

}  // namespace mw_core::json

// Defines the MW_CORE_JSON_RECORD members of T from a reader `READ(const Json&)` and a writer
// `WRITE(const T&)` of the including file; PARSE reads the document text.
#define MW_CORE_DEFINE_JSON_RECORD_PARSED(T, READ, WRITE, PARSE)                                          \
    std::string T::to_json() const { return ::mw_core::json::dump(WRITE(*this)); }                      \
    nlohmann::ordered_json T::to_json_value() const { return WRITE(*this); }                             \
    std::expected<T, ::mw_core::json::JsonError> T::from_json(std::string_view text) {                   \
        auto doc = PARSE(text);                                                                          \
        if (!doc) return std::unexpected(doc.error());                                                   \
        return READ(*doc);                                                                               \
    }                                                                                                    \
    std::expected<T, ::mw_core::json::JsonError> T::from_json_value(const nlohmann::ordered_json& v) { \
        return READ(v);                                                                                  \
    }

// Records that refuse their own fields twice while free-form maps inside let the later value win.
#define MW_CORE_DEFINE_JSON_RECORD(T, READ, WRITE) \
    MW_CORE_DEFINE_JSON_RECORD_PARSED(T, READ, WRITE, ::mw_core::json::parse_keeping_duplicates)
// Records whose documents may hold no key twice anywhere.
#define MW_CORE_DEFINE_STRICT_JSON_RECORD(T, READ, WRITE) \
    MW_CORE_DEFINE_JSON_RECORD_PARSED(T, READ, WRITE, ::mw_core::json::parse_strict)
