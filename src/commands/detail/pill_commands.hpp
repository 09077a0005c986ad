// The status window's commands: the controller's appearance, the compact pill's chip row, and
// the front end's stored text-action results (`apply_dictation_action`).
#pragma once

#include <vector>

#include "commands/detail/command.hpp"

namespace orvi::commands {

std::vector<commands::CommandEntry> pill_commands();

}  // namespace orvi::commands
