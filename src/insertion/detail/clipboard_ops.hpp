// The clipboard around an insertion: the process-wide clipboard-operation lock that serialises
// all of it, the write of the text (with an optional HTML form) before a paste, the snapshot of
// the user's content and its restore. A restore never overwrites a clipboard that someone else
// changed meanwhile: the sequence number decides, and where it cannot be read, the content does
// (the clipboard still holding our own text), so the user's content is never dropped unseen.
// A chord that pastes the PRIMARY selection borrows that one too, in the same snapshot; it goes
// back while it still holds our text as we left it, and a newer selection of the user's stays,
// also when the text is meant to stay on the clipboard.
// A terminal may read the paste late (a confirmation dialog of its own in between, which reads
// the text once to show it and again when the user agrees): a deferred restore after a paste
// into a terminal waits until the terminal has read the text and no dialog of it is open.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/lock.hpp"
#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "insertion/detail/desktop.hpp"
#include "insertion/detail/key_dispatch.hpp"

namespace orvi::insertion {

using ClipboardSnapshot = std::vector<platform::ClipboardFormat>;

// What a paste borrows: the user's clipboard, and the PRIMARY selection where the chord pastes
// that one.
// The clipboard part is absent when the text is to stay on the clipboard.
struct PasteSnapshot {
    PasteSnapshot() = default;
    // A paste that borrows the clipboard alone.
    PasteSnapshot(ClipboardSnapshot formats) : clipboard(std::move(formats)) {}
    std::optional<ClipboardSnapshot> clipboard;
    std::optional<ClipboardSnapshot> primary;
};

// A paste into a terminal, watched before its restore: the target window and its process.
struct PasteWatch {
    NativeWindow window = 0;
    bool process_known = false;
    std::uint32_t process_id = 0;
    // The chord reads PRIMARY too.
    bool primary = false;
};

// The watch a paste with `chord` into `window` needs: terminals only.
std::optional<PasteWatch> terminal_paste_watch(const Desktop& desktop, NativeWindow window, PasteChord chord);

struct SequencePair {
    bool available = false;
    std::uint32_t number = 0;
    static SequencePair of(std::uint32_t number) { return {number != 0, number}; }
};

inline constexpr std::size_t kClipboardTextLimitBytes = std::size_t{16} << 20;
inline constexpr const char* kClipboardLockText = "Clipboard operation state is unavailable.";

// The lock every clipboard read, write, snapshot and restore of the system holds.
PoisonableLock& clipboard_operation_lock_state();
Result<PoisonableLock::Guard> clipboard_operation_lock();

// The caller holds the lock.
Result<SequencePair> write_clipboard_text(const Desktop& desktop, const std::string& text,
                                          const std::optional<std::string>& html);
// The text on the PRIMARY selection, where the desktop has one. The caller holds the lock.
Status write_primary_text(const Desktop& desktop, const std::string& text, const std::optional<std::string>& html);
// Takes the lock for one write.
Status copy_text_with_html_to_clipboard(const Desktop& desktop, const std::string& text,
                                        const std::optional<std::string>& html);
Result<ClipboardSnapshot> snapshot_clipboard(const Desktop& desktop);
// The snapshot a paste with `chord` needs: the clipboard unless `clipboard` is Keep, and PRIMARY
// where the chord pastes it. Nothing when neither is borrowed.
enum class ClipboardAfterPaste : std::uint8_t { Restore, Keep };
Result<std::optional<PasteSnapshot>> snapshot_or_explain(const Desktop& desktop, PasteChord chord,
                                                         ClipboardAfterPaste clipboard = ClipboardAfterPaste::Restore);
Status restore_clipboard_formats(const Desktop& desktop, const ClipboardSnapshot& snapshot);
// Restored (true) or kept because the clipboard holds something newer (false). `written_text`
// is what our own write put there: where no sequence number can be read it tells whether the
// clipboard is still ours.
// The PRIMARY selection, where the snapshot holds it, goes back by the same rule; a newer one is
// kept without a word, as the user selects text all the time.
Result<bool> restore_clipboard_if_unchanged(const Desktop& desktop, const PasteSnapshot& snapshot, SequencePair written,
                                            const std::string& written_text);
std::optional<std::string> restore_note(const Desktop& desktop, const std::optional<PasteSnapshot>& snapshot,
                                        SequencePair written, const std::string& written_text);

// Restores run 2 s after an insertion whose result could not be confirmed, each on a thread of
// its own. Ending the owner cancels the waits and joins the threads.
class DeferredRestores {
public:
    explicit DeferredRestores(Desktop desktop) : desktop_(desktop) {}
    ~DeferredRestores();
    DeferredRestores(const DeferredRestores&) = delete;
    DeferredRestores& operator=(const DeferredRestores&) = delete;

    void schedule(PasteSnapshot snapshot, SequencePair written, std::string written_text,
                  diagnostics::LogCategory category, std::optional<PasteWatch> watch = std::nullopt);
    // Waits until every scheduled restore has run (tests).
    void wait_idle();

private:
    // Waits until the watched terminal has read the paste; error: it never did, or we are ending.
    // A clipboard the terminal took over with our text becomes `written`.
    Status await_terminal_read(const PasteWatch& watch, SequencePair& written, const std::string& written_text);
    // A terminal that asked may put the text it pasted on the clipboard itself: that is still ours
    // to give back, and its number becomes `written`.
    bool adopt_terminal_copy(const PasteWatch& watch, SequencePair& written, const std::string& written_text);

    Desktop desktop_;
    std::mutex mutex_;
    bool ending_ = false;
    std::condition_variable idle_;
    int running_ = 0;
    std::list<std::thread> threads_;
};

}  // namespace orvi::insertion
