// XTest key input (see key_input.hpp). A character is typed on a key that carries it on the
// first level (the second with Shift pressed around it) while no modifier of the user's is
// active; any other character gets a spare key code (one without symbols) mapped to it on every
// level. Spare codes are handed out in turn and given back to no symbol when the input closes;
// one is mapped anew only after the clients had time to read the events of its last use.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/detail/x11_grabs.hpp"
#include "platform/detail/x11_desktop.hpp"
#include "platform/detail/x11_injected_keys.hpp"
#include "platform/detail/x11_keysyms.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

namespace orvi::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a spare code keeps its character before it may carry another one.
constexpr auto kSpareReuse = 500ms;

KeySym keysym_of_character(char32_t c) {
    if (c == U'\r') return XK_Return;
    if (c == U'\t') return XK_Tab;
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
    return static_cast<KeySym>(0x01000000u | c);
}

KeySym keysym_of_key(keys::VirtualKey key) {
    switch (key) {
        case vk::kShift:
        case vk::kLeftShift: return XK_Shift_L;
        case vk::kRightShift: return XK_Shift_R;
        case vk::kControl:
        case vk::kLeftControl: return XK_Control_L;
        case vk::kRightControl: return XK_Control_R;
        case 0x12:
        case vk::kLeftAlt: return XK_Alt_L;
        case vk::kRightAlt: return XK_Alt_R;
        case vk::kLeftWin: return XK_Super_L;
        case vk::kRightWin: return XK_Super_R;
        default: return keysym_of_virtual_key(key);
    }
}

class X11KeyInput final : public KeyInput {
public:
    ~X11KeyInput() override {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!display_) return;
        for (const auto& [code, use] : spare_use_) {
            if (use.character == 0) continue;
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display_, code, 1, &none, 1);
        }
        XSync(display_, False);
        x11::close_display(display_);
    }

    Status open(const std::string& display_name) {
        ORVI_TRY(display_, x11::open_display(display_name));
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
            return fail(fmt::format("XTest is unavailable on X display {}", x11::display_label(display_name)));
        }
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(display_, &min_code, &max_code);
        int per_code = 0;
        KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
        for (int code = min_code; syms && code <= max_code; ++code) {
            const KeySym* row = syms + static_cast<std::size_t>(code - min_code) * per_code;
            bool empty = true;
            for (int i = 0; i < per_code; ++i) empty = empty && row[i] == NoSymbol;
            if (empty) spares_.push_back(static_cast<KeyCode>(code));
        }
        if (syms) XFree(syms);
        return {};
    }

    Status send(const std::vector<KeyStroke>& strokes) override {
        std::lock_guard<std::mutex> lk(mutex_);
        for (const auto& stroke : strokes) {
            if (stroke.character != 0) {
                ORVI_CHECK(type_character(stroke));
            } else {
                const KeySym sym = keysym_of_key(stroke.key);
                const KeyCode code = sym == 0 ? 0 : XKeysymToKeycode(display_, sym);
                if (code == 0) return fail(fmt::format("key 0x{:02X} has no key code on this keyboard", stroke.key));
                fake(code, stroke.down);
            }
        }
        XSync(display_, False);
        return {};
    }

    bool key_down(keys::VirtualKey key) const override {
        std::lock_guard<std::mutex> lk(mutex_);
        char map[32] = {};
        XQueryKeymap(display_, map);
        auto down = [&](KeySym sym) {
            for (int code = 8; code < 256; ++code) {
                if (!((static_cast<unsigned char>(map[code / 8]) >> (code % 8)) & 1u)) continue;
                if (XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, 0) == sym) return true;
            }
            return false;
        };
        switch (key) {
            case vk::kShift: return down(XK_Shift_L) || down(XK_Shift_R);
            case vk::kControl: return down(XK_Control_L) || down(XK_Control_R);
            case 0x12: return down(XK_Alt_L) || down(XK_Alt_R);
            default: {
                const KeySym sym = keysym_of_key(key);
                return sym != 0 && down(sym);
            }
        }
    }

private:
    void fake(KeyCode code, bool down) {
        x11::note_injected_key(code, down);
        XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    }

    // The user's modifiers (held or locked) would change what a plain key types.
    bool modifiers_active() {
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return true;
        return (state.mods & (ShiftMask | LockMask | ControlMask | Mod1Mask | Mod4Mask | Mod5Mask)) != 0 ||
               state.group != 0;
    }

    Status type_character(const KeyStroke& stroke) {
        const KeySym sym = keysym_of_character(stroke.character);
        if (stroke.down) {
            const KeyCode code = XKeysymToKeycode(display_, sym);
            if (code != 0 && !modifiers_active()) {
                for (int level : {0, 1}) {
                    if (XkbKeycodeToKeysym(display_, code, 0, level) != sym) continue;
                    const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
                    if (level == 1 && shift == 0) break;
                    if (level == 1) fake(shift, true);
                    fake(code, true);
                    pressed_[stroke.character] = {code, level == 1 ? shift : KeyCode{0}};
                    return {};
                }
            }
            ORVI_TRY(KeyCode spare, spare_for(stroke.character, sym));
            fake(spare, true);
            pressed_[stroke.character] = {spare, 0};
            return {};
        }
        auto it = pressed_.find(stroke.character);
        if (it == pressed_.end()) return {};
        fake(it->second.code, false);
        if (it->second.shift != 0) fake(it->second.shift, false);
        if (auto use = spare_use_.find(it->second.code); use != spare_use_.end()) use->second.last = Clock::now();
        pressed_.erase(it);
        return {};
    }

    Result<KeyCode> spare_for(char32_t character, KeySym sym) {
        for (auto& [code, use] : spare_use_) {
            if (use.character == character) return code;
        }
        if (spares_.empty()) return fail(std::string("no spare key code is free for typing this character"));
        // The next spare in turn; one used a moment ago waits until its events were read.
        const KeyCode code = spares_[next_spare_++ % spares_.size()];
        Use& use = spare_use_[code];
        const auto ready = use.last + kSpareReuse;
        if (use.character != 0 && Clock::now() < ready) {
            XSync(display_, False);
            std::this_thread::sleep_until(ready);
        }
        KeySym row[4] = {sym, sym, sym, sym};
        XChangeKeyboardMapping(display_, code, 4, row, 1);
        XSync(display_, False);
        use.character = character;
        use.last = Clock::now();
        return code;
    }

    struct Pressed {
        KeyCode code;
        KeyCode shift;
    };
    struct Use {
        char32_t character = 0;
        Clock::time_point last{};
    };

    mutable std::mutex mutex_;
    Display* display_ = nullptr;
    std::vector<KeyCode> spares_;
    std::size_t next_spare_ = 0;
    std::map<KeyCode, Use> spare_use_;
    std::map<char32_t, Pressed> pressed_;
};

}  // namespace

Result<std::shared_ptr<KeyInput>> open_x11_key_input(const std::string& display_name) {
    auto input = std::make_shared<X11KeyInput>();
    ORVI_CHECK(input->open(display_name));
    return std::shared_ptr<KeyInput>(std::move(input));
}

}  // namespace orvi::platform
