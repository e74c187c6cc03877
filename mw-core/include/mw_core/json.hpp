#pragma once
// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// The JSON layer of the system's own records: a strict reader that refuses duplicate keys,
// field readers with the record messages ("missing field `x`"), and writers that keep keys in
// declared order. Include only from .cpp files: it pulls in the whole JSON library.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "mw_core/identity.hpp"
#include "mw_core/json_error.hpp"
#include "mw_core/time.hpp"
#include "mw_core/types.hpp"

namespace mw_core::json {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a reader accepts: deeper documents are refused while
// they are read, so no later walk, copy or dump of the tree can exhaust the stack.
inline constexpr size_t kMaxDepth = 128;

// Longest parser message kept: the library quotes the token it stopped at, which can be a whole
// body of digits.
inline constexpr size_t kMaxMessageBytes = 200;

// Why a strict read failed: bad syntax (or nesting beyond kMaxDepth, or a number out of range),
// or a well-formed document whose object repeats a key.
struct StrictParseError {
    enum class Kind { Syntax, Duplicate };
    Kind kind;
    JsonError error;
};

// Parses a document; an object key given twice fails with "duplicate field `{}`", nesting
// deeper than kMaxDepth with "recursion limit exceeded". Syntax is judged first: a document
// that both repeats a key and breaks off later is a syntax error.
std::expected<Json, StrictParseError> parse_strict_kind(std::string_view text);
std::expected<Json, JsonError> parse_strict(std::string_view text);

namespace detail {
// The library's exception text without its "[json.exception...]" prefix, cut to kMaxMessageBytes.
std::string parser_message(std::string_view what);
}  // namespace detail

// Compact form (no spaces), keys in insertion order.
std::string dump(const Json& v);

// Describes a value for "invalid type" messages, e.g. `string "abc"`, `integer 5`, `map`.
std::string describe(const Json& v);
JsonError invalid_type(const Json& v, std::string_view expected);

template <class T, class = void>
struct Codec;  // static std::expected<T, JsonError> read(const Json&); static Json write(const T&);

template <class T>
std::expected<T, JsonError> read(const Json& v) {
    return Codec<T>::read(v);
}
template <class T>
Json write(const T& v) {
    return Codec<T>::write(v);
}

template <>
struct Codec<bool> {
    static std::expected<bool, JsonError> read(const Json& v) {
        if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
    static Json write(bool b) { return b; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::expected<T, JsonError> read(const Json& v) {
        if (v.is_number_unsigned()) {
            auto u = v.get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(JsonError{"invalid value: integer `" + std::to_string(u) + "`, expected " + name()});
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto i = v.get<int64_t>();
            if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
                return std::unexpected(JsonError{"invalid value: integer `" + std::to_string(i) + "`, expected " + name()});
            return static_cast<T>(i);
        }
        return std::unexpected(invalid_type(v, name()));
    }
    static Json write(T x) { return x; }
    static std::string name() {
        return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
    }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static std::expected<T, JsonError> read(const Json& v) {
        if (!v.is_number()) return std::unexpected(invalid_type(v, sizeof(T) == 4 ? "f32" : "f64"));
        return v.get<T>();
    }
    static Json write(T x) { return x; }
};

template <>
struct Codec<std::string> {
    static std::expected<std::string, JsonError> read(const Json& v) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
        return v.get<std::string>();
    }
    static Json write(const std::string& s) { return s; }
};

// 32-byte ids travel as 64 hex digits (either case on reading).
template <>
struct Codec<PeerId> {
    static std::expected<PeerId, JsonError> read(const Json& v);
    static Json write(const PeerId& p) { return p.to_string(); }
};

template <>
struct Codec<BlobId> {
    static std::expected<BlobId, JsonError> read(const Json& v);
    static Json write(const BlobId& b) { return b.to_string(); }
};

// RFC 3339 text; other offsets are converted to UTC.
template <>
struct Codec<time::UtcTime> {
    static std::expected<time::UtcTime, JsonError> read(const Json& v);
    static Json write(const time::UtcTime& t) { return time::to_rfc3339(t); }
};

// Records that carry their own JSON form (MW_CORE_JSON_RECORD).
template <class T>
struct Codec<T, std::void_t<decltype(T::from_json_value(std::declval<const Json&>()))>> {
    static std::expected<T, JsonError> read(const Json& v) { return T::from_json_value(v); }
    static Json write(const T& x) { return x.to_json_value(); }
};

// Byte strings (signatures and the like) travel as arrays of integers 0..255.
struct ByteArray {
    std::vector<uint8_t> bytes;
    bool operator==(const ByteArray&) const = default;
};
template <>
struct Codec<ByteArray> {
    static std::expected<ByteArray, JsonError> read(const Json& v);
    static Json write(const ByteArray& b);
};
// A fixed-size byte string as an array of exactly N integers.
template <size_t N>
struct Codec<std::array<uint8_t, N>> {
    static std::expected<std::array<uint8_t, N>, JsonError> read(const Json& v) {
        auto b = Codec<ByteArray>::read(v);
        if (!b) return std::unexpected(b.error());
        if (b->bytes.size() != N)
            return std::unexpected(JsonError{"invalid length " + std::to_string(b->bytes.size()) + ", expected an array of length " +
                                             std::to_string(N)});
        std::array<uint8_t, N> out{};
        std::copy(b->bytes.begin(), b->bytes.end(), out.begin());
        return out;
    }
    static Json write(const std::array<uint8_t, N>& a) {
        Json arr = Json::array();
        for (auto x : a) arr.push_back(x);
        return arr;
    }
};

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
    static std::expected<std::vector<T>, JsonError> read(const Json& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            auto x = Codec<T>::read(e);
            if (!x) return std::unexpected(nested(x.error(), "[" + std::to_string(out.size()) + "]"));
            out.push_back(std::move(*x));
        }
        return out;
    }
    static Json write(const std::vector<T>& xs) {
        Json arr = Json::array();
        for (const auto& x : xs) arr.push_back(Codec<T>::write(x));
        return arr;
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static std::expected<std::optional<T>, JsonError> read(const Json& v) {
        if (v.is_null()) return std::optional<T>{};
        auto x = Codec<T>::read(v);
        if (!x) return std::unexpected(x.error());
        return std::optional<T>(std::move(*x));
    }
    static Json write(const std::optional<T>& o) { return o ? Codec<T>::write(*o) : Json(nullptr); }
};

// Maps keyed by text or by peer id (object keys).
template <class K, class V>
struct Codec<std::map<K, V>> {
    static std::expected<std::map<K, V>, JsonError> read(const Json& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
        std::map<K, V> out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto k = Codec<K>::read(Json(it.key()));
            if (!k) return std::unexpected(k.error());
            auto x = Codec<V>::read(it.value());
            if (!x) return std::unexpected(nested(x.error(), it.key()));
            // A name given twice: the later value wins.
            out.insert_or_assign(std::move(*k), std::move(*x));
        }
        return out;
    }
    static Json write(const std::map<K, V>& m) {
        Json obj = Json::object();
        for (const auto& [k, x] : m) obj[Codec<K>::write(k).template get<std::string>()] = Codec<V>::write(x);
        return obj;
    }
};

// Reads the fields of one record. Unknown keys are skipped; absent or null optionals read as absent.
class ObjectReader {
public:
    // Fails with "invalid type: ..., expected struct {name}" when `v` is not an object.
    static std::expected<ObjectReader, JsonError> of(const Json& v, std::string_view record_name);

    template <class T>
    std::expected<T, JsonError> req(std::string_view key) const {
        auto it = obj_->find(std::string(key));
        if (it == obj_->end()) return std::unexpected(JsonError{"missing field `" + std::string(key) + "`"});
        return Codec<T>::read(*it);
    }
    template <class T>
    std::expected<std::optional<T>, JsonError> opt(std::string_view key) const {
        auto it = obj_->find(std::string(key));
        if (it == obj_->end() || it->is_null()) return std::optional<T>{};
        auto x = Codec<T>::read(*it);
        if (!x) return std::unexpected(x.error());
        return std::optional<T>(std::move(*x));
    }
    // A field with a default when absent (serde's `default`).
    template <class T>
    std::expected<T, JsonError> or_default(std::string_view key, T fallback = T{}) const {
        auto it = obj_->find(std::string(key));
        if (it == obj_->end()) return fallback;
        return Codec<T>::read(*it);
    }
    bool has(std::string_view key) const { return obj_->contains(std::string(key)); }
    const Json& raw() const { return *obj_; }

private:
    explicit ObjectReader(const Json* o) : obj_(o) {}
    const Json* obj_;
};

}  // namespace mw_core::json

// Propagates a failed expected out of the enclosing function returning std::expected<_, E>.
#define MW_TRY(var, expr)                                        \
    auto var##_result_ = (expr);                                 \
    if (!var##_result_) return std::unexpected(var##_result_.error()); \
    auto var = std::move(*var##_result_)
#pragma GCC diagnostic pop
