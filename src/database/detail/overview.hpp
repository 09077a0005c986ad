// The dictionary overview: batches of whole dictations handed to a language model with the
// dictionary as context, the checks of its answers against the stored batch, and the run's
// life from its begin to its finish (or its abort at start-up), with continuations of stored
// runs and the attempt budget. Operations that take a `Connection` run inside the caller's
// lock and transaction; those that take a `DatabaseState` take the lock themselves and run in
// one transaction that any failure rolls back. Errors are plain texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"
#include "database/detail/dictionary_store.hpp"

namespace orvi::database {

inline constexpr const char* kReviewRunningText = "Eine Wörterbuchprüfung läuft bereits.";
inline constexpr const char* kNoOpenOverviewText = "Keine aktive Wörterbuchprüfung.";
inline constexpr const char* kOtherOverviewRunText = "Die Gesamtschau gehört zu einem anderen Lauf.";
inline constexpr const char* kInvalidReviewLanguageText = "Invalid review language.";
inline constexpr const char* kMissingReviewLeaseText = "Missing review lease";
inline constexpr const char* kMissingOverviewStatusText = "Missing overview status";
inline constexpr std::uint64_t kOverviewMaxAttempts = 3;
inline constexpr std::size_t kOverviewContextBudgetBytes = 16000;
inline constexpr std::size_t kOverviewBatchBudgetBytes = 64000;

// --- model-facing form -------------------------------------------------------------------

struct DictOverviewModelVersionDto {
    std::string reference;
    std::optional<std::string> at;
    std::string source, text;
};
struct DictOverviewModelDictationDto {
    std::string reference, created_at;
    std::vector<DictOverviewModelVersionDto> versions;
};
struct DictOverviewModelInputDto {
    std::string language;
    std::vector<std::string> dictionary, open_suggestions, user_rejected;
    std::uint64_t context_omitted = 0;
    std::vector<DictOverviewModelDictationDto> dictations;
};

// References come from the input, or "d{n}" and "d{n}/v{k}" by position where none is set.
DictOverviewModelInputDto overview_model_input(const DictOverviewInputDto& input);
OrderedJson overview_model_input_value(const DictOverviewModelInputDto& model);
void serialize_overview_model_input(const DictOverviewModelInputDto& model, std::string& out);
std::size_t model_input_size(const DictOverviewInputDto& input);
OrderedJson overview_input_to_value(const DictOverviewInputDto& input);
// The stored form read back: references and `at` optional, other members required.
Result<DictOverviewInputDto> read_overview_input(const Json& value);

// --- the batch builder -------------------------------------------------------------------

// The dictionary part: terms, open suggestions, rejected keys, each kept while the input
// without dictations stays within 16000 bytes; the others are counted in `contextOmitted`.
Result<DictOverviewInputDto> load_overview_context(Connection& conn, std::string_view language);
// The dictation's versions; nothing when it does not exist, is being edited or has no text.
Result<std::optional<DictOverviewDictationDto>> load_dictation_versions(Connection& conn, std::string_view id);
// Appends the dictation with its references when the model-facing batch stays within 64000
// bytes; otherwise raises `deferred` (it would fit alone) or `oversized` and answers false.
bool admit_overview_dictation(DictOverviewInputDto& input, std::uint64_t& deferred, std::uint64_t& oversized,
                              DictOverviewDictationDto dictation);
// The same decision for a long scan: `model_size` carries the exact length of the input's
// model-facing text from call to call (0 to measure it first), so a full batch is not
// written again for every dictation offered.
bool admit_overview_dictation(DictOverviewInputDto& input, std::uint64_t& deferred, std::uint64_t& oversized,
                              DictOverviewDictationDto dictation, std::size_t& model_size);

struct OverviewProgressState {
    bool processed = false;
    std::int64_t attempts = 0;
};
Result<std::optional<OverviewProgressState>> load_overview_progress_state(Connection& conn, std::string_view id,
                                                                          std::string_view revision);
// 0 without a row.
Result<std::int64_t> load_overview_progress_attempts(Connection& conn, std::string_view id, std::string_view revision);

// --- runs --------------------------------------------------------------------------------

struct OverviewStart {
    std::string run_id;
    DictOverviewInputDto input;
    std::optional<std::string> parent_run_id;
};
// {runId, input, modelInput, parentRunId}; `parentRunId` null for a first run.
OrderedJson overview_start_json(const OverviewStart& start);

Result<std::optional<OverviewStart>> begin_dictionary_overview(DatabaseState& state, std::string_view at,
                                                               std::string_view language);

struct OverviewContinuationPlan {
    std::string run_id, at, result_kind;
    std::optional<std::string> parent_run_id;
    std::uint64_t members = 0, unchanged_with_budget = 0, changed = 0, deleted = 0, exhausted = 0, deferred_by_size = 0;
    bool can_start = false;
    std::string blocked_reason;
    DictOverviewInputDto input;
    std::uint64_t deferred = 0, oversized = 0;
};
OrderedJson continuation_plan_json(const OverviewContinuationPlan& plan);
// Nothing when the run is not stored.
Result<std::optional<OverviewContinuationPlan>> plan_overview_continuation(Connection& conn, std::string_view run_id,
                                                                           std::string_view language);
Result<std::optional<OverviewStart>> continue_dictionary_overview(DatabaseState& state, std::string_view run_id,
                                                                  std::string_view at, std::string_view language);
Result<OverviewContinuationPlan> describe_overview_continuation(DatabaseState& state, std::string_view run_id,
                                                                std::string_view language);
Result<OrderedJson> list_overview_failure_retries(DatabaseState& state, std::string_view language);

// The open overview run's document in `active_review` with its batch: "Keine aktive
// Wörterbuchprüfung." when none (a failed read counts as none), "Die Gesamtschau gehört zu
// einem anderen Lauf." when it is another run's or a review pass's.
struct OpenOverviewRun {
    Json document;
    DictOverviewInputDto input;
};
Result<OpenOverviewRun> read_open_overview(Connection& conn, std::string_view run_id);

Result<DictOverviewModelInputDto> load_overview_model_input(DatabaseState& state, std::string_view run_id);
// Stores `roundKind` "repair" for exactly "repair", else "first".
Status start_overview_round(DatabaseState& state, std::string_view run_id, std::string_view round);
// True when the batch has dictations and none of them has used 2 attempts.
Result<bool> overview_can_repair(DatabaseState& state, std::string_view run_id);

// --- answers and their checks --------------------------------------------------------------

struct DictOverviewEvidenceDto {
    std::optional<std::string> reference;
    std::string dictation_id, version_id, revision, quote, variant;
    std::optional<std::string> passage;
    bool operator==(const DictOverviewEvidenceDto&) const = default;
};
struct DictOverviewSuggestionDto {
    std::string term;
    std::vector<std::string> variants;
    std::vector<DictOverviewEvidenceDto> evidence;
    std::string reason;
    bool operator==(const DictOverviewSuggestionDto&) const = default;
};
struct DictOverviewEntryDto {
    std::string entry_id;
    DictOverviewSuggestionDto suggestion;
    bool operator==(const DictOverviewEntryDto&) const = default;
};
OrderedJson overview_evidence_json(const DictOverviewEvidenceDto& evidence);
OrderedJson overview_entry_json(const DictOverviewEntryDto& entry);

// The raw suggestion values of a model answer (the first 64) as numbered, shape-checked
// entries: [{entryId, valid, code?, entry}].
OrderedJson read_overview_entry_values(const std::vector<Json>& values);

struct OverviewCheckResult {
    std::vector<DictOverviewEntryVerdictDto> verdicts;
    std::optional<std::string> plan_error;
    std::uint64_t proposed = 0, filtered = 0, deferred = 0, invalid = 0, capped = 0;
    bool usable = true;
    std::vector<DictOverviewEntryDto> kept;
    std::map<std::string, int> origins;  // entry id -> 0 confirmed, 1 in_version, 2 inferred
};
// {usable, planError, entries, proposed, filtered, deferred, invalid, capped}
OrderedJson overview_validation_json(const OverviewCheckResult& result);
Result<OverviewCheckResult> check_overview_entries(Connection& conn,
                                                   const std::vector<DictOverviewDictationDto>& dictations,
                                                   const std::vector<DictOverviewEntryDto>& entries);
// The check of the open run's answer, rolled back: nothing is stored.
Result<OverviewCheckResult> validate_overview_entries(DatabaseState& state, std::string_view run_id,
                                                      const std::vector<DictOverviewEntryDto>& entries);

// The spelling of `variant` as it stands, as a whole word, in `passage`, or the code
// "variant_not_in_quote" / "ambiguous_quote" as the error.
Result<std::string> locate_variant_in_quote(std::string_view passage, std::string_view variant);

// --- finish, diagnosis, abort --------------------------------------------------------------

inline constexpr const char* kOverviewInterruptedText = "Die Gesamtschau wurde unterbrochen. Die Diktate bleiben offen.";

std::string overview_status_label(std::string_view result_kind, const DictOverviewOutcomeDto& outcome);
// "aborted" when the lower-cased text names an interruption or abort, else "failed".
std::string classify_overview_error(const std::optional<std::string>& error);
Result<DictOverviewOutcomeDto> finish_dictionary_overview(DatabaseState& state, std::string_view run_id,
                                                          std::string_view at,
                                                          const std::optional<std::vector<DictOverviewEntryDto>>& entries,
                                                          const std::optional<std::string>& error);
std::string cut_diagnosis_text(std::string_view text, bool& truncated);
// The run's final diagnosis from its outcome (the noted requests kept); keeps 200 rows.
Status store_overview_diagnostics(Connection& conn, const DictOverviewOutcomeDto& outcome);
// At start-up: an open overview run is recorded as aborted and its lock removed.
Status abort_interrupted_overview(Connection& conn, std::string_view now);

}  // namespace orvi::database

namespace orvi {

// Entries as a command argument: `quote` and `variant` of the evidence required, the three
// identifiers empty when missing, `reference` and `passage` optional.
template <>
struct JsonReader<database::DictOverviewEntryDto> {
    static Result<database::DictOverviewEntryDto> read(const Json& value);
};

}  // namespace orvi
