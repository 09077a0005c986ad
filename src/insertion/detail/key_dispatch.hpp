// Insertion methods and key dispatch: the method setting, the paste chord a target gets, the
// rule for targets without an editable field, the checks made right before keys are sent, the
// activation of the target window, and the key input itself (paste chords and typed text).
// Everything here runs on the caller's thread; the callers hold the clipboard-operation lock
// around every dispatch.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "insertion/detail/desktop.hpp"

namespace orvi::insertion {

enum class InsertMethod : std::uint8_t {
    Auto = 0,
    PasteCtrlV = 1,
    PasteCtrlShiftV = 2,
    PasteShiftInsert = 3,
    SendInput = 4,
    ClipboardOnly = 5,
    Accessibility = 6,
    Unresolved = 255,
};

enum class PasteChord : std::uint8_t { CtrlV = 0, CtrlShiftV = 1, ShiftInsert = 2, Typed = 255 };

std::string_view insert_method_name(InsertMethod method);
// The method of a name ("clipboard_paste" too, for auto); none for any other text.
std::optional<InsertMethod> insert_method_of(std::string_view name);
// The names read, in backticks: "`auto`, `clipboard_paste`, …".
std::string insert_method_names();
std::string_view paste_chord_name(PasteChord chord);
// "auto/ctrl_v" for auto with a chord, else the method's name.
std::string insertion_method_label(InsertMethod method, PasteChord chord);

// `/insert/method`: a name, or the one-key object with the name as key; anything else auto.
InsertMethod insert_method_setting(const Json& settings);

// The focus inside the target window as far as the desktop tells it.
struct TargetFocusInfo {
    std::optional<std::string> focused_class;
    std::optional<std::string> window_class;
    bool caret = false;
    bool focus_present = false;
    bool focus_is_window = false;
    platform::WindowKind kind = platform::WindowKind::Normal;
};

TargetFocusInfo read_target_focus_info(const Desktop& desktop, NativeWindow window);

// Terminal emulators, by window class: Ctrl+C interrupts their program, Ctrl+V is no paste.
bool is_terminal_class(std::string_view window_class);
bool is_terminal_window(const Desktop& desktop, NativeWindow window);

PasteChord paste_chord_for_target(InsertMethod method, const std::optional<std::string>& window_class,
                                  const std::optional<std::string>& focused_class);
// Shift+Insert pastes the PRIMARY selection in xterm, uxterm and VTE terminals: a paste with it
// puts the text there too.
bool paste_reads_primary(PasteChord chord);
bool target_has_no_editable_field(InsertMethod method, bool selection_present, const TargetFocusInfo& focus);

struct WindowProcess {
    bool known = false;
    std::uint32_t process_id = 0;
};
WindowProcess window_process_id(const Desktop& desktop, NativeWindow window);
std::optional<std::string> target_process_name(const Desktop& desktop, NativeWindow window);
bool window_is_usable(const Desktop& desktop, NativeWindow window);
bool is_other_process_window(const Desktop& desktop, NativeWindow window);
bool target_more_elevated(const Desktop& desktop, bool known, std::uint32_t process_id);

// Shared between a dispatch and its caller.
struct DispatchCells {
    std::uint32_t sequence = 0;
    // The dispatch wrote the clipboard (whether or not a number could be read after it).
    bool clipboard_written = false;
    std::mutex foreground_mutex;
    std::optional<std::string> foreground_class;
};

struct InputDispatchRequest {
    std::optional<std::string> process_name;
    bool process_known = false;
    std::uint32_t process_id = 0;
    NativeWindow window = 0;
    std::optional<std::string> html;
    std::shared_ptr<DispatchCells> cells = std::make_shared<DispatchCells>();
    bool allow_own_window = false;
    bool clipboard_when_typing = false;
    PasteChord chord = PasteChord::CtrlV;
};

inline constexpr const char* kTargetRequiresElevation = "target_requires_elevation";

bool target_still_valid(const Desktop& desktop, const InputDispatchRequest& request, bool allow_own_window);
Status check_target_before_dispatch(const Desktop& desktop, const InputDispatchRequest& request, bool allow_own_window);
Status ensure_target_foreground(const Desktop& desktop, NativeWindow window);
Status activate_target_window(const Desktop& desktop, NativeWindow window);
Status dispatch_input(const Desktop& desktop, const InputDispatchRequest& request, const std::string& text);

// One operation's key events: every key it pressed and still holds is released when it ends.
class KeySession {
public:
    explicit KeySession(platform::KeyInput& keys) : keys_(keys) {}
    ~KeySession();
    KeySession(const KeySession&) = delete;
    KeySession& operator=(const KeySession&) = delete;
    Status press(platform::keys::VirtualKey key);
    Status release(platform::keys::VirtualKey key);
    Status tap(platform::keys::VirtualKey key);
    bool key_down(platform::keys::VirtualKey key) const { return keys_.key_down(key); }
    Status send(const std::vector<platform::KeyStroke>& strokes) { return keys_.send(strokes); }

private:
    platform::KeyInput& keys_;
    std::vector<platform::keys::VirtualKey> held_;
};

Status release_held_modifiers(KeySession& session);
Status send_paste_chord(const Desktop& desktop, PasteChord chord);
Status type_text(const Desktop& desktop, const std::string& text);
// Ctrl+C, completing the user's own Ctrl when it is down.
Status send_copy_chord(KeySession& session);

}  // namespace orvi::insertion
