// The dictation commands: inserting a stored dictation's text (`insert_dictation`)
// and replacing an inserted one (`replace_dictation`), the current dictation's state for a
// window that starts (`get_owner_state`) and hiding the status window (`hide_pill`).
//
// Insertion runs on the blocking pool, never on the thread that delivers invocations: the
// confirmation wait would freeze every window, and on X11 the clipboard owner would stop
// serving the paste it waits for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "commands/command.hpp"
#include "credentials/credential_store.hpp"
#include "delivery/inserter.hpp"
#include "insertion/key_dispatch.hpp"
#include "insertion/target.hpp"
#include "insertion/text_insert.hpp"
#include "dictation_flow/publish.hpp"

namespace orvi::commands {

// `InsertDictationRequest`, and `ReplaceDictationRequest` with the owner fields.
using delivery::InsertDictationRequest;
struct ReplaceDictationRequest {
    std::optional<std::uint64_t> action_generation;
    std::optional<std::uint64_t> owner_run;
    InsertDictationRequest insert;
};

Result<InsertDictationRequest> read_insert_request(const Json& value);
Result<ReplaceDictationRequest> read_replace_request(const Json& value);

std::vector<commands::CommandEntry> dictation_commands(std::shared_ptr<dictation_flow::FlowHost> host);

// The insertion body of `insert_dictation` and of the automatic delivery (`automatic`, with the
// delivery's `guard`): the checks, the target (for a delivery the window in front now, or only
// the clipboard when that is the program's own window or there is none), the insertion, then
// the recording's "dictation total" record, the history's insert result and the completion cue.
// An insertion refused by the guard records nothing. Blocking.
Result<insertion::InsertOutcome> insert_dictation_text(shell::Shell& shell, platform::Platform& platform,
                                                       const InsertDictationRequest& request, bool automatic,
                                                       insertion::DispatchGuard guard);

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
std::optional<insertion::TargetIdentity> stop_target_of(app::AppState& state, std::string_view dictation_id);

}  // namespace orvi::commands
