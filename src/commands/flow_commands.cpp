/*
 * Builds the commands that report the dictation service state and forget a recorded service
 * failure. Both handlers hold the shared host, so it lives as long as they do, and both answer
 * through one helper that computes the state anew with the current network availability.
 */
#include "commands/detail/flow_commands.hpp"

#include "dictation_flow/dictation_flow.hpp"
#include "platform/platform.hpp"

namespace orvi::commands {

namespace {

using commands::Call;
using commands::Outcome;
using commands::WindowGate;

Outcome service_state_reply(dictation_flow::State& flow) {
    auto state = dictation_flow::compute_dictation_service_state(flow, platform::network_available());
    if (!state) return fail(OrderedJson(state.error()));
    return state->to_json();
}

}  // namespace

std::vector<CommandEntry> flow_commands(std::shared_ptr<dictation_flow::FlowHost> host) {
    std::vector<commands::CommandEntry> out;
    out.push_back(commands::sync_command<>("dictation_service_state", WindowGate::AppOrPill, {},
                                           [host](const Call&) { return service_state_reply(host->flow_state()); }));
    out.push_back(commands::sync_command<>(
        "dictation_forget_service_failure", WindowGate::AppOnly, {}, [host](const Call&) -> Outcome {
            // Forgetting comes first, so the state in the reply already reflects it. If it fails,
            // the error is answered and no state is computed.
            if (auto forgot = dictation_flow::forget_service_failure(*host); !forgot) {
                return fail(OrderedJson(forgot.error()));
            }
            return service_state_reply(host->flow_state());
        }));
    return out;
}

}  // namespace orvi::commands
