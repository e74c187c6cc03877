#pragma once
// The JSON face shared by the system's records, declared without the JSON library itself.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mw_core/json_error.hpp"

// Inside a record type T: compact JSON with keys in declared order, and the strict reader
// (keys in any order, unknown keys skipped, "missing field `x`", "duplicate field `x`").
#define MW_CORE_JSON_RECORD(T)                                                                    \
    std::string to_json() const;                                                                   \
    nlohmann::ordered_json to_json_value() const;                                                  \
    static std::expected<T, ::mw_core::json::JsonError> from_json(std::string_view text);          \
    static std::expected<T, ::mw_core::json::JsonError> from_json_value(const nlohmann::ordered_json& v)
