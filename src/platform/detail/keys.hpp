// The keyboard as the shortcut code sees it: Windows virtual-key codes (the codes the
// accelerator texts, the hook and the capture speak), the modifier set, and the accelerator
// parser shared by the global-shortcut service and the keyboard hook. The X11 backends map
// these codes to key symbols.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::platform::keys {

using VirtualKey = std::uint16_t;

// Bits of a modifier set.
inline constexpr std::uint8_t kCtrl = 1;
inline constexpr std::uint8_t kAlt = 2;
inline constexpr std::uint8_t kShift = 4;
inline constexpr std::uint8_t kWin = 8;

inline constexpr VirtualKey kEscape = 0x1B;
inline constexpr VirtualKey kLeftWin = 0x5B;
inline constexpr VirtualKey kRightWin = 0x5C;
// A code with no key assigned; its press and release keep the Start menu closed.
inline constexpr VirtualKey kStartMenuMask = 0xE8;

struct KeyCombination {
    VirtualKey key = 0;
    std::uint8_t modifiers = 0;
    bool operator==(const KeyCombination&) const = default;
};

// "Ctrl+Alt+K" and friends: pieces trimmed, empty ones dropped, modifiers compared ignoring
// ASCII case, the key by its name (letters, digits, F1..F24, Numpad0..9, the key table).
std::optional<KeyCombination> parse_hook_accelerator(std::string_view text);

// Equal combinations give equal ids; the hook and the service both use it.
std::uint32_t shortcut_id(KeyCombination combination);

// The key's name for a captured accelerator: letters and digits, "F<n>", "Numpad<n>", or the
// first key-table entry with the code; nothing for unnamed keys.
std::optional<std::string> capture_key_name(VirtualKey key);

// The modifier keys: generic, left and right Shift, Ctrl, Alt, and the two Windows keys.
bool is_modifier_key(VirtualKey key);
// The modifier bit a modifier key adds (0 for other keys).
std::uint8_t modifier_bit(VirtualKey key);

}  // namespace orvi::platform::keys
