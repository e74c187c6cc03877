/*
 * Turns the loose text metadata of a collection into a checked ModelMetadata, and that into JSON.
 * from_manifest hands the manifest's map to from_map, which requires an architecture and a
 * parameter count, reads the optional keys, and returns the result only once validate accepts it.
 * Parameter counts such as "7b" go through parse_param_count and the strict float reader beneath
 * it. Refused values come back as message text.
 */
#include "mw_lfs/model.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mw_core/identity.hpp"
#include "mw_core/utf8.hpp"

namespace mw_lfs::model {

namespace {

using Json = nlohmann::ordered_json;

// The length is counted in bytes and the ranges are plain ASCII, so the locale has no say and a
// non-ASCII letter is refused.
bool is_name_text(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (unsigned char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    return true;
}

// True for an empty text as well, which is why parse_u64 tests for that itself.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Decimal u64 with one optional leading "+"; nothing else.
std::optional<uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !all_digits(s)) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Overflow arrives as an error code: 18446744073709551616, one past the largest value, gives
    // nullopt.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The usual decimal float syntax: optional sign, digits with an optional fraction (at least one
// digit in all), an optional exponent; or inf, infinity, nan. The text is already lower case.
std::optional<double> parse_f64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        // The sign is taken off here because from_chars accepts no leading "+"; a minus is put
        // back at the return.
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    double v = 0;
    if (s == "inf" || s == "infinity") {
        v = std::numeric_limits<double>::infinity();
    } else if (s == "nan") {
        v = std::numeric_limits<double>::quiet_NaN();
    } else {
        // The shape is checked by hand because from_chars would stop quietly at the first
        // character it can't use. Digits on both sides of the point share one count, so "7." and
        // ".5" pass while "." fails.
        size_t i = 0, digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
        if (i < s.size() && s[i] == '.') {
            ++i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
        }
        if (digits == 0) return std::nullopt;
        if (i < s.size() && s[i] == 'e') {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            size_t exp_start = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
            // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
            if (i == exp_start) return std::nullopt;
        }
        if (i != s.size()) return std::nullopt;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
        // Out of range is infinite when too large and zero when too small, as a reader that
        // rounds would say.
        if (ec == std::errc::result_out_of_range) {
            v = s.find("e-") != std::string_view::npos ? 0.0 : std::numeric_limits<double>::infinity();
        } else if (ec != std::errc{} || end != s.data() + s.size()) {
            return std::nullopt;
        }
    }
    return negative ? -v : v;
}

}  // namespace

// Matching ignores case, and several spellings share one kind: "PTH" comes back from as_str as
// "pytorch". An unlisted name is kept in lower case rather than refused.
ModelFormat ModelFormat::parse(std::string_view text) {
    std::string lower = mw_core::utf8::to_lower(text);
    if (lower == "safetensors") return of(Kind::Safetensors);
    if (lower == "gguf") return of(Kind::Gguf);
    if (lower == "pytorch" || lower == "pt" || lower == "pth" || lower == "bin") return of(Kind::Pytorch);
    if (lower == "onnx") return of(Kind::Onnx);
    return other(std::move(lower));
}

std::string ModelFormat::as_str() const {
    switch (kind_) {
    case Kind::Safetensors: return "safetensors";
    case Kind::Gguf: return "gguf";
    case Kind::Pytorch: return "pytorch";
    case Kind::Onnx: return "onnx";
    case Kind::Other: break;
    }
    return other_;
}

// A known format becomes a bare string, any other an object holding its text, such as {"Other":
// "foo"}.
Json ModelFormat::to_json_value() const {
    switch (kind_) {
    case Kind::Safetensors: return "Safetensors";
    case Kind::Gguf: return "Gguf";
    case Kind::Pytorch: return "Pytorch";
    case Kind::Onnx: return "Onnx";
    case Kind::Other: break;
    }
    Json o = Json::object();
    o["Other"] = other_;
    return o;
}

std::expected<ModelMetadata, std::string> ModelMetadata::from_manifest(const CollectionManifest& manifest) {
    return from_map(manifest.metadata);
}

std::expected<ModelMetadata, std::string> ModelMetadata::from_map(const std::map<std::string, std::string>& metadata) {
    // A null result means the key is missing, which differs from a key with an empty value; the
    // pointer aims into the caller's map.
    auto get = [&](const char* key) -> const std::string* {
        auto it = metadata.find(key);
        return it == metadata.end() ? nullptr : &it->second;
    };
    const std::string* arch = get("architecture");
    const std::string* params = get("parameter_count");
    if (!arch || arch->empty()) return std::unexpected(std::string("collection has no architecture"));
    if (!params || params->empty()) return std::unexpected(std::string("collection has no parameter_count"));
    auto count = parse_param_count(*params);
    if (!count) return std::unexpected(count.error());

    ModelMetadata m;
    m.architecture = *arch;
    m.parameter_count = *count;
    // A key that is present but empty still sets the field. validate then refuses an empty
    // quantization, while an empty license passes.
    if (auto* q = get("quantization")) m.quantization = *q;
    if (auto* l = get("license")) m.license = *l;
    // Text that is no plain number leaves the field unset instead of failing the whole parse; "0"
    // does parse, and validate refuses it.
    if (auto* c = get("context_length")) m.context_length = parse_u64(*c);
    if (auto* f = get("format")) m.format = ModelFormat::parse(*f);
    if (auto ok = m.validate(); !ok) return std::unexpected(ok.error());
    return m;
}

std::expected<void, std::string> ModelMetadata::validate() const {
    if (!is_name_text(architecture))
        return std::unexpected(std::string("architecture must be 1-64 chars of letters, digits, - _ ."));
    if (parameter_count == 0) return std::unexpected(std::string("parameter count must be positive"));
    if (quantization && !is_name_text(*quantization))
        return std::unexpected(std::string("quantization must be 1-64 chars of letters, digits, - _ ."));
    if (context_length && *context_length == 0) return std::unexpected(std::string("context length must be positive"));
    return {};
}

Json ModelMetadata::to_json_value() const {
    Json o = Json::object();
    o["architecture"] = architecture;
    o["parameter_count"] = parameter_count;
    // Absent values are written as null, so the object has the same keys in the same order every
    // time.
    o["quantization"] = quantization ? Json(*quantization) : Json(nullptr);
    o["context_length"] = context_length ? Json(*context_length) : Json(nullptr);
    o["format"] = format.to_json_value();
    o["license"] = license ? Json(*license) : Json(nullptr);
    return o;
}

std::expected<uint64_t, std::string> parse_param_count(std::string_view text) {
    std::string s = mw_core::utf8::to_lower(mw_core::identity::trim(text));
    // Underscores serve as digit separators, so "7_000" reads as 7000; they are dropped wherever
    // they stand.
    std::erase(s, '_');
    if (s.empty()) return std::unexpected(std::string("parameter count is empty"));
    double multiplier = 1;
    switch (s.back()) {
    case 'b': multiplier = 1e9; break;
    case 'm': multiplier = 1e6; break;
    case 'k': multiplier = 1e3; break;
    default: break;
    }
    // The suffix must go before the number is parsed: "1.5b" leaves 1.5, which times 1e9 gives
    // 1500000000. A lone "b" leaves an empty text, which parse_f64 refuses.
    if (multiplier != 1) s.pop_back();
    auto v = parse_f64(s);
    if (!v) return std::unexpected(fmt::format("bad parameter count {}", text));
    // The float reader accepts inf and nan, so they are turned away here along with zero and
    // negative values.
    if (!std::isfinite(*v) || *v <= 0) return std::unexpected(std::string("parameter count must be positive"));
    // The range is tested on the double because casting 2^64 or more to uint64_t is undefined;
    // "1e30" thus gives the largest count.
    double scaled = *v * multiplier;
    // Truncation toward zero, saturating at the largest count.
    if (!(scaled < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
    // A value below one, such as "0.5", becomes 0 here without an error; from_map catches it
    // through validate.
    return static_cast<uint64_t>(scaled);
}

}  // namespace mw_lfs::model
