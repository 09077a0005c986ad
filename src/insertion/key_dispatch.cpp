/*
 * Chooses how text reaches a target window and sends it there. The setting gives a method, the
 * method and the window classes give a chord, and dispatch_input checks the target, fills the
 * clipboard where needed, checks again and sends the keys. Chords go through a KeySession, which
 * records the keys it holds down and lets them go when it ends, so an early return leaves none of
 * them recorded as held. Typed text goes out as one batch without a session.
 */
#include "insertion/detail/key_dispatch.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "insertion/detail/clipboard_ops.hpp"
#include "insertion/detail/utf.hpp"

namespace orvi::insertion {

namespace {

namespace vk = platform::vk;
using platform::KeyStroke;
using namespace std::chrono_literals;

// The names of the methods; "clipboard_paste", an older name of auto, is read and never written.
constexpr std::array<std::pair<std::string_view, InsertMethod>, 8> kMethodNames{{
    {"auto", InsertMethod::Auto},
    {"clipboard_paste", InsertMethod::Auto},
    {"paste_ctrl_v", InsertMethod::PasteCtrlV},
    {"paste_ctrl_shift_v", InsertMethod::PasteCtrlShiftV},
    {"paste_shift_insert", InsertMethod::PasteShiftInsert},
    {"send_input", InsertMethod::SendInput},
    {"clipboard_only", InsertMethod::ClipboardOnly},
    {"accessibility", InsertMethod::Accessibility},
}};

// Terminals. Each pastes with Shift+Insert, xterm, the VTE terminals and most others the PRIMARY
// selection, the rest the clipboard; the paste borrows both. Ctrl+Shift+V, where a terminal has
// it at all, makes the VTE terminals ask before they paste several lines.
constexpr std::array<std::string_view, 30> kTerminalClasses{
    "putty", "mintty", "xterm", "uxterm", "kitty", "gnome-terminal", "gnome-terminal-server", "konsole",
    "xfce4-terminal", "alacritty", "terminator", "tilix", "urxvt", "rxvt", "st", "st-256color", "wezterm",
    "org.wezfurlong.wezterm", "foot", "lxterminal", "mate-terminal", "qterminal", "sakura", "terminology",
    "guake", "yakuake", "kgx", "org.gnome.console", "consolewindowclass", "cascadia_hosting_window_class"};

// A missing class becomes an empty string, which matches none of the names compared here.
std::string lower(const std::optional<std::string>& text) { return text ? unicode::ascii_lower(*text) : std::string(); }

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// With no window in front the optional is empty and equals no window.
bool foreground_is(const Desktop& desktop, NativeWindow window) { return desktop.windows.foreground_window() == window; }

}  // namespace

// The first match in the table wins, so auto must stay ahead of its older name.
std::string_view insert_method_name(InsertMethod method) {
    for (const auto& [text, named] : kMethodNames) {
        if (named == method) return text;
    }
    return "unresolved";
}

std::optional<InsertMethod> insert_method_of(std::string_view name) {
    for (const auto& [text, method] : kMethodNames) {
        if (text == name) return method;
    }
    return std::nullopt;
}

// Names in table order, the older name of auto included, since it is accepted as input.
std::string insert_method_names() {
    std::string names;
    for (const auto& [text, method] : kMethodNames) {
        if (!names.empty()) names += ", ";
        names.append("`").append(text).append("`");
    }
    return names;
}

std::string_view paste_chord_name(PasteChord chord) {
    switch (chord) {
        case PasteChord::CtrlV: return "ctrl_v";
        case PasteChord::CtrlShiftV: return "ctrl_shift_v";
        case PasteChord::ShiftInsert: return "shift_insert";
        case PasteChord::Typed: break;
    }
    return "none";
}

// Adds the chord that auto settled on, as in "auto/ctrl_v". A fixed method already names its chord
// and stays as it is, and auto without a chord gives "auto".
std::string insertion_method_label(InsertMethod method, PasteChord chord) {
    if (method == InsertMethod::Auto && chord != PasteChord::Typed) return "auto/" + std::string(paste_chord_name(chord));
    return std::string(insert_method_name(method));
}

// Takes a string, or an object with a single key whose value is null, so {"send_input": null}
// means the same as "send_input". A missing setting, another shape or an unknown name gives auto.
InsertMethod insert_method_setting(const Json& settings) {
    const Json* value = json::pointer(settings, "/insert/method");
    if (!value) return InsertMethod::Auto;
    std::string name;
    if (value->is_string()) {
        name = value->get<std::string>();
    } else if (value->is_object() && value->size() == 1 && value->begin().value().is_null()) {
        name = value->begin().key();
    } else {
        return InsertMethod::Auto;
    }
    return insert_method_of(name).value_or(InsertMethod::Auto);
}

TargetFocusInfo read_target_focus_info(const Desktop& desktop, NativeWindow window) {
    TargetFocusInfo info;
    info.window_class = desktop.windows.class_name(window);
    info.kind = desktop.windows.kind(window);
    // X11 keeps no caret of its own: only the focus window tells where keys go.
    if (auto focus = desktop.windows.focus_window()) {
        const auto top = desktop.windows.top_level_of(*focus);
        // A focus in another top-level window is ignored, which leaves focus_present and the
        // focused class at their defaults.
        if (top == window) {
            info.focus_present = true;
            info.focus_is_window = *focus == window;
            info.focused_class = desktop.windows.class_name(*focus);
            // A focus window without a readable class takes the class of the target, so the class
            // tests still have something to compare.
            if (!info.focused_class) info.focused_class = info.window_class;
        }
    }
    return info;
}

// The list is in lower case, so the class is lowered first: "XTerm" is found as "xterm".
bool is_terminal_class(std::string_view window_class) {
    return listed(kTerminalClasses, unicode::ascii_lower(window_class));
}

bool is_terminal_window(const Desktop& desktop, NativeWindow window) {
    auto name = desktop.windows.class_name(window);
    return name && is_terminal_class(*name);
}

// A fixed paste method gives its chord whatever the window is. Auto looks at both classes, because
// a terminal may be recognizable just by its focused child. Methods that do not paste give Typed.
PasteChord paste_chord_for_target(InsertMethod method, const std::optional<std::string>& window_class,
                                  const std::optional<std::string>& focused_class) {
    switch (method) {
        case InsertMethod::PasteCtrlV: return PasteChord::CtrlV;
        case InsertMethod::PasteCtrlShiftV: return PasteChord::CtrlShiftV;
        case InsertMethod::PasteShiftInsert: return PasteChord::ShiftInsert;
        case InsertMethod::Auto: break;
        default: return PasteChord::Typed;
    }
    for (const auto* name : {&window_class, &focused_class}) {
        if (!*name) continue;
        if (listed(kTerminalClasses, lower(*name))) return PasteChord::ShiftInsert;
    }
    return PasteChord::CtrlV;
}

bool paste_reads_primary(PasteChord chord) { return chord == PasteChord::ShiftInsert; }

// Answers true just when there is a positive sign that typing would go nowhere; with a caret, a
// selection, a fixed method or an unreadable window class it answers false. Classes known to take
// text are tested before the kind of window, so they win over it.
bool target_has_no_editable_field(InsertMethod method, bool selection_present, const TargetFocusInfo& focus) {
    if (method != InsertMethod::Auto || selection_present || focus.caret) return false;
    if (focus.focused_class) {
        const std::string c = lower(focus.focused_class);
        // The prefix has 17 characters, so "Chrome_WidgetWin_1" matches once lowered. It counts
        // when the top-level window itself has the focus.
        if (focus.focus_is_window && c.size() >= 17 && c.rfind("chrome_widgetwin_", 0) == 0) return false;
        if (c == "edit" || c == "scintilla" || c == "chrome_renderwidgethosthwnd" || c == "consolewindowclass") {
            return false;
        }
        if (c.size() >= 8 && c.rfind("richedit", 0) == 0) return false;
    }
    // The desktop and its panels take no text.
    if (focus.kind != platform::WindowKind::Normal) return true;
    if (!focus.window_class) return false;
    const std::string w = lower(focus.window_class);
    return w == "cabinetwclass" || w == "explorewclass" || w == "progman" || w == "workerw" || w == "shell_traywnd";
}

WindowProcess window_process_id(const Desktop& desktop, NativeWindow window) {
    if (window == 0) return {};
    auto owner = desktop.windows.owner_of(window);
    // An owner with either number 0 counts as unknown, so callers must look at known before they
    // use the id.
    if (owner.thread_id == 0 || owner.process_id == 0) return {};
    return {true, owner.process_id};
}

std::optional<std::string> target_process_name(const Desktop& desktop, NativeWindow window) {
    const auto process = window_process_id(desktop, window);
    if (!process.known) return std::nullopt;
    auto image = desktop.windows.process_image(process.process_id);
    if (!image) return std::nullopt;
    std::string stem = image->stem().string();
    // The stem comes from the file system and may hold arbitrary bytes; a name that is not valid
    // UTF-8 is treated as absent.
    if (stem.empty() || !unicode::is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

bool window_is_usable(const Desktop& desktop, NativeWindow window) {
    return window != 0 && desktop.windows.exists(window) && desktop.windows.visible(window) &&
           !desktop.windows.minimized(window);
}

bool is_other_process_window(const Desktop& desktop, NativeWindow window) {
    if (window == 0 || !desktop.windows.exists(window)) return false;
    const auto process = window_process_id(desktop, window);
    // Our own windows always name our process: one whose process cannot be read is another's.
    return !process.known || process.process_id != desktop.own_process_id;
}

// Needs a definite answer on both sides: the target elevated and our process not. Anything else
// gives false, and the input goes ahead.
bool target_more_elevated(const Desktop& desktop, bool known, std::uint32_t process_id) {
    if (!known || process_id == desktop.own_process_id) return false;
    return desktop.windows.process_elevation(process_id) == platform::Elevation::Elevated &&
           desktop.windows.process_elevation(desktop.own_process_id) == platform::Elevation::NotElevated;
}

bool target_still_valid(const Desktop& desktop, const InputDispatchRequest& request, bool allow_own_window) {
    if (!window_is_usable(desktop, request.window)) return false;
    if (!allow_own_window && !is_other_process_window(desktop, request.window)) return false;
    const auto process = window_process_id(desktop, request.window);
    if (!process.known) return false;
    // A window number can pass to another program. If the request recorded process 4100 and the
    // window now belongs to 5200, the target is refused; without a recorded process, one with a
    // readable owner passes.
    return !request.process_known || process.process_id == request.process_id;
}

// The window must be both valid and in front, since keys go to whatever has the focus. Missing
// elevation has its own error, so it can be told from a changed window.
Status check_target_before_dispatch(const Desktop& desktop, const InputDispatchRequest& request, bool allow_own_window) {
    if (target_still_valid(desktop, request, allow_own_window) && foreground_is(desktop, request.window)) {
        const auto process = window_process_id(desktop, request.window);
        if (target_more_elevated(desktop, process.known, process.process_id)) return fail(kTargetRequiresElevation);
        return {};
    }
    return fail("The target window changed before input dispatch.");
}

Status activate_target_window(const Desktop& desktop, NativeWindow window) {
    if (!window_is_usable(desktop, window)) return fail("The target window is no longer visible or usable.");
    if (foreground_is(desktop, window)) return {};
    // A successful call does not prove that the window came forward, so the foreground is read
    // again.
    if (desktop.windows.activate(window) && foreground_is(desktop, window)) return {};
    return fail("Windows could not activate the target window.");
}

Status ensure_target_foreground(const Desktop& desktop, NativeWindow window) {
    if (foreground_is(desktop, window)) return {};
    ORVI_CHECK(activate_target_window(desktop, window));
    // The pause gives the window time to take the focus, or to lose it again, before the second
    // look. A target already in front skips it.
    desktop.clock.sleep_for(30ms);
    if (!foreground_is(desktop, window)) return fail("The target window lost focus after activation.");
    return {};
}

// Puts the text on the clipboard where the chord or the request asks for it, then sends the keys.
// The request's cells must be set, as they record the write and the foreground class for the
// caller.
Status dispatch_input(const Desktop& desktop, const InputDispatchRequest& request, const std::string& text) {
    // Checked before the clipboard is touched, so a target that is gone does not cost the user its
    // contents.
    ORVI_CHECK(check_target_before_dispatch(desktop, request, request.allow_own_window));
    if (request.chord != PasteChord::Typed || request.clipboard_when_typing) {
        auto written = write_clipboard_text(desktop, text, request.html);
        if (!written) return fail(std::move(written).error());
        // 0 stands for a sequence number that could not be had.
        request.cells->sequence = written->available ? written->number : 0;
        request.cells->clipboard_written = true;
    }
    // Comes after the clipboard write, so if it fails the cells already say that the clipboard was
    // changed.
    if (paste_reads_primary(request.chord)) ORVI_CHECK(write_primary_text(desktop, text, request.html));
    // The writes take time in which the focus can move; without this second check the keys could
    // land in another window.
    ORVI_CHECK(check_target_before_dispatch(desktop, request, request.allow_own_window));
    {
        std::lock_guard<std::mutex> lk(request.cells->foreground_mutex);
        auto front = desktop.windows.foreground_window();
        request.cells->foreground_class = front ? desktop.windows.class_name(*front) : std::nullopt;
    }
    if (request.chord == PasteChord::Typed) return type_text(desktop, text);
    return send_paste_chord(desktop, request.chord);
}

// Releases what is still held in reverse order of pressing. Nobody is left to take an error here.
KeySession::~KeySession() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it)
        ignore_result(keys_.send({KeyStroke{*it, 0, false}}), "a closed channel means the receiver is gone");
}

Status KeySession::press(platform::keys::VirtualKey key) {
    ORVI_CHECK(keys_.send({KeyStroke{key, 0, true}}));
    // Recorded after the send has succeeded, so a key that never went down is not released later.
    held_.push_back(key);
    return {};
}

Status KeySession::release(platform::keys::VirtualKey key) {
    // Taken off the list before the send, so the destructor does not repeat a release that failed.
    // A key the user holds is not on the list, and then this changes nothing.
    std::erase(held_, key);
    return keys_.send({KeyStroke{key, 0, false}});
}

Status KeySession::tap(platform::keys::VirtualKey key) {
    ORVI_CHECK(press(key));
    return release(key);
}

// Lets go of modifiers the user still holds, such as those of a hotkey, which would turn Ctrl+V
// into Ctrl+Alt+V. A failed release does not stop the others; the errors are joined. Ctrl is not
// covered, so callers must deal with it.
Status release_held_modifiers(KeySession& session) {
    static constexpr std::array<std::pair<platform::keys::VirtualKey, const char*>, 6> kModifiers{{
        {vk::kLeftAlt, "LAlt"},
        {vk::kRightAlt, "RAlt"},
        {vk::kLeftShift, "LShift"},
        {vk::kRightShift, "RShift"},
        {vk::kLeftWin, "LWin"},
        {vk::kRightWin, "RWin"},
    }};
    std::vector<std::string> failures;
    for (const auto& [key, name] : kModifiers) {
        if (!session.key_down(key)) continue;
        if (auto released = session.release(key); !released) {
            failures.push_back(fmt::format("{} key-up failed: {}", name, released.error()));
        }
    }
    if (failures.empty()) return {};
    return fail(fmt::format("{}", fmt::join(failures, "; ")));
}

Status send_paste_chord(const Desktop& desktop, PasteChord chord) {
    KeySession session(desktop.keys);
    if (chord == PasteChord::CtrlV || chord == PasteChord::CtrlShiftV) {
        // Ctrl goes down first so that the release of a held Alt or Win is not a lone tap, which
        // can open a menu.
        ORVI_CHECK(session.press(vk::kControl));
        if (auto released = release_held_modifiers(session); !released) {
            ignore_result(session.release(vk::kControl), "the failure of the modifiers is the one reported");
            return released;
        }
        if (chord == PasteChord::CtrlShiftV) {
            // Pressed after the held modifiers are released, or that step could take this Shift
            // away again.
            if (auto shift = session.press(vk::kShift); !shift) {
                ignore_result(session.release(vk::kControl), "the failure of the paste is the one reported");
                return shift;
            }
        }
        Status v = session.press(vk::kV);
        if (v) v = session.release(vk::kV);
        // Shift and Ctrl are released even if V failed, and the first failure in the order V,
        // Shift, Ctrl is returned.
        Status shift_up = chord == PasteChord::CtrlShiftV ? session.release(vk::kShift) : Status{};
        Status ctrl_up = session.release(vk::kControl);
        if (!v) return v;
        if (!shift_up) return shift_up;
        return ctrl_up;
    }
    // Typed has no chord: nothing is sent and the call succeeds.
    if (chord != PasteChord::ShiftInsert) return {};
    ORVI_CHECK(session.press(vk::kControl));
    Status released = release_held_modifiers(session);
    std::vector<std::string> failures;
    // Here Ctrl was down just to cover the release of the modifiers. It and a left or right Ctrl
    // held by the user must be up, or the target would see Ctrl+Shift+Insert.
    if (auto up = session.release(vk::kControl); !up) failures.push_back(fmt::format("Ctrl key-up failed: {}", up.error()));
    for (const auto& [key, name] : {std::pair{vk::kLeftControl, "LCtrl"}, std::pair{vk::kRightControl, "RCtrl"}}) {
        if (!session.key_down(key)) continue;
        if (auto up = session.release(key); !up) failures.push_back(fmt::format("{} key-up failed: {}", name, up.error()));
    }
    if (!released) return released;
    if (!failures.empty()) return fail(fmt::format("{}", fmt::join(failures, "; ")));
    ORVI_CHECK(session.press(vk::kShift));
    Status insert = session.tap(vk::kInsert);
    Status shift_up = session.release(vk::kShift);
    if (!insert) return insert;
    return shift_up;
}

// Builds the whole batch before it sends anything, so a null character late in the text stops it
// with nothing typed. "a\n" becomes four strokes: a down and up, then Return down and up.
Status type_text(const Desktop& desktop, const std::string& text) {
    if (text.empty()) return {};
    std::vector<KeyStroke> batch;
    const std::u32string chars = utf32_of(text);
    for (char32_t c : chars) {
        if (c == 0) return fail("the text contained a null byte");
        if (c == U'\t' || c == U'\n') {
            const auto key = c == U'\t' ? vk::kTab : vk::kReturn;
            batch.push_back({key, 0, true});
            batch.push_back({key, 0, false});
        } else {
            // Key 0 marks a stroke that carries a character instead of a key.
            batch.push_back({0, c, true});
            batch.push_back({0, c, false});
        }
    }
    if (auto sent = desktop.keys.send(batch); !sent) return fail("SendInput failed: " + sent.error());
    return {};
}

// Sends Ctrl+C. A Ctrl that is already down is used and left down; otherwise it is pressed here
// and released even if C failed. Errors from both steps are joined, that of C first.
Status send_copy_chord(KeySession& session) {
    auto tap_c = [&]() -> Status {
        // Ctrl is down by now, and a held Shift or Alt would make this another shortcut than copy.
        ORVI_CHECK(release_held_modifiers(session));
        if (auto down = session.press(vk::kC); !down) return fail("C key-down failed: " + down.error());
        if (auto up = session.release(vk::kC); !up) return fail("C key-up failed: " + up.error());
        return {};
    };
    if (session.key_down(vk::kControl)) return tap_c();
    if (auto down = session.press(vk::kControl); !down) return fail("Ctrl key-down failed: " + down.error());
    Status tapped = tap_c();
    Status up = session.release(vk::kControl);
    if (!up) up = fail("Ctrl key-up failed: " + up.error());
    if (!tapped && !up) return fail(tapped.error() + "; " + up.error());
    if (!tapped) return tapped;
    return up;
}

}  // namespace orvi::insertion
