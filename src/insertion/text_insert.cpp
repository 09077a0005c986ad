/*
 * Puts a text into a target window by paste or typed input, then tries to confirm that it arrived.
 * One insertion runs as a fixed chain of steps that share one object; a step either leaves state
 * for the next or ends the chain with an outcome. Most refusals leave the text on the clipboard so
 * that the user can paste it by hand. When the observer could prepare the field, the input goes
 * through it and the field is read back on a schedule; otherwise the input is reported as sent but
 * unconfirmed. The clipboard lock is held from before the field is prepared until the outcome is
 * known or a fallback needs the lock itself.
 */
#include "insertion/detail/text_insert.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/error_codes.hpp"
#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "diagnostics/diagnostics.hpp"
#include "insertion/detail/field_probes.hpp"
#include "insertion/detail/insertion_context.hpp"
#include "insertion/detail/post_read.hpp"
#include "insertion/detail/service.hpp"

namespace orvi::insertion {

namespace {

using diagnostics::InsertionFields;
using diagnostics::LogCategory;
using diagnostics::LogLevel;
using namespace std::chrono_literals;

// 10 << 20 is 10,485,760. The limit counts bytes, not characters; a text of exactly this size
// still passes.
constexpr std::size_t kInsertTextLimitBytes = std::size_t{10} << 20;

// Touches no clipboard, which makes it the outcome for cases where writing the text there is
// impossible or would destroy the user's content.
InsertOutcome failed(std::string message, const std::optional<TargetIdentity>& target = std::nullopt) {
    InsertOutcome out;
    out.result = InsertResult::Failed;
    out.reason = InsertionStatus::OperationFailed;
    out.message = std::move(message);
    if (target) out.target_app = target->process_name;
    return out;
}

InputDispatchRequest request_for(const TargetIdentity& target) {
    InputDispatchRequest request;
    request.process_name = target.process_name;
    // The flag tells an unknown process from a real id, because process_id is 0 in the unknown
    // case.
    request.process_known = target.process_id.has_value();
    request.process_id = target.process_id.value_or(0);
    request.window = target.window;
    return request;
}

// Gives the observer one form of line ending to compare with. "a\r\nb\rc" becomes "a\nb\nc": a
// pair counts as one break, and a lone carriage return becomes a line feed as well.
std::string normalize_line_endings(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Unchanged means that the field was read and did not show the text yet, which allows a second
// paste. NoAnswer means that nothing was learned from the field, so nothing may be sent again on
// its account.
enum class Confirm { Found, NotFound, Unchanged, NoAnswer };

// One pass of the schedule: probes at the points not yet passed, until one answers for good.
Confirm observe_schedule(InsertionClock& clock, FieldObserver& observer, std::uint64_t prepared,
                         const std::string& text, const std::optional<DictationReference>& dictation) {
    // The points are measured from this one start, so a slow probe does not push the later points
    // back.
    const MonoTime start = clock.now();
    const std::string normalized = normalize_line_endings(text);
    bool unchanged = false;
    std::size_t next = 0;
    while (true) {
        const auto elapsed = clock.now() - start;
        // Points that passed during a slow probe are skipped, not caught up. With points at 100,
        // 200 and 400, a probe that returns at 250 is followed by the one at 400. A point equal to
        // the elapsed time is still used.
        while (next < kConfirmationScheduleMs.size() && std::chrono::milliseconds(kConfirmationScheduleMs[next]) < elapsed) {
            ++next;
        }
        // One readable but unchanged answer is enough for Unchanged, even if later probes timed
        // out. NoAnswer at this place means that no probe gave a verdict.
        if (next == kConfirmationScheduleMs.size()) return unchanged ? Confirm::Unchanged : Confirm::NoAnswer;
        clock.sleep_until(start + std::chrono::milliseconds(kConfirmationScheduleMs[next]));
        ++next;
        auto verdict = observer.observe_insert(prepared, normalized, dictation);
        // A read that overran its reply limit is still under way: the next point takes its answer.
        if (!verdict && verdict.error() == kFieldProbeTimeout) continue;
        // Any other error ends the schedule at once, also after an earlier unchanged reading.
        if (!verdict) return Confirm::NoAnswer;
        if (*verdict == ObserveVerdict::Found) return Confirm::Found;
        if (*verdict == ObserveVerdict::NotFound) return Confirm::NotFound;
        // The field does not show the text yet, so the next point looks again.
        unchanged = true;
    }
}

// The id has a meaning only while prepared is true; resetting the struct makes the later steps
// treat the field as unprepared.
struct Prepared {
    bool prepared = false;
    std::uint64_t id = 0;
};

void log_field(LogLevel level, std::string message, const std::optional<std::string>& error) {
    diagnostics::log_event(LogCategory::PlatformCall, level, "insertion_field", std::move(message),
                           diagnostics::PlatformCallFields{0, "prepare_insert",
                                                           error ? diagnostics::OperationStatus::failed(*error)
                                                                 : diagnostics::OperationStatus::ok()});
}

}  // namespace

// The enum value is the index, so the names must stand in the order of InsertionStatus and a new
// status needs its name at the same position. paste_again compares observer errors with these
// names, so changing one also changes how a second paste is judged.
std::string_view insertion_status_name(InsertionStatus status) {
    static constexpr std::array<std::string_view, 13> kNames{
        "no_target",   "no_editable_field", "target_blocked",  "uncertain",         "method_unavailable",
        "clipboard_only", "clipboard_restore_failed", "operation_failed", "content_changed", "frozen_invalid",
        "foreground_differs", "foreground_is_own_window", "no_foreground"};
    return kNames[static_cast<std::size_t>(status)];
}

// A missing reason, target app or message is written as null, while a missing "copied" leaves the
// key out altogether.
OrderedJson InsertOutcome::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["result"] = std::string(insert_result_name(result));
    out["reason"] = reason ? OrderedJson(std::string(insertion_status_name(*reason))) : OrderedJson(nullptr);
    out["targetApp"] = target_app ? OrderedJson(*target_app) : OrderedJson(nullptr);
    out["message"] = message ? OrderedJson(*message) : OrderedJson(nullptr);
    if (copied) out["copied"] = *copied;
    return out;
}

// Grows with the text up to a cap: 10 characters give 40 + 20 = 60 ms, and from 105 characters on
// the result is 250 ms. Scalars are counted, not bytes, so an accented letter in composed form
// counts once.
std::chrono::milliseconds typing_settle_time(const std::string& text) {
    const auto chars = static_cast<long long>(unicode::scalar_count(text));
    return std::chrono::milliseconds(std::min<long long>(250, 40 + 2 * chars));
}

// On by default: a missing setting or one that is not a boolean counts as true, and an explicit
// false turns it off.
bool adapt_to_context_setting(const Json& settings) {
    const Json* adapt = json::pointer(settings, "/insert/adaptToContext");
    return !(adapt && adapt->is_boolean() && !adapt->get<bool>());
}

// Packs two settings into one byte: 254 for adaptation switched off, 0 to 8 for a listed language,
// 255 for no listed language. A requested "de-AT" is cut to "de" and gives 0; "en_US" gives 1;
// "auto" in both places gives 255.
std::uint8_t insertion_preferences(const Json& settings, const std::optional<std::string>& requested_language) {
    if (!adapt_to_context_setting(settings)) return 254;
    std::string language = "auto";
    // A blank or "auto" request says nothing about the language, so the general setting gets its
    // turn.
    auto usable = [](const std::string& l) {
        const std::string t = unicode::trim_white_space(l);
        return !t.empty() && unicode::ascii_lower(t) != "auto";
    };
    if (requested_language && usable(*requested_language)) {
        language = *requested_language;
    } else if (const Json* general = json::pointer(settings, "/general/language"); general && general->is_string()) {
        language = general->get<std::string>();
    }
    std::string code = unicode::ascii_lower(unicode::trim_white_space(language));
    // Without a separator find_first_of returns npos, and substr then keeps the whole code.
    code = code.substr(0, code.find_first_of("-_"));
    static constexpr std::array<std::string_view, 9> kCodes{"de", "en", "fr", "es", "it", "pt", "nl", "ru", "tr"};
    auto it = std::find(kCodes.begin(), kCodes.end(), code);
    // The position in kCodes is the value handed on, so reordering the list changes the meaning of
    // the numbers.
    return it == kCodes.end() ? 255 : static_cast<std::uint8_t>(it - kCodes.begin());
}

std::string_view retry_action_for_error_code(const std::optional<std::string>& code, bool transcription_possible) {
    const std::string c = code ? unicode::trim_white_space(*code) : std::string();
    // Checked first, so a code that rules out a retry wins over the two actions below.
    if (offers_no_retry(c)) return "none";
    if (is_code(c, InsertErrorCode::InsertFailed)) return "insert";
    return transcription_possible ? "transcribe" : "none";
}

// Takes the clipboard lock itself, so the caller must have released its own. Failing to lock, to
// snapshot or to write gives a Failed outcome in place of the reason passed in.
InsertOutcome clipboard_fallback(const Desktop& desktop, const std::optional<TargetIdentity>& target,
                                 const std::string& text, const std::optional<std::string>& html,
                                 InsertionStatus reason, std::string message, bool preservable) {
    auto guard = clipboard_operation_lock();
    if (!guard) return failed(guard.error(), target);
    if (preservable) {
        // The snapshot serves as a test and is not kept: if the present content cannot be saved,
        // the text is not written over it.
        if (auto snapshot = snapshot_clipboard(desktop); !snapshot) return failed(snapshot.error(), target);
    }
    if (auto written = write_clipboard_text(desktop, text, html); !written) return failed(written.error(), target);
    InsertOutcome out;
    out.result = InsertResult::ClipboardOnly;
    out.reason = reason;
    out.message = std::move(message);
    if (target) out.target_app = target->process_name;
    return out;
}

namespace {

// One insertion: its inputs, the log record it fills, and what each step leaves for the next.
// A step that returns an outcome ends the insertion with it.
class Insertion {
public:
    // Target, text and options are held by reference, so they must outlive the object;
    // insert_and_confirm keeps it on its own stack for the length of the call.
    Insertion(InsertionService& service, const std::optional<TargetIdentity>& target, const std::string& text,
              const InsertOptions& options)
        : service_(service),
          desktop_(service.desktop()),
          clock_(desktop_.clock),
          target_(target),
          text_(text),
          options_(options) {}

    // The previous dictation's correction watch ends before this text goes out.
    void conclude_previous_watch();
    // The record as far as the options and the target identity tell it.
    void start_record();
    // Refusals that need no look at the target: the text, the window in front, the method, no target.
    std::optional<InsertOutcome> refuse_without_target();
    // Own window or not, the focus, and the dispatch request for the target.
    void look_at_target();
    // The target still the one recorded, and not above us.
    std::optional<InsertOutcome> check_target();
    // The configured delay, then the target in front (brought there, or checked).
    std::optional<InsertOutcome> wait_for_target();
    // Not taken earlier, because the delay before it would keep other clipboard work waiting.
    std::optional<InsertOutcome> lock_clipboard();
    // The field: prepared by the observer, unless it is our own window's.
    std::optional<InsertOutcome> prepare_field();
    // For fields the observer did not prepare: judged by the window's focus information instead.
    std::optional<InsertOutcome> refuse_uneditable_field();
    // The chord for the focused field, and the clipboard it borrows.
    std::optional<InsertOutcome> borrow_clipboard();
    // The input, through the prepared field when there is one.
    std::optional<InsertOutcome> dispatch();
    // What the dispatch left: the window in front, the clipboard written.
    void note_dispatch();
    InsertOutcome outcome_of_dispatch();
    // The lock released, an unconfirmed field given up, the record logged.
    InsertOutcome end(InsertOutcome outcome);

private:
    // The record logged, then the outcome given back.
    InsertOutcome finish(InsertOutcome outcome);
    // The text left on the clipboard, the lock released first.
    InsertOutcome fallback(InsertionStatus reason, std::string message);
    // The insertion context for the observer's probe, when one is to be probed.
    bool take_context();
    Status send(const std::string& text);
    Status send_guarded(const std::string& text);
    Status dispatch_unprepared();
    std::optional<InsertOutcome> dispatch_prepared();
    Confirm confirm();
    // The paste sent again when the field stayed unchanged, and what the field then shows.
    Confirm paste_again();
    InsertOutcome dispatch_failed();
    InsertOutcome inserted();
    InsertOutcome sent_unconfirmed(InsertionStatus reason);

    InsertionService& service_;
    const Desktop& desktop_;
    InsertionClock& clock_;
    const std::optional<TargetIdentity>& target_;
    const std::string& text_;
    const InsertOptions& options_;

    // Holds an error until conclude_previous_watch has run, so that step has to come first.
    Result<std::shared_ptr<FieldObserver>> observer_ = fail(std::string());
    MonoTime started_{};
    InsertionFields fields_;
    bool own_window_ = false;
    TargetFocusInfo focus_;
    InputDispatchRequest request_;
    // Optional so that it can be released before the object ends; resetting it twice does no harm.
    std::optional<PoisonableLock::Guard> held_;
    Prepared prepared_;
    decltype(RunInsertRequest::context) pending_context_;
    PasteChord chord_ = PasteChord::Typed;
    std::optional<PasteSnapshot> snapshot_;
    // The text that really went out. It can differ from text_ when the observer adapts it, and
    // both confirming and restoring must work with this one.
    std::string sent_text_;
    Status dispatched_;
    // The clipboard's sequence number as the dispatch left it, used later to see whether the
    // clipboard still holds what we wrote.
    SequencePair written_;
};

void Insertion::conclude_previous_watch() {
    observer_ = service_.observer();
    // An observer that was never set is a normal state and stays silent; other errors are logged,
    // and the insertion goes on.
    if (observer_) {
        (*observer_)->conclude_watch();
    } else if (observer_.error() != kObserverNotInitialized) {
        diagnostics::log_event(
            LogCategory::PlatformCall, LogLevel::Warn, "dictionary.postread", "Correction observation unavailable",
            diagnostics::PlatformCallFields{0, "post_read", diagnostics::OperationStatus::failed(observer_.error())});
    }
}

void Insertion::start_record() {
    // finish() measures from this moment, so the record must be started before any step that can
    // end the insertion.
    started_ = clock_.now();
    fields_.method = std::string(insert_method_name(options_.method));
    if (target_) {
        fields_.target_app = target_->process_name;
        fields_.target_resolved = target_->process_name;
        fields_.target_found =
            options_.recorded_capture ? options_.recorded_capture->process_name : target_->process_name;
        // Without a recorded capture there is nothing to compare, and the match counts as true.
        fields_.target_handle_match =
            options_.recorded_capture ? options_.recorded_capture->window == target_->window : true;
    }
    fields_.field_prepared = false;
    fields_.confirm_mode = "none";
}

// Each way out of the chain passes through here once. A confirmed insertion logs a short record at
// debug level, any other result the full record as a warning. The record holds the character count
// or the outcome's message, not the text itself.
InsertOutcome Insertion::finish(InsertOutcome outcome) {
    fields_.insert_ms = elapsed_ms(clock_, started_);
    fields_.result = std::string(insert_result_name(outcome.result));
    if (outcome.result == InsertResult::Inserted) {
        InsertionFields brief;
        brief.result = fields_.result;
        brief.detail = "chars=" + std::to_string(unicode::scalar_count(text_));
        brief.method = fields_.method;
        brief.target_app = fields_.target_app;
        brief.window_class = fields_.window_class;
        brief.caret = fields_.caret;
        brief.field_prepared = fields_.field_prepared;
        brief.insert_ms = fields_.insert_ms;
        diagnostics::log_event(LogCategory::Dictation, LogLevel::Debug, "insertion", "Insertion confirmed", brief);
    } else {
        if (outcome.reason) fields_.reason = std::string(insertion_status_name(*outcome.reason));
        fields_.detail = outcome.message;
        diagnostics::log_event(LogCategory::Dictation, LogLevel::Warn, "insertion", "Insertion not confirmed", fields_);
    }
    return outcome;
}

InsertOutcome Insertion::fallback(InsertionStatus reason, std::string message) {
    // clipboard_fallback locks the clipboard again, so our guard has to go first.
    held_.reset();
    return finish(clipboard_fallback(desktop_, target_, text_, std::nullopt, reason, std::move(message),
                                     options_.restore_clipboard));
}

// The order decides which reason is reported: a lost foreground wins over the clipboard-only
// method, and a missing target comes last because that method needs none. Once this returns
// nullopt, target_ is set, and the later steps read it without checking.
std::optional<InsertOutcome> Insertion::refuse_without_target() {
    // Fails without the clipboard: an empty or oversized text should not replace what the user has
    // there.
    if (text_.empty() || text_.size() > kInsertTextLimitBytes) {
        return finish(failed("Text is empty or too large to insert safely.", target_));
    }
    if (options_.foreground_verdict == kForegroundIsOwnWindow || options_.foreground_verdict == kNoForegroundWindow) {
        return fallback(options_.foreground_verdict == kForegroundIsOwnWindow ? InsertionStatus::ForegroundIsOwnWindow
                                                                              : InsertionStatus::NoForeground,
                        "The original target was lost; the text is on the clipboard.");
    }
    if (options_.method == InsertMethod::ClipboardOnly) {
        return fallback(InsertionStatus::ClipboardOnly, "The text is on the clipboard.");
    }
    if (options_.method == InsertMethod::Accessibility) {
        return fallback(InsertionStatus::MethodUnavailable,
                        "Accessibility insertion is unavailable; the text is on the clipboard.");
    }
    if (!target_) return fallback(InsertionStatus::NoTarget, "No target window; the text is on the clipboard.");
    return std::nullopt;
}

// Runs before the delay, so the class and caret in the log describe the target as it was found.
void Insertion::look_at_target() {
    own_window_ = service_.is_own_app_window(target_->window);
    focus_ = read_target_focus_info(desktop_, target_->window);
    fields_.window_class = focus_.window_class;
    fields_.focus_class = focus_.focused_class;
    fields_.caret = focus_.caret;
    request_ = request_for(*target_);
    request_.allow_own_window = own_window_;
}

std::optional<InsertOutcome> Insertion::check_target() {
    if (!target_still_valid(desktop_, request_, own_window_)) {
        return fallback(InsertionStatus::FrozenInvalid, "The target identity changed; the text is on the clipboard.");
    }
    // An unknown process is passed as false with id 0, as in request_for.
    if (target_more_elevated(desktop_, target_->process_id.has_value(), target_->process_id.value_or(0))) {
        return fallback(InsertionStatus::TargetBlocked, kTargetRequiresElevation);
    }
    return std::nullopt;
}

std::optional<InsertOutcome> Insertion::wait_for_target() {
    // The wait comes before the check, so the check sees the window that is in front after the
    // delay.
    clock_.sleep_for(options_.delay);
    if (Status ready = options_.activate_target ? ensure_target_foreground(desktop_, target_->window)
                                                : check_target_before_dispatch(desktop_, request_, own_window_);
        !ready) {
        return fallback(InsertionStatus::Uncertain, ready.error());
    }
    return std::nullopt;
}

std::optional<InsertOutcome> Insertion::lock_clipboard() {
    auto guard = clipboard_operation_lock();
    // Not a fallback, since that would need the very lock that could not be had.
    if (!guard) return finish(failed(kClipboardLockText, target_));
    held_.emplace(std::move(*guard));
    return std::nullopt;
}

bool Insertion::take_context() {
    auto worker = service_.context_worker();
    // 254 is the value insertion_preferences gives for adaptation switched off.
    if (!worker || options_.language == 254) return false;
    auto taken = take_insertion_context(worker, target_->window, target_->field_capture);
    if (!taken) {
        // A context that cannot be had is logged and costs just the adaptation; the insertion goes
        // on.
        log_insertion_context(taken.error());
        return false;
    }
    pending_context_ = std::move(*taken);
    return true;
}

std::optional<InsertOutcome> Insertion::prepare_field() {
    // Read again because the delay or the activation may have moved the focus. The chord is later
    // chosen from this reading.
    focus_ = read_target_focus_info(desktop_, target_->window);
    // Our own text field skips the observer and goes unconfirmed, unless a replacement was asked
    // for.
    if (observer_ && !(own_window_ && !options_.replacement)) {
        const bool probe_context = take_context();
        PrepareInsertRequest prepare{target_->field_capture, options_.dictation, target_->window, probe_context,
                                     options_.replacement};
        auto answer = (*observer_)->prepare_insert(prepare);
        if (!answer && answer.error() == kFocusNotEditable) {
            // A button has the focus: keys would reach nobody, the text stays on the clipboard.
            return fallback(InsertionStatus::NoEditableField,
                            "The target has no editable field; the text is on the clipboard.");
        }
        if (answer && *answer) {
            // The first of three answers: an id means prepared, an empty answer means that the
            // field cannot be inspected, and an error means that preparing failed. After the last
            // two a plain insertion still goes on without confirmation.
            prepared_ = {true, **answer};
        } else if (answer) {
            log_field(LogLevel::Debug,
                      fmt::format("Target field cannot be inspected by UIA (window class: {})",
                                  focus_.window_class.value_or("unknown")),
                      std::nullopt);
        } else {
            log_field(LogLevel::Warn, "Target field preparation failed", answer.error());
            // A replacement is not sent blindly into a field that could not be prepared.
            if (options_.replacement) return fallback(InsertionStatus::Uncertain, answer.error());
        }
    }
    fields_.field_prepared = prepared_.prepared;
    fields_.confirm_mode = prepared_.prepared ? "uia" : "none";
    return std::nullopt;
}

std::optional<InsertOutcome> Insertion::refuse_uneditable_field() {
    // A prepared field has already been accepted by the observer, and our own field is known to
    // take text, so both pass without this test.
    if (!prepared_.prepared && (!own_window_ || options_.replacement) &&
        target_has_no_editable_field(options_.method, false, focus_)) {
        return fallback(InsertionStatus::NoEditableField,
                        "The target has no editable field; the text is on the clipboard.");
    }
    return std::nullopt;
}

std::optional<InsertOutcome> Insertion::borrow_clipboard() {
    // Window class and focused class together choose the keys, and the label then logs the way
    // really used instead of the configured one.
    chord_ = paste_chord_for_target(options_.method, focus_.window_class, focus_.focused_class);
    fields_.method = insertion_method_label(options_.method, chord_);
    // PRIMARY goes back in any case; the clipboard only when the text is not to stay there.
    if (chord_ != PasteChord::Typed) {
        auto taken = snapshot_or_explain(
            desktop_, chord_, options_.restore_clipboard ? ClipboardAfterPaste::Restore : ClipboardAfterPaste::Keep);
        // No fallback here, because that would write over the clipboard content that could not be
        // preserved.
        if (!taken) return finish(failed("The previous clipboard could not be preserved: " + taken.error(), target_));
        snapshot_ = std::move(taken).value();
    }
    return std::nullopt;
}

Status Insertion::send(const std::string& text) {
    // Recorded before the dispatch, so that a failed one still leaves the right text for the
    // restore.
    sent_text_ = text;
    return dispatch_input(desktop_, request_, text);
}

Status Insertion::send_guarded(const std::string& text) {
    // The guard decides whether the input goes out: if it does not call the function, nothing is
    // sent and its status stands as the result. The function refers to local variables, so it has
    // to be called before the guard returns.
    if (options_.dispatch_guard) return options_.dispatch_guard([&] { return send(text); });
    return send(text);
}

Status Insertion::dispatch_unprepared() {
    // Input goes to whatever window is in front, and preparing took time, so the front window is
    // compared right before sending. No front window counts as a mismatch too.
    if (desktop_.windows.foreground_window() != target_->window) {
        return fail("The target window lost focus before input dispatch.");
    }
    return send_guarded(text_);
}

std::optional<InsertOutcome> Insertion::dispatch_prepared() {
    // The third value marks a repeat and is true in paste_again. The observer is not given 254; it
    // gets 255, the value for no listed language. The callback receives the text from the
    // observer, which need not equal text_.
    RunInsertRequest run{prepared_.id,
                         text_,
                         false,
                         options_.language == 254 ? std::uint8_t{255} : options_.language,
                         [this](const std::string& t) -> Status { return send_guarded(t); },
                         {}};
    // Moved out, so the context serves one run and a second paste goes without it.
    run.context = std::move(pending_context_);
    auto ran = (*observer_)->run_insert(std::move(run));
    if (!ran && (ran.error() == kFieldProbeTimeout || ran.error() == kObserverUnavailable)) {
        // The observer did not take the request up (in time, or at all) and, abandoned, never
        // will: the text goes out without it, unconfirmed. The observer drops the prepared field.
        log_field(LogLevel::Warn, "Target field insertion was not taken up in time", ran.error());
        // With this cleared, outcome_of_dispatch does not look for the text and end() does not
        // discard the field a second time.
        prepared_ = {};
        fields_.confirm_mode = "none";
        if (options_.replacement) return fallback(InsertionStatus::Uncertain, ran.error());
        dispatched_ = dispatch_unprepared();
        return std::nullopt;
    }
    // Errors other than the two above count as a failed dispatch and are not followed by an
    // unprepared attempt, since the input may already have gone out.
    dispatched_ = ran ? Status{} : Status(fail(ran.error()));
    if (ran) sent_text_ = *ran;
    return std::nullopt;
}

std::optional<InsertOutcome> Insertion::dispatch() {
    request_.chord = chord_;
    // When the clipboard is not to be restored, the user expects the text to stay there, so typed
    // input puts it there as well.
    request_.clipboard_when_typing = !options_.restore_clipboard;
    // A default for the case that neither send() nor the observer sets it.
    sent_text_ = text_;
    if (prepared_.prepared) return dispatch_prepared();
    dispatched_ = dispatch_unprepared();
    return std::nullopt;
}

void Insertion::note_dispatch() {
    {
        // The cells are shared with the dispatch, so the class is copied under their mutex.
        std::lock_guard<std::mutex> lk(request_.cells->foreground_mutex);
        fields_.foreground_at_dispatch = request_.cells->foreground_class;
    }
    written_ = SequencePair::of(request_.cells->sequence);
    // Nothing of ours reached the clipboard: the user's content is still there.
    if (!request_.cells->clipboard_written) snapshot_.reset();
}

// Repeats the key chord without writing the clipboard again. That is right only while our text is
// still on it, so the sequence number must equal the one noted after the dispatch: written as 41
// and now 42 means that someone else wrote, and nothing is sent.
Confirm Insertion::paste_again() {
    RunInsertRequest retry{prepared_.id,
                           sent_text_,
                           true,
                           255,
                           [this](const std::string&) -> Status {
                               // The target is checked again, because the first schedule took time
                               // in which the focus may have moved.
                               ORVI_CHECK(check_target_before_dispatch(desktop_, request_, own_window_));
                               const std::uint32_t now = desktop_.clipboard.sequence_number();
                               if (!written_.available || now != written_.number) return fail("clipboard_changed");
                               return send_paste_chord(desktop_, chord_);
                           },
                           {}};
    auto again = (*observer_)->run_insert(std::move(retry));
    if (again || again.error() == insertion_status_name(InsertionStatus::Uncertain)) {
        // "uncertain": the first paste landed after all, later than the schedule looked.
        return observe_schedule(clock_, **observer_, prepared_.id, sent_text_, options_.dictation);
    }
    // Changed content means that the field holds something other than expected, so the text counts
    // as not found. Any further error leaves the question open.
    return again.error() == insertion_status_name(InsertionStatus::ContentChanged) ? Confirm::NotFound
                                                                                   : Confirm::NoAnswer;
}

Confirm Insertion::confirm() {
    const Confirm verdict = observe_schedule(clock_, **observer_, prepared_.id, sent_text_, options_.dictation);
    // Typed text is not sent twice, because late keys would then double it. A paste is repeated
    // once at most: the result of paste_again is returned as it is.
    if (chord_ != PasteChord::Typed && verdict == Confirm::Unchanged) return paste_again();
    return verdict;
}

InsertOutcome Insertion::dispatch_failed() {
    // Nothing is waiting for the clipboard after a failed dispatch, so it is restored at once, and
    // any note about that is added to the error text.
    auto note = restore_note(desktop_, snapshot_, written_, sent_text_);
    InsertOutcome outcome;
    outcome.target_app = target_->process_name;
    outcome.result = InsertResult::Failed;
    outcome.reason = InsertionStatus::OperationFailed;
    outcome.message = note ? dispatched_.error() + " " + *note : dispatched_.error();
    return outcome;
}

InsertOutcome Insertion::inserted() {
    InsertOutcome outcome;
    outcome.target_app = target_->process_name;
    outcome.result = InsertResult::Inserted;
    // The text was seen in the field, so the target has finished reading the clipboard and the old
    // content can go back without delay.
    if (options_.restore_clipboard) {
        outcome.message = restore_note(desktop_, snapshot_, written_, sent_text_);
    } else {
        ignore_result(restore_note(desktop_, snapshot_, written_, sent_text_),
                      "the selection is given back as well as it can; the text is in and on the clipboard");
        outcome.message = "Inserted and copied to the clipboard.";
    }
    return outcome;
}

InsertOutcome Insertion::sent_unconfirmed(InsertionStatus reason) {
    // Released before the restore is handed over, because the restore happens later and outside
    // this insertion.
    held_.reset();
    // The target may still be about to read the clipboard; restoring now could make it paste the
    // old content. The snapshot therefore moves to the deferred restores together with the
    // sequence number and the text sent.
    if (snapshot_) {
        service_.deferred_restores().schedule(std::move(*snapshot_), written_, sent_text_, LogCategory::Dictation,
                                              terminal_paste_watch(desktop_, target_->window, chord_));
    }
    InsertOutcome outcome;
    outcome.target_app = target_->process_name;
    outcome.result = InsertResult::Dispatched;
    outcome.reason = reason;
    outcome.message = options_.restore_clipboard
                          ? "Input was sent but could not be confirmed."
                          : "Input was sent but could not be confirmed; the text remains on the clipboard.";
    return outcome;
}

InsertOutcome Insertion::outcome_of_dispatch() {
    // Comes first, since looking for a text that did not go out would only use up the schedule.
    if (!dispatched_) return dispatch_failed();
    if (!prepared_.prepared) {
        // Typed input gets time to arrive before the insertion is reported; a paste needs no wait
        // here because its restore is deferred.
        if (chord_ == PasteChord::Typed) clock_.sleep_for(typing_settle_time(sent_text_));
        return sent_unconfirmed(InsertionStatus::Uncertain);
    }
    const Confirm verdict = confirm();
    if (verdict == Confirm::Found) return inserted();
    // Unchanged and NoAnswer both end as Uncertain; just a field with other content is reported as
    // changed.
    return sent_unconfirmed(verdict == Confirm::NotFound ? InsertionStatus::ContentChanged : InsertionStatus::Uncertain);
}

InsertOutcome Insertion::end(InsertOutcome outcome) {
    held_.reset();
    // A confirmed field stays with the observer, while any other result gives it up. This has to
    // look at prepared_, because a field the observer did not take up was cleared there.
    if (prepared_.prepared && outcome.result != InsertResult::Inserted) (*observer_)->discard_prepared(prepared_.id);
    return finish(std::move(outcome));
}

}  // namespace

// The order of the steps is part of the contract: the lock precedes the snapshot, the snapshot
// precedes the dispatch, and note_dispatch reads the results before the outcome uses them. An
// outcome returned early has already been logged by finish(), so it must not go through end() as
// well.
InsertOutcome insert_and_confirm(InsertionService& service, const std::optional<TargetIdentity>& target,
                                 const std::string& text, const InsertOptions& options) {
    Insertion insertion(service, target, text, options);
    insertion.conclude_previous_watch();
    insertion.start_record();
    if (auto ended = insertion.refuse_without_target()) return std::move(*ended);
    insertion.look_at_target();
    if (auto ended = insertion.check_target()) return std::move(*ended);
    if (auto ended = insertion.wait_for_target()) return std::move(*ended);
    if (auto ended = insertion.lock_clipboard()) return std::move(*ended);
    if (auto ended = insertion.prepare_field()) return std::move(*ended);
    if (auto ended = insertion.refuse_uneditable_field()) return std::move(*ended);
    if (auto ended = insertion.borrow_clipboard()) return std::move(*ended);
    if (auto ended = insertion.dispatch()) return std::move(*ended);
    insertion.note_dispatch();
    return insertion.end(insertion.outcome_of_dispatch());
}

}  // namespace orvi::insertion
