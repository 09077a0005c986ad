// The window gate: which windows may call a command, by the kind of window the caller's label
// names (shell/window_kind.hpp); the controller counts as an application window here, except
// for `ApplicationWindowOnly`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvi::commands {

enum class WindowGate : std::uint8_t {
    ControllerOnly = 0,
    AppOnly = 1,
    OverlayOnly = 2,
    PillOnly = 3,
    AppOrPill = 4,
    AppOrOverlay = 5,
    // The application windows ("chat-…") without the controller window.
    ApplicationWindowOnly = 6,
};

std::string_view window_gate_name(WindowGate gate);

bool is_app_label(std::string_view label);
bool is_overlay_label(std::string_view label);
bool gate_admits(std::string_view label, WindowGate gate);

// "Fenster-Gate: {label} darf diesen Command nicht aufrufen ({class})"
std::string gate_refusal_text(std::string_view label, WindowGate gate);

Status check_window_gate(std::string_view label, WindowGate gate);

}  // namespace orvi::commands
