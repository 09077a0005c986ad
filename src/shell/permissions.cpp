#include "shell/detail/permissions.hpp"

#include <set>

namespace orvi::shell {

LabelPattern::LabelPattern(std::string_view pattern) : text_(pattern) {
    std::size_t start = 0;
    while (true) {
        const std::size_t star = pattern.find('*', start);
        pieces_.emplace_back(pattern.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
        if (star == std::string_view::npos) break;
        start = star + 1;
    }
}

bool LabelPattern::matches(std::string_view label) const {
    // pieces_[0] is the label's start, the last piece its end, the others appear in order between.
    if (pieces_.size() == 1) return label == pieces_[0];
    const std::string& first = pieces_.front();
    const std::string& last = pieces_.back();
    if (label.size() < first.size() + last.size() || !label.starts_with(first) || !label.ends_with(last)) return false;
    std::string_view middle = label.substr(first.size(), label.size() - first.size() - last.size());
    for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
        const std::size_t at = middle.find(pieces_[i]);
        if (at == std::string_view::npos) return false;
        middle.remove_prefix(at + pieces_[i].size());
    }
    return true;
}

std::string shell_command_key(std::string_view component, std::string_view command) {
    return "plugin:" + std::string(component) + "|" + std::string(command);
}

namespace {

struct Resolver {
    std::map<std::string, const PermissionManifest*, std::less<>> manifests;
    ResolvedPermissions out;
    std::uint64_t next_scope = 1;

    static std::string unknown(std::string_view identifier) {
        return "unknown permission `" + std::string(identifier) + "`";
    }

    // The permissions an identifier stands for, in order, each with its manifest.
    Status expand(std::string_view identifier, std::set<std::string>& open_sets,
                  std::vector<std::pair<const PermissionManifest*, const Permission*>>& into) const {
        const std::size_t colon = identifier.rfind(':');
        if (colon == std::string_view::npos) return fail(unknown(identifier));
        const auto found = manifests.find(identifier.substr(0, colon));
        if (found == manifests.end()) return fail(unknown(identifier));
        const PermissionManifest& manifest = *found->second;
        const std::string_view item = identifier.substr(colon + 1);
        if (item == "default") {
            const std::string id(identifier);
            if (!open_sets.insert(id).second) return fail("the permission set `" + id + "` contains itself");
            for (const std::string& member : manifest.default_set) {
                const std::string full = member.find(':') == std::string::npos ? manifest.name + ":" + member : member;
                ORVI_CHECK(expand(full, open_sets, into));
            }
            open_sets.erase(id);
            return {};
        }
        for (const Permission& permission : manifest.permissions) {
            if (permission.identifier == item) {
                into.emplace_back(&manifest, &permission);
                return {};
            }
        }
        return fail(unknown(identifier));
    }

    Status grant(const Capability& capability) {
        std::vector<LabelPattern> windows(capability.windows.begin(), capability.windows.end());
        std::vector<LabelPattern> webviews(capability.webviews.begin(), capability.webviews.end());
        for (const PermissionEntry& entry : capability.permissions) {
            std::vector<std::pair<const PermissionManifest*, const Permission*>> permissions;
            std::set<std::string> open_sets;
            ORVI_CHECK(expand(entry.identifier, open_sets, permissions));
            for (const auto& [manifest, permission] : permissions) {
                std::optional<std::uint64_t> scope_id;
                if (entry.scope || permission->scope) {
                    // The entry's scope applies to every permission it resolves to.
                    scope_id = next_scope++;
                    out.scopes[*scope_id] = entry.scope ? *entry.scope : *permission->scope;
                }
                const GrantEntry grant{scope_id, windows, webviews, capability.context};
                for (const std::string& command : permission->commands_allowed)
                    out.allowed[shell_command_key(manifest->component, command)].push_back(grant);
                for (const std::string& command : permission->commands_denied)
                    out.denied[shell_command_key(manifest->component, command)].push_back(grant);
            }
        }
        return {};
    }
};

bool entry_matches(const GrantEntry& entry, const PageCaller& caller) {
    if (entry.context != caller.origin) return false;
    for (const LabelPattern& p : entry.windows)
        if (p.matches(caller.window)) return true;
    for (const LabelPattern& p : entry.webviews)
        if (p.matches(caller.webview)) return true;
    return false;
}

}  // namespace

Result<ResolvedPermissions> resolve_permissions(const std::vector<PermissionManifest>& manifests,
                                                const std::vector<Capability>& capabilities) {
    Resolver resolver;
    for (const PermissionManifest& manifest : manifests) {
        if (!resolver.manifests.emplace(manifest.name, &manifest).second)
            return fail("the permission manifest `" + manifest.name + "` is given twice");
    }
    for (const Capability& capability : capabilities) ORVI_CHECK(resolver.grant(capability));
    return std::move(resolver.out);
}

std::optional<PermissionScope> check_access(const ResolvedPermissions& table, std::string_view key,
                                            const PageCaller& caller) {
    if (const auto denied = table.denied.find(key); denied != table.denied.end()) {
        for (const GrantEntry& entry : denied->second)
            if (entry_matches(entry, caller)) return std::nullopt;
    }
    const auto allowed = table.allowed.find(key);
    if (allowed == table.allowed.end()) return std::nullopt;
    bool matched = false;
    PermissionScope merged;
    for (const GrantEntry& entry : allowed->second) {
        if (!entry_matches(entry, caller)) continue;
        matched = true;
        if (!entry.scope_id) continue;
        const auto scope = table.scopes.find(*entry.scope_id);
        if (scope == table.scopes.end()) continue;
        merged.allow.insert(merged.allow.end(), scope->second.allow.begin(), scope->second.allow.end());
        merged.deny.insert(merged.deny.end(), scope->second.deny.begin(), scope->second.deny.end());
    }
    if (!matched) return std::nullopt;
    return merged;
}

}  // namespace orvi::shell
