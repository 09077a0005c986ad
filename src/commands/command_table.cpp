/*
 * Gathers the entries of the command areas into one list, in the order the areas are named; equal
 * command names are not checked for here.
 */
#include "commands/detail/command_table.hpp"

namespace orvi::commands {

std::vector<CommandEntry> command_table() {
    std::vector<CommandEntry> table;
    // The braces hold function pointers of one type, so a new area needs the same signature.
    for (auto group : {diagnostics_commands, settings_commands, credential_commands, account_commands, shell_commands, window_commands, system_commands, fetch_commands, history_commands, desktop_commands, import_preview_commands, updater_commands, insertion_commands, local_model_commands, context_commands, dictionary_commands, dictionary_learning_commands, dictionary_overview_commands}) {
        for (auto& entry : group()) table.push_back(std::move(entry));
    }
    return table;
}

}  // namespace orvi::commands
