#pragma once
// Defines the MW_CORE_JSON_RECORD members of a record of this module from its reader and writer
// (READ(const Json&) and WRITE(const T&)); documents are parsed strictly (no key twice).
#include "mw_core/json.hpp"

#define MW_COMPUTE_RECORD_JSON(T, READ, WRITE)                                                                     \
    std::string T::to_json() const { return ::mw_core::json::dump(WRITE(*this)); }                                 \
    nlohmann::ordered_json T::to_json_value() const { return WRITE(*this); }                                       \
    std::expected<T, ::mw_core::json::JsonError> T::from_json(std::string_view text) {                             \
        auto doc = ::mw_core::json::parse_strict(text);                                                            \
        if (!doc) return std::unexpected(doc.error());                                                             \
        return READ(*doc);                                                                                         \
    }                                                                                                              \
    std::expected<T, ::mw_core::json::JsonError> T::from_json_value(const nlohmann::ordered_json& v) { return READ(v); }
