// The delivery as the program wires it: the delivery context over the running application
// (flow host, pending edits, history, insertion service, recordings), the commands the
// front end reaches it through, and the window events that finish a window's edits.
#pragma once

#include <string>
#include <vector>

#include "app/application.hpp"
#include "commands/command.hpp"
#include "delivery/context.hpp"
#include "delivery/text_writes.hpp"
#include "insertion/key_dispatch.hpp"
#include "insertion/service.hpp"
#include "insertion/text_insert.hpp"

namespace orvi::program {

// The target of a dictation's text: the window and field its recording's stop captured (also
// set as the options' recorded capture), else the window in front now.
std::optional<insertion::TargetIdentity> delivery_target(const app::Application& app, const insertion::InsertionService& service,
                                                         std::string_view dictation_id, insertion::InsertOptions& options);

// Built on each use from the managed states; the delivery lock lives for the process.
delivery::DeliveryContext delivery_context(const app::Application& app);

// `owner_intent` (app or pill windows; kinds beginning "app" from application windows only),
// `update_dictation_text` (application windows) and `pending_dictation_edits` (app or pill).
std::vector<commands::CommandEntry> delivery_commands();

// An insertion with the configured method while the signed-in account cannot change: the
// account-session lock is held across it ("auth_session_busy" when another holder has it,
// "unauthorized" when the account changed since `account_epoch`).
struct ConfiguredInsertion {
    std::string text;
    std::optional<std::string> dictation_id;
    std::optional<std::string> language;
    std::optional<insertion::InsertMethod> method;
    std::optional<std::string> clipboard;  // "keep" or another mode
    Json settings;
    std::chrono::milliseconds delay{0};
    bool no_adaptation = false;
    bool replacement = true;
};
Result<delivery::DeliveryOutcome> insert_with_configured_method(const app::Application& app, std::uint64_t account_epoch,
                                                                const ConfiguredInsertion& job);

// Blocking: the cloud-only run's text in place of the earlier inserted one, while the run still
// owns the dictation's "delivery" record of `job.generation` and the stored text is still
// `job.text`; a failed outcome when the replacement did not happen.
delivery::DeliveryOutcome replace_with_cloud_text(const app::Application& app, const dictation_flow::CloudReplacement& job);

// What a replacement expected of the run when it started.
struct ExpectedState {
    delivery::DeliveryOwner owner;
    std::string text;
};
// A replacement's outcome: into the run state while the run still shows that dictation, text
// and owner, then into the history (`dictations-changed` "meta" when the row changed).
Status record_replacement_outcome(const app::Application& app, const std::string& dictation_id,
                                  const delivery::DeliveryOutcome& outcome, const ExpectedState& expected,
                                  const std::string& inserted_text, bool undo);

// A "chat-" window lost the focus or is asked to close: its edits are finished in the
// background; a failure is logged and announced with `dictionary-edit-failed`.
void finish_window_edits(const app::Application& app, const std::string& label);

}  // namespace orvi::program
