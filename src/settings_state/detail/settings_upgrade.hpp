// The upgrade every stored or given settings document goes through before it is kept:
// documents of versions 8 and 9 get the current text-action layout (the four built-in
// actions, prompts renewed where they are an earlier default, the two chip lists in
// `actionLists` and the flags and positions that follow from them), lose the top-level
// members schema 9 no longer has, and leave as version 9. Older or versionless documents pass
// unchanged (the front end converts them); newer ones are refused.
#pragma once

#include "base/json.hpp"
#include "base/result.hpp"

namespace orvi::settings_state {

Result<Json> upgrade_typing_settings(Json document);

}  // namespace orvi::settings_state
