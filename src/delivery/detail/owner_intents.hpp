// Owner intents: every control of the pill and of the application windows reaches the
// dictation through one command with an intent object {kind, ...}. The dispatcher takes one
// snapshot of the dictation state, hands the intent to its handler (which then acts on the
// snapshot's run wherever it is now: current and published, parked and unpublished, or gone
// and untouched) and answers null or a plain error text. Intents of an unknown kind go on to
// the controller window as `dictation:action`.
#pragma once

#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "delivery/detail/context.hpp"
#include "delivery/detail/text_writes.hpp"
#include "runtime/task.hpp"

namespace orvi::delivery {

inline constexpr const char* kMissingDictationIdText = "Missing dictation id";
inline constexpr const char* kMissingRunText = "Missing run";
inline constexpr const char* kMissingTextActionText = "Missing text action";
inline constexpr const char* kControllerActionsText = "Only the controller runs text actions";
inline constexpr const char* kControllerTitlesText = "Only the controller generates titles";
inline constexpr const char* kInvalidTitlePreviewText = "Invalid title preview";
inline constexpr const char* kRecordingBusyText = "Recording is busy";
inline constexpr const char* kTextActionRunGoneText = "Dictation run unavailable";
inline constexpr const char* kTextActionAppliedText = "The text already shows this action's result";
inline constexpr const char* kTextActionOriginalText = "The text is already the original";
inline constexpr const char* kRequestConflictText = "request_conflict";
inline constexpr const char* kWindowUnavailableText = "Window unavailable";
inline constexpr const char* kImportUnavailableText = "Audio import is unavailable.";

// The body of `owner_intent`; `sender` is the calling window's label (the gate has admitted it).
runtime::Task<Status> handle_owner_intent(DeliveryContext ctx, std::string sender, Json intent);

// Whether the kind needs an application window (kinds beginning "app").
bool intent_needs_app_window(const Json& intent);

// The copy notices: cleared, then "copied" with the delivery record "copied".
Status publish_notice_reset(const DeliveryContext& ctx, dictation_flow::RunTarget run);
Status publish_copied_notice(const DeliveryContext& ctx, dictation_flow::RunTarget run);

// Opens the run of an audio import in one hold of the flow lock: a busy run is parked, the
// current run's ownership released, the new run number is one above every known one, origin
// "app", phase "working" at stage step "prepare" with the file's name; publishes. `replaced`,
// when given, receives the values the run's keys had before, for `end_unstarted_import_run`.
Result<std::uint64_t> begin_import_run(const DeliveryContext& ctx, const std::string& path, Json* replaced = nullptr);

// An import whose audio never reached a transcription: its run, while still at "prepare", is
// back at "ready" with the keys `begin_import_run` replaced.
Status end_unstarted_import_run(const DeliveryContext& ctx, std::uint64_t run, const Json& replaced);

// An armed auto close with less than `ms` left is re-armed with `ms`.
Status ensure_auto_close_remaining(const DeliveryContext& ctx, dictation_flow::RunTarget run, std::uint64_t ms);

}  // namespace orvi::delivery
