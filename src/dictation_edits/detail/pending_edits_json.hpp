// The pending edits as the `dictation:edits` event and the `pending_dictation_edits` command
// carry them: one object, dictation ids in ascending order, each {text, failed, source,
// editing_window}, written compactly.
#pragma once

#include <map>
#include <string>

#include "base/json.hpp"
#include "dictation_edits/detail/edits_state.hpp"

namespace orvi::dictation_edits {

OrderedJson pending_edits_json(const std::map<std::string, PendingEdit, std::less<>>& edits);
std::string write_pending_edits_json(const std::map<std::string, PendingEdit, std::less<>>& edits);

}  // namespace orvi::dictation_edits
