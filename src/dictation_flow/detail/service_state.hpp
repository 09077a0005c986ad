// What the application window is told about the vendor service right now: "offline" (no
// connection), "service_down" (a remembered service failure, with the time until its window
// closes) or "ok". The cloud-block window is not part of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "dictation_flow/detail/publish.hpp"

namespace orvi::dictation_flow {

struct DictationServiceState {
    std::string state = "ok";
    std::optional<std::uint64_t> recheck_in_ms;

    // {state, recheckInMs}
    OrderedJson to_json() const;
};

Result<DictationServiceState> compute_dictation_service_state(State& flow, bool online);

// Closes the service-down window (the cloud block stays), wakes the flow's watchers and
// republishes the state.
Status forget_service_failure(FlowHost& host);

// Republishes after a local model became ready; marks the model ready when `epoch` is current.
Status publish_state_after_model_change(FlowHost& host, std::uint64_t epoch);

// The current run comes from an imported file (false when the lock is poisoned).
bool current_source_is_file(State& flow);

}  // namespace orvi::dictation_flow
