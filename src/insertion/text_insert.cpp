#include "insertion/text_insert.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/error_codes.hpp"
#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "diagnostics/diagnostics_log.hpp"
#include "insertion/field_probes.hpp"
#include "insertion/insertion_context.hpp"
#include "insertion/post_read.hpp"
#include "insertion/service.hpp"

namespace orvi::insertion {

namespace {

using diagnostics::InsertionFields;
using diagnostics::LogCategory;
using diagnostics::LogLevel;
using namespace std::chrono_literals;

constexpr std::size_t kInsertTextLimitBytes = std::size_t{10} << 20;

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
    request.process_known = target.process_id.has_value();
    request.process_id = target.process_id.value_or(0);
    request.window = target.window;
    return request;
}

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

enum class Confirm { Found, NotFound, Unchanged, NoAnswer };

// One pass of the schedule: probes at the points not yet passed, until one answers for good.
Confirm observe_schedule(InsertionClock& clock, FieldObserver& observer, std::uint64_t prepared,
                         const std::string& text, const std::optional<DictationReference>& dictation) {
    const MonoTime start = clock.now();
    const std::string normalized = normalize_line_endings(text);
    bool unchanged = false;
    std::size_t next = 0;
    while (true) {
        const auto elapsed = clock.now() - start;
        while (next < kConfirmationScheduleMs.size() && std::chrono::milliseconds(kConfirmationScheduleMs[next]) < elapsed) {
            ++next;
        }
        if (next == kConfirmationScheduleMs.size()) return unchanged ? Confirm::Unchanged : Confirm::NoAnswer;
        clock.sleep_until(start + std::chrono::milliseconds(kConfirmationScheduleMs[next]));
        ++next;
        auto verdict = observer.observe_insert(prepared, normalized, dictation);
        // A read that overran its reply limit is still under way: the next point takes its answer.
        if (!verdict && verdict.error() == kFieldProbeTimeout) continue;
        if (!verdict) return Confirm::NoAnswer;
        if (*verdict == ObserveVerdict::Found) return Confirm::Found;
        if (*verdict == ObserveVerdict::NotFound) return Confirm::NotFound;
        unchanged = true;
    }
}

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

std::string_view insertion_status_name(InsertionStatus status) {
    static constexpr std::array<std::string_view, 13> kNames{
        "no_target",   "no_editable_field", "target_blocked",  "uncertain",         "method_unavailable",
        "clipboard_only", "clipboard_restore_failed", "operation_failed", "content_changed", "frozen_invalid",
        "foreground_differs", "foreground_is_own_window", "no_foreground"};
    return kNames[static_cast<std::size_t>(status)];
}

OrderedJson InsertOutcome::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["result"] = std::string(insert_result_name(result));
    out["reason"] = reason ? OrderedJson(std::string(insertion_status_name(*reason))) : OrderedJson(nullptr);
    out["targetApp"] = target_app ? OrderedJson(*target_app) : OrderedJson(nullptr);
    out["message"] = message ? OrderedJson(*message) : OrderedJson(nullptr);
    if (copied) out["copied"] = *copied;
    return out;
}

std::chrono::milliseconds typing_settle_time(const std::string& text) {
    const auto chars = static_cast<long long>(unicode::scalar_count(text));
    return std::chrono::milliseconds(std::min<long long>(250, 40 + 2 * chars));
}

bool adapt_to_context_setting(const Json& settings) {
    const Json* adapt = json::pointer(settings, "/insert/adaptToContext");
    return !(adapt && adapt->is_boolean() && !adapt->get<bool>());
}

std::uint8_t insertion_preferences(const Json& settings, const std::optional<std::string>& requested_language) {
    if (!adapt_to_context_setting(settings)) return 254;
    std::string language = "auto";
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
    code = code.substr(0, code.find_first_of("-_"));
    static constexpr std::array<std::string_view, 9> kCodes{"de", "en", "fr", "es", "it", "pt", "nl", "ru", "tr"};
    auto it = std::find(kCodes.begin(), kCodes.end(), code);
    return it == kCodes.end() ? 255 : static_cast<std::uint8_t>(it - kCodes.begin());
}

std::string_view retry_action_for_error_code(const std::optional<std::string>& code, bool transcription_possible) {
    const std::string c = code ? unicode::trim_white_space(*code) : std::string();
    if (offers_no_retry(c)) return "none";
    if (is_code(c, InsertErrorCode::InsertFailed)) return "insert";
    return transcription_possible ? "transcribe" : "none";
}

InsertOutcome clipboard_fallback(const Desktop& desktop, const std::optional<TargetIdentity>& target,
                                 const std::string& text, const std::optional<std::string>& html,
                                 InsertionStatus reason, std::string message, bool preservable) {
    auto guard = clipboard_operation_lock();
    if (!guard) return failed(guard.error(), target);
    if (preservable) {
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

InsertOutcome insert_and_confirm(InsertionService& service, const std::optional<TargetIdentity>& target,
                                 const std::string& text, const InsertOptions& options) {
    const Desktop& desktop = service.desktop();
    InsertionClock& clock = desktop.clock;

    auto observer = service.observer();
    if (observer) {
        (*observer)->conclude_watch();
    } else if (observer.error() != kObserverNotInitialized) {
        diagnostics::log_event(LogCategory::PlatformCall, LogLevel::Warn, "dictionary.postread",
                               "Correction observation unavailable",
                               diagnostics::PlatformCallFields{0, "post_read",
                                                               diagnostics::OperationStatus::failed(observer.error())});
    }
    const MonoTime started = clock.now();

    InsertionFields fields;
    fields.method = std::string(insert_method_name(options.method));
    if (target) {
        fields.target_app = target->process_name;
        fields.target_resolved = target->process_name;
        fields.target_found = options.recorded_capture ? options.recorded_capture->process_name : target->process_name;
        fields.target_handle_match = options.recorded_capture ? options.recorded_capture->window == target->window : true;
    }
    fields.field_prepared = false;
    fields.confirm_mode = "none";

    auto finish = [&](InsertOutcome outcome) {
        fields.insert_ms = elapsed_ms(clock, started);
        fields.result = std::string(insert_result_name(outcome.result));
        if (outcome.result == InsertResult::Inserted) {
            InsertionFields brief;
            brief.result = fields.result;
            brief.detail = "chars=" + std::to_string(unicode::scalar_count(text));
            brief.method = fields.method;
            brief.target_app = fields.target_app;
            brief.window_class = fields.window_class;
            brief.caret = fields.caret;
            brief.field_prepared = fields.field_prepared;
            brief.insert_ms = fields.insert_ms;
            diagnostics::log_event(LogCategory::Dictation, LogLevel::Debug, "insertion", "Insertion confirmed", brief);
        } else {
            if (outcome.reason) fields.reason = std::string(insertion_status_name(*outcome.reason));
            fields.detail = outcome.message;
            diagnostics::log_event(LogCategory::Dictation, LogLevel::Warn, "insertion", "Insertion not confirmed", fields);
        }
        return outcome;
    };
    auto fallback = [&](InsertionStatus reason, std::string message) {
        return finish(clipboard_fallback(desktop, target, text, std::nullopt, reason, std::move(message),
                                         options.restore_clipboard));
    };

    if (text.empty() || text.size() > kInsertTextLimitBytes) {
        return finish(failed("Text is empty or too large to insert safely.", target));
    }
    if (options.foreground_verdict == kForegroundIsOwnWindow || options.foreground_verdict == kNoForegroundWindow) {
        return fallback(options.foreground_verdict == kForegroundIsOwnWindow ? InsertionStatus::ForegroundIsOwnWindow
                                                                             : InsertionStatus::NoForeground,
                        "The original target was lost; the text is on the clipboard.");
    }
    if (options.method == InsertMethod::ClipboardOnly) return fallback(InsertionStatus::ClipboardOnly, "The text is on the clipboard.");
    if (options.method == InsertMethod::Accessibility) {
        return fallback(InsertionStatus::MethodUnavailable, "Accessibility insertion is unavailable; the text is on the clipboard.");
    }
    if (!target) return fallback(InsertionStatus::NoTarget, "No target window; the text is on the clipboard.");

    const bool own_window = service.is_own_app_window(target->window);
    TargetFocusInfo focus = read_target_focus_info(desktop, target->window);
    fields.window_class = focus.window_class;
    fields.focus_class = focus.focused_class;
    fields.caret = focus.caret;
    InputDispatchRequest request = request_for(*target);
    request.allow_own_window = own_window;
    if (!target_still_valid(desktop, request, own_window)) {
        return fallback(InsertionStatus::FrozenInvalid, "The target identity changed; the text is on the clipboard.");
    }
    if (target_more_elevated(desktop, target->process_id.has_value(), target->process_id.value_or(0))) {
        return fallback(InsertionStatus::TargetBlocked, kTargetRequiresElevation);
    }
    clock.sleep_for(options.delay);
    if (Status ready = options.activate_target ? ensure_target_foreground(desktop, target->window)
                                               : check_target_before_dispatch(desktop, request, own_window);
        !ready) {
        return fallback(InsertionStatus::Uncertain, ready.error());
    }

    auto guard = clipboard_operation_lock();
    if (!guard) return finish(failed(kClipboardLockText, target));
    std::optional<PoisonableLock::Guard> held(std::move(*guard));

    focus = read_target_focus_info(desktop, target->window);
    // The field: prepared by the observer, unless it is our own window's.
    Prepared prepared;
    decltype(RunInsertRequest::context) pending_context;
    if (observer && !(own_window && !options.replacement)) {
        bool probe_context = false;
        if (auto worker = service.context_worker(); worker && options.language != 254) {
            auto taken = take_insertion_context(worker, target->window, target->field_capture);
            if (taken) {
                pending_context = std::move(*taken);
                probe_context = true;
            } else {
                log_insertion_context(taken.error());
            }
        }
        PrepareInsertRequest prepare{target->field_capture, options.dictation, target->window, probe_context,
                                     options.replacement};
        auto answer = (*observer)->prepare_insert(prepare);
        if (!answer && answer.error() == kFocusNotEditable) {
            // A button has the focus: keys would reach nobody, the text stays on the clipboard.
            held.reset();
            return fallback(InsertionStatus::NoEditableField,
                            "The target has no editable field; the text is on the clipboard.");
        }
        if (answer && *answer) {
            prepared = {true, **answer};
        } else if (answer) {
            log_field(LogLevel::Debug,
                      fmt::format("Target field cannot be inspected by UIA (window class: {})",
                                  focus.window_class.value_or("unknown")),
                      std::nullopt);
        } else {
            log_field(LogLevel::Warn, "Target field preparation failed", answer.error());
            if (options.replacement) {
                held.reset();
                return fallback(InsertionStatus::Uncertain, answer.error());
            }
        }
    }
    fields.field_prepared = prepared.prepared;
    fields.confirm_mode = prepared.prepared ? "uia" : "none";

    if (!prepared.prepared && (!own_window || options.replacement) &&
        target_has_no_editable_field(options.method, false, focus)) {
        held.reset();
        return fallback(InsertionStatus::NoEditableField, "The target has no editable field; the text is on the clipboard.");
    }
    const PasteChord chord = paste_chord_for_target(options.method, focus.window_class, focus.focused_class);
    fields.method = insertion_method_label(options.method, chord);

    // PRIMARY goes back in any case; the clipboard only when the text is not to stay there.
    std::optional<PasteSnapshot> snapshot;
    if (chord != PasteChord::Typed) {
        auto taken = snapshot_or_explain(
            desktop, chord, options.restore_clipboard ? ClipboardAfterPaste::Restore : ClipboardAfterPaste::Keep);
        if (!taken) return finish(failed("The previous clipboard could not be preserved: " + taken.error(), target));
        snapshot = std::move(taken).value();
    }

    request.chord = chord;
    request.clipboard_when_typing = !options.restore_clipboard;
    std::string sent_text = text;
    auto dispatch_with = [&](const std::string& t) -> Status {
        sent_text = t;
        return dispatch_input(desktop, request, t);
    };
    auto dispatch_unprepared = [&]() -> Status {
        if (desktop.windows.foreground_window() != target->window) {
            return fail("The target window lost focus before input dispatch.");
        }
        if (options.dispatch_guard) return options.dispatch_guard([&] { return dispatch_with(text); });
        return dispatch_with(text);
    };
    Status dispatched;
    if (prepared.prepared) {
        RunInsertRequest run{prepared.id, text, false, options.language == 254 ? std::uint8_t{255} : options.language,
                             [&](const std::string& t) -> Status {
                                 if (options.dispatch_guard) return options.dispatch_guard([&] { return dispatch_with(t); });
                                 return dispatch_with(t);
                             },
                             {}};
        run.context = std::move(pending_context);
        auto ran = (*observer)->run_insert(std::move(run));
        if (!ran && (ran.error() == kFieldProbeTimeout || ran.error() == kObserverUnavailable)) {
            // The observer did not take the request up (in time, or at all) and, abandoned, never
            // will: the text goes out without it, unconfirmed. The observer drops the prepared field.
            log_field(LogLevel::Warn, "Target field insertion was not taken up in time", ran.error());
            prepared = {};
            fields.confirm_mode = "none";
            if (options.replacement) {
                held.reset();
                return fallback(InsertionStatus::Uncertain, ran.error());
            }
            dispatched = dispatch_unprepared();
        } else {
            dispatched = ran ? Status{} : Status(fail(ran.error()));
            if (ran) sent_text = *ran;
        }
    } else {
        dispatched = dispatch_unprepared();
    }
    {
        std::lock_guard<std::mutex> lk(request.cells->foreground_mutex);
        fields.foreground_at_dispatch = request.cells->foreground_class;
    }
    const SequencePair written = SequencePair::of(request.cells->sequence);
    // Nothing of ours reached the clipboard: the user's content is still there.
    if (!request.cells->clipboard_written) snapshot.reset();

    InsertOutcome outcome;
    outcome.target_app = target->process_name;
    if (!dispatched) {
        auto note = restore_note(desktop, snapshot, written, sent_text);
        outcome.result = InsertResult::Failed;
        outcome.reason = InsertionStatus::OperationFailed;
        outcome.message = note ? dispatched.error() + " " + *note : dispatched.error();
    } else {
        std::optional<InsertionStatus> unconfirmed;
        if (!prepared.prepared) {
            unconfirmed = InsertionStatus::Uncertain;
            if (chord == PasteChord::Typed) clock.sleep_for(typing_settle_time(sent_text));
        } else {
            Confirm verdict = observe_schedule(clock, **observer, prepared.id, sent_text, options.dictation);
            if (chord != PasteChord::Typed && verdict == Confirm::Unchanged) {
                RunInsertRequest retry{prepared.id, sent_text, true, 255, [&](const std::string&) -> Status {
                                           ORVI_CHECK(check_target_before_dispatch(desktop, request, own_window));
                                           const std::uint32_t now = desktop.clipboard.sequence_number();
                                           if (!written.available || now != written.number) return fail("clipboard_changed");
                                           return send_paste_chord(desktop, chord);
                                       },
                                       {}};
                auto again = (*observer)->run_insert(std::move(retry));
                if (again || again.error() == insertion_status_name(InsertionStatus::Uncertain)) {
                    // "uncertain": the first paste landed after all, later than the schedule looked.
                    verdict = observe_schedule(clock, **observer, prepared.id, sent_text, options.dictation);
                } else {
                    verdict = again.error() == insertion_status_name(InsertionStatus::ContentChanged)
                                  ? Confirm::NotFound
                                  : Confirm::NoAnswer;
                }
            }
            if (verdict == Confirm::Found) {
                outcome.result = InsertResult::Inserted;
                if (options.restore_clipboard) {
                    outcome.message = restore_note(desktop, snapshot, written, sent_text);
                } else {
                    ignore_result(restore_note(desktop, snapshot, written, sent_text),
                                  "the selection is given back as well as it can; the text is in and on the clipboard");
                    outcome.message = "Inserted and copied to the clipboard.";
                }
            } else {
                unconfirmed = verdict == Confirm::NotFound ? InsertionStatus::ContentChanged : InsertionStatus::Uncertain;
            }
        }
        if (unconfirmed) {
            held.reset();
            if (snapshot) {
                service.deferred_restores().schedule(std::move(*snapshot), written, sent_text, LogCategory::Dictation,
                                                     terminal_paste_watch(desktop, target->window, chord));
            }
            outcome.result = InsertResult::Dispatched;
            outcome.reason = unconfirmed;
            outcome.message = options.restore_clipboard
                                  ? "Input was sent but could not be confirmed."
                                  : "Input was sent but could not be confirmed; the text remains on the clipboard.";
        }
    }
    held.reset();
    if (prepared.prepared && outcome.result != InsertResult::Inserted) (*observer)->discard_prepared(prepared.id);
    return finish(std::move(outcome));
}

}  // namespace orvi::insertion
