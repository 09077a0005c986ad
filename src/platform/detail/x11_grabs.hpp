// X display connections and passive key grabs, shared by the global shortcuts and the keyboard
// hook.
// Xlib reports protocol errors through one process-wide handler; `GrabBatch` notes which of
// its own grabs the server refused (another client holds the combination), other errors of
// these connections are dropped, those of connections opened elsewhere go to the handler
// installed before. Batches of all displays run one at a time.
// Internal to src/platform; callers hold the display (XLockDisplay or its only thread).
#pragma once

#include <X11/Xlib.h>
// Xlib names its status type `Status` by macro, which would hide ours. A global type of the same
// meaning keeps X headers included later compiling; inside our namespaces `Status` is ours.
#undef Status
using Status = int;

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orvi::platform::x11 {

// The display's name for messages: `name`, else $DISPLAY, else "(unset)".
std::string display_label(const std::string& name);
// Opens a connection for use from several threads, its protocol errors answered here (never
// by ending the process). Error: "X display {label} could not be opened".
Result<Display*> open_display(const std::string& name);
void close_display(Display* display);

// Caps Lock and Num Lock in each combination: a grab must hold whichever of them is on.
inline constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// The modifiers the shortcut code tells apart.
inline constexpr unsigned kRelevantMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Ctrl, Alt, Shift and the Windows key of a modifier set as the X modifier mask.
unsigned modifier_mask(std::uint8_t modifiers);

struct KeyGrab {
    KeyCode keycode = 0;
    unsigned mask = 0;  // without the lock variants, or AnyModifier
    auto operator<=>(const KeyGrab&) const = default;
};

enum class GrabMode { Async, Sync };

class GrabBatch {
public:
    explicit GrabBatch(Display* display, Window root);
    ~GrabBatch();
    GrabBatch(const GrabBatch&) = delete;
    GrabBatch& operator=(const GrabBatch&) = delete;

    // Grabs `grab` in every lock variant; a refusal of any variant shows in `finish`. A grab
    // of AnyModifier is refused whole when another client holds any state of the key.
    void grab(const KeyGrab& grab, GrabMode mode);
    // Waits for the server's answers; answers the grabs it refused (their other variants are
    // released again).
    std::vector<KeyGrab> finish();

private:
    Display* display_;
    Window root_;
    std::unique_lock<std::mutex> lock_;
    std::vector<std::pair<KeyGrab, std::vector<unsigned long>>> sent_;
};

void ungrab(Display* display, Window root, const KeyGrab& grab);

}  // namespace orvi::platform::x11
