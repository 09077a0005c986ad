/*
 * Puts text into another application's window, or onto the clipboard when that fails. apply_text
 * picks the window and hands it to apply_text_to_target, which checks the target, brings it to the
 * foreground, takes the clipboard lock, dispatches the input and logs the outcome. A failure comes
 * back as message text, which apply_text reads to choose its reply. Clipboard content captured
 * before a paste is restored at once on failure, or later through the service's deferred restores.
 */
#include "insertion/detail/apply_text.hpp"

#include <thread>

#include "diagnostics/diagnostics.hpp"
#include "insertion/detail/selection.hpp"
#include "insertion/detail/service.hpp"

namespace orvi::insertion {

namespace {

using diagnostics::LogCategory;
using diagnostics::LogLevel;

// 10 << 20 is 10,485,760 bytes; text of exactly that size still passes, and the HTML is not
// counted.
constexpr std::size_t kInsertTextLimitBytes = std::size_t{10} << 20;

InsertOutcome operation_failed(std::string message, const TargetIdentity& target) {
    InsertOutcome out;
    out.result = InsertResult::Failed;
    out.reason = InsertionStatus::OperationFailed;
    out.message = std::move(message);
    out.target_app = target.process_name;
    return out;
}

}  // namespace

// Runs the attempt in a lambda so that its early returns all reach the one log event below, then
// reduces the outcome to success or an error message.
Status apply_text_to_target(InsertionService& service, NativeWindow window, const std::string& text,
                            const std::optional<std::string>& html, InsertMethod method) {
    const Desktop& desktop = service.desktop();
    // Both methods are treated as Auto from here on, in the field check, the chord choice and the
    // logged label.
    if (method == InsertMethod::ClipboardOnly || method == InsertMethod::Accessibility) method = InsertMethod::Auto;
    TargetIdentity target;
    target.window = window;
    const auto process = window_process_id(desktop, window);
    if (process.known) target.process_id = process.process_id;
    target.process_name = target_process_name(desktop, window);
    const MonoTime started = desktop.clock.now();
    // This first reading serves the log when the attempt ends early; it is replaced once the
    // clipboard lock is held.
    TargetFocusInfo focus = read_target_focus_info(desktop, window);
    PasteChord chord = PasteChord::Typed;
    std::optional<std::string> foreground_at_dispatch;

    auto fallback = [&](InsertionStatus reason, std::string message) {
        return clipboard_fallback(desktop, target, text, html, reason, std::move(message), true);
    };
    auto run = [&]() -> InsertOutcome {
        if (text.empty() || text.size() > kInsertTextLimitBytes) {
            return operation_failed("Text is empty or too large to insert safely.", target);
        }
        InputDispatchRequest request;
        request.process_name = target.process_name;
        request.process_known = process.known;
        request.process_id = process.process_id;
        request.window = window;
        request.html = html;
        if (!target_still_valid(desktop, request, false)) {
            return fallback(InsertionStatus::FrozenInvalid, "The target identity changed; the text is on the clipboard.");
        }
        if (target_more_elevated(desktop, process.known, process.process_id)) {
            // The code stays the answer even when this copy failed: the command copies again.
            InsertOutcome blocked = fallback(InsertionStatus::TargetBlocked, kTargetRequiresElevation);
            blocked.reason = InsertionStatus::TargetBlocked;
            // apply_text compares this message with the same constant, so any added wording would
            // turn its reply into "copied".
            blocked.message = kTargetRequiresElevation;
            return blocked;
        }
        std::this_thread::yield();
        if (auto ready = ensure_target_foreground(desktop, window); !ready) {
            return fallback(InsertionStatus::Uncertain, ready.error());
        }
        auto guard = clipboard_operation_lock();
        if (!guard) return operation_failed(kClipboardLockText, target);
        // Held in an optional so that the lock can be dropped before the lambda ends; a plain
        // return releases it too.
        std::optional<PoisonableLock::Guard> held(std::move(*guard));
        focus = read_target_focus_info(desktop, window);
        auto selection = capture_window_selection(service, window);
        if (!selection) {
            // Released first, so that the fallback runs without this hold on the clipboard lock.
            held.reset();
            return fallback(InsertionStatus::Uncertain, selection.error());
        }
        // selection is a Result around an optional: an error has already returned above, while an
        // empty optional is just one input to this check.
        if (target_has_no_editable_field(method, selection->has_value(), focus)) {
            held.reset();
            return fallback(InsertionStatus::NoEditableField, "The target has no editable field; the text is on the clipboard.");
        }
        chord = paste_chord_for_target(method, focus.window_class, focus.focused_class);
        // Typed input takes no snapshot, so an empty one means there is nothing to restore. For
        // the other chords a failed snapshot stops the attempt before any input is sent.
        std::optional<PasteSnapshot> snapshot;
        if (chord != PasteChord::Typed) {
            auto taken = snapshot_or_explain(desktop, chord);
            if (!taken) return operation_failed("The previous clipboard could not be preserved: " + taken.error(), target);
            snapshot = std::move(taken).value();
        }
        request.chord = chord;
        Status dispatched = dispatch_input(desktop, request, text);
        {
            std::lock_guard<std::mutex> lk(request.cells->foreground_mutex);
            foreground_at_dispatch = request.cells->foreground_class;
        }
        const SequencePair written = SequencePair::of(request.cells->sequence);
        // Nothing of ours reached the clipboard: the user's content is still there.
        if (!request.cells->clipboard_written) snapshot.reset();
        // On failure the restore is handled here, with the lock still held, and its note, if there
        // is one, is appended to the dispatch error.
        if (!dispatched) {
            auto note = restore_note(desktop, snapshot, written, text);
            return operation_failed(note ? dispatched.error() + " " + *note : dispatched.error(), target);
        }
        // Typed input gets its settling time while the lock is still held; pasted input does not
        // wait here.
        if (chord == PasteChord::Typed) desktop.clock.sleep_for(typing_settle_time(text));
        held.reset();
        if (snapshot) {
            service.deferred_restores().schedule(std::move(*snapshot), written, text, LogCategory::PlatformCall,
                                                 terminal_paste_watch(desktop, window, chord));
        }
        InsertOutcome out;
        out.result = InsertResult::Dispatched;
        out.reason = InsertionStatus::Uncertain;
        out.message = "Input was sent but could not be confirmed.";
        out.target_app = target.process_name;
        return out;
    };
    const InsertOutcome outcome = run();

    diagnostics::InsertionFields fields;
    fields.result = std::string(insert_result_name(outcome.result));
    if (outcome.reason) fields.reason = std::string(insertion_status_name(*outcome.reason));
    fields.detail = outcome.message;
    fields.method = insertion_method_label(method, chord);
    fields.target_app = target.process_name;
    fields.target_found = target.process_name;
    fields.target_resolved = target.process_name;
    fields.target_handle_match = true;
    fields.window_class = focus.window_class;
    fields.focus_class = focus.focused_class;
    fields.caret = focus.caret;
    fields.foreground_at_dispatch = foreground_at_dispatch;
    fields.field_prepared = false;
    fields.confirm_mode = "none";
    // Counts from before the first focus reading, so waiting for the lock and the typing settle
    // time are included.
    fields.insert_ms = elapsed_ms(desktop.clock, started);
    diagnostics::log_event(LogCategory::PlatformCall, LogLevel::Warn, "insertion", "Insertion not confirmed", fields);

    if (reached_target(outcome.result)) return {};
    return fail(outcome.message.value_or("The text could not be inserted."));
}

// Returns "inserted", "copied" or "targetBlocked"; the last two both mean that the copy at the end
// succeeded. An error is returned only for empty text or when that copy fails too.
Result<std::string> apply_text(InsertionService& service, const Json& settings, const std::string& text,
                               const std::optional<std::string>& html) {
    if (text.empty()) return fail("Empty text cannot be applied.");
    const std::optional<std::string> usable_html = html && !html->empty() ? html : std::nullopt;
    const InsertMethod method = insert_method_setting(settings);
    std::string reply = "copied";
    std::string reason;
    if (auto target = service.external_target_window()) {
        auto applied = apply_text_to_target(service, *target, text, usable_html, method);
        if (applied) return std::string("inserted");
        reason = applied.error();
        if (reason == kTargetRequiresElevation) reply = "targetBlocked";
    } else {
        reason = "No external target window is available for the current selection.";
    }
    if (auto copied = copy_text_with_html_to_clipboard(service.desktop(), text, usable_html); !copied) {
        // Both causes are kept: why the insertion failed, then why the copy did.
        return fail(reason + "; " + copied.error());
    }
    return reply;
}

Status copy_text_to_clipboard(InsertionService& service, const std::string& text) {
    if (text.empty()) return fail("Empty text cannot be copied.");
    return copy_text_with_html_to_clipboard(service.desktop(), text, std::nullopt);
}

}  // namespace orvi::insertion
