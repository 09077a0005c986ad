// Which window may call which of the shell's own commands ("plugin:{component}|{command}",
// e.g. "plugin:window|set_size"), and the URL scope of the HTTP plugin. The program's own
// commands are not in this table; only the window gate decides those.
//
// Windows: "main", "chat-*" (any label beginning "chat-") and "pill"; every other label may
// call none of them. The grants are the program's capabilities over the components' permission
// manifests, resolved once into the table the checks read; it never changes at run time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/detail/permissions.hpp"

namespace orvi::shell {

// The permission manifests of the shell's components and plugins (16).
const std::vector<PermissionManifest>& program_permission_manifests();
// The program's four capabilities, in the order in which they are resolved.
const std::vector<Capability>& program_capabilities();
// The two resolved; the table every check reads.
const ResolvedPermissions& program_permissions();

// Whether the window `label` is granted the shell command `key`.
bool shell_command_allowed(std::string_view key, std::string_view label);
// "Command {key} not allowed by ACL"
std::string acl_refusal_text(std::string_view key);
// Every granted command key (127), sorted.
std::vector<std::string> granted_shell_commands();

// The HTTP plugin's scope: any https address, and plain http only to localhost or 127.0.0.1,
// on any port and any path.
bool http_url_in_scope(std::string_view url);
// "url not allowed on the configured scope: {url}"
std::string http_scope_refusal_text(std::string_view url);

}  // namespace orvi::shell
