// Virtual-key codes as X11 key symbols (0 for codes X has no symbol for).
#pragma once

#include <cstdint>

#include "platform/keys.hpp"

namespace orvi::platform {

unsigned long keysym_of_virtual_key(keys::VirtualKey key);

}  // namespace orvi::platform
