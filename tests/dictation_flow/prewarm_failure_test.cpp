// A connection prewarm that failed while the user speaks: the service failure is remembered and
// a recording with a local model and nothing preparing it starts loading that model.
#include "dictation_flow/detail/prewarm_failure.hpp"

#include <gtest/gtest.h>

#include "dictation_flow/flow_host.hpp"
#include "dictation_flow/detail/service_memory.hpp"

namespace orvi::dictation_flow {
namespace {

using testing::TestHost;

// Notes the model codes the flow asks to load. The services capture this object by pointer, so it
// must outlive them; the tests declare it first for that reason.
struct Activations {
    std::vector<std::uint8_t> models;
    RecordingFlowServices services() {
        RecordingFlowServices s;
        s.spawn_model_activation = [this](std::uint8_t m) -> std::optional<runtime::OneshotReceiver<LeaseDelivery>> {
            models.push_back(m);
            // The sender dies when the lambda returns, so no lease ever arrives. That is enough
            // here: the tests look only at whether the flow keeps a receiver.
            auto [tx, rx] = runtime::make_oneshot<LeaseDelivery>();
            return std::move(rx);
        };
        return s;
    }
};

// Puts the current run into a recording with no fallback status, so a later "offline" can only
// come from the code under test. An empty model means that no local model is chosen.
void recording_with_model(TestHost& host, std::optional<std::uint8_t> model) {
    host.edit([model](FlowInner& inner) {
        inner.current.state["phase"] = "recording";
        inner.current.state["localFallbackStatus"] = nullptr;
        inner.local_model_code = model;
    });
}

TEST(PrewarmFailure, ARecordingWithALocalModelStartsLoadingItAndShowsOffline) {
    TestHost host;
    Activations activations;
    auto services = activations.services();
    recording_with_model(host, 3);
    const auto error = transport::TranscribeError::of("service_unreachable", "connection refused", true);
    ASSERT_TRUE(apply_prewarm_failure(host, services, error).ok());
    EXPECT_EQ(activations.models, std::vector<std::uint8_t>{3});
    EXPECT_EQ(host.last_state()["localFallbackStatus"], "offline");
    // The receiver from the activation is now held as the pending lease, and a recheck time exists
    // because the failure was remembered.
    host.edit([](FlowInner& inner) {
        EXPECT_TRUE(inner.pending_lease.has_value());
        EXPECT_TRUE(service_failure_recheck_ms(inner).has_value());
    });
}

TEST(PrewarmFailure, WithoutAModelOrAfterTheRecordingOnlyTheFailureIsRememberedAndPublished) {
    struct Case {
        const char* name;
        const char* phase;
        std::optional<std::uint8_t> model;
        bool preparing;
    };
    // Each case takes away one condition for loading: a model, a running recording, or the absence
    // of a load already under way.
    const std::vector<Case> cases = {
        {"no local model", "recording", std::nullopt, false},
        {"recording ended", "transcribing", 3, false},
        {"already preparing", "recording", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHost host;
        Activations activations;
        auto services = activations.services();
        recording_with_model(host, c.model);
        // Runs after recording_with_model, which sets the phase to "recording"; the other order
        // would undo the phase of the case.
        host.edit([&](FlowInner& inner) {
            inner.current.state["phase"] = c.phase;
            // Only the receiver is kept. Its mere presence counts as preparing, even with the
            // sender gone.
            if (c.preparing) inner.pending_lease = runtime::make_oneshot<LeaseDelivery>().second;
        });
        const auto error = transport::TranscribeError::of("service_unreachable", "connection refused", true);
        ASSERT_TRUE(apply_prewarm_failure(host, services, error).ok());
        EXPECT_TRUE(activations.models.empty());
        // The failure is still published, exactly once, but without the "offline" status, since no
        // load was started.
        EXPECT_EQ(host.named("dictation:state").size(), 1u);
        EXPECT_TRUE(host.last_state()["localFallbackStatus"].is_null());
        host.edit([](FlowInner& inner) { EXPECT_TRUE(service_failure_recheck_ms(inner).has_value()); });
    }
}

}  // namespace
}  // namespace orvi::dictation_flow
