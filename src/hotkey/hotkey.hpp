// Global shortcuts, the keyboard hook's logic, shortcut capture and the recording control.
#pragma once

#include "hotkey/detail/keyboard_hook.hpp"
#include "hotkey/detail/recording_control.hpp"
#include "hotkey/detail/shortcut_capture.hpp"
#include "hotkey/detail/shortcuts.hpp"
