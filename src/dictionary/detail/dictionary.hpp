// Dictionary helpers that the history database calls: the `dict_state` key-value store and
// the single-review claim, the correction and observation records with their pair key, the
// term key and term listing, the review-result rules (spelling change validation and the token
// diff), and the candidate store's write side (hits, rejected hits, recompute, withdrawal).
// Every operation that takes a `Connection` expects the caller to hold the history lock and,
// where it writes several rows, to have opened the transaction; none of them begins or commits.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace orvi::dictionary {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

// --- dictation ids ---------------------------------------------------------------------------

inline constexpr const char* kInvalidDictationIdText = "Invalid dictation id.";
// 1 to 200 bytes of ASCII letters, digits, "-", "." and "_".
Status validate_dictation_id(std::string_view id);

// --- dict_state ----------------------------------------------------------------------------

// The stored value, or nothing when absent or when the read fails (never reported).
std::optional<std::string> get_dict_state_value(Connection& conn, std::string_view key);
// As `get_dict_state_value`, but a failed read is the database's message: for the values whose
// absence would be acted on (the review lock, the learned-terms notice).
Result<std::optional<std::string>> read_dict_state_value(Connection& conn, std::string_view key);
Status set_dict_state_value(Connection& conn, std::string_view key, std::string_view value);
// Takes the review lock `active_review` and numbers the review ("{at}/{n}").
Result<std::string> claim_active_review(Connection& conn, std::string_view at, std::string_view kind, const Json& work);

// --- records ---------------------------------------------------------------------------------

struct DictCorrectionDto {
    std::string original;
    std::string corrected;
    std::string source;
};

struct DictObservationDto {
    std::string id;
    std::string source;
    std::string before;
    std::string after;
    std::optional<std::string> instruction;
    bool operator==(const DictObservationDto&) const = default;
};

Result<DictCorrectionDto> parse_dict_correction(std::string_view text);
Result<DictObservationDto> parse_observation_json(std::string_view text);
Result<std::vector<DictObservationDto>> parse_observations_json(std::string_view text);

// UTF-16 units of before + after + instruction.
std::size_t observation_size(const DictObservationDto& observation);
std::size_t observation_size(const std::vector<DictObservationDto>& observations);
// SHA-256 (lower-case hex) of the compact JSON array [before, after].
std::string observation_pair_key(const DictObservationDto& observation);

struct ReviewAttempt {
    std::int64_t attempts = 0;
    bool same_source = false;
};
Result<ReviewAttempt> load_review_attempt(Connection& conn, std::string_view dictation_id,
                                          const DictObservationDto& observation);

// Pieces separated by Unicode white space.
std::size_t count_words(std::string_view text);
// True when the characters just outside [start, end) are neither letters nor numbers.
bool is_whole_word_span(std::string_view text, std::size_t start, std::size_t end);

// Compact JSON array of strings.
void write_json_string_array(const std::vector<std::string>& texts, std::string& out);
Result<std::vector<std::string>> parse_string_list_json(std::string_view text);

// --- terms -----------------------------------------------------------------------------------

// Trimmed of Unicode white space, then lower-cased (full mapping); nothing when empty.
std::optional<std::string> make_term_key(std::string_view text);

struct DictTermEntry {
    std::string term_key;
    std::string term;
    std::string origin;
    std::string created_at;
    std::optional<std::string> last_used_at;
    std::int64_t use_count = 0;
    std::optional<std::string> archived_at;
};
OrderedJson term_entry_json(const DictTermEntry& entry);
Result<std::vector<DictTermEntry>> list_dict_terms(Connection& conn, bool include_archived);

// The `term` of each {term, count} entry (or [term, count] pair) of a stored variant list; an
// unreadable list gives none.
std::vector<std::string> parse_variants_json(std::string_view text);
// Enters `final_term` into the dictionary from the candidate of `candidate_term`: the term row
// (a manual term stays manual), the candidate's variants, the candidate accepted with the final
// term as the user's target, and its spelling variants among open candidates rejected.
inline constexpr const char* kOverviewAcceptExplicitText =
    "Gesamtschau-Vorschläge müssen ausdrücklich angenommen werden.";
Status accept_dict_term(Connection& conn, std::string_view candidate_term, std::string_view final_term,
                        std::string_view origin, std::string_view now);

// --- review result rules -----------------------------------------------------------------

struct DictSpellingChangeDto {
    std::string before;
    std::string after;
    std::string kind;  // "spelling" or "style"
    std::optional<std::string> term;
    bool dictionary = false;
    std::string reason;
};

struct DictObservationReviewDto {
    std::string id;
    std::string status;
    std::string reason;
    std::vector<DictSpellingChangeDto> changes;
};

struct DiffToken {
    std::string_view text;
    std::size_t start = 0;
};
struct ChangedSpan {
    std::size_t before_start = 0, before_end = 0, after_start = 0, after_end = 0;
    bool operator==(const ChangedSpan&) const = default;
};

std::vector<DiffToken> split_diff_tokens(std::string_view text);
std::vector<ChangedSpan> diff_text_spans(std::string_view before, std::string_view after);
// The before text with every change applied, or the refusal text.
Result<std::string> locate_spelling_change(std::string_view before, const std::vector<DictSpellingChangeDto>& changes);
// Nothing when acceptable, else the first refusal text.
std::optional<std::string> validate_spelling_change(const DictObservationDto& observation,
                                                    const DictObservationReviewDto& review);
// The spelling change a correction hit implies (observed T, suggested S, the hit's variants).
Result<std::optional<DictSpellingChangeDto>> spelling_observation_from_correction(std::string_view observed,
                                                                                  std::string_view suggested,
                                                                                  std::string_view variants_json);

// --- candidate store ---------------------------------------------------------------------

struct CandidateHitInput {
    std::optional<std::int64_t> source_revision;
    std::string term;
    std::string display_term;
    std::vector<std::string> variants;
    std::string dictation_id;
    std::string signal;
    std::string observed;
    std::optional<std::string> suggested;
    std::optional<std::string> context;
    std::optional<std::string> source_run_id;
    double points = 0.0;
};

struct RejectedHitInput {
    std::string term;
    std::string display_term;
    std::string dictation_id;
    std::string signal;
    std::string observed;
    std::string reason;
    std::optional<std::string> suggested;
    std::optional<std::string> context;
};

std::int64_t read_dictation_seq(Connection& conn);
Result<std::set<std::string>> record_candidate_hit(Connection& conn, const std::vector<CandidateHitInput>& hits,
                                                   std::string_view now);
Status record_rejected_hit(Connection& conn, const std::vector<RejectedHitInput>& hits, std::string_view now);
Status recompute_dict_candidate(Connection& conn, const std::set<std::string>& term_keys, std::string_view now);
Status revert_learned_term_if_unsupported(Connection& conn, std::string_view term_key);
// Withdraws everything one dictation contributed to the candidate store.
Status clear_dictation_learning_hits(Connection& conn, std::string_view dictation_id);

}  // namespace orvi::dictionary
