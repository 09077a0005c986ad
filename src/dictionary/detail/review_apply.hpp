// Applying a finished review pass: the review records the controller hands back, the checks
// that a review still fits its work item and the active review, and the stored consequences
// of one dictation's reviews (candidate hits, rejected hits, proposals, the post-read text
// rewrite and the reviewed marks). Runs on the caller's locked connection inside its
// transaction; a refused review is one message and the caller rolls back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "dictionary/detail/dictionary.hpp"

namespace orvi::dictionary {

// The reviews of one reserved work item.
struct DictReviewDto {
    std::string dictation_id;
    std::int64_t revision = 0;
    std::vector<DictObservationReviewDto> observations;
};

// A list of observations from a JSON value (the `observations` of an active review's entry).
Result<std::vector<DictObservationDto>> read_observations_value(const Json& value);

struct LearningWorkState {
    std::int64_t revision = 0, processed_revision = 0, reviewed_revision = 0;
    std::optional<std::string> editing_window, retry_term;
};
Result<std::optional<LearningWorkState>> load_learning_work_state(Connection& conn, std::string_view dictation_id);
bool is_review_applicable(const std::optional<LearningWorkState>& state, std::int64_t review_revision);
// Whether `work` holds an entry for the review's dictation and revision.
bool find_json_entry_by_id(const Json& work, const DictReviewDto& review);
// The first entry of the active review's `work` whose `id` is `dictation_id`.
const Json* find_work_entry(const Json& active, std::string_view dictation_id);

struct ReviewApplyResult {
    std::vector<std::string> updated_dictations;
    std::uint64_t proposed = 0;
    std::uint64_t filtered = 0;
};
Result<ReviewApplyResult> apply_review_results(Connection& conn, const DictReviewDto& review, std::string_view now);

Result<bool> candidate_hit_exists(Connection& conn, std::string_view dictation_id, std::string_view term_key,
                                  std::string_view observed);
// After a confirmed term of several words: in-app and edit hits that name one of its words for
// the same heard text move to it.
Status drop_conflicting_candidate_hits(Connection& conn, std::string_view term, std::string_view observed,
                                       std::string_view now);
// The relation texts of the running pass; nothing when none are stored.
Result<std::optional<std::vector<std::string>>> load_active_relations(Connection& conn);
// True when another dictation's confirmed correction of the heard text, shown to the model as
// related evidence, names a target that this observation's result does not.
Result<bool> find_hits_for_observed(Connection& conn, std::string_view observed, std::string_view dictation_id,
                                    std::string_view after, const std::vector<std::string>& relations);

}  // namespace orvi::dictionary

namespace orvi {

template <>
struct JsonReader<dictionary::DictObservationDto> {
    static Result<dictionary::DictObservationDto> read(const Json& value);
};
template <>
struct JsonReader<dictionary::DictSpellingChangeDto> {
    static Result<dictionary::DictSpellingChangeDto> read(const Json& value);
};
template <>
struct JsonReader<dictionary::DictObservationReviewDto> {
    static Result<dictionary::DictObservationReviewDto> read(const Json& value);
};
template <>
struct JsonReader<dictionary::DictReviewDto> {
    static Result<dictionary::DictReviewDto> read(const Json& value);
};

}  // namespace orvi
