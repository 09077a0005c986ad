// The three-way merge of a window's settings save: the change from `base` (what the window
// loaded) to `value` (what it sends) is carried into `current` (what is stored now), member by
// member. Members the window does not send stay; a leaf that both sides changed differently
// is a conflict. Text actions (lists under "textActions") are matched by `id`, and a chip name
// the window removed is removed from the stored action unless someone renamed it meanwhile.
// Equality tells integers from floats (1 != 1.0). On a conflict `current` may be half merged;
// callers merge into a copy they discard on failure.
#pragma once

#include "base/json.hpp"
#include "base/result.hpp"

namespace orvi::settings_state {

Status check_settings_conflict(Json& current, const Json& base, const Json& value);

}  // namespace orvi::settings_state
