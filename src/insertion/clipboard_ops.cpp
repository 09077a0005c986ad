#include "insertion/detail/clipboard_ops.hpp"

#include <chrono>

#include "diagnostics/diagnostics.hpp"

namespace orvi::insertion {

namespace {

using namespace std::chrono_literals;

constexpr auto kDeferredRestoreDelay = 2000ms;
// A paste into a terminal: how long it may take to read the text without a dialog, how long a
// dialog of it may stay open, how long the terminal has after its closing, and the pace of the
// checks.
constexpr auto kTerminalReadWait = 10000ms;
constexpr auto kTerminalDialogWait = 300000ms;
constexpr auto kTerminalDialogCloseGrace = 1500ms;
constexpr auto kTerminalWatchStep = 50ms;

// An HTML form goes along only with 1 byte to 16 MiB.
std::optional<std::string> usable_html(const std::optional<std::string>& html) {
    if (html && !html->empty() && html->size() <= kClipboardTextLimitBytes) return html;
    return std::nullopt;
}

Status restore_now(const Desktop& desktop, const ClipboardSnapshot& snapshot, bool& restored) {
    ORVI_CHECK(restore_clipboard_formats(desktop, snapshot));
    restored = true;
    return {};
}

Status write_formats(platform::Clipboard& clipboard, const ClipboardSnapshot& snapshot) {
    ClipboardSnapshot formats;
    for (const auto& format : snapshot) {
        if (!format.data.empty()) formats.push_back(format);
    }
    if (auto written = clipboard.write(std::move(formats)); !written) {
        return fail("Clipboard format could not be restored: " + written.error());
    }
    return {};
}

Result<bool> restore_clipboard_part(const Desktop& desktop, const ClipboardSnapshot& snapshot, SequencePair written,
                                    const std::string& written_text) {
    bool restored = false;
    const std::uint32_t now = desktop.clipboard.sequence_number();
    if (written.available && now != 0) {
        if (now == written.number) ORVI_CHECK(restore_now(desktop, snapshot, restored));
        return restored;
    }
    // No number to compare: the clipboard is still ours while it holds our text, and one that
    // cannot be read at all gets the user's content back rather than losing it.
    auto current = desktop.clipboard.read_text();
    if (!current || *current == written_text) ORVI_CHECK(restore_now(desktop, snapshot, restored));
    return restored;
}

// PRIMARY is still the paste's while this process owns it with our text: a selection the user
// made since, even in the terminal that got the text, has another owner.
Status restore_primary_part(const Desktop& desktop, const ClipboardSnapshot& snapshot, const std::string& written_text) {
    platform::Clipboard* primary = desktop.clipboard.primary_selection();
    if (!primary || primary->owner_process() != desktop.own_process_id) return {};
    if (primary->read_text() != written_text) return {};
    return write_formats(*primary, snapshot);
}

}  // namespace

PoisonableLock& clipboard_operation_lock_state() {
    static PoisonableLock lock(Unit{}, kClipboardLockText);
    return lock;
}

Result<PoisonableLock::Guard> clipboard_operation_lock() { return clipboard_operation_lock_state().lock(); }

Result<SequencePair> write_clipboard_text(const Desktop& desktop, const std::string& text,
                                          const std::optional<std::string>& html) {
    if (text.size() > kClipboardTextLimitBytes) return fail("Text is too large to place on the Windows clipboard.");
    ORVI_TRY(std::uint32_t number, desktop.clipboard.write(platform::text_clipboard_formats(text, usable_html(html))));
    return SequencePair::of(number);
}

Status write_primary_text(const Desktop& desktop, const std::string& text, const std::optional<std::string>& html) {
    platform::Clipboard* primary = desktop.clipboard.primary_selection();
    if (!primary) return {};
    ORVI_CHECK(primary->write(platform::text_clipboard_formats(text, usable_html(html))));
    return {};
}

Status copy_text_with_html_to_clipboard(const Desktop& desktop, const std::string& text,
                                        const std::optional<std::string>& html) {
    ORVI_TRY(auto guard, clipboard_operation_lock());
    ORVI_CHECK(write_clipboard_text(desktop, text, html));
    return {};
}

Result<ClipboardSnapshot> snapshot_clipboard(const Desktop& desktop) {
    return desktop.clipboard.read_all(platform::ClipboardReadLimits{});
}

Result<std::optional<PasteSnapshot>> snapshot_or_explain(const Desktop& desktop, PasteChord chord,
                                                         ClipboardAfterPaste clipboard) {
    auto explain = [](const std::string& error) -> Result<std::optional<PasteSnapshot>> {
        return fail("The text was not inserted and not copied to the clipboard because " + error +
                    "; the previous clipboard would have been lost. Your text remains in the app.");
    };
    PasteSnapshot snapshot;
    if (clipboard == ClipboardAfterPaste::Restore) {
        auto formats = snapshot_clipboard(desktop);
        if (!formats) return explain(formats.error());
        snapshot.clipboard = std::move(formats).value();
    }
    if (platform::Clipboard* primary = desktop.clipboard.primary_selection(); primary && paste_reads_primary(chord)) {
        auto selected = primary->read_all(platform::ClipboardReadLimits{});
        if (!selected) return explain(selected.error());
        snapshot.primary = std::move(selected).value();
    }
    if (!snapshot.clipboard && !snapshot.primary) return std::optional<PasteSnapshot>();
    return std::optional<PasteSnapshot>(std::move(snapshot));
}

std::optional<PasteWatch> terminal_paste_watch(const Desktop& desktop, NativeWindow window, PasteChord chord) {
    if (chord == PasteChord::Typed || !is_terminal_window(desktop, window)) return std::nullopt;
    const WindowProcess process = window_process_id(desktop, window);
    return PasteWatch{window, process.known, process.process_id, paste_reads_primary(chord)};
}

Status restore_clipboard_formats(const Desktop& desktop, const ClipboardSnapshot& snapshot) {
    return write_formats(desktop.clipboard, snapshot);
}

Result<bool> restore_clipboard_if_unchanged(const Desktop& desktop, const PasteSnapshot& snapshot,
                                            SequencePair written, const std::string& written_text) {
    const Status primary = snapshot.primary ? restore_primary_part(desktop, *snapshot.primary, written_text) : Status{};
    bool restored = true;
    if (snapshot.clipboard) {
        ORVI_TRY(restored, restore_clipboard_part(desktop, *snapshot.clipboard, written, written_text));
    }
    ORVI_CHECK(primary);
    return restored;
}

std::optional<std::string> restore_note(const Desktop& desktop, const std::optional<PasteSnapshot>& snapshot,
                                        SequencePair written, const std::string& written_text) {
    if (!snapshot) return std::nullopt;
    auto restored = restore_clipboard_if_unchanged(desktop, *snapshot, written, written_text);
    if (!restored) return "The previous clipboard could not be restored: " + restored.error();
    if (!*restored) return std::string("A newer clipboard change was kept.");
    return std::nullopt;
}

DeferredRestores::~DeferredRestores() {
    std::list<std::thread> threads;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        ending_ = true;
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

bool DeferredRestores::adopt_terminal_copy(const PasteWatch& watch, SequencePair& written,
                                           const std::string& written_text) {
    if (!watch.process_known || desktop_.clipboard.owner_process() != watch.process_id) return false;
    if (desktop_.clipboard.read_text() != written_text) return false;
    written = SequencePair::of(desktop_.clipboard.sequence_number());
    return true;
}

Status DeferredRestores::await_terminal_read(const PasteWatch& watch, SequencePair& written,
                                             const std::string& written_text) {
    platform::Clipboard* primary = watch.primary ? desktop_.clipboard.primary_selection() : nullptr;
    auto reads = [&]() -> std::optional<std::uint32_t> {
        auto count = desktop_.clipboard.content_reads();
        if (!count) return std::nullopt;
        if (primary) {
            if (auto selected = primary->content_reads()) *count += *selected;
        }
        return count;
    };
    // A window of the terminal's own process other than the target: its paste dialog.
    auto dialog_open = [&] {
        auto front = desktop_.windows.foreground_window();
        if (!front || *front == watch.window || !watch.process_known) return false;
        const WindowProcess process = window_process_id(desktop_, *front);
        return process.known && process.process_id == watch.process_id;
    };
    InsertionClock& clock = desktop_.clock;
    const MonoTime started = clock.now();
    bool dialog_seen = false;
    // When the dialog went, once it has: a flag beside the time, as GCC 12's release build warns
    // of a read before the set in an optional one.
    bool dialog_gone = false;
    MonoTime dialog_closed = started;
    while (true) {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (ending_) return fail("the program ended before the terminal read the pasted text");
        }
        bool clipboard_ours = !written.available || desktop_.clipboard.sequence_number() == written.number;
        if (!clipboard_ours) clipboard_ours = adopt_terminal_copy(watch, written, written_text);
        // Once someone else holds both selections, nothing of ours is left for the terminal to read.
        const bool primary_ours = primary && primary->owner_process() == desktop_.own_process_id;
        if (!clipboard_ours && !primary_ours) return {};
        const auto count = reads();
        const MonoTime now = clock.now();
        if (dialog_open()) {
            dialog_seen = true;
            dialog_gone = false;
            if (now - started >= kTerminalDialogWait) return fail("a paste dialog of the terminal stayed open");
        } else if (dialog_seen) {
            // Agreed, the terminal reads the text again or takes the clipboard over with it;
            // declined, it does nothing. A read now may be anyone's, and the dialog's window may
            // go before the terminal's takeover arrives: the grace runs out either way.
            if (!dialog_gone) {
                dialog_gone = true;
                dialog_closed = now;
            }
            if (now - dialog_closed >= kTerminalDialogCloseGrace) return {};
        } else {
            if (!count || *count > 0) return {};
            if (now - started >= kTerminalReadWait) return fail("the terminal did not read the pasted text");
        }
        clock.sleep_for(kTerminalWatchStep);
    }
}

void DeferredRestores::schedule(PasteSnapshot snapshot, SequencePair written, std::string written_text,
                                diagnostics::LogCategory category, std::optional<PasteWatch> watch) {
    std::lock_guard<std::mutex> lk(mutex_);
    ++running_;
    threads_.emplace_back([this, snapshot = std::move(snapshot), written, text = std::move(written_text), category,
                           watch]() mutable {
        desktop_.clock.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(kDeferredRestoreDelay));
        Status outcome = [&]() -> Status {
            // The terminal has not read the text yet: giving the user's content back now would
            // paste that instead; the text stays.
            if (watch) ORVI_CHECK(await_terminal_read(*watch, written, text));
            ORVI_TRY(auto guard, clipboard_operation_lock());
            if (watch && written.available && desktop_.clipboard.sequence_number() != written.number) {
                adopt_terminal_copy(*watch, written, text);
            }
            ORVI_CHECK(restore_clipboard_if_unchanged(desktop_, snapshot, written, text));
            return {};
        }();
        if (!outcome) {
            diagnostics::log_event(category, diagnostics::LogLevel::Warn, "insertion", "Deferred clipboard restore failed",
                                   diagnostics::PlatformCallFields{0, "restore_clipboard",
                                                                   diagnostics::OperationStatus::failed(outcome.error())});
        }
        std::lock_guard<std::mutex> done(mutex_);
        if (--running_ == 0) idle_.notify_all();
    });
}

void DeferredRestores::wait_idle() {
    std::unique_lock<std::mutex> lk(mutex_);
    idle_.wait(lk, [&] { return running_ == 0; });
}

}  // namespace orvi::insertion
