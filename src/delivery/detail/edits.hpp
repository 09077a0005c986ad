// Pending edits of finished dictations: the newest unsaved text of each dictation is kept in
// memory, mirrored into the live state when the pill or the typing view shows that dictation,
// and written to the history in the background under the edit write lock. Several edits of
// one dictation coalesce: the write loop always writes the newest entry and starts again when
// the entry changed while it was written.
//
//   entry: absent -> pending (failed false) -> removed (written, or the dictation is gone)
//                                           -> failed (the write failed; kept until replaced)
//
// Lock order: edit write lock, pending edits, flow state, database. The pending-edits lock is
// never held across an await; the write lock is held across the awaited blocking write.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "database/database.hpp"
#include "delivery/detail/context.hpp"
#include "runtime/task.hpp"

namespace orvi::delivery {

inline constexpr const char* kUnknownCorrectionSourceText = "Unknown correction source";

// The body of `update_dictation_text`: true when the newest pending text has been written or
// nothing was left to write, false when the dictation no longer exists.
runtime::Task<Result<bool>> update_dictation_text(DeliveryContext ctx, std::string window, std::string id,
                                                  std::string text, std::optional<std::string> source);

// Puts an edited text into the live state (dropping the dictation's offer and accepted-offer
// job) and publishes. Called with the pending-edits lock held.
Status publish_edited_text(const DeliveryContext& ctx, std::string_view dictation_id, const std::string& text);

// Ends the editing of `window` (only of `id` when given): clears its holds on the pending
// entries, then in the history on dictations without a pending edit.
runtime::Task<Status> finish_pending_edit(DeliveryContext ctx, std::string window, std::optional<std::string> id);

// Writes the dictation's pending edit, if any, while the dictation still has the expected work
// revision and preferred run; true when one was written. An edit that finds the dictation
// moved on stays pending.
runtime::Task<Result<bool>> flush_pending_edit(DeliveryContext ctx, std::string id, std::int64_t expected_revision,
                                               std::string preferred_run_id);

// `dictation:edits` with the whole map (taken under its lock).
Status emit_dictation_edits(const DeliveryContext& ctx);
// The map's JSON form, taken under its lock.
Result<OrderedJson> pending_dictation_edits(const DeliveryContext& ctx);

}  // namespace orvi::delivery
