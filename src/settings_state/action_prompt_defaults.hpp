// The built-in prompts of the text actions and their earlier wordings, as one embedded JSON
// document: {"improve": text, "fix": text, ..., "legacy": {"improve": [texts], ...}}.
// The settings upgrade and the default settings document take their prompts from here.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace orvi::settings_state {

// The whole document, parsed once; well-formed by construction.
const Json& text_action_prompt_defaults();

// The current built-in prompt of `id`, or the empty text for an id without one.
std::string default_action_prompt(std::string_view id);

// True when `prompt`, trimmed, equals one of the earlier built-in prompts of `id` (trimmed).
bool is_legacy_action_prompt(std::string_view id, std::string_view prompt);

}  // namespace orvi::settings_state
