#pragma once
// The `permissions` declarations of workflow files: the scope and level words, reading a
// declaration and resolving it into a permission set.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "mw_workflow/workflow_yaml.hpp"

namespace mw_compute::workflow {

enum class PermissionScope { Contents, Workflows, Models };
enum class PermissionLevel { None, Read, Write };  // ordered

// Trimmed and lower-cased before matching; failures name that text.
std::expected<PermissionScope, ContextError> permission_scope_from_str(std::string_view text);
std::expected<PermissionLevel, ContextError> permission_level_from_str(std::string_view text);
std::string_view to_string(PermissionScope s);
std::string_view to_string(PermissionLevel l);

// A missing scope counts as none.
using Permissions = std::map<PermissionScope, PermissionLevel>;

struct PermissionsNotDeclared {
    bool operator==(const PermissionsNotDeclared&) const = default;
};
struct PermissionsShorthand {
    std::string text;  // as written
    bool operator==(const PermissionsShorthand&) const = default;
};
struct PermissionsMapping {
    std::map<std::string, std::string> entries;  // scope text -> level text, as written
    bool operator==(const PermissionsMapping&) const = default;
};

// A declaration as written; resolved when jobs are expanded.
struct PermissionsDecl {
    std::variant<PermissionsNotDeclared, PermissionsShorthand, PermissionsMapping> form;

    // A shorthand that trims to "inherit" in any letter case.
    bool is_inherit() const;
    std::expected<Permissions, ContextError> resolve() const;
    bool operator==(const PermissionsDecl&) const = default;
};

// Reads a `permissions` value; `label` names the owner in messages ("workflow" or "job <id>").
// "inherit" is accepted here; whether it is allowed is the caller's decision.
std::expected<PermissionsDecl, ContextError> parse_permissions_decl(const YamlValue* node, std::string_view label);

// The part of a declaration that fails to resolve, as written: "packages: write" for a mapping
// entry, the text of a shorthand; empty when the declaration resolves.
std::string refused_permission(const PermissionsDecl& decl);

// `cause` under "<message>: <refused part>", so that the first line alone says what to fix.
ContextError permission_refusal(std::string_view message, const PermissionsDecl& decl, const ContextError& cause);

// A value of the user's file as shown after a refusal: as written unless blank, padded or
// holding control characters, which are quoted.
std::string shown_value(std::string_view text);

}  // namespace mw_compute::workflow
