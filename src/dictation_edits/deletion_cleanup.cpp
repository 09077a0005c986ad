/*
 * Erases one dictation's entries, or everything when no id is given, from two lock-guarded maps
 * and broadcasts the edits that remain; a separate helper empties the credential cache.
 */
#include "dictation_edits/detail/deletion_cleanup.hpp"

#include "dictation_edits/detail/pending_edits_json.hpp"

#include "credentials/credential_store.hpp"
#include "base/managed_state.hpp"
#include "shell/shell.hpp"

namespace orvi::dictation_edits {

Status forget_deleted_dictations(const ManagedState& app, shell::Shell& shell,
                                 const std::optional<std::string>& id) {
    auto state = app.try_get<State>();
    // Without a registered State there is nothing to forget, so this succeeds without emitting an
    // event.
    if (!state) return {};
    ORVI_TRY(auto edits, state->pending.lock());
    if (id) {
        edits->erase(*id);
    } else {
        edits->clear();
    }
    {
        ORVI_TRY(auto actions, state->live_actions.lock());
        for (auto it = actions->begin(); it != actions->end();) {
            // The id is only part of the key, so the whole map is scanned for matches.
            if (!id || it->first.dictation_id == *id) {
                it = actions->erase(it);
            } else {
                ++it;
            }
        }
    }
    shell.emit(shell::EventTarget::all(), "dictation:edits", pending_edits_json(*edits));
    return {};
}

void clear_credential_lookup_cache(const ManagedState& app) {
    if (auto credentials = app.try_get<credentials::CredentialState>()) credentials->clear();
}

}  // namespace orvi::dictation_edits
