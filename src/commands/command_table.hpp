// The command table: every command this build knows, gathered from the command areas.
#pragma once

#include <vector>

#include "commands/command.hpp"

namespace orvi::commands {

// Diagnostics log and build facts.
std::vector<CommandEntry> diagnostics_commands();
// Typing settings: load, save with merge, reset.
std::vector<CommandEntry> settings_commands();
// Provider, search and the older single API key in the credential store.
std::vector<CommandEntry> credential_commands();

// Account: sign-in hand-off, token refresh, account switch and the session record.
std::vector<CommandEntry> account_commands();

// Shell fetch: a page's HTTP request, performed by the core's HTTP client.
std::vector<CommandEntry> fetch_commands();

// History database: background maintenance.
std::vector<CommandEntry> history_commands();

std::vector<CommandEntry> command_table();

}  // namespace orvi::commands
