#include "commands/command_table.hpp"

namespace orvi::commands {

std::vector<CommandEntry> command_table() {
    std::vector<CommandEntry> table;
    for (auto group : {diagnostics_commands, settings_commands, credential_commands, account_commands, fetch_commands, history_commands}) {
        for (auto& entry : group()) table.push_back(std::move(entry));
    }
    return table;
}

}  // namespace orvi::commands
