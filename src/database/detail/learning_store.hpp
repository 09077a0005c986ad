// The learning pipeline's bodies over the history database: the commit of extracted
// observations, the review attempts and the overview rounds' send outcomes, the check and
// finish of a review pass, the collection status, and the schedule state the windows read.
// Each body takes the connection through `lock_dictation_db` and does its writes in one
// transaction, so a refused call leaves nothing behind. Errors are plain texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "database/detail/dictionary_store.hpp"
#include "dictionary/dictionary.hpp"

namespace orvi::database {

inline constexpr const char* kReviewOtherRunText = "Dictionary review belongs to another run.";
inline constexpr const char* kNoActiveReviewText = "No active review";

// --- learning commit -------------------------------------------------------------------

// True when the observations are stored now or the revision was stored before; false when the
// work item is gone, has moved on or is being edited in a window.
Result<bool> commit_learning_observations(DatabaseState& state, std::string_view dictation_id, std::int64_t revision,
                                          const std::vector<dictionary::DictObservationDto>& observations);

// --- review attempts ---------------------------------------------------------------------

// The current form of one dictation of an overview input, loaded again (nothing when the
// dictation is gone or has no version). Supplied by the overview input builder.
using OverviewDictationLoader =
    std::function<Result<std::optional<DictOverviewDictationDto>>(Connection&, std::string_view dictation_id)>;
inline constexpr const char* kOverviewLoaderMissingText = "Overview inputs cannot be checked in this build.";

// Counts one model request of the active review: per distinct observation pair of a review
// pass, per dictation revision of an overview run. False (nothing stored) when a pair or a
// revision has used up its three attempts or the reserved work changed.
Result<bool> reserve_review_attempt(DatabaseState& state, std::string_view run_id,
                                    const OverviewDictationLoader& load_dictation);
Result<bool> count_overview_progress_attempt(Connection& conn, const Json& active,
                                             const OverviewDictationLoader& load_dictation);
Status note_overview_round_diagnostics(Connection& conn, std::string_view run_id, std::string_view round_kind,
                                       bool allowed);
// Records how an overview round's request ended; a transport error gives its attempts back.
Status note_overview_send_outcome(DatabaseState& state, std::string_view run_id, std::string_view result);

// --- review check and finish ---------------------------------------------------------------

Result<std::vector<std::string>> validate_review_results(DatabaseState& state, std::string_view run_id,
                                                         const std::vector<dictionary::DictReviewDto>& reviews);

struct DictPassResult {
    std::uint64_t proposed = 0, learned = 0, filtered = 0;
    std::vector<std::string> learned_terms, updated_dictations;
};
OrderedJson pass_result_json(const DictPassResult& result);
Result<DictPassResult> finish_review_pass(DatabaseState& state, std::string_view run_id, std::string_view at,
                                          std::string_view status_json,
                                          const std::vector<dictionary::DictReviewDto>& reviews, bool success);

// --- collection ----------------------------------------------------------------------------

struct DictCollectionPrepared {
    bool all_history = false;
    std::uint64_t queued = 0, skipped = 0;
};
OrderedJson collection_prepared_json(const DictCollectionPrepared& prepared);
Result<DictCollectionPrepared> prepare_learning_collection(DatabaseState& state, bool all_history);
Status finish_learning_collection(DatabaseState& state, std::string_view at, std::string_view status_json);

// --- schedule state ------------------------------------------------------------------------

// The `DictStateTimes` record, computed under one hold of the lock.
Result<OrderedJson> load_dict_state_times(DatabaseState& state);
// The stored learned-notice terms that are still active learned terms.
Result<std::vector<std::string>> active_learned_notice_terms(Connection& conn);
Status set_dict_notice_time(DatabaseState& state, std::string_view last_notice_at);

}  // namespace orvi::database
