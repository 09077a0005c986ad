// The commands the pages call: the command table, the dispatcher and each family of commands.
#pragma once

#include "commands/detail/audio_import.hpp"
#include "commands/detail/command.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/delivery_commands.hpp"
#include "commands/detail/dictation_commands.hpp"
#include "commands/detail/dispatcher.hpp"
#include "commands/detail/flow_commands.hpp"
#include "commands/detail/pill_commands.hpp"
#include "commands/detail/recording_commands.hpp"
#include "commands/detail/window_gate.hpp"
