// The permission model of the shell's own commands: permission manifests (one per component,
// with an allow and a deny permission per command and a "default" set), capabilities that grant
// permission entries to windows by label pattern, and the resolved table the access check reads.
//
//   identifiers: "{manifest}:{item}", the item a permission ("allow-set-size") or the set
//                "default"; "core:window:allow-set-size" is the `core:window` manifest's.
//   resolution:  capabilities in order -> entries -> sets expanded (recursively) -> permissions;
//                a permission or entry with a scope takes the next scope id (from 1); each
//                allowed command gets one grant entry per capability and permission.
//   check:       the grant entries of the command key whose window pattern matches the label
//                and whose context is the page's; none (or a matching denial) refuses.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orvi::shell {

// Where a page comes from: the program's own origin, or a remote address.
enum class PageOrigin { Local, Remote };

struct PermissionScope {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

struct Permission {
    std::string identifier;  // "allow-set-size"
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
    std::optional<PermissionScope> scope;
};

// A manifest's "default" set: identifiers of permissions of the same manifest ("allow-get"), or
// full identifiers of other permissions and sets ("core:window:default").
struct PermissionManifest {
    std::string name;       // "core:window", "store"
    std::string component;  // "window", "store": the component of the command keys
    std::vector<Permission> permissions;
    std::vector<std::string> default_set;
};

struct PermissionEntry {
    std::string identifier;  // "core:default", "core:window:allow-hide"
    std::optional<PermissionScope> scope;
};

struct Capability {
    std::vector<std::string> windows;        // label patterns, `*` any run of characters
    std::vector<std::string> webviews;       // web-view label patterns
    PageOrigin context = PageOrigin::Local;  // the pages that may use it (remote: none)
    std::vector<PermissionEntry> permissions;
};

// A label pattern, split at its `*` once when the table is made.
class LabelPattern {
public:
    explicit LabelPattern(std::string_view pattern);
    bool matches(std::string_view label) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::vector<std::string> pieces_;  // the literal runs between the stars
};

struct GrantEntry {
    std::optional<std::uint64_t> scope_id;
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    PageOrigin context = PageOrigin::Local;
};

struct ResolvedPermissions {
    std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;  // command key -> grants
    std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
    std::map<std::uint64_t, PermissionScope> scopes;
};

// "plugin:{component}|{command}"
std::string shell_command_key(std::string_view component, std::string_view command);

// The table the capabilities grant, or the first identifier that names no permission or set of
// the manifests ("unknown permission `x`"), a manifest named twice, or a set that contains itself.
Result<ResolvedPermissions> resolve_permissions(const std::vector<PermissionManifest>& manifests,
                                                const std::vector<Capability>& capabilities);

struct PageCaller {
    std::string_view window;
    std::string_view webview;
    PageOrigin origin = PageOrigin::Local;
};

// The merged scope of the grants that let `caller` run `key`; nothing when none does or a
// denial matches.
std::optional<PermissionScope> check_access(const ResolvedPermissions& table, std::string_view key,
                                            const PageCaller& caller);

}  // namespace orvi::shell
