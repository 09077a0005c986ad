// The result queue of a finished run: the stored dictation is shown ("ready"), the delivery
// mode is chosen from the run's origin, the settings and the request, the text is inserted or
// copied (or only offered), the outcome is written into the run's state, the run's delivery
// ends and the pill's auto close is armed. Also the late cloud result after a delivered local
// one: an offer of the cloud text for 15 s when it differs in substance.
//
//   run known? -> "load" -> dictation loaded ("history_unavailable") -> shown (a queued text
//   action taken, or "action_offline" / "original_used") -> the action's job awaited (45 s)
//   -> origin -> mode -> cloud-only replacement | delivered (same account, not offer)
//   -> retry "none" -> settle -> auto close 4500 ms -> "delivered" log
//
// No lock is held across an await; each state change is one locked update.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "credentials/credential_store.hpp"
#include "dictation_flow/detail/account_access.hpp"
#include "dictation_flow/detail/auto_close.hpp"
#include "dictation_flow/detail/payloads.hpp"
#include "dictation_flow/detail/publish.hpp"
#include "dictation_flow/detail/run_request.hpp"
#include "dictation_flow/detail/working_phase.hpp"
#include "runtime/task.hpp"
#include "transport/transport.hpp"

namespace orvi::dictation_flow {

inline constexpr std::int64_t kOfferLifetimeMs = 15000;
inline constexpr std::int64_t kPendingActionWaitMs = 45000;
inline constexpr const char* kHistoryUnavailableCode = "history_unavailable";

// What an insertion or a copy did with the text.
struct DeliveryOutcome {
    insertion::InsertResult result = insertion::InsertResult::Failed;
    std::optional<std::string> reason;
    std::optional<std::string> target_app;
    std::optional<bool> clipboard_kept;
};

struct DeliveryRequest {
    std::string dictation_id;
    std::uint64_t run = 0;
    std::string text;
    std::optional<std::string> language;
    bool copy_only = false;
    bool floating = false;
    Json settings;
};

// The cloud-only replacement of an earlier inserted text with the cloud's.
struct CloudReplacement {
    std::uint64_t generation = 0;
    std::uint64_t run = 0;
    std::uint64_t run_epoch = 0;
    std::string dictation_id;
    std::string text;
    std::optional<std::string> language;
    Json settings;
};

struct ResultQueueServices {
    FlowHost* host = nullptr;
    const MonotonicClock* clock = &system_monotonic_clock();
    const WallClock* wall = &system_wall_clock();
    // None: epoch 0, a connection, an unknown session.
    std::shared_ptr<AccountAccess> account;
    // The stored dictation with its details; none when it does not exist.
    std::function<Result<std::optional<LoadedDictation>>(std::string_view dictation_id)> load_dictation;
    // Inserts (or copies) the text into the target; a failure text when nothing could be tried.
    std::function<runtime::Task<Result<DeliveryOutcome>>(DeliveryRequest)> deliver;
    std::function<void(std::string_view dictation_id, std::string_view mark)> timing_mark;
    // The status window's appearance ("enabled" false: offers go to the application window).
    std::function<Result<Json>()> pill_appearance;
    // Ends a delivery offer of the dictation once it expires.
    std::function<void(MonoTime deadline, std::function<void()> work)> run_at;
    // The delivery's own insertion of the run (ordering, delivery lock, outcome and notices in
    // the run state): success with the delivered flag or its failure text. When set it takes
    // the place of `deliver`.
    std::function<runtime::Task<Result<bool>>(std::uint64_t run, std::uint64_t run_epoch, bool copy_only)> deliver_run;
    // The delivery's offer of a run that became the preferred one after a delivered text; when
    // set it takes the place of the offer below.
    std::function<Status(std::string_view dictation_id, std::uint64_t run, const std::string& text)> consider_offer;

    // What a queued text action needs to run before the delivery (none: the action is never
    // run and the original text is used).
    // Registers the dictation's job for `action_id` owned by `run` and answers its generation;
    // called with the flow lock held on the run's slot (swapped in as the current one).
    std::function<std::uint64_t(FlowInner& inner, const std::string& dictation_id, const std::string& action_id,
                                std::uint64_t run, std::uint64_t account_epoch)>
        register_action_job;
    // Starts the registered job with its request; returns at once.
    std::function<Status(Json request)> request_text_action;
    // The blocking replacement of a cloud-only run's text: its outcome, or the task's failure.
    std::function<runtime::Task<Result<DeliveryOutcome>>(CloudReplacement)> replace_with_cloud_text;
};

struct RunResult {
    std::string dictation_id;
    std::uint64_t run = 0;
    std::uint64_t run_epoch = 0;
    std::string language;
    RunRequest request;
    Json settings;
    transport::TranscribeResponse response;
};

enum class DeliveryMode : std::uint8_t { Insert, Copy, Offer };

DeliveryMode choose_delivery_mode(const RunOrigin& origin, const Json& settings, const RunRequest& request,
                                  bool current_run);

// Success with the run number now current, or a failure text ("cancelled", ...).
runtime::Task<Result<std::uint64_t>> process_run_result(ResultQueueServices services, RunResult result);

// The delivery state the outcome leaves (the clipboard kept as `always_copy` says when the
// outcome does not tell).
std::string delivery_state_of(const DeliveryOutcome& outcome, bool always_copy);

// Writes the outcome into the current run when it still holds the dictation, and publishes.
Status finish_insert_dictation(FlowHost& host, const Json& settings, std::string_view dictation_id,
                               const DeliveryOutcome& outcome, std::int64_t now_unix_ms);

// Offers the cloud text of a run whose local result was delivered, for 15 s.
Status apply_late_cloud_result(const ResultQueueServices& services, std::string_view dictation_id, std::uint64_t run,
                               const std::string& cloud_text);

}  // namespace orvi::dictation_flow
