// In-memory clean-up after dictations are deleted: pending text edits and live text-action
// entries of the deleted dictation (or of all), republished as `dictation:edits`, and after a
// full deletion the credential lookup cache.
//
// The pending-edit state belongs to dictation delivery; until that module lands, this header
// holds the record it keeps (`DictationEditsState`, registered as managed state). Lock order:
// pending edits, then live text-action entries; the edits lock is held until the event is out.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"

namespace orvi::shell {
class ManagedState;
class Shell;
}  // namespace orvi::shell

namespace orvi::database {

struct PendingEdit {
    std::string text;
    bool failed = false;
    std::string source;
    std::optional<std::string> editing_window;
};

struct DictationEditsState {
    Poisonable<std::map<std::string, PendingEdit>> pending;
    // Live text-action entries by their own key; the value starts with the dictation id.
    Poisonable<std::map<std::string, std::string>> live_actions;
};

// {dictation id: {text, failed, source, editing_window}}
OrderedJson pending_edits_payload(const std::map<std::string, PendingEdit>& edits);

// Forgets the edit and action state of `id` (all when absent) and emits the remaining edits.
Status forget_deleted_dictations(const shell::ManagedState& app, shell::Shell& shell,
                                 const std::optional<std::string>& id);
// Empties the credential lookup cache; nothing when none is registered or it is poisoned.
void clear_credential_lookup_cache(const shell::ManagedState& app);

}  // namespace orvi::database
