// The application configuration, fixed when the program is built: identity and package
// information, the one window the shell creates by itself ("main"), the content security
// policy of every page, the asset-protocol scope and the settings of the deep-link and
// updater plugins. Read-only for the process lifetime.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "shell/detail/shell.hpp"

namespace orvi::shell {

struct PackageInfo {
    std::string name;
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct DeclaredWindow {
    WindowSpec spec;
    bool create = true;
    bool maximizable = false;
};

struct AppConfig {
    std::string product_name;
    std::string program_file_name;
    std::string version;
    std::string identifier;
    PackageInfo package;
    std::vector<DeclaredWindow> windows;
    std::string content_security_policy;
    // Path patterns: "$APPDATA" is the program's roaming folder, "**" any depth below.
    std::vector<std::string> asset_scope;
    // Plugin name -> its settings ("deep-link", "updater").
    Json plugin_settings = Json::object();
};

const AppConfig& app_config();
// The settings of one plugin; nothing for a plugin without settings.
std::optional<Json> plugin_settings(std::string_view plugin);
// The folder a scope pattern "$APPDATA/<sub>/**" admits, below `roaming_app_folder`;
// nothing for another form.
std::optional<std::string> asset_scope_folder(std::string_view pattern, const std::string& roaming_app_folder);

}  // namespace orvi::shell
