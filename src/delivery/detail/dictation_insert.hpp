// The insertion of a stored dictation's text, for the `insert_dictation` and `replace_dictation`
// commands and for the automatic delivery: the request's checks, the target, the insertion and
// its confirmation, then the recording's "dictation total" record, the history's insert result
// and the completion cue. Every insertion here is blocking: never on the thread that delivers
// invocations (the confirmation wait would freeze every window, and on X11 the clipboard owner
// would stop serving the paste it waits for).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/managed_state.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "credentials/credential_store.hpp"
#include "database/database.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "insertion/insertion.hpp"
#include "runtime/async_mutex.hpp"
#include "shell/shell.hpp"

namespace orvi::delivery {

// One stored dictation's text for the insertion (`InsertDictationRequest`).
struct InsertDictationRequest {
    std::optional<std::string> language;
    std::string recording_id;
    std::string text;
    std::optional<insertion::InsertMethod> method;
    std::optional<std::uint64_t> delay_ms;
    // "keep" leaves the text on the clipboard, another mode gives the user's back; none: the
    // setting decides.
    std::optional<std::string> clipboard;
};

// `ReplaceDictationRequest`: the insertion with the owner fields of the run that asks for it.
struct ReplaceDictationRequest {
    std::optional<std::uint64_t> action_generation;
    std::optional<std::uint64_t> owner_run;
    InsertDictationRequest insert;
};

// Recording id -> the record of the target the recording's stop captured.
using CapturedTargets = Poisonable<std::map<std::string, Json, std::less<>>>;

// What the insertion of one dictation reaches in the running program; a missing member makes
// what needs it refuse.
struct DictationInsertServices {
    shell::Shell* shell = nullptr;
    // The run the outcome goes into when it shows the dictation; none for a delivery, which
    // writes its own.
    std::shared_ptr<dictation_flow::FlowHost> host;
    // The application state's captured targets; none: "AppState is unavailable.".
    std::shared_ptr<CapturedTargets> captured_targets;
    std::shared_ptr<insertion::InsertionService> insertion;
    std::shared_ptr<database::DatabaseState> database;
    // The recording lock a replacement holds (none: no recording session, nothing to hold).
    std::shared_ptr<runtime::AsyncMutex<Unit>> recording_lock;
    const MonotonicClock* clock = nullptr;
    const WallClock* wall = nullptr;
};

// The insertion: `automatic` (a delivery) lets the window in front now decide the target (or
// only the clipboard when that is the program's own window or there is none), otherwise the
// captured target; `guard` runs right before the input goes out. An insertion refused by the
// guard records nothing. The outcome, or the failure of its checks.
Result<insertion::InsertOutcome> insert_dictation_text(const DictationInsertServices& s,
                                                       const InsertDictationRequest& request, bool automatic,
                                                       insertion::DispatchGuard guard);

// `insert_dictation`: the insertion on a window's request, its outcome then into the current run
// when that shows this dictation.
Result<insertion::InsertOutcome> insert_on_request(const DictationInsertServices& s,
                                                   const InsertDictationRequest& request);

// `replace_dictation`: the text in place of the earlier inserted one while the run named by the
// owner fields still owns the dictation's delivery, under the recording lock and the delivery
// lock for its whole length and the account-session guard around its input ("cancelled",
// "unauthorized", "auth_session_busy"); `dictations-changed` "meta" after it.
Result<insertion::InsertOutcome> replace_dictation_in_target(const DictationInsertServices& s,
                                                             const ReplaceDictationRequest& request);

// The guard of a replacement's input, right before it goes out: "auth_session_busy" while the
// account session is being changed (the session lock is held across the input), "unauthorized"
// when the signed-in account is no longer the one of `account_epoch`.
insertion::DispatchGuard account_dispatch_guard(std::shared_ptr<credentials::CredentialStore> credentials,
                                                std::uint64_t account_epoch);

// The cue of a completed insertion with the recording manager's sound settings; returns at once
// ("the recording manager is not set up" before set-up registered it).
Status play_completion_cue(ManagedState& state);

// The window and field the stop of recording `dictation_id` captured for its text; none when
// the stop found none or the record cannot be read.
std::optional<insertion::TargetIdentity> stop_target_of(CapturedTargets& targets, std::string_view dictation_id);

}  // namespace orvi::delivery
