// The key events this process sends through XTest from connections other than the keyboard
// hook's: noted when sent, taken back by the hook when their raw events return, so that it
// passes them as injected. Entries older than a few seconds are forgotten.
// Internal to src/platform.
#pragma once

namespace orvi::platform::x11 {

void note_injected_key(unsigned keycode, bool down);
// Whether such an event was noted (and forgets it).
bool take_injected_key(unsigned keycode, bool down);

}  // namespace orvi::platform::x11
