/*
 * Maps run and pill phases to their text names through two tables, and reads or writes the run
 * phase under the "phase" key of a JSON state. Reading is strict and yields nothing for unknown
 * input, whereas writing falls back to a fixed name.
 */
#include "dictation_flow/detail/run_phase.hpp"

#include <array>
#include <utility>

namespace orvi::dictation_flow {

namespace {

// A new phase needs a row here and a larger array size; without a row it is written as "ready" and
// cannot be parsed back.
constexpr std::array<std::pair<RunPhase, std::string_view>, 3> kRunPhases{{
    {RunPhase::Ready, "ready"},
    {RunPhase::Recording, "recording"},
    {RunPhase::Working, "working"},
}};

constexpr std::array<std::pair<PillPhase, std::string_view>, 4> kPillPhases{{
    {PillPhase::Recording, "recording"},
    {PillPhase::Processing, "processing"},
    {PillPhase::Done, "done"},
    {PillPhase::Error, "error"},
}};

}  // namespace

std::string_view run_phase_text(RunPhase phase) {
    for (const auto& [value, text] : kRunPhases) {
        if (value == phase) return text;
    }
    return "ready";
}

std::optional<RunPhase> parse_run_phase(std::string_view text) {
    for (const auto& [value, name] : kRunPhases) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// A state that is no object, or whose phase is missing, not a string or unknown, gives nullopt
// rather than a default.
std::optional<RunPhase> run_phase_of(const Json& state) {
    if (!state.is_object()) return std::nullopt;
    auto it = state.find("phase");
    if (it == state.end() || !it->is_string()) return std::nullopt;
    return parse_run_phase(it->get_ref<const std::string&>());
}

void set_run_phase(Json& state, RunPhase phase) { state["phase"] = std::string(run_phase_text(phase)); }

std::string_view pill_phase_text(PillPhase phase) {
    for (const auto& [value, text] : kPillPhases) {
        if (value == phase) return text;
    }
    return "done";
}

}  // namespace orvi::dictation_flow
