#include "dictation_flow/detail/service_state.hpp"

#include "base/error_codes.hpp"
#include "dictation_flow/detail/service_memory.hpp"

namespace orvi::dictation_flow {

OrderedJson DictationServiceState::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["state"] = state;
    out["recheckInMs"] = recheck_in_ms ? OrderedJson(*recheck_in_ms) : OrderedJson();
    return out;
}

Result<DictationServiceState> compute_dictation_service_state(State& flow, bool online) {
    if (!online) return DictationServiceState{"offline", std::nullopt};
    std::optional<std::uint64_t> left;
    {
        ORVI_TRY(auto guard, lock_flow(flow));
        // A rate limit keeps the window (runs need not wait for the cloud) but is the
        // account's, not a problem of the service: its failure says so on its own.
        const auto cause = service_failure_cause(*guard);
        if (!cause || !is_code(*cause, TranscribeErrorCode::RateLimited)) left = service_failure_recheck_ms(*guard);
    }
    if (left) return DictationServiceState{"service_down", left};
    return DictationServiceState{};
}

Status forget_service_failure(FlowHost& host) {
    ORVI_CHECK(update_run_state(host, std::nullopt, [](FlowInner& inner) { clear_service_down(inner); }));
    return {};
}

Status publish_state_after_model_change(FlowHost& host, std::uint64_t epoch) {
    ORVI_CHECK(update_run_state(host, std::nullopt, [epoch](FlowInner& inner) {
        if (epoch == inner.account_epoch()) inner.model_ready_mark = {true, epoch};
    }));
    return {};
}

bool current_source_is_file(State& flow) {
    auto guard = lock_flow(flow);
    if (!guard) return false;
    const std::string* source = text_member((*guard)->current.state, "source");
    return source && *source == "file";
}

}  // namespace orvi::dictation_flow
