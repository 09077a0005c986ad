/*
 * Models a desktop in memory: windows, the foreground, a clipboard and a keyboard. Sent key
 * strokes are logged, update the key state and act on the foreground window, where they can type,
 * paste, copy or interrupt. Clipboard changes from any source pass through
 * change_clipboard_locked, which keeps contents, owner and sequence number in step. All state sits
 * behind one non-recursive mutex: methods ending in _locked expect it to be held, and the
 * foreground watcher and the after-send hook are called only once it is released.
 */
#include "platform/detail/simulated_desktop.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace orvi::platform {

void SimulatedDesktop::add_window(SimulatedWindow window) {
    std::lock_guard<std::mutex> lk(mutex_);
    windows_[window.id] = std::move(window);
}

void SimulatedDesktop::close_window(NativeWindow id) {
    std::lock_guard<std::mutex> lk(mutex_);
    windows_.erase(id);
    // The foreground becomes empty rather than passing to another window, and the watcher is not
    // told.
    if (foreground_ == id) foreground_.reset();
}

// The change function runs with the mutex held, so it must not call back into this object. An
// unknown id is ignored and the function is not called.
void SimulatedDesktop::update_window(NativeWindow id, const std::function<void(SimulatedWindow&)>& change) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = windows_.find(id);
    if (it != windows_.end()) change(it->second);
}

std::optional<SimulatedWindow> SimulatedDesktop::window(NativeWindow id) const {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

// Sets the foreground without checking that the window exists. The watcher hears of each call that
// names a window, even one already in front, but not of a cleared focus.
void SimulatedDesktop::focus(std::optional<NativeWindow> id) {
    std::function<void(NativeWindow)> watcher;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        foreground_ = id;
        // Copied so that it can be called after the lock is released; a watcher that asks for
        // foreground_window() would otherwise deadlock.
        watcher = watcher_;
    }
    if (watcher && id) watcher(*id);
}

std::string SimulatedDesktop::field_text(NativeWindow id) const {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = windows_.find(id);
    return it == windows_.end() ? std::string() : it->second.field;
}

void SimulatedDesktop::set_clipboard(std::vector<ClipboardFormat> formats, std::optional<std::uint32_t> owner) {
    std::lock_guard<std::mutex> lk(mutex_);
    // Acts as a change from outside: it moves the sequence number but does not add to
    // clipboard_writes().
    change_clipboard_locked(std::move(formats), owner);
}

std::vector<ClipboardFormat> SimulatedDesktop::clipboard_formats() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return clipboard_;
}

void SimulatedDesktop::set_sequence_unavailable(bool unavailable) {
    std::lock_guard<std::mutex> lk(mutex_);
    sequence_unavailable_ = unavailable;
}

void SimulatedDesktop::fail_clipboard_reads(std::optional<std::string> error) {
    std::lock_guard<std::mutex> lk(mutex_);
    read_error_ = std::move(error);
}

void SimulatedDesktop::fail_clipboard_writes(std::optional<std::string> error) {
    std::lock_guard<std::mutex> lk(mutex_);
    write_error_ = std::move(error);
}

int SimulatedDesktop::clipboard_writes() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return writes_;
}

// Records keys held by the user, kept apart from those pressed through send(). A key counts as
// down when either set contains it.
void SimulatedDesktop::hold_key(keys::VirtualKey key, bool down) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (down) {
        held_.insert(key);
    } else {
        held_.erase(key);
    }
}

std::vector<KeyStroke> SimulatedDesktop::key_log() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return log_;
}

void SimulatedDesktop::clear_key_log() {
    std::lock_guard<std::mutex> lk(mutex_);
    log_.clear();
}


void SimulatedDesktop::set_after_send(std::function<void()> hook) {
    std::lock_guard<std::mutex> lk(mutex_);
    after_send_ = std::move(hook);
}

std::optional<NativeWindow> SimulatedDesktop::foreground_window() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return foreground_;
}

ForegroundWindows::Owner SimulatedDesktop::owner_of(NativeWindow window) const {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = windows_.find(window);
    // A process id of 0 marks a window without a known owner and is answered like a missing
    // window. Otherwise the same number fills both fields of the result.
    if (it == windows_.end() || it->second.process_id == 0) return {};
    return {it->second.process_id, it->second.process_id};
}

std::optional<NativeWindow> SimulatedDesktop::focus_window() const { return foreground_window(); }

std::optional<NativeWindow> SimulatedDesktop::top_level_of(NativeWindow window) const {
    // Each window is its own top level. exists() takes the lock itself, so it must not be held
    // here.
    if (!exists(window)) return std::nullopt;
    return window;
}

bool SimulatedDesktop::exists(NativeWindow window) const {
    std::lock_guard<std::mutex> lk(mutex_);
    return windows_.count(window) != 0;
}

bool SimulatedDesktop::visible(NativeWindow window) const {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.visible;
}

bool SimulatedDesktop::minimized(NativeWindow window) const {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.minimized;
}

std::optional<std::string> SimulatedDesktop::class_name(NativeWindow window) const {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    return it->second.class_name;
}

WindowKind SimulatedDesktop::kind(NativeWindow window) const {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? WindowKind::Normal : it->second.kind;
}

// Fails for a window that is missing, hidden or set to refuse. A minimized window is restored
// first.
bool SimulatedDesktop::activate(NativeWindow window) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = windows_.find(window);
        if (it == windows_.end() || it->second.refuses_activation || !it->second.visible) return false;
        it->second.minimized = false;
    }
    // Called after the block above has released the mutex, because focus() locks it again and
    // notifies the watcher.
    focus(window);
    return true;
}

std::optional<std::filesystem::path> SimulatedDesktop::process_image(std::uint32_t process_id) const {
    std::lock_guard<std::mutex> lk(mutex_);
    for (const auto& [id, w] : windows_) {
        // Windows of the same process without an image are passed over, so one window that has it
        // is enough.
        if (w.process_id == process_id && w.image) return w.image;
    }
    return std::nullopt;
}

Elevation SimulatedDesktop::process_elevation(std::uint32_t process_id) const {
    std::lock_guard<std::mutex> lk(mutex_);
    // The own process is answered before the windows are searched, so it needs no window and none
    // can override it.
    if (process_id == own_pid_) return Elevation::NotElevated;
    for (const auto& [id, w] : windows_) {
        if (w.process_id == process_id) return w.elevation;
    }
    return Elevation::Unknown;
}

Status SimulatedDesktop::watch_foreground(std::function<void(NativeWindow)> changed) {
    std::lock_guard<std::mutex> lk(mutex_);
    // There is one watcher at a time; a new one replaces the last.
    watcher_ = std::move(changed);
    return {};
}

bool SimulatedDesktop::stop_watching(std::uint32_t) {
    std::lock_guard<std::mutex> lk(mutex_);
    watcher_ = nullptr;
    return true;
}

std::uint32_t SimulatedDesktop::sequence_number() {
    std::lock_guard<std::mutex> lk(mutex_);
    // Zero is kept to mean that no number is available, which is why the counter itself skips it.
    return sequence_unavailable_ ? 0 : sequence_;
}

// Returns all non-empty formats or an error, never a shortened list.
Result<std::vector<ClipboardFormat>> SimulatedDesktop::read_all(const ClipboardReadLimits& limits) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (read_error_) return fail("Clipboard could not be read: " + *read_error_);
    std::vector<ClipboardFormat> out;
    std::size_t total = 0;
    for (const auto& format : clipboard_) {
        if (format.data.empty()) continue;
        // With a total limit of 10 bytes, formats of 6 and 5 bytes fail at the second, since 6 + 5
        // is 11. Reaching a limit exactly is allowed.
        if (format.data.size() > limits.max_format_bytes || total + format.data.size() > limits.max_total_bytes) {
            return fail(kClipboardTooLargeText);
        }
        // Tested before adding, so exactly max_formats entries fit. Empty formats were skipped
        // above and do not count.
        if (out.size() == limits.max_formats) return fail(kClipboardTooManyFormatsText);
        total += format.data.size();
        out.push_back(format);
    }
    return out;
}

std::optional<std::string> SimulatedDesktop::read_text() {
    std::lock_guard<std::mutex> lk(mutex_);
    // A read failure looks the same to the caller as a clipboard without text; read_all is the
    // call that reports the reason.
    if (read_error_) return std::nullopt;
    return text_locked();
}

Result<std::uint32_t> SimulatedDesktop::write(std::vector<ClipboardFormat> formats) {
    std::lock_guard<std::mutex> lk(mutex_);
    // A failing write leaves the clipboard, its owner and the write count as they were.
    if (write_error_) return fail("Clipboard could not be written: " + *write_error_);
    ++writes_;
    change_clipboard_locked(std::move(formats), own_pid_);
    // The write has taken place even when 0 is returned; only its number is withheld.
    return sequence_unavailable_ ? 0u : sequence_;
}

std::optional<std::uint32_t> SimulatedDesktop::owner_process() {
    std::lock_guard<std::mutex> lk(mutex_);
    return clipboard_owner_;
}

// The whole batch is applied under one lock, so neither focus nor clipboard can be changed by
// another thread between two strokes.
Status SimulatedDesktop::send(const std::vector<KeyStroke>& strokes) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        for (const auto& stroke : strokes) {
            log_.push_back(stroke);
            apply_locked(stroke);
        }
        hook = after_send_;
    }
    // Runs once per call after the last stroke, without the lock, so it may inspect or change the
    // desktop.
    if (hook) hook();
    return {};
}

bool SimulatedDesktop::key_down(keys::VirtualKey key) const {
    std::lock_guard<std::mutex> lk(mutex_);
    return down_locked(key);
}

void SimulatedDesktop::change_clipboard_locked(std::vector<ClipboardFormat> formats,
                                               std::optional<std::uint32_t> owner) {
    clipboard_ = std::move(formats);
    clipboard_owner_ = owner;
    // If the counter wraps to 0 it moves on to 1, as 0 is what sequence_number() returns when no
    // number is available.
    if (++sequence_ == 0) sequence_ = 1;
}

std::optional<std::string> SimulatedDesktop::text_locked() const {
    for (const auto& format : clipboard_) {
        if (format.name == kUtf8TextFormat) return format.data;
    }
    return std::nullopt;
}

// Answers for a general modifier if either side is down, so holding left Control satisfies
// kControl. It does not work in reverse: asking for a left or right key looks at that key alone.
bool SimulatedDesktop::down_locked(keys::VirtualKey key) const {
    auto is_down = [&](keys::VirtualKey k) { return held_.count(k) || synthetic_down_.count(k); };
    if (key == vk::kControl) return is_down(vk::kControl) || is_down(vk::kLeftControl) || is_down(vk::kRightControl);
    if (key == vk::kShift) return is_down(vk::kShift) || is_down(vk::kLeftShift) || is_down(vk::kRightShift);
    if (key == 0x12) return is_down(vk::kLeftAlt) || is_down(vk::kRightAlt);
    return is_down(key);
}

// Key state is updated first and the effect on the window follows, so a Control press earlier in
// the batch already counts when V arrives. Control down, V down, V up, Control up therefore pastes
// once, at V down.
void SimulatedDesktop::apply_locked(const KeyStroke& stroke) {
    // Strokes that carry a character type text directly and leave the key state alone.
    if (stroke.character == 0) {
        if (stroke.down) {
            synthetic_down_.insert(stroke.key);
        } else {
            synthetic_down_.erase(stroke.key);
            // A synthetic release of a key the user holds lifts it for the desktop as well.
            held_.erase(stroke.key);
        }
    }
    // Releases matter only for the key state above. Without a foreground window, strokes are still
    // logged and tracked but act on nothing.
    if (!stroke.down || !foreground_) return;
    auto it = windows_.find(*foreground_);
    if (it == windows_.end()) return;
    SimulatedWindow& w = it->second;
    const bool ctrl = down_locked(vk::kControl);
    const bool shift = down_locked(vk::kShift);
    // Either Windows key counts like Alt here, so it blocks the shortcuts and the Return and Tab
    // input below.
    const bool alt = down_locked(0x12) || down_locked(vk::kLeftWin) || down_locked(vk::kRightWin);
    // Appends the clipboard text to the field; without a field or without text, nothing happens.
    auto paste = [&] {
        if (w.has_field) {
            if (auto text = text_locked()) w.field += *text;
        }
    };
    // Characters are typed regardless of modifiers, and returning here keeps the stroke from also
    // being taken for a shortcut.
    if (stroke.character != 0) {
        if (w.has_field) unicode::append_utf8(w.field, stroke.character);
        return;
    }
    switch (stroke.key) {
        case vk::kV:
            // The two tests differ in Shift, so at most one paste happens per stroke, and only if
            // the window accepts that combination.
            if (ctrl && !alt && !shift && w.paste.ctrl_v) paste();
            if (ctrl && !alt && shift && w.paste.ctrl_shift_v) paste();
            break;
        case vk::kInsert:
            if (shift && !ctrl && !alt && w.paste.shift_insert) paste();
            break;
        case vk::kC:
            if (ctrl && !alt && !shift) {
                // A terminal counts an interrupt in place of copying, even when it has a
                // selection.
                if (w.terminal) {
                    ++w.interrupts;
                } else if (!w.selection.empty()) {
                    // The window's process becomes the clipboard owner. With an empty selection
                    // the clipboard and its sequence number stay as they were.
                    change_clipboard_locked({{kUtf8TextFormat, w.selection, {}, 8}}, w.process_id);
                }
            }
            break;
        case vk::kReturn:
            // Shift is not tested, so Shift+Return also adds a newline.
            if (w.has_field && !ctrl && !alt) w.field += '\n';
            break;
        case vk::kTab:
            if (w.has_field && !ctrl && !alt) w.field += '\t';
            break;
        default:
            break;
    }
}

}  // namespace orvi::platform
