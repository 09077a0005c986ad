// Text-action failure kinds: every failure code a job ends with maps to one notice kind the
// front end shows, and to the status the job's log records carry (free texts of lower
// services never reach the log; their kind does).
#pragma once

#include <string>
#include <string_view>

namespace orvi::text_actions {

// Exact comparison; every text has a kind ("action_failed" for any code without its own row).
// `cancelled` has none: the runner never asks for it.
std::string text_action_failure_kind(std::string_view code);

// The code itself for the fixed codes ("http_" and three digits, "byok_..." and the list of the
// runner), else its failure kind.
std::string logged_failure_code(std::string_view code);

}  // namespace orvi::text_actions
