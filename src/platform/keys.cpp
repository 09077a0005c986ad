#include "platform/detail/keys.hpp"

#include "base/unicode.hpp"

#include <array>
#include <charconv>
#include <vector>


namespace orvi::platform::keys {

namespace {

struct NamedKey {
    std::string_view name;
    VirtualKey code;
};

// In reverse lookups the first entry with a code wins (0x0D is "Enter").
constexpr std::array<NamedKey, 41> kKeyTable{{
    {"Space", 0x20},          {"Enter", 0x0D},          {"Tab", 0x09},
    {"Backspace", 0x08},      {"Delete", 0x2E},         {"End", 0x23},
    {"Home", 0x24},           {"Insert", 0x2D},         {"PageUp", 0x21},
    {"PageDown", 0x22},       {"ArrowLeft", 0x25},      {"ArrowUp", 0x26},
    {"ArrowRight", 0x27},     {"ArrowDown", 0x28},      {"PrintScreen", 0x2C},
    {"ScrollLock", 0x91},     {"NumLock", 0x90},        {"NumpadMultiply", 0x6A},
    {"NumpadAdd", 0x6B},      {"NumpadSubtract", 0x6D}, {"NumpadDecimal", 0x6E},
    {"NumpadDivide", 0x6F},   {"AudioVolumeMute", 0xAD}, {"AudioVolumeDown", 0xAE},
    {"AudioVolumeUp", 0xAF},  {"MediaTrackNext", 0xB0}, {"MediaTrackPrevious", 0xB1},
    {"MediaStop", 0xB2},      {"MediaPlayPause", 0xB3}, {";", 0xBA},
    {"=", 0xBB},              {",", 0xBC},              {"-", 0xBD},
    {".", 0xBE},              {"/", 0xBF},              {"`", 0xC0},
    {"[", 0xDB},              {"\\", 0xDC},             {"]", 0xDD},
    {"'", 0xDE},              {"NumpadEnter", 0x0D},
}};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return unicode::ascii_lower(a) == unicode::ascii_lower(b);
}

// A decimal number filling all of `digits`, or nothing.
std::optional<unsigned> decimal(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    if (digits.size() > 6) return 1000000u;  // far out of range, but a number
    unsigned value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

std::optional<std::uint8_t> modifier_of(std::string_view piece) {
    const std::string word = unicode::ascii_lower(piece);
    if (word == "alt" || word == "option") return kAlt;
    if (word == "win" || word == "cmd" || word == "meta" || word == "super" || word == "command") return kWin;
    if (word == "ctrl" || word == "control" || word == "cmdorctrl" || word == "commandorcontrol") return kCtrl;
    if (word == "shift") return kShift;
    return std::nullopt;
}

std::optional<VirtualKey> key_of(std::string_view name) {
    if (name.size() == 1) {
        char c = name[0];
        if (c >= 'a' && c <= 'z') return static_cast<VirtualKey>(c - 'a' + 'A');
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<VirtualKey>(c);
    }
    if (name.size() > 1 && (name[0] == 'F' || name[0] == 'f')) {
        if (auto n = decimal(name.substr(1))) {
            if (*n >= 1 && *n <= 24) return static_cast<VirtualKey>(0x6F + *n);
            return std::nullopt;
        }
    }
    if (name.size() > 6 && name.substr(0, 6) == "Numpad") {
        if (auto n = decimal(name.substr(6))) {
            if (*n <= 9) return static_cast<VirtualKey>(0x60 + *n);
            return std::nullopt;
        }
    }
    for (const auto& entry : kKeyTable) {
        if (equals_ignoring_ascii_case(entry.name, name)) return entry.code;
    }
    return std::nullopt;
}

}  // namespace

std::optional<KeyCombination> parse_hook_accelerator(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = text.find('+', start);
        std::string piece =
            unicode::trim_white_space(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
        if (!piece.empty()) pieces.push_back(std::move(piece));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (pieces.empty()) return std::nullopt;
    KeyCombination combination;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        auto bit = modifier_of(pieces[i]);
        if (!bit) return std::nullopt;
        combination.modifiers |= *bit;
    }
    auto key = key_of(pieces.back());
    if (!key) return std::nullopt;
    combination.key = *key;
    return combination;
}

std::uint32_t shortcut_id(KeyCombination combination) {
    return (static_cast<std::uint32_t>(combination.modifiers) << 16) | combination.key;
}

std::optional<std::string> capture_key_name(VirtualKey key) {
    if ((key >= 0x30 && key <= 0x39) || (key >= 0x41 && key <= 0x5A)) return std::string(1, static_cast<char>(key));
    if (key >= 0x70 && key <= 0x87) return "F" + std::to_string(key - 0x6F);
    if (key >= 0x60 && key <= 0x69) return "Numpad" + std::to_string(key - 0x60);
    for (const auto& entry : kKeyTable) {
        if (entry.code == key) return std::string(entry.name);
    }
    return std::nullopt;
}

bool is_modifier_key(VirtualKey key) { return modifier_bit(key) != 0; }

std::uint8_t modifier_bit(VirtualKey key) {
    switch (key) {
        case 0x10: case 0xA0: case 0xA1: return kShift;
        case 0x11: case 0xA2: case 0xA3: return kCtrl;
        case 0x12: case 0xA4: case 0xA5: return kAlt;
        case kLeftWin: case kRightWin: return kWin;
        default: return 0;
    }
}

}  // namespace orvi::platform::keys
