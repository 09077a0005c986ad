// The typing settings document: defaults and repair; see the header. The repair reads the
// stored object and builds each group afresh, so one wrong value never spoils its neighbours.
#include "settings_state/detail/settings_document.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <set>
#include <vector>

#include "base/unicode.hpp"
#include "text_action_prompt/text_action_prompt.hpp"

namespace orvi::settings_state {
namespace {

// Lives at namespace scope because group() and the repair code bind const references to it; a
// temporary empty object in its place would leave those references dangling.
const Json kEmptyObject = Json::object();

constexpr const char* kQuickDeepNotice =
    "Die früheren Chat-Steckplätze „Quick“ und „Deep“ gibt es in Orvi Daruza nicht mehr; gespeicherte Anbieter und "
    "Schlüssel bleiben erhalten.";
// Order value of an action that is on no chip list. List positions run from 0 to 2, so 99 sorts
// such an action behind each listed one.
constexpr std::uint64_t kNotInList = 99;
constexpr std::size_t kMaxChips = 3;
constexpr std::size_t kMaxPromptScalars = 500;

// A missing key and a non-object parent both give a static null, so lookups can be chained and
// type-tested without checks in between. The result refers into `object`, which has to outlive it
// and stay unchanged; do not pass a temporary.
const Json& member(const Json& object, const char* key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// A group of the wrong type (null, a list, a string) reads as empty, so each of its fields then
// takes its own fallback.
const Json& group(const Json& stored, const char* key) {
    const Json& g = member(stored, key);
    return g.is_object() ? g : kEmptyObject;
}

// Nothing is coerced: 0, 1, "true" and null all give the fallback.
bool bool_or(const Json& object, const char* key, bool fallback) {
    const Json& v = member(object, key);
    return v.is_boolean() ? v.get<bool>() : fallback;
}

// An empty string is a valid stored value and is kept; the fallback is for missing or non-string
// values.
Json text_or(const Json& object, const char* key, const char* fallback) {
    const Json& v = member(object, key);
    return v.is_string() ? v : Json(fallback);
}

// The first entry of `allowed` doubles as the fallback, so the order in the callers' braces
// matters: {"toggle", "push-to-talk"} makes "toggle" the default. The match is exact, case
// included, and the list must not be empty.
Json one_of(const Json& object, const char* key, std::initializer_list<const char*> allowed) {
    const Json& v = member(object, key);
    if (v.is_string())
        for (const char* a : allowed)
            if (v.get_ref<const std::string&>() == a) return v;
    return Json(*allowed.begin());
}

bool is_finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }
// Also accepts floats without a fraction: 50.0 counts as integral, 50.5 does not.
bool is_integral_number(const Json& v) {
    return v.is_number_integer() || (v.is_number_float() && std::isfinite(v.get<double>()) &&
                                     std::floor(v.get<double>()) == v.get<double>());
}
// Math.round: halves go up.
double round_half_up(double x) { return std::floor(x + 0.5); }
// Stores a signed integer whatever the input's number type was, so 50.0 is kept as 50; settings
// equality tells the two apart. Converting a double outside the int64 range is undefined, so
// callers clamp, check the range or pass a constant first.
Json integer(double x) { return Json(static_cast<std::int64_t>(x)); }

// Two kinds of bad input end differently: a value out of range moves to the nearest bound,
// anything not integral takes the fallback. For silenceSensitivity (0 to 100, fallback 50), 150
// becomes 100, while 70.5 and "70" become 50.
Json clamped_integer(const Json& v, double low, double high, std::int64_t fallback) {
    if (!is_integral_number(v)) return Json(fallback);
    return integer(std::clamp(v.get<double>(), low, high));
}

// Picks from a fixed set by exact comparison, without moving to the nearest entry: with {0, 1000,
// 3000}, 2000 gives the fallback. The matching constant is returned rather than the stored value,
// so 1000.0 is kept as the integer 1000 and 1.25 stays a float.
Json number_from(const Json& v, std::initializer_list<double> allowed, Json fallback) {
    if (!v.is_number()) return fallback;
    for (double a : allowed)
        if (v.get<double>() == a) return a == std::floor(a) ? integer(a) : Json(a);
    return fallback;
}

bool is_builtin(const std::string& id) {
    return std::find(kBuiltinActionIds.begin(), kBuiltinActionIds.end(), id) != kBuiltinActionIds.end();
}

// Null when the id is missing or not a string. The pointer refers into `action` and is valid only
// while that id is left alone.
const std::string* id_of(const Json& action) {
    const Json& id = member(action, "id");
    return id.is_string() ? &id.get_ref<const std::string&>() : nullptr;
}

// Tab, line feed and carriage return pass. Bytes are read as unsigned so that the bytes of
// multi-byte UTF-8 characters (0x80 and up) are not taken for control characters; as signed chars
// they would be negative and match the first test.
bool has_control_character(const std::string& text) {
    for (unsigned char c : text)
        if ((c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F) return true;
    return false;
}

// Measures a normalised copy: CRLF and a lone CR each become one LF, and outer white space does
// not count. "a\r\nb" therefore counts as 3 scalars. The limit is in Unicode scalars, not bytes,
// and 500 itself is still valid. The caller keeps the prompt as stored, not this copy.
bool is_valid_style_prompt(const std::string& prompt) {
    std::string normalised;
    for (std::size_t i = 0; i < prompt.size(); ++i) {
        if (prompt[i] == '\r') {
            normalised.push_back('\n');
            if (i + 1 < prompt.size() && prompt[i + 1] == '\n') ++i;
        } else {
            normalised.push_back(prompt[i]);
        }
    }
    normalised = unicode::trim_white_space(normalised);
    return !has_control_character(normalised) && unicode::scalar_count(normalised) <= kMaxPromptScalars;
}

// Splits at '+', trims each piece and drops empty ones: " Ctrl + A " gives {"Ctrl", "A"}, and
// blank text gives no pieces. The last piece ends at the text's end, which sets `start` to one
// past the size and so stops the loop.
std::vector<std::string> split_pieces(std::string_view text) {
    std::vector<std::string> pieces;
    std::string trimmed = unicode::trim_white_space(text);
    std::size_t start = 0;
    while (start <= trimmed.size()) {
        std::size_t plus = trimmed.find('+', start);
        if (plus == std::string::npos) plus = trimmed.size();
        std::string piece = unicode::trim_white_space(std::string_view(trimmed).substr(start, plus - start));
        if (!piece.empty()) pieces.push_back(std::move(piece));
        start = plus + 1;
    }
    return pieces;
}

// Accepts F1 to F24 in that exact spelling; "F0", "F01", "f5" and "F25" fail. The length and digit
// tests come before std::stoi, which would throw on text without a number.
bool is_function_key(const std::string& name) {
    if (name.size() < 2 || name.size() > 3 || name[0] != 'F') return false;
    if (!std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (name[1] == '0') return false;
    const int n = std::stoi(name.substr(1));
    return n >= 1 && n <= 24;
}

// Names are case-sensitive: "A" is a key, "a" is not. '+' is missing from the punctuation because
// split_pieces uses it up as the separator.
bool is_main_key(const std::string& name) {
    static const std::set<std::string> named = {
        "Backspace", "Enter", "Space", "Tab", "Delete", "End", "Home", "Insert", "PageDown", "PageUp",
        "PrintScreen", "ScrollLock", "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "NumLock",
        "NumpadAdd", "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumpadEqual", "NumpadMultiply",
        "NumpadSubtract", "AudioVolumeDown", "AudioVolumeUp", "AudioVolumeMute", "MediaPlay", "MediaPause",
        "MediaPlayPause", "MediaStop", "MediaTrackNext", "MediaTrackPrevious"};
    if (name.size() == 1) {
        const char c = name[0];
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::string_view("`\\[]',;./=-").find(c) != std::string_view::npos;
    }
    if (name.size() == 7 && name.rfind("Numpad", 0) == 0 && name[6] >= '0' && name[6] <= '9') return true;
    return is_function_key(name) || named.count(name) > 0;
}

// `position` is the action's index in kBuiltinActionIds. The default positions agree with the
// default chip lists only while that array starts with the same ids in the same order, so change
// both together. "joke" starts switched off and on neither list.
Json default_action(std::string_view id, std::uint64_t position) {
    const bool offered = id != "joke";
    const std::uint64_t order = offered ? position : kNotInList;
    Json action = Json::object();
    action["id"] = std::string(id);
    action["enabled"] = offered;
    action["selectionEnabled"] = offered;
    action["dictationOrder"] = order;
    action["selectionOrder"] = order;
    action["prompt"] = text_action_prompt::default_action_prompt(id);
    return action;
}

// A prompt the user wrote is kept. A missing, blank or non-string one, and one recognised as an
// earlier default, is replaced by the current default for this id.
Json repaired_prompt(const std::string& id, const Json& stored) {
    if (!stored.is_string() || unicode::is_blank(stored.get_ref<const std::string&>()) ||
        text_action_prompt::is_legacy_action_prompt(id, stored.get_ref<const std::string&>()))
        return text_action_prompt::default_action_prompt(id);
    return stored;
}

double order_of(const Json& action, const char* key) {
    const Json& v = member(action, key);
    return v.is_number() ? v.get<double>() : 0.0;
}

// Ties one list under "actionLists" to the two action members that mirror it. Note that plain
// "enabled" is the flag of the dictation list alone.
struct ChipList {
    const char* name;
    const char* flag;
    const char* order_key;
};
constexpr ChipList kChipLists[] = {{"dictation", "enabled", "dictationOrder"},
                                   {"selection", "selectionEnabled", "selectionOrder"}};

// The sort is stable, so actions with equal order (such as several at 99) keep their previous
// sequence. The order values have to be finite, since a NaN would break the comparison;
// repair_text_actions sees to that before it sorts.
void sort_by(std::vector<Json>& actions, const char* key) {
    std::stable_sort(actions.begin(), actions.end(),
                     [&](const Json& a, const Json& b) { return order_of(a, key) < order_of(b, key); });
}

// The text actions and the two chip lists of a stored document.
void repair_text_actions(const Json& stored, std::optional<std::uint64_t> version, Json& out) {
    // The pointers refer into `stored`, which stays unchanged during the repair because results go
    // to the separate `out`.
    std::map<std::string, const Json*> stored_actions;  // the last entry per id wins
    if (const Json& list = member(stored, "textActions"); list.is_array())
        for (const auto& a : list)
            if (a.is_object() && id_of(a) && is_builtin(*id_of(a))) stored_actions[*id_of(a)] = &a;

    std::vector<Json> actions;
    // Walks the built-in ids, not the stored list, so the result has each built-in exactly once:
    // unknown stored ids drop out and missing actions come in with their defaults.
    for (std::size_t i = 0; i < kBuiltinActionIds.size(); ++i) {
        const std::string id(kBuiltinActionIds[i]);
        const Json defaults = default_action(id, i);
        auto found = stored_actions.find(id);
        const Json& s = found == stored_actions.end() ? kEmptyObject : *found->second;
        Json action = Json::object();
        action["id"] = id;
        action["enabled"] = bool_or(s, "enabled", defaults["enabled"].get<bool>());
        // Without its own flag, the selection side follows the stored "enabled" before it takes
        // the default: {"enabled": false} alone switches the action off on both sides.
        action["selectionEnabled"] =
            bool_or(s, "selectionEnabled", bool_or(s, "enabled", defaults["selectionEnabled"].get<bool>()));
        // A missing or non-finite order falls back to the built-in index, which gives the sorts
        // below a usable value for each action.
        for (const char* key : {"dictationOrder", "selectionOrder"}) {
            const Json& v = member(s, key);
            action[key] = is_finite_number(v) ? v : Json(static_cast<std::uint64_t>(i));
        }
        action["prompt"] = repaired_prompt(id, member(s, "prompt"));
        // A blank label is left out altogether; others are stored trimmed.
        if (const Json& label = member(s, "label"); label.is_string()) {
            std::string trimmed = unicode::trim_white_space(label.get_ref<const std::string&>());
            if (!trimmed.empty()) action["label"] = trimmed;
        }
        actions.push_back(std::move(action));
    }
    // This sort has to come before the lists are built: its sequence decides how missing actions
    // are appended to a stored list and how ties in the selection order are broken.
    sort_by(actions, "dictationOrder");

    Json lists = Json::object();
    for (const ChipList& list : kChipLists) {
        std::vector<std::string> ids;
        const Json& stored_list = member(group(stored, "actionLists"), list.name);
        // Only a document of the current schema has its stored list believed. Unknown ids and
        // repeats are dropped, so ["improve", "improve", "x"] becomes ["improve"]. The stored
        // flags of recorded actions have no say here.
        if (version == kSchemaVersion && stored_list.is_array()) {
            for (const auto& entry : stored_list)
                if (entry.is_string() && is_builtin(entry.get<std::string>()) &&
                    std::find(ids.begin(), ids.end(), entry.get<std::string>()) == ids.end())
                    ids.push_back(entry.get<std::string>());
            // Adds built-ins for which the document has no record, if their default flag is on. An
            // action that is recorded but not listed stays off the list, as it was taken off or
            // left out there.
            for (const auto& a : actions)
                if (!stored_actions.count(*id_of(a)) && a[list.flag].get<bool>() &&
                    std::find(ids.begin(), ids.end(), *id_of(a)) == ids.end())
                    ids.push_back(*id_of(a));
        } else {
            // Other versions, or a list of the wrong type, derive the list from flags and order.
            // With improve at 2, shorten at 0 and professional at 1, all switched on, it becomes
            // shorten, professional, improve.
            std::vector<Json> ordered = actions;
            sort_by(ordered, list.order_key);
            for (const auto& a : ordered)
                if (a[list.flag].get<bool>()) ids.push_back(*id_of(a));
        }
        // Cut before the flags are rewritten, so an action beyond the third place also loses its
        // flag and position.
        if (ids.size() > kMaxChips) ids.resize(kMaxChips);
        lists[list.name] = ids;
        // The list is now the authority, and the flags and positions are rewritten to match it.
        // For ["shorten", "improve"], shorten gets true and 0, improve true and 1, the others
        // false and 99. Each pass writes its own list's flag and order, so the dictation pass does
        // not disturb the selection pass.
        for (auto& a : actions) {
            auto pos = std::find(ids.begin(), ids.end(), *id_of(a));
            a[list.flag] = pos != ids.end();
            a[list.order_key] = pos == ids.end() ? kNotInList : static_cast<std::uint64_t>(pos - ids.begin());
        }
    }
    // Sorted again because the positions may have changed above; actions off the dictation list
    // share 99 and keep their earlier sequence.
    sort_by(actions, "dictationOrder");
    out["textActions"] = Json(actions);
    out["actionLists"] = std::move(lists);
}

// `defaults` supplies the language alone; the other fallbacks are written out here. `rec` is read
// because sound settings may still sit in the recording group.
Json repair_general(const Json& stored, const Json& defaults) {
    const Json& g = group(stored, "general");
    const Json& rec = group(stored, "recording");
    Json out = Json::object();
    out["language"] = text_or(g, "language", defaults["language"].get_ref<const std::string&>().c_str());
    out["theme"] = text_or(g, "theme", "system");
    out["accentSource"] = text_or(g, "accentSource", "app");
    out["interfaceScale"] = member(g, "interfaceScale").is_number() ? member(g, "interfaceScale") : Json(100);
    out["keepRunningInTray"] = bool_or(g, "keepRunningInTray", true);
    out["alwaysOnTop"] = bool_or(g, "alwaysOnTop", true);
    out["pillEnabled"] = bool_or(g, "pillEnabled", true);
    // Comparing against the one alternative value sends everything else, wrong types included, to
    // the default. The next two fields work the same way.
    out["pillStyle"] = member(g, "pillStyle") == "mini" ? "mini" : "normal";
    out["pillExpand"] = member(g, "pillExpand") == "click" ? "click" : "hover";
    out["pillPosition"] = member(g, "pillPosition") == "bottom" ? "bottom" : "top";
    const Json& size = member(g, "pillSize");
    // Rounds to steps of ten, then clamps: 34 gives 30, 35 gives 40 and 250 gives 100. Clamping
    // has to come last, as 4 rounds to 0 and is only then lifted to 10.
    out["pillSize"] = is_finite_number(size)
                          ? integer(std::clamp(round_half_up(size.get<double>() / 10) * 10, 10.0, 100.0))
                          : Json(30);
    out["pillChips"] = bool_or(g, "pillChips", true);
    out["showLab"] = bool_or(g, "showLab", false);

    // A boolean "soundEnabled" decides. Without one, the separate start and stop sounds are
    // merged: sound is on if either was on. With neither present it stays on.
    bool sound = true;
    if (member(g, "soundEnabled").is_boolean()) {
        sound = member(g, "soundEnabled").get<bool>();
    } else {
        // One group is chosen as a whole: a single start or stop flag in "general" hides both
        // flags in "recording". A flag missing from the chosen group counts as off, so
        // {"startSound": false} alone gives no sound.
        const Json& holder =
            (member(g, "startSound").is_boolean() || member(g, "stopSound").is_boolean()) ? g : rec;
        if (member(holder, "startSound").is_boolean() || member(holder, "stopSound").is_boolean())
            sound = bool_or(holder, "startSound", false) || bool_or(holder, "stopSound", false);
    }
    out["soundEnabled"] = sound;
    out["soundStyle"] = member(g, "soundStyle") == "ui" ? Json("clean") : one_of(g, "soundStyle", {"clean", "water", "beep"});
    // A number in "general" wins even when it is out of range; "recording" is asked only when
    // there is none. The result is then rounded and clamped, so 72.5 becomes 73 and -5 becomes 0,
    // while 60 stands for no usable number in either group.
    const Json& volume = is_finite_number(member(g, "soundVolume")) ? member(g, "soundVolume") : member(rec, "soundVolume");
    out["soundVolume"] =
        is_finite_number(volume) ? integer(std::clamp(round_half_up(volume.get<double>()), 0.0, 100.0)) : Json(60);
    out["vibration"] = one_of(g, "vibration", {"medium", "off", "gentle", "strong"});
    return out;
}

Json repair_recording(const Json& stored) {
    const Json& r = group(stored, "recording");
    Json out = Json::object();
    const Json& accelerator = member(r, "accelerator");
    // Refuses blank text and otherwise keeps the stored spelling; the syntax test in
    // is_valid_accelerator is applied to the show-window shortcut, not here.
    out["accelerator"] = accelerator.is_string() && !unicode::is_blank(accelerator.get_ref<const std::string&>())
                             ? accelerator
                             : Json("CmdOrCtrl+Space");
    if (const Json& w = member(r, "acceleratorWarning"); w.is_string() && !w.get_ref<const std::string&>().empty())
        out["acceleratorWarning"] = w;
    out["mode"] = one_of(r, "mode", {"toggle", "push-to-talk"});
    out["microphone"] = text_or(r, "microphone", "");
    out["prebufferMs"] = number_from(member(r, "prebufferMs"), {0, 1000, 3000}, Json(0));
    out["audioWhileRecording"] = one_of(r, "audioWhileRecording", {"pause", "off", "mute"});
    out["bluetoothMicrophone"] = bool_or(r, "bluetoothMicrophone", false);
    out["speedFactor"] = number_from(member(r, "speedFactor"), {1, 1.1, 1.25, 1.4}, Json(1));
    out["cutSilence"] = bool_or(r, "cutSilence", true);
    out["silenceSensitivity"] = clamped_integer(member(r, "silenceSensitivity"), 0, 100, 50);
    out["minimumPauseMs"] = clamped_integer(member(r, "minimumPauseMs"), 100, 5000, 1000);
    return out;
}

// Entries keep their order, and those that are not objects are skipped. `below_8` is also true for
// a document without a readable version.
Json repair_providers(const Json& stored, bool below_8) {
    Json out = Json::array();
    const Json& list = member(stored, "providers");
    if (!list.is_array()) return out;
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        Json p = entry;  // unknown fields stay
        p.erase("pricing");
        // Documents below version 8 get each provider switched on. From version 8 on, only a
        // literal false switches one off; a missing or mistyped flag means on.
        p["enabled"] = below_8 || member(entry, "enabled") != false;
        p["keyPresent"] = bool_or(entry, "keyPresent", false);
        p["cachedModels"] = member(entry, "cachedModels").is_array() ? member(entry, "cachedModels") : Json::array();
        Json transcription = Json::array();
        if (const Json& models = member(entry, "cachedTranscriptionModels"); models.is_array())
            for (const auto& m : models)
                if (m.is_string()) transcription.push_back(m);
        p["cachedTranscriptionModels"] = std::move(transcription);
        out.push_back(std::move(p));
    }
    return out;
}

Json repair_byok_slots(const Json& stored, bool below_8) {
    // Slots in documents below version 8 are ignored, which leaves provider and model empty and
    // reasoning at "low".
    const Json& slots = below_8 ? kEmptyObject : group(stored, "byokSlots");
    const Json& t = group(slots, "transcription");
    const Json& x = group(slots, "text");
    Json out = Json::object();
    out["transcription"] = {{"provider", text_or(t, "provider", "")}, {"model", text_or(t, "model", "")}};
    out["text"] = {{"provider", text_or(x, "provider", "")},
                   {"model", text_or(x, "model", "")},
                   {"reasoning", one_of(x, "reasoning", {"low", "medium", "high"})}};
    return out;
}

Json repair_lab(const Json& stored) {
    const Json& lab = group(stored, "lab");
    const Json& advanced = group(stored, "advanced");
    Json out = Json::object();
    out["adaptiveStopTail"] = bool_or(lab, "adaptiveStopTail", true);
    // Falls back to the same setting under "advanced", then to false. It has to read the stored
    // document, because the rebuilt "advanced" group no longer has this member.
    out["mockTranscription"] = bool_or(lab, "mockTranscription", bool_or(advanced, "mockTranscription", false));
    // Here presence decides, not type: a mistyped delay under "lab" hides the one under "advanced"
    // and ends as 1200.
    const Json& delay = lab.contains("mockTranscriptionDelayMs") ? member(lab, "mockTranscriptionDelayMs")
                                                                  : member(advanced, "mockTranscriptionDelayMs");
    // A delay out of range is replaced, not clamped: 60000 is kept, 70000 and 500.5 become 1200.
    out["mockTranscriptionDelayMs"] =
        is_integral_number(delay) && delay.get<double>() >= 0 && delay.get<double>() <= 60000 ? integer(delay.get<double>())
                                                                                             : Json(1200);
    out["artificialError"] = bool_or(lab, "artificialError", false);
    out["keepTrimmedAudio"] = bool_or(lab, "keepTrimmedAudio", false);
    out["forceLocalFirst"] = bool_or(lab, "forceLocalFirst", false);
    return out;
}

// Keeps the strings in order and drops other entries. `drop_empty` removes "" but not strings of
// white space.
Json text_list(const Json& list, bool drop_empty) {
    Json out = Json::array();
    if (!list.is_array()) return out;
    for (const auto& m : list)
        if (m.is_string() && !(drop_empty && m.get_ref<const std::string&>().empty())) out.push_back(m);
    return out;
}

}  // namespace

// The library may store a non-negative integer as signed, for instance when it was built from a
// C++ int, so the value is read through whichever type it has.
bool is_unsigned_integer(const Json& value, std::uint64_t expected) {
    if (json::number_kind(value) != json::NumberKind::Unsigned) return false;
    return value.is_number_unsigned() ? value.get<std::uint64_t>() == expected
                                      : static_cast<std::uint64_t>(value.get<std::int64_t>()) == expected;
}

// Empty for a non-object document, a missing version or one of the wrong kind. The repair treats
// that as older than version 8.
std::optional<std::uint64_t> unsigned_version(const Json& document) {
    const Json& v = member(document, "version");
    if (json::number_kind(v) != json::NumberKind::Unsigned) return std::nullopt;
    return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

std::size_t compact_size_bytes(const Json& value) { return json::compact(value).size(); }

// The last piece must be a main key, and it needs a modifier before it unless it is a function key
// on its own. "Alt+5" and "F5" pass; "5", "Shift" and empty text do not.
bool is_valid_accelerator(std::string_view text) {
    const auto pieces = split_pieces(text);
    if (pieces.empty()) return false;
    const std::string& key = pieces.back();
    if (!is_main_key(key)) return false;
    static const std::set<std::string> modifiers = {"Alt", "Control", "Ctrl", "Cmd", "Command", "CmdOrCtrl", "Shift", "Super"};
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
        if (modifiers.count(pieces[i])) return true;
    return pieces.size() == 1 && is_function_key(key);
}

// Defaults to copying: a missing or non-boolean value counts as true, the same fallback the repair
// uses, so both agree on an unrepaired document.
bool always_copy_to_clipboard(const Json& settings) {
    const Json* value = json::pointer(settings, "/insert/alwaysCopyToClipboard");
    return value == nullptr || !value->is_boolean() || value->get<bool>();
}

// The repair restates most of these values as its own fallbacks and takes just the language from
// here, so a changed default has to be changed in both places. Built-in actions share
// default_action.
Json default_typing_settings(std::string_view language) {
    Json d = Json::object();
    d["version"] = kSchemaVersion;
    d["modelSource"] = "orviki";
    d["onboardingCompleted"] = false;
    d["readyNoticeShown"] = false;
    d["introductionHintsShown"] = Json::array();
    d["general"] = {{"language", std::string(language)}, {"theme", "system"}, {"accentSource", "app"},
                    {"interfaceScale", 100}, {"keepRunningInTray", true}, {"alwaysOnTop", true},
                    {"pillEnabled", true}, {"pillStyle", "normal"}, {"pillExpand", "hover"},
                    {"pillPosition", "top"}, {"pillSize", 30}, {"pillChips", true}, {"showLab", false},
                    {"soundEnabled", true}, {"soundStyle", "clean"}, {"soundVolume", 60}, {"vibration", "medium"}};
    d["shortcuts"] = {{"showWindow", {{"accelerator", "Alt+5"}, {"enabled", true}}}};
    // Empty lists have to be spelled Json::array(); empty braces would give null.
    d["providers"] = Json::array();
    d["byokSlots"] = {{"transcription", {{"provider", ""}, {"model", ""}}},
                      {"text", {{"provider", ""}, {"model", ""}, {"reasoning", "low"}}}};
    d["recording"] = {{"accelerator", "CmdOrCtrl+Space"}, {"mode", "toggle"}, {"microphone", ""},
                      {"prebufferMs", 0}, {"audioWhileRecording", "pause"}, {"bluetoothMicrophone", false},
                      {"speedFactor", 1}, {"cutSilence", true}, {"silenceSensitivity", 50},
                      {"minimumPauseMs", 1000}};
    d["models"] = {{"language", "auto"}};
    d["text"] = {{"vocabulary", ""}, {"prompt", ""}, {"replacePairs", Json::array()}};
    d["dictionary"] = {{"learningEnabled", true}, {"learnedTerms", Json::array()}, {"postReadEnabled", false}};
    d["insert"] = {{"method", "auto"}, {"autoInsert", true}, {"adaptToContext", true}, {"alwaysCopyToClipboard", true}};
    d["service"] = {{"baseUrl", ""}};
    const Json chips = Json::array({"improve", "shorten", "professional"});
    d["actionLists"] = {{"dictation", chips}, {"selection", chips}};
    Json actions = Json::array();
    for (std::size_t i = 0; i < kBuiltinActionIds.size(); ++i) actions.push_back(default_action(kBuiltinActionIds[i], i));
    d["textActions"] = std::move(actions);
    d["history"] = {{"retentionDays", 30}, {"saveAudio", true}};
    d["statsRange"] = "7d";
    d["lab"] = {{"adaptiveStopTail", true}, {"mockTranscription", false}, {"mockTranscriptionDelayMs", 1200},
                {"artificialError", false}, {"keepTrimmedAudio", false}, {"forceLocalFirst", false}};
    d["diagnostics"] = {{"enabled", true}, {"trace", true}, {"firstRunNoticeShown", false}};
    d["advanced"] = {{"logLevel", "debug"}, {"autoCheckUpdates", true}};
    d["migrationNotices"] = Json::array();
    d["legacyUninstallHintShown"] = false;
    return d;
}

// Reads only from `stored` and writes only to `out`, so groups may draw on each other's old
// members (lab on advanced, general on recording) whatever the order of the steps. Anything but an
// object is repaired as an empty one.
Json repair_typing_settings(const Json& stored_value, const PlatformShortcutDefaults& platform) {
    const Json& stored = stored_value.is_object() ? stored_value : kEmptyObject;
    const auto version = unsigned_version(stored);
    // Tests presence, not type. A document with "version": "8" has a version but no readable
    // number: it counts as an existing set-up and also as below 8.
    const bool has_version = stored.contains("version");
    const bool below_8 = !version || *version < 8;
    const Json defaults = default_typing_settings("en");

    Json out = stored;  // unknown top-level keys are carried through
    for (std::string_view removed : kRemovedTopLevelKeys) out.erase(std::string(removed));

    // Raises the version but does not lower it: 5 becomes 9, while 12 stays 12.
    out["version"] = version ? std::max(*version, kSchemaVersion) : kSchemaVersion;
    out["modelSource"] = member(stored, "modelSource") == "byok" && !below_8 ? "byok" : "orviki";
    // A document that carries a version comes from an existing set-up, so missing flags count as
    // done and the user is not led through the introduction again. Without a version they start as
    // false.
    out["onboardingCompleted"] = bool_or(stored, "onboardingCompleted", has_version);
    out["readyNoticeShown"] = bool_or(stored, "readyNoticeShown", has_version);
    if (const Json& hints = member(stored, "introductionHintsShown"); hints.is_array()) {
        Json kept = Json::array();
        for (const auto& h : hints)
            if (h == "offline") kept.push_back(h);
        out["introductionHintsShown"] = std::move(kept);
    } else {
        out["introductionHintsShown"] = has_version ? Json::array({"offline"}) : Json::array();
    }

    out["general"] = repair_general(stored, defaults["general"]);

    const Json& show = group(group(stored, "shortcuts"), "showWindow");
    Json show_window = Json::object();
    const Json& accelerator = member(show, "accelerator");
    std::string trimmed =
        accelerator.is_string() ? unicode::trim_white_space(accelerator.get_ref<const std::string&>()) : std::string();
    // The test and the stored result both use the trimmed text; an invalid shortcut gives way to
    // the platform's default.
    show_window["accelerator"] = is_valid_accelerator(trimmed) ? trimmed : platform.show_window;
    // A stored false is overridden: this shortcut is on after each repair.
    show_window["enabled"] = true;
    if (member(show, "warning").is_string()) show_window["warning"] = member(show, "warning");
    out["shortcuts"] = {{"showWindow", std::move(show_window)}};

    out["providers"] = repair_providers(stored, below_8);
    out["byokSlots"] = repair_byok_slots(stored, below_8);
    out["recording"] = repair_recording(stored);

    const Json& language = member(group(stored, "models"), "language");
    std::string languages =
        language.is_string() ? unicode::trim_white_space(language.get_ref<const std::string&>()) : std::string();
    out["models"] = {{"language", languages.empty() ? std::string("auto") : languages}};

    const Json& text = group(stored, "text");
    // A pair needs a non-blank "from", but "to" may be empty, which replaces the term with
    // nothing. Kept pairs are copied whole, with any further members.
    Json pairs = Json::array();
    if (const Json& stored_pairs = member(text, "replacePairs"); stored_pairs.is_array())
        for (const auto& pair : stored_pairs)
            if (pair.is_object() && member(pair, "from").is_string() &&
                !unicode::is_blank(member(pair, "from").get_ref<const std::string&>()) && member(pair, "to").is_string())
                pairs.push_back(pair);
    const Json& prompt = member(text, "prompt");
    // A prompt that is too long or has control characters is dropped whole, not shortened.
    out["text"] = {{"vocabulary", text_or(text, "vocabulary", "")},
                   {"prompt", prompt.is_string() && is_valid_style_prompt(prompt.get<std::string>()) ? prompt : Json("")},
                   {"replacePairs", std::move(pairs)}};

    const Json& dictionary = group(stored, "dictionary");
    out["dictionary"] = {{"learningEnabled", bool_or(dictionary, "learningEnabled", true)},
                         {"learnedTerms", text_list(member(dictionary, "learnedTerms"), true)},
                         {"postReadEnabled", bool_or(dictionary, "postReadEnabled", false)}};

    const Json& insert = group(stored, "insert");
    out["insert"] = {{"method", one_of(insert, "method", {"auto", "paste_ctrl_v", "paste_ctrl_shift_v",
                                                          "paste_shift_insert", "send_input", "accessibility"})},
                     {"autoInsert", bool_or(insert, "autoInsert", true)},
                     {"adaptToContext", bool_or(insert, "adaptToContext", true)},
                     {"alwaysCopyToClipboard", bool_or(insert, "alwaysCopyToClipboard", true)}};

    const Json& base_url = member(group(stored, "service"), "baseUrl");
    // The address is taken over from version 4 on; older or versionless documents get an empty
    // one.
    out["service"] = {{"baseUrl", base_url.is_string() && version && *version >= 4 ? base_url : Json("")}};

    // Passes the version itself rather than `below_8`, since stored chip lists count only at the
    // current schema version: a version 8 document still has its lists derived from flags.
    repair_text_actions(stored, version, out);

    const Json& history = group(stored, "history");
    const Json& days = member(history, "retentionDays");
    Json retention = 30;
    // 90 is mapped to 60 explicitly, because number_from would turn it into 30 like any other
    // number outside the set, such as 45.
    if (days == "forever") retention = "forever";
    else if (days.is_number() && days.get<double>() == 90) retention = 60;
    else if (days.is_number()) retention = number_from(days, {7, 30, 60}, Json(30));
    out["history"] = {{"retentionDays", retention}, {"saveAudio", bool_or(history, "saveAudio", true)}};

    out["statsRange"] = one_of(stored, "statsRange", {"7d", "30d", "all"});
    out["lab"] = repair_lab(stored);

    Json diagnostics = group(stored, "diagnostics");  // other keys stay
    diagnostics["enabled"] = bool_or(diagnostics, "enabled", true);
    diagnostics["trace"] = bool_or(diagnostics, "trace", true);
    diagnostics["firstRunNoticeShown"] = bool_or(diagnostics, "firstRunNoticeShown", false);
    out["diagnostics"] = std::move(diagnostics);

    const Json& advanced = group(stored, "advanced");
    // Rebuilt from two members, so others in this group do not carry over; the mock transcription
    // settings were already read into "lab".
    out["advanced"] = {{"logLevel", one_of(advanced, "logLevel", {"debug", "error", "warn", "info"})},
                       {"autoCheckUpdates", bool_or(advanced, "autoCheckUpdates", true)}};

    Json notices = text_list(member(stored, "migrationNotices"), false);
    // Tells users of documents below version 8 about the removed slots. The search keeps the
    // notice from appearing twice when the stored list already has it, and a fresh document
    // without a version gets none.
    if (has_version && below_8 && std::find(notices.begin(), notices.end(), Json(kQuickDeepNotice)) == notices.end())
        notices.push_back(kQuickDeepNotice);
    out["migrationNotices"] = std::move(notices);
    // Fills in a missing member only; a present value came along with the copy of `stored` and is
    // kept as it is.
    if (!stored.contains("legacyUninstallHintShown")) out["legacyUninstallHintShown"] = false;
    return out;
}

}  // namespace orvi::settings_state
