#include "platform/detail/x11_keysyms.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <utility>
#include <vector>

namespace orvi::platform {

unsigned long keysym_of_virtual_key(keys::VirtualKey key) {
    if (key >= 'A' && key <= 'Z') return XK_a + (key - 'A');
    if (key >= '0' && key <= '9') return XK_0 + (key - '0');
    if (key >= 0x70 && key <= 0x87) return XK_F1 + (key - 0x70);
    if (key >= 0x60 && key <= 0x69) return XK_KP_0 + (key - 0x60);
    switch (key) {
        case 0x20: return XK_space;
        case 0x0D: return XK_Return;
        case 0x09: return XK_Tab;
        case 0x08: return XK_BackSpace;
        case 0x2E: return XK_Delete;
        case 0x23: return XK_End;
        case 0x24: return XK_Home;
        case 0x2D: return XK_Insert;
        case 0x21: return XK_Prior;
        case 0x22: return XK_Next;
        case 0x25: return XK_Left;
        case 0x26: return XK_Up;
        case 0x27: return XK_Right;
        case 0x28: return XK_Down;
        case 0x2C: return XK_Print;
        case 0x91: return XK_Scroll_Lock;
        case 0x90: return XK_Num_Lock;
        case 0x6A: return XK_KP_Multiply;
        case 0x6B: return XK_KP_Add;
        case 0x6D: return XK_KP_Subtract;
        case 0x6E: return XK_KP_Decimal;
        case 0x6F: return XK_KP_Divide;
        case 0xAD: return XF86XK_AudioMute;
        case 0xAE: return XF86XK_AudioLowerVolume;
        case 0xAF: return XF86XK_AudioRaiseVolume;
        case 0xB0: return XF86XK_AudioNext;
        case 0xB1: return XF86XK_AudioPrev;
        case 0xB2: return XF86XK_AudioStop;
        case 0xB3: return XF86XK_AudioPlay;
        case 0xBA: return XK_semicolon;
        case 0xBB: return XK_equal;
        case 0xBC: return XK_comma;
        case 0xBD: return XK_minus;
        case 0xBE: return XK_period;
        case 0xBF: return XK_slash;
        case 0xC0: return XK_grave;
        case 0xDB: return XK_bracketleft;
        case 0xDC: return XK_backslash;
        case 0xDD: return XK_bracketright;
        case 0xDE: return XK_apostrophe;
        default: return 0;
    }
}

keys::VirtualKey virtual_key_of_keysym(unsigned long keysym) {
    switch (keysym) {
        case XK_Shift_L: return 0xA0;
        case XK_Shift_R: return 0xA1;
        case XK_Control_L: return 0xA2;
        case XK_Control_R: return 0xA3;
        case XK_Alt_L: return 0xA4;
        case XK_Alt_R: return 0xA5;
        case XK_Super_L: return keys::kLeftWin;
        case XK_Super_R: return keys::kRightWin;
        case XK_Escape: return keys::kEscape;
        case XK_KP_Enter: return 0x0D;
        default: break;
    }
    if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
    // Every code below 0x100 that has a symbol, looked up once.
    static const auto table = [] {
        std::vector<std::pair<unsigned long, keys::VirtualKey>> out;
        for (unsigned code = 1; code < 0x100; ++code) {
            const auto key = static_cast<keys::VirtualKey>(code);
            if (unsigned long sym = keysym_of_virtual_key(key)) out.emplace_back(sym, key);
        }
        return out;
    }();
    for (const auto& [sym, key] : table) {
        if (sym == keysym) return key;
    }
    return 0;
}

}  // namespace orvi::platform
