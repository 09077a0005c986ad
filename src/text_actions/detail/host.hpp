// What a text-action job reaches of the running program. The program fills it once at set-up
// (`install_text_action_host`); tests build their own over real components and loopback peers.
// The two steps of the delivery subsystem (writing a pending edit out before the apply step and
// publishing the dictation's result state after it; replacing the delivered text in the target
// application) come in through `apply` and `replace_delivered_text`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "database/database.hpp"
#include "dictation_edits/dictation_edits.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "http/http.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "text_action_transport/text_action_transport.hpp"

namespace orvi::text_actions {

// The apply request of one action (no action id: an undo).
struct ApplyRequest {
    std::string dictation_id;
    std::string run_id;
    std::string expected_text;
    std::uint64_t expected_revision = 0;
    std::optional<std::string> action_id;
    std::optional<std::string> generated;
    std::optional<std::string> prompt;
    std::optional<std::uint64_t> owner_run;
    std::optional<std::uint64_t> action_generation;
};

struct ApplyOutcome {
    bool applied = false;
    database::DictationDetail detail;
};

struct ReplaceRequest {
    std::string dictation_id;
    std::optional<std::uint64_t> owner_run;
    std::optional<std::uint64_t> generation;
    std::string text;
};

struct TextActionHost {
    dictation_flow::FlowHost* flow = nullptr;  // flow state, settings, events, publication
    std::shared_ptr<dictation_edits::State> edits;
    std::shared_ptr<database::DatabaseState> database;
    runtime::Runtime* runtime = nullptr;
    // The vendor's API base (path ending in "/v1").
    std::string vendor_api_base;
    // The shared HTTP client, none when it failed to build.
    std::function<std::shared_ptr<http::HttpClient>()> http_client;
    // The account's access token (none: signed out), `force` for a refresh in any case.
    std::function<runtime::Task<Result<std::optional<std::string>>>(bool force)> access_token;
    // The stored key of an own-key provider, none when none is stored.
    std::function<runtime::Task<Result<std::optional<std::string>>>(std::string provider_id)> provider_key;
    std::function<std::uint64_t()> account_epoch = [] { return std::uint64_t{0}; };
    // The apply step with what surrounds it; empty: `apply_text_action_result` in a blocking
    // task, then the live-state overlay.
    std::function<runtime::Task<Result<ApplyOutcome>>(ApplyRequest)> apply;
    // Replaces the delivered text in the target application; empty: not available
    // (`insert_failed`).
    std::function<runtime::Task<Status>(ReplaceRequest)> replace_delivered_text;
    const MonotonicClock* clock = &system_monotonic_clock();
    std::chrono::milliseconds tick_ms{250};
    // The longest silence of a streamed answer before the action ends as stalled.
    std::chrono::milliseconds vendor_idle_limit_ms = text_action_transport::kVendorStreamIdleLimitMs;
    std::chrono::milliseconds own_key_idle_limit_ms = text_action_transport::kOwnKeyStreamIdleLimitMs;
};

}  // namespace orvi::text_actions
