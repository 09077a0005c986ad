// The X11 backings of the insertion's desktop: the clipboard owned by a thread of ours, XTest key
// input, and the EWMH windows; and the choice of backing for this session.
//
// Clipboard thread: it owns its own display connection and an unmapped window. It answers the
// requests for our content (TARGETS, TIMESTAMP, each format; INCR for large ones), counts every
// change of the CLIPBOARD owner that XFixes reports (the sequence number, never 0), and carries
// out the reads and writes that other threads hand it. Every wait on another client is bounded.
// The PRIMARY selection (`Clipboard::primary_selection`) is served the same way by the same
// thread, with its own owner state and sequence number.
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "platform/detail/clipboard.hpp"
#include "platform/detail/desktop_windows.hpp"
#include "platform/detail/key_input.hpp"

namespace orvi::platform {

// `display_name` empty: $DISPLAY. Errors: "X display {name} could not be opened" and the
// thread's own start failure.
Result<std::shared_ptr<Clipboard>> open_x11_clipboard(const std::string& display_name);
// Error: the display's, or "XTest is unavailable on X display {name}".
Result<std::shared_ptr<KeyInput>> open_x11_key_input(const std::string& display_name);
Result<std::shared_ptr<DesktopWindows>> open_x11_desktop_windows(const std::string& display_name);

// Where text insertion reaches the desktop: X11 when a display can be opened; under Wayland
// (X clients see only their own windows and keys) or without a display, stand-ins that answer
// `unavailable_reason`.
struct InsertionDesktop {
    std::shared_ptr<DesktopWindows> windows;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<KeyInput> keys;
    bool x11 = false;
    bool wayland = false;
    std::string unavailable_reason;
};
InsertionDesktop open_insertion_desktop(const std::string& display_name = {});

// Called on the toolkit's thread once it has opened its display (`xlib_display`, its Xlib
// `Display*`): an X error on that connection that the toolkit did not trap (another client's
// window gone between two requests) is logged and the program goes on, where the toolkit would
// end the process. The toolkit's own error traps keep working.
void guard_toolkit_x11_errors(void* xlib_display);

inline constexpr const char* kWaylandInsertionText =
    "text insertion through synthetic key input is unavailable in a Wayland session";
inline constexpr const char* kNoDisplayInsertionText = "no X display is available for text insertion";

}  // namespace orvi::platform
