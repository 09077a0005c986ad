/*
 * Decides whether a window, known by its label, may call a command. check_window_gate asks
 * gate_admits, which turns the label into a WindowKind through shell::window_kind and matches it
 * against the gate; a refusal becomes an error that carries the label and the gate's name. Nothing
 * is stored, so the kind is looked up afresh on each check.
 */
#include "commands/detail/window_gate.hpp"

#include "shell/shell.hpp"

namespace orvi::commands {

std::string_view window_gate_name(WindowGate gate) {
    switch (gate) {
        case WindowGate::ControllerOnly: return "ControllerOnly";
        case WindowGate::AppOnly: return "AppOnly";
        case WindowGate::OverlayOnly: return "OverlayOnly";
        case WindowGate::PillOnly: return "PillOnly";
        case WindowGate::AppOrPill: return "AppOrPill";
        case WindowGate::AppOrOverlay: return "AppOrOverlay";
        case WindowGate::ApplicationWindowOnly: return "ApplicationWindowOnly";
    }
    return "Unknown";
}

using shell::WindowKind;

// The controller counts as an app window here, so AppOnly admits it while ApplicationWindowOnly
// does not.
bool is_app_label(std::string_view label) {
    const WindowKind kind = shell::window_kind(label);
    return kind == WindowKind::Controller || kind == WindowKind::Application;
}
bool is_overlay_label(std::string_view label) { return shell::window_kind(label) == WindowKind::Overlay; }

bool gate_admits(std::string_view label, WindowGate gate) {
    switch (gate) {
        case WindowGate::ControllerOnly: return shell::window_kind(label) == WindowKind::Controller;
        case WindowGate::AppOnly: return is_app_label(label);
        case WindowGate::OverlayOnly: return is_overlay_label(label);
        case WindowGate::PillOnly: return shell::window_kind(label) == WindowKind::Status;
        case WindowGate::AppOrPill: return is_app_label(label) || shell::window_kind(label) == WindowKind::Status;
        case WindowGate::AppOrOverlay: return is_app_label(label) || is_overlay_label(label);
        case WindowGate::ApplicationWindowOnly: return shell::window_kind(label) == WindowKind::Application;
    }
    // Reached only with a value that is no enumerator; such a gate refuses the window.
    return false;
}

// Label "pill" with AppOnly gives "Fenster-Gate: pill darf diesen Command nicht aufrufen
// (AppOnly)".
std::string gate_refusal_text(std::string_view label, WindowGate gate) {
    std::string text = "Fenster-Gate: ";
    text += label;
    text += " darf diesen Command nicht aufrufen (";
    text += window_gate_name(gate);
    text += ")";
    return text;
}

Status check_window_gate(std::string_view label, WindowGate gate) {
    if (gate_admits(label, gate)) return {};
    return fail(gate_refusal_text(label, gate));
}

}  // namespace orvi::commands
