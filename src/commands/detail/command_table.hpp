// The command table: every command this build knows, gathered from the command areas.
#pragma once

#include <vector>

#include "commands/detail/command.hpp"

namespace orvi::commands {

// Diagnostics log and build facts.
std::vector<CommandEntry> diagnostics_commands();
// Typing settings: load, save with merge, reset.
std::vector<CommandEntry> settings_commands();
// Provider, search and the older single API key in the credential store.
std::vector<CommandEntry> credential_commands();

// Account: sign-in hand-off, token refresh, account switch and the session record.
std::vector<CommandEntry> account_commands();

// Application shell: links and folders, sign-in callback queue, start-up texts, nudge.
std::vector<CommandEntry> shell_commands();
// Windows hiding, showing, minimising and discarding themselves; the window settings.
std::vector<CommandEntry> window_commands();
// Platform capabilities, taskbar pin status, settings broadcast.
std::vector<CommandEntry> system_commands();
// Shell fetch: a page's HTTP request, performed by the core's HTTP client.
std::vector<CommandEntry> fetch_commands();
// History database: listing, loading, saving, titles, deletion, audio store, statistics, lab
// export, the history window's support commands and the background maintenance.
std::vector<CommandEntry> history_commands();
// Desktop integration: shortcuts, autostart, folders and windows, colours, taskbar.
std::vector<CommandEntry> desktop_commands();
// Audio import: the preview of an offered file and its discard.
std::vector<CommandEntry> import_preview_commands();
// Updater: the update check, download and install, and releasing a found update.
std::vector<CommandEntry> updater_commands();

// Local models: snapshot, select, download, cancel, remove, disable.
std::vector<CommandEntry> local_model_commands();

// Text insertion: apply text, copy, hand-off note, focus, clipboard sequence, permissions.
std::vector<CommandEntry> insertion_commands();

// The selection and clipboard for a window; the status window's ready, state and appearance;
// the own text field's focus; the sound preview.
std::vector<CommandEntry> context_commands();

// Dictionary: terms, candidates and rejections, decisions, the learning queue listings.
std::vector<CommandEntry> dictionary_commands();
// Dictionary learning: collection, commits, attempts, the review pass finish, the schedule.
std::vector<CommandEntry> dictionary_learning_commands();
// Dictionary overview: runs, their model input and rounds, answers, finish and continuations.
std::vector<CommandEntry> dictionary_overview_commands();

std::vector<CommandEntry> command_table();

}  // namespace orvi::commands
