// The invoke dispatcher: the single entry point for every command invocation. It finds the
// command by its exact name (byte for byte, case-sensitive) and hands the invocation to that
// command's handler. The table is fixed when the dispatcher is built and holds no state.
#pragma once

#include <string_view>
#include <vector>

#include "commands/detail/command.hpp"

namespace orvi::commands {

class Dispatcher {
public:
    // Command names must be unique; a duplicate is a programming error and ends the process.
    Dispatcher(std::vector<CommandEntry> table, CommandContext context);

    // Answers whether the name is known. A known command has been answered (inline, sync) or
    // handed to its task; an unknown one is left to the shell's not-found answer.
    bool dispatch(shell::Invocation invocation);

    const CommandEntry* find(std::string_view name) const;
    const std::vector<CommandEntry>& entries() const { return table_; }

private:
    std::vector<CommandEntry> table_;  // sorted by name
    CommandContext context_;
};

}  // namespace orvi::commands
