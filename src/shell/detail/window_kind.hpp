// What kind of window a label names. Labels compare as exact bytes:
//   "main"        the hidden controller window
//   "chat-…"      an application window (any label beginning "chat-", the bare "chat-" too)
//   "pill"        the status window
//   "overlay-…"   an overlay
// every other label names no kind the program knows.
#pragma once

#include <string>
#include <string_view>

namespace orvi::shell {

enum class WindowKind { Controller, Application, Status, Overlay, Unknown };

inline constexpr std::string_view kControllerLabel = "main";
inline constexpr std::string_view kStatusLabel = "pill";
inline constexpr std::string_view kApplicationLabelPrefix = "chat-";
inline constexpr std::string_view kOverlayLabelPrefix = "overlay-";

constexpr WindowKind window_kind(std::string_view label) {
    if (label == kControllerLabel) return WindowKind::Controller;
    if (label == kStatusLabel) return WindowKind::Status;
    if (label.starts_with(kApplicationLabelPrefix)) return WindowKind::Application;
    if (label.starts_with(kOverlayLabelPrefix)) return WindowKind::Overlay;
    return WindowKind::Unknown;
}

// The label of the application window numbered `n`: "chat-{n}".
inline std::string application_window_label(unsigned long long n) {
    return std::string(kApplicationLabelPrefix) + std::to_string(n);
}

}  // namespace orvi::shell
