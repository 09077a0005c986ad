// The dictation commands: inserting a stored dictation's text (`insert_dictation`)
// and replacing an inserted one (`replace_dictation`) with the delivery's insertion
// (delivery/dictation_insert.hpp), the current dictation's state for a window that starts
// (`get_owner_state`) and hiding the status window (`hide_pill`).
//
// Insertion runs on the blocking pool, never on the thread that delivers invocations: the
// confirmation wait would freeze every window, and on X11 the clipboard owner would stop
// serving the paste it waits for.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "commands/detail/command.hpp"
#include "delivery/delivery.hpp"
#include "dictation_flow/dictation_flow.hpp"

namespace orvi::commands {

// `InsertDictationRequest`, and `ReplaceDictationRequest` with the owner fields.
using delivery::InsertDictationRequest;
using delivery::ReplaceDictationRequest;

Result<InsertDictationRequest> read_insert_request(const Json& value);
Result<ReplaceDictationRequest> read_replace_request(const Json& value);

// What an insertion reaches, as the program composes it over the calling shell and platform.
using DictationInsertReach = std::function<delivery::DictationInsertServices(shell::Shell&, platform::Platform&)>;

std::vector<commands::CommandEntry> dictation_commands(std::shared_ptr<dictation_flow::FlowHost> host,
                                                       DictationInsertReach reach);

}  // namespace orvi::commands
