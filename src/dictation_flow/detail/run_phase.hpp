// The run's phase, as the flow state publishes it in the "phase" member of the dictation state
// document, and the pill's phase derived from it. The published texts are fixed: the front end
// and stored snapshots read them.
//
//   ready --start--> recording --stop--> working --result/error--> ready
//   ready --import/retry--> working
#pragma once

#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace orvi::dictation_flow {

enum class RunPhase { Ready, Recording, Working };

// "ready", "recording" or "working".
std::string_view run_phase_text(RunPhase phase);
// The phase a published text names; nullopt for any other text.
std::optional<RunPhase> parse_run_phase(std::string_view text);
// The phase of a state document; nullopt when "phase" is missing or names no phase.
std::optional<RunPhase> run_phase_of(const Json& state);
inline bool phase_is(const Json& state, RunPhase phase) { return run_phase_of(state) == phase; }
// Recording or working: the run still holds the flow.
inline bool phase_is_active(const Json& state) {
    const auto phase = run_phase_of(state);
    return phase == RunPhase::Recording || phase == RunPhase::Working;
}
void set_run_phase(Json& state, RunPhase phase);

// The pill's phase: the run's phase as the pill shows it, with an ended run as done or error.
enum class PillPhase { Recording, Processing, Done, Error };

// "recording", "processing", "done" or "error".
std::string_view pill_phase_text(PillPhase phase);

}  // namespace orvi::dictation_flow
