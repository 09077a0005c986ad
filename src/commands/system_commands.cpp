// What this platform can do, the taskbar pin status, and the settings broadcast between windows.
#include <algorithm>
#include <array>
#include <string_view>

#include "app/app.hpp"
#include "audio/audio.hpp"
#include "commands/detail/command_table.hpp"
#include "desktop/desktop.hpp"
#include "diagnostics/diagnostics.hpp"
#include "insertion/insertion.hpp"

namespace orvi::commands {
namespace {

using G = WindowGate;

constexpr const char* kNotDeterminedText = "Plattform-Fähigkeiten wurden noch nicht ermittelt.";
constexpr const char* kNoShortcutServiceText = "Global shortcuts are not available in this session.";

OrderedJson shortcuts_active() {
    OrderedJson state = OrderedJson::object();
    state["state"] = "active";
    return state;
}

OrderedJson shortcuts_unavailable(std::string reason) {
    OrderedJson state = OrderedJson::object();
    state["state"] = "unavailable";
    state["reason"] = std::move(reason);
    state["blocked"] = false;
    state["needsInstall"] = false;
    return state;
}

OrderedJson default_shortcuts(const char* show_window, const char* recording) {
    OrderedJson d = OrderedJson::object();
    d["showWindow"] = show_window;
    d["recording"] = recording;
    return d;
}

// What the running program offers; all off for capabilities not determined.
struct Offered {
    bool known = false;
    bool startup = false;
    bool system_colors = false;
    bool apply_text = false;
    bool selected_text = false;
    bool context_adaptation = false;
    bool audio_signals = false;
    bool tray_shown = false;
    platform::ShortcutAvailability shortcuts{false, kNotDeterminedText};
};

// Asked anew on every call: the insertion service's session and its context worker, the cue
// player's output device, the desktop integration's autostart store, its colour service and the
// session's shortcut service (X11, or unavailable under Wayland or without a display).
Offered probe_offered(shell::Shell& shell) {
    Offered offered;
    offered.known = true;
    // Text goes into other windows, and their selection is read with the copy chord, where the
    // session lets keys and the clipboard through. Adapting to the surrounding text also needs
    // the context worker reading the accessibility tree.
    if (auto insertion = shell.state().try_get<insertion::InsertionService>(Presence::Optional)) {
        offered.apply_text = insertion->session().unavailable_reason.empty();
        offered.selected_text = offered.apply_text;
        auto worker = insertion->context_worker();
        offered.context_adaptation = offered.apply_text && worker && worker->serving();
    }
    if (auto signals = shell.state().try_get<audio::SignalOutput>(Presence::Optional)) {
        offered.audio_signals = signals->player && signals->player->can_play();
    }
    // The desktop backend's indicator, once a panel hosts it; the headless tray is only a model.
    if (auto application = shell.state().try_get<app::Application>(Presence::Optional)) {
        offered.tray_shown = application->desktop().tray.shown_on_desktop();
    }
    auto integration = shell.state().try_get<desktop::DesktopIntegration>();
    if (!integration) {
        offered.shortcuts = {false, kNoShortcutServiceText};
        return offered;
    }
    offered.startup = integration->autostart_offered();
    offered.system_colors = true;
    offered.shortcuts = integration->shortcut_availability();
    if (!offered.shortcuts.available && offered.shortcuts.reason.empty()) offered.shortcuts.reason = kNoShortcutServiceText;
    return offered;
}

// Members in their fixed order.
OrderedJson capability_record(const Offered& offered) {
    const bool known = offered.known;
    OrderedJson r = OrderedJson::object();
    r["os"] = "linux";
    r["selectedText"] = offered.selected_text;
    r["applyText"] = offered.apply_text;
    r["handoffAutoPaste"] = false;
    r["startup"] = offered.startup;
    r["systemColors"] = offered.system_colors;
    r["openFolder"] = known;
    r["handoffPrepare"] = false;
    r["contextAdaptation"] = offered.context_adaptation;
    r["audioSignals"] = offered.audio_signals;
    r["insertionPermissionSetup"] = false;
    r["portalUpdate"] = nullptr;
    r["keyboardAccessSetup"] = false;
    r["trayIconShown"] = offered.tray_shown;
    r["trayIconSetup"] = false;
    r["primaryModifier"] = "ctrl";
    r["nativeWindowDecorations"] = false;
    r["globalShortcutsState"] =
        offered.shortcuts.available ? shortcuts_active() : shortcuts_unavailable(offered.shortcuts.reason);
    r["defaultShortcuts"] = known ? default_shortcuts("Alt+5", "Ctrl+Space") : default_shortcuts("", "");
    return r;
}

OrderedJson pin_status(bool supported, bool pinned, std::optional<std::string> reason) {
    OrderedJson s = OrderedJson::object();
    s["supported"] = supported;
    s["pinned"] = pinned;
    s["reason"] = reason ? OrderedJson(*reason) : OrderedJson(nullptr);
    return s;
}

runtime::Task<void> probe_capabilities(runtime::Runtime& rt, shell::Shell& shell, shell::Reply reply) {
    auto probe = [&shell] { return capability_record(probe_offered(shell)); };
    auto probed = co_await rt.spawn_blocking(std::move(probe));
    if (!probed) {
        diagnostics::log_event(diagnostics::LogCategory::Capabilities, diagnostics::LogLevel::Error, "system",
                               "capability probe task failed",
                               diagnostics::CommandFields{0, "platform_capabilities",
                                                          diagnostics::OperationStatus::failed(
                                                              "platform_capabilities: " + probed.error())});
        reply.resolve(capability_record(Offered{}));
        co_return;
    }
    diagnostics::log_event(diagnostics::LogCategory::Capabilities, diagnostics::LogLevel::Info, "system",
                           "platform capabilities",
                           diagnostics::CapabilitiesFields{Json::parse(probed->dump()), Json::object()});
    reply.resolve(std::move(*probed));
}

void platform_capabilities(CommandContext& ctx, shell::Invocation& inv) {
    if (!gate_admits(inv.window_label, G::AppOnly) || ctx.runtime == nullptr) {
        inv.reply.resolve(capability_record(Offered{}));
        return;
    }
    ctx.runtime->spawn(probe_capabilities(*ctx.runtime, ctx.shell, inv.reply));
}

void taskbar_pin_status(CommandContext&, shell::Invocation& inv) {
    if (!gate_admits(inv.window_label, G::AppOnly)) {
        inv.reply.resolve(pin_status(false, false, "Window is not allowed to inspect taskbar pinning."));
        return;
    }
    // This desktop has no taskbar service to pin to.
    inv.reply.resolve(pin_status(false, false, "Windows taskbar pinning is unavailable on this system."));
}

// The indicator sets the tray icon up by itself; there is nothing for the user to set up.
runtime::Task<Outcome> set_up_tray_icon(const Call&) { co_return fail(OrderedJson("This desktop always shows the tray icon.")); }

// The desktop portal's permissions come from the portal itself; the program changes nothing.
runtime::Task<Outcome> update_linux_portal(const Call&) {
    co_return fail(OrderedJson("This desktop's portal needs no update from Orvi Daruza."));
}

// The top-level groups of the typing settings document; a broadcast carries nothing else.
constexpr std::array<std::string_view, 24> kSettingsGroups{
    "version",          "modelSource",      "general",     "shortcuts",
    "providers",        "byokSlots",        "recording",   "models",
    "text",             "dictionary",       "insert",      "service",
    "advanced",         "history",          "statsRange",  "lab",
    "textActions",      "actionLists",      "diagnostics", "migrationNotices",
    "legacyUninstallHintShown", "onboardingCompleted", "readyNoticeShown", "introductionHintsShown"};

Outcome emit_settings_changed(const Call& call, Json payload) {
    if (!payload.is_object()) return fail(OrderedJson("Payload muss ein Objekt sein"));
    if (payload.dump().size() > 524288) return fail(OrderedJson("Payload ist zu groß"));
    for (const auto& [key, _] : payload.items()) {
        if (std::find(kSettingsGroups.begin(), kSettingsGroups.end(), key) == kSettingsGroups.end()) {
            return fail(OrderedJson("Payload enthält unbekannte Top-Level-Gruppen"));
        }
    }
    call.context.shell.emit(shell::EventTarget::all(), "settings-changed", json::to_ordered(payload));
    return OrderedJson();
}

}  // namespace

std::vector<CommandEntry> system_commands() {
    std::vector<CommandEntry> out;
    out.push_back(CommandEntry{"platform_capabilities", CommandMode::Task, G::AppOnly, {}, platform_capabilities});
    out.push_back(CommandEntry{"taskbar_pin_status", CommandMode::Task, G::AppOnly, {}, taskbar_pin_status});
    out.push_back(sync_command<Json>("emit_settings_changed", G::AppOnly, {"payload"}, emit_settings_changed));
    out.push_back(task_command<>("set_up_tray_icon", G::AppOnly, {}, set_up_tray_icon));
    out.push_back(task_command<>("update_linux_portal", G::AppOnly, {}, update_linux_portal));
    return out;
}

}  // namespace orvi::commands
