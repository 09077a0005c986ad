// In-memory clean-up after dictations are deleted: pending text edits and live text-action
// entries of the deleted dictation (or of all), republished as `dictation:edits`, and after a
// full deletion the credential lookup cache.
// Lock order: pending edits, then live text-action entries; the edits lock is held until the
// event is out.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "dictation_edits/detail/edits_state.hpp"
#include "base/result.hpp"

namespace orvi {
class ManagedState;
}
namespace orvi::shell {
class Shell;
}  // namespace orvi::shell

namespace orvi::dictation_edits {

// Forgets the edit and action state of `id` (all when absent) and emits the remaining edits.
Status forget_deleted_dictations(const ManagedState& app, shell::Shell& shell, const std::optional<std::string>& id);
// Empties the credential lookup cache; nothing when none is registered or it is poisoned.
void clear_credential_lookup_cache(const ManagedState& app);

}  // namespace orvi::dictation_edits
