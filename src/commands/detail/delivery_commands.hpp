// The delivery's commands: the owner intents of the pill and the application windows, the
// pending edits of finished dictations and the switch of a dictation's run. They reach the
// delivery through the program's one delivery context (a managed state).
#pragma once

#include <string>
#include <vector>

#include "commands/detail/command.hpp"
#include "delivery/delivery.hpp"

namespace orvi::commands {

// `owner_intent` (app or pill windows; kinds beginning "app" from application windows only),
// `update_dictation_text`, `finish_dictation_edit` and `select_dictation_run` (application
// windows).
std::vector<CommandEntry> delivery_commands();

// A "chat-" window lost the focus or is asked to close: its edits are finished in the
// background; a failure is logged and announced with `dictionary-edit-failed`.
void finish_window_edits(const delivery::DeliveryContext& ctx, const std::string& label);

}  // namespace orvi::commands
