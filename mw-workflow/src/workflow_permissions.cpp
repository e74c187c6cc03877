#include "mw_workflow/workflow_permissions.hpp"

#include <fmt/format.h>


namespace mw_compute::workflow {

std::expected<PermissionScope, ContextError> permission_scope_from_str(std::string_view text) {
    std::string t = trim_lower(text);
    if (t == "contents") return PermissionScope::Contents;
    if (t == "workflows") return PermissionScope::Workflows;
    if (t == "models") return PermissionScope::Models;
    return std::unexpected(
        ContextError(fmt::format("unknown permission scope '{}': expected contents, workflows, or models", t)));
}

std::expected<PermissionLevel, ContextError> permission_level_from_str(std::string_view text) {
    std::string t = trim_lower(text);
    if (t == "none") return PermissionLevel::None;
    if (t == "read") return PermissionLevel::Read;
    if (t == "write") return PermissionLevel::Write;
    return std::unexpected(ContextError(fmt::format("unknown permission level '{}': expected none, read, or write", t)));
}

std::string_view to_string(PermissionScope s) {
    switch (s) {
        case PermissionScope::Contents: return "contents";
        case PermissionScope::Workflows: return "workflows";
        case PermissionScope::Models: return "models";
    }
    return "";
}

std::string_view to_string(PermissionLevel l) {
    switch (l) {
        case PermissionLevel::None: return "none";
        case PermissionLevel::Read: return "read";
        case PermissionLevel::Write: return "write";
    }
    return "";
}

bool PermissionsDecl::is_inherit() const {
    const auto* s = std::get_if<PermissionsShorthand>(&form);
    return s && trim_lower(s->text) == "inherit";
}

std::expected<Permissions, ContextError> PermissionsDecl::resolve() const {
    Permissions out;
    if (const auto* s = std::get_if<PermissionsShorthand>(&form)) {
        std::string t = trim_lower(s->text);
        PermissionLevel all;
        if (t == "read-all") all = PermissionLevel::Read;
        else if (t == "write-all") all = PermissionLevel::Write;
        else
            return std::unexpected(
                ContextError(fmt::format("unknown permissions shorthand '{}': expected read-all or write-all", t)));
        for (auto scope : {PermissionScope::Contents, PermissionScope::Workflows, PermissionScope::Models})
            out[scope] = all;
    } else if (const auto* m = std::get_if<PermissionsMapping>(&form)) {
        for (const auto& [k, v] : m->entries) {
            auto scope = permission_scope_from_str(k);
            if (!scope) return std::unexpected(scope.error());
            auto level = permission_level_from_str(v);
            if (!level) return std::unexpected(level.error());
            out[*scope] = *level;
        }
    }
    return out;
}

std::expected<PermissionsDecl, ContextError> parse_permissions_decl(const YamlValue* node, std::string_view label) {
    if (!node || node->is_null()) return PermissionsDecl{};
    auto validated = [&](PermissionsDecl decl) -> std::expected<PermissionsDecl, ContextError> {
        if (auto r = decl.resolve(); !r)
            return std::unexpected(permission_refusal(fmt::format("{} has bad permissions", label), decl, r.error()));
        return decl;
    };
    if (node->is_string()) {
        PermissionsDecl decl{PermissionsShorthand{node->text}};
        if (decl.is_inherit()) return decl;
        return validated(std::move(decl));
    }
    if (node->is_mapping()) {
        PermissionsMapping m;
        for (const auto& [k, v] : node->entries) {
            auto key = yaml_scalar_string(k);
            if (!key) return std::unexpected(ContextError(fmt::format("{} has a non-string permission scope", label)));
            auto value = yaml_scalar_string(v);
            if (!value)
                return std::unexpected(
                    ContextError(fmt::format("{} permission '{}' must be none, read, or write", label, *key)));
            m.entries.insert_or_assign(std::move(*key), std::move(*value));
        }
        return validated(PermissionsDecl{std::move(m)});
    }
    return std::unexpected(ContextError(fmt::format("{} permissions must be a mapping, read-all, or write-all", label)));
}

std::string shown_value(std::string_view text) {
    bool plain = !text.empty() && text.front() != ' ' && text.back() != ' ';
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) plain = false;
    return plain ? std::string(text) : quote_text(text);
}

std::string refused_permission(const PermissionsDecl& decl) {
    if (const auto* s = std::get_if<PermissionsShorthand>(&decl.form)) {
        if (!decl.resolve()) return shown_value(s->text);
    } else if (const auto* m = std::get_if<PermissionsMapping>(&decl.form)) {
        // The entries in the order resolve() meets them, so this names the entry its error names.
        for (const auto& [k, v] : m->entries)
            if (!permission_scope_from_str(k) || !permission_level_from_str(v))
                return fmt::format("{}: {}", shown_value(k), shown_value(v));
    }
    return "";
}

ContextError permission_refusal(std::string_view message, const PermissionsDecl& decl, const ContextError& cause) {
    std::string part = refused_permission(decl);
    return cause.context(part.empty() ? std::string(message) : fmt::format("{}: {}", message, part));
}

}  // namespace mw_compute::workflow
