// A desktop in memory for the insertion tests: windows that come and go with a focused field
// each, a clipboard with formats, a sequence number and an owner, and a keyboard that turns the
// key events it receives into what an application would do with them (a paste chord inserts the
// clipboard's text, Ctrl+C copies the selection, typed characters land in the field).
//
// Invariants: the sequence number moves on every change of the clipboard's content and is never
// 0 unless `set_sequence_unavailable` says so; only the window in front receives keys.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/detail/clipboard.hpp"
#include "platform/detail/desktop_windows.hpp"
#include "platform/detail/key_input.hpp"

namespace orvi::platform {

// Which chords paste in a window.
struct PasteKeys {
    bool ctrl_v = true;
    bool ctrl_shift_v = true;
    bool shift_insert = true;
};

struct SimulatedWindow {
    NativeWindow id = 0;
    std::uint32_t process_id = 0;
    std::optional<std::string> class_name;
    WindowKind kind = WindowKind::Normal;
    bool visible = true;
    bool minimized = false;
    // The focused field: its text receives pastes and typed characters.
    bool has_field = true;
    std::string field;
    // What Ctrl+C copies (nothing copied when empty).
    std::string selection;
    PasteKeys paste;
    // A terminal reads Ctrl+C as an interrupt of its program, never as a copy.
    bool terminal = false;
    int interrupts = 0;
    // Refuses to come to the front.
    bool refuses_activation = false;
    Elevation elevation = Elevation::NotElevated;
    std::optional<std::filesystem::path> image;
};

class SimulatedDesktop final : public DesktopWindows, public Clipboard, public KeyInput {
public:
    explicit SimulatedDesktop(std::uint32_t own_process_id) : own_pid_(own_process_id) {}

    // Windows.
    void add_window(SimulatedWindow window);
    void close_window(NativeWindow id);
    // Changes one window in place (a no-op for unknown ids).
    void update_window(NativeWindow id, const std::function<void(SimulatedWindow&)>& change);
    std::optional<SimulatedWindow> window(NativeWindow id) const;
    // Brings a window to the front as the user would; watchers hear of it.
    void focus(std::optional<NativeWindow> id);
    std::string field_text(NativeWindow id) const;

    // Clipboard, as another application changes it.
    void set_clipboard(std::vector<ClipboardFormat> formats, std::optional<std::uint32_t> owner);
    std::vector<ClipboardFormat> clipboard_formats() const;
    void set_sequence_unavailable(bool unavailable);
    void fail_clipboard_reads(std::optional<std::string> error);
    void fail_clipboard_writes(std::optional<std::string> error);
    int clipboard_writes() const;

    // Keyboard: keys the user holds, every event received, a hook run after each batch.
    void hold_key(keys::VirtualKey key, bool down);
    std::vector<KeyStroke> key_log() const;
    void clear_key_log();
    void set_after_send(std::function<void()> hook);

    // ForegroundWindows / DesktopWindows
    std::optional<NativeWindow> foreground_window() const override;
    Owner owner_of(NativeWindow window) const override;
    std::optional<NativeWindow> focus_window() const override;
    std::optional<NativeWindow> top_level_of(NativeWindow window) const override;
    bool exists(NativeWindow window) const override;
    bool visible(NativeWindow window) const override;
    bool minimized(NativeWindow window) const override;
    std::optional<std::string> class_name(NativeWindow window) const override;
    WindowKind kind(NativeWindow window) const override;
    bool activate(NativeWindow window) override;
    std::optional<std::filesystem::path> process_image(std::uint32_t process_id) const override;
    Elevation process_elevation(std::uint32_t process_id) const override;
    Status watch_foreground(std::function<void(NativeWindow)> changed) override;
    bool stop_watching(std::uint32_t timeout_ms) override;

    // Clipboard
    std::uint32_t sequence_number() override;
    Result<std::vector<ClipboardFormat>> read_all(const ClipboardReadLimits& limits) override;
    std::optional<std::string> read_text() override;
    Result<std::uint32_t> write(std::vector<ClipboardFormat> formats) override;
    std::optional<std::uint32_t> owner_process() override;

    // KeyInput
    Status send(const std::vector<KeyStroke>& strokes) override;
    bool key_down(keys::VirtualKey key) const override;

private:
    void change_clipboard_locked(std::vector<ClipboardFormat> formats, std::optional<std::uint32_t> owner);
    std::optional<std::string> text_locked() const;
    bool down_locked(keys::VirtualKey key) const;
    void apply_locked(const KeyStroke& stroke);

    std::uint32_t own_pid_;
    mutable std::mutex mutex_;
    std::map<NativeWindow, SimulatedWindow> windows_;
    std::optional<NativeWindow> foreground_;
    std::vector<ClipboardFormat> clipboard_;
    std::optional<std::uint32_t> clipboard_owner_;
    std::uint32_t sequence_ = 1;
    bool sequence_unavailable_ = false;
    std::optional<std::string> read_error_;
    std::optional<std::string> write_error_;
    int writes_ = 0;
    std::set<keys::VirtualKey> held_;
    std::set<keys::VirtualKey> synthetic_down_;
    std::vector<KeyStroke> log_;
    std::function<void()> after_send_;
    std::function<void(NativeWindow)> watcher_;
};

}  // namespace orvi::platform
