/*
 * Builds the program's fixed configuration once and answers questions about it. The first call of
 * app_config() runs build_config(); later callers, plugin_settings() among them, read that same
 * object. asset_scope_folder() needs no configuration: it turns a pattern of the form stored in
 * asset_scope into a folder on disk.
 */
#include "shell/detail/app_config.hpp"

#include "base/build_info.hpp"
#include "shell/detail/window_kind.hpp"

namespace orvi::shell {
namespace {

AppConfig build_config() {
    AppConfig c;
    c.product_name = "Orvi Daruza";
    c.program_file_name = "orvi-typing";
    c.version = build::kVersion;
    c.identifier = "de.orvi.typing";
    // A hex escape runs on for as long as hex digits follow. The space after the last escape
    // therefore matters: without it the D of the next word would be read as part of the escape.
    c.package = PackageInfo{"Orvi Daruza", 2, 1, 0, "", "Orvi Daruza \xE2\x80\x93 Diktieren statt tippen.", "orvi-typing"};

    DeclaredWindow main;
    main.spec.label = std::string(kControllerLabel);
    main.spec.url = "index.html";
    main.spec.title = "Orvi Daruza";
    main.spec.width = 420;
    main.spec.height = 640;
    main.spec.min_width = 420;
    main.spec.min_height = 420;
    main.spec.center = true;
    main.spec.visible = false;
    main.spec.decorations = false;
    main.spec.always_on_top = true;
    main.spec.resizable = true;
    main.spec.focus = true;
    main.spec.focusable = true;
    main.spec.skip_taskbar = false;
    c.windows.push_back(main);

    c.content_security_policy =
        "default-src 'self'; img-src 'self' asset: http://asset.localhost data: blob:; media-src 'self' asset: "
        "http://asset.localhost data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; worker-src 'self' "
        "blob:; connect-src 'self' ipc: http://ipc.localhost http://asset.localhost https: http://localhost:*";
    c.asset_scope = {"$APPDATA/audio/**"};

    c.plugin_settings["deep-link"] = Json{{"desktop", {{"schemes", {"orvityping"}}}}};
    c.plugin_settings["updater"] =
        Json{{"endpoints", {std::string("https://") + build::kUpdateHost + "/releases/typing/latest.json"}},
             {"pubkey", build::kUpdatePublicKey},
             {"windows", {{"installMode", "quiet"}}}};
    return c;
}

}  // namespace

const AppConfig& app_config() {
    // Never deleted, so the returned reference stays valid even while static objects are destroyed
    // at exit. Threads that make the first call together still get one object.
    static const AppConfig* config = new AppConfig(build_config());
    return *config;
}

std::optional<Json> plugin_settings(std::string_view plugin) {
    const auto& settings = app_config().plugin_settings;
    auto it = settings.find(plugin);
    if (it == settings.end()) return std::nullopt;
    return *it;
}

std::optional<std::string> asset_scope_folder(std::string_view pattern, const std::string& roaming_app_folder) {
    constexpr std::string_view kBase = "$APPDATA/";
    constexpr std::string_view kAnyDepth = "/**";
    if (!pattern.starts_with(kBase) || !pattern.ends_with(kAnyDepth)) return std::nullopt;
    const std::string_view sub = pattern.substr(kBase.size(), pattern.size() - kBase.size() - kAnyDepth.size());
    // Two dots in a row refuse the pattern even inside a name, as in "a..b".
    if (sub.empty() || sub.find("..") != std::string_view::npos) return std::nullopt;
    return roaming_app_folder + "/" + std::string(sub);
}

}  // namespace orvi::shell
