// Virtual-key codes as X11 key symbols (0 for codes X has no symbol for), and back.
#pragma once

#include <cstdint>

#include "platform/detail/keys.hpp"

namespace orvi::platform {

unsigned long keysym_of_virtual_key(keys::VirtualKey key);

// The reverse, for key events: also the sided modifiers (left and right Shift, Ctrl, Alt and
// the Windows key), Escape and the keypad's Enter; 0 for symbols without a code.
keys::VirtualKey virtual_key_of_keysym(unsigned long keysym);

}  // namespace orvi::platform
