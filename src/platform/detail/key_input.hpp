// Synthetic key input for text insertion: key presses and releases by virtual-key code, and
// characters sent as themselves whatever the keyboard layout holds. One `send` is one batch;
// nothing of other sources is meant to come between its events.
//
// On X11 the events go out through XTest; a character without a key gets a key code of its own
// for as long as it is needed. Every event is noted as ours, so the keyboard hook passes it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "platform/detail/keys.hpp"

namespace orvi::platform {

// A key event: `character` 0 names the key by `key`, else the event types that character.
struct KeyStroke {
    keys::VirtualKey key = 0;
    char32_t character = 0;
    bool down = true;
    bool operator==(const KeyStroke&) const = default;
};

// The sided and generic modifier keys a chord presses and releases.
namespace vk {
inline constexpr keys::VirtualKey kShift = 0x10;
inline constexpr keys::VirtualKey kControl = 0x11;
inline constexpr keys::VirtualKey kTab = 0x09;
inline constexpr keys::VirtualKey kReturn = 0x0D;
inline constexpr keys::VirtualKey kInsert = 0x2D;
inline constexpr keys::VirtualKey kC = 0x43;
inline constexpr keys::VirtualKey kV = 0x56;
inline constexpr keys::VirtualKey kLeftShift = 0xA0;
inline constexpr keys::VirtualKey kRightShift = 0xA1;
inline constexpr keys::VirtualKey kLeftControl = 0xA2;
inline constexpr keys::VirtualKey kRightControl = 0xA3;
inline constexpr keys::VirtualKey kLeftAlt = 0xA4;
inline constexpr keys::VirtualKey kRightAlt = 0xA5;
inline constexpr keys::VirtualKey kLeftWin = 0x5B;
inline constexpr keys::VirtualKey kRightWin = 0x5C;
}  // namespace vk

class KeyInput {
public:
    virtual ~KeyInput() = default;
    // Sends the batch; error: the text of the first event that could not be sent (then none of
    // the later ones is sent).
    virtual Status send(const std::vector<KeyStroke>& strokes) = 0;
    // Whether the key is down now, as the desktop sees it (the user's hands included).
    virtual bool key_down(keys::VirtualKey key) const = 0;
};

class UnavailableKeyInput final : public KeyInput {
public:
    explicit UnavailableKeyInput(std::string reason) : reason_(std::move(reason)) {}
    Status send(const std::vector<KeyStroke>&) override { return fail(reason_); }
    bool key_down(keys::VirtualKey) const override { return false; }

private:
    std::string reason_;
};

}  // namespace orvi::platform
