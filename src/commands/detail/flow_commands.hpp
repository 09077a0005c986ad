// The dictation flow's service-state commands.
#pragma once

#include <memory>
#include <vector>

#include "commands/detail/command.hpp"
#include "dictation_flow/dictation_flow.hpp"

namespace orvi::commands {

// `dictation_service_state` (app or pill windows) and `dictation_forget_service_failure`
// (application windows).
std::vector<CommandEntry> flow_commands(std::shared_ptr<dictation_flow::FlowHost> host);

}  // namespace orvi::commands
