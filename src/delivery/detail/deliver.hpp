// Delivery of a finished dictation: the mode decision (insert or offer) and the insertion,
// with its outcome written into the run's state (`retryAction`, `notice`, the delivery record,
// `insert_result`, `insertedAt`).
//
//   retryAction: "insert" -> "inserting" (while the insertion runs) -> "none" | back to "insert"
//
// Deliveries follow run order (a run waits, at most 120 s, while an older run is parked) and
// never overlap: the delivery lock is held from the checks to the end of the state update,
// across the insertion. The flow lock is never held across an await or the insertion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "delivery/detail/context.hpp"
#include "runtime/task.hpp"

namespace orvi::delivery {

inline constexpr const char* kInsertFailedCode = "insert_failed";
inline constexpr std::int64_t kDeliveryOrderWaitMs = 120000;

// The mode decision is the result queue's.
using dictation_flow::choose_delivery_mode;
using dictation_flow::DeliveryMode;

// The notice to store: a standing "history_save_failed" is kept.
std::string prefer_history_save_failed(const std::string* current, const std::string& next);

// The notice an outcome leaves (empty: cleared).
std::string notice_for_outcome(const DeliveryOutcome& outcome, bool copied);

struct DeliverOptions {
    std::uint64_t run = 0;
    std::uint64_t account_epoch = 0;
    // A no-op (delivered false) once the run is no longer the active run.
    bool only_if_active = false;
    // Only the clipboard.
    bool copy_only = false;
};

// Success with the delivered flag, or "cancelled", "channel closed", "insert_failed" or the
// settings loader's text.
runtime::Task<Result<bool>> deliver_dictation(DeliveryContext ctx, DeliverOptions options);

}  // namespace orvi::delivery
