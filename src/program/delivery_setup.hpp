// The delivery as the program wires it: the delivery context over the running application
// (flow host, pending edits, history, insertion service, recordings), the commands the
// front end reaches it through, and the window events that finish a window's edits.
#pragma once

#include <string>
#include <vector>

#include "app/application.hpp"
#include "commands/command.hpp"
#include "delivery/context.hpp"
#include "delivery/inserter.hpp"
#include "delivery/text_writes.hpp"

namespace orvi::program {

// Built on each use from the managed states; the delivery lock lives for the process.
delivery::DeliveryContext delivery_context(const app::Application& app);

// `owner_intent` (app or pill windows; kinds beginning "app" from application windows only),
// `update_dictation_text` (application windows) and `pending_dictation_edits` (app or pill).
std::vector<commands::CommandEntry> delivery_commands();

// The delivery's inserter over the insertion service and the states the program has now.
delivery::Inserter inserter(const app::Application& app);

// A "chat-" window lost the focus or is asked to close: its edits are finished in the
// background; a failure is logged and announced with `dictionary-edit-failed`.
void finish_window_edits(const app::Application& app, const std::string& label);

}  // namespace orvi::program
