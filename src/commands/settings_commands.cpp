// Typing settings commands: load (application windows and the pill), save with the three-way
// merge and reset (application windows; the pages write the backup entry through the store).
// Inline commands: they run on the delivering thread; the settings state serialises them on
// its I/O lock. Order inside each: arguments, window gate, then the settings state.
#include <memory>

#include "commands/detail/command_table.hpp"
#include "provider_presets/provider_presets.hpp"
#include "settings_state/settings_state.hpp"

namespace orvi::commands {
namespace {

using G = WindowGate;
using settings_state::SettingsState;

Result<std::shared_ptr<SettingsState>, OrderedJson> find_state(const Call& call) {
    return find_managed<SettingsState>(call, settings_state::kNotInitializedText);
}

Outcome load(const Call& call) {
    ORVI_TRY(auto state, find_state(call));
    return outcome_of(state->load_typing_settings());
}

Outcome save(const Call& call, Json base, Json value) {
    ORVI_TRY(auto state, find_state(call));
    return outcome_of(state->save_typing_settings_merged(base, value));
}

Outcome reset(const Call& call, Json value) {
    ORVI_TRY(auto state, find_state(call));
    return outcome_of(state->reset_typing_settings(value));
}

// The built-in provider presets as the front end reads them (the one copy is the core's).
Outcome presets(const Call&) { return provider_presets::presets_front_end_copy(); }

}  // namespace

std::vector<CommandEntry> settings_commands() {
    std::vector<CommandEntry> out;
    out.push_back(inline_command<>("provider_presets", G::AppOnly, {}, presets));
    out.push_back(inline_command<>("typing_settings_load", G::AppOrPill, {}, load));
    out.push_back(inline_command<Json>("typing_settings_reset", G::AppOnly, {"value"}, reset));
    out.push_back(inline_command<Json, Json>("typing_settings_save", G::AppOnly, {"base", "value"}, save));
    return out;
}

}  // namespace orvi::commands
