#pragma once
// What the web interface may call of the shell itself. Shell operations are
// named "plugin:<area>|<operation>"; each granted one is allowed for the window
// "main" and the launcher's own pages only. The launcher's own commands have no
// entry here and are not checked against it.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::ui {

enum class OriginKind { local, remote };

struct ResolvedGrant {
    std::vector<std::string> windows;   // window-label patterns
    std::vector<std::string> webviews;  // web-view label patterns
    OriginKind origin = OriginKind::local;
};

struct PermissionTable {
    std::map<std::string, std::vector<ResolvedGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<ResolvedGrant>, std::less<>> denied;
    // Per-area URL scopes (the opener's): allowed and denied glob patterns.
    std::map<std::string, std::vector<std::string>, std::less<>> allowed_url_scope;
    std::map<std::string, std::vector<std::string>, std::less<>> denied_url_scope;
};

// The interface's grant as the launcher is built with it.
PermissionTable builtin_permissions();

inline bool is_shell_operation(std::string_view name) { return name.starts_with("plugin:"); }

// Whether the shell operation `name` may run when called from the window
// `window_label` by a page of `origin`. A name the table does not know is refused.
bool operation_allowed(const PermissionTable& table, std::string_view name, std::string_view window_label,
                       OriginKind origin);

// "Command {} not allowed by ACL".
std::string acl_refusal(std::string_view name);

// Whether the opener may open `url`: it matches an allowed pattern of the opener's
// scope and no denied one ("*" stands for any run of characters).
bool opener_url_in_scope(const PermissionTable& table, std::string_view url);

// `text` against a pattern where "*" matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace corvantis::ui
