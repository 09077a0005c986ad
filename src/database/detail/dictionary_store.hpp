// The dictionary store's bodies over the history database: terms (list, add, import, remove,
// archive, restore, delete everything), the candidate and rejection listings, and the user's
// decisions on proposals with the 30-day expiry. Each operation that takes a `DatabaseState`
// takes the connection through `lock_dictation_db` and holds it to its end; a body that writes
// several rows does so in one transaction unless noted. Errors are plain texts.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "database/detail/database.hpp"
#include "database/detail/history.hpp"

namespace orvi::database {

// The version of the overview rules stored with each overview progress row.
inline constexpr const char* kOverviewRulesVersion = "b3-2026-09-15";

inline constexpr const char* kEmptyTermText = "Term must not be empty.";
inline constexpr const char* kTermDisappearedText = "Term disappeared after insert.";
inline constexpr const char* kEmptyFinalTermText = "Final term must not be empty.";
inline constexpr const char* kProposalGoneText = "This dictionary proposal is no longer available.";

// --- terms -----------------------------------------------------------------------------------

struct DictTermImportDto {
    std::string term;
    std::string origin;
};

Result<std::vector<dictionary::DictTermEntry>> list_dict_terms_locked(DatabaseState& state, bool include_archived);
// Stores the trimmed term (origin "suggested" only when asked for exactly, else "manual") and
// answers its listed entry. With `replace_key`, the term of that key is removed in the same
// transaction, so an edit either lands whole or leaves the old term in place.
Result<dictionary::DictTermEntry> add_dict_term(DatabaseState& state, std::string_view term,
                                                const std::optional<std::string>& origin,
                                                const std::optional<std::string>& replace_key = std::nullopt);
// The first completed import stores the entries (existing keys win) and sets the marker
// `vocabulary_imported`; every call answers all terms, archived ones included.
Result<std::vector<dictionary::DictTermEntry>> import_dict_terms(DatabaseState& state,
                                                                 const std::vector<DictTermImportDto>& entries);
Result<bool> remove_dict_term(DatabaseState& state, std::string_view term_key);
Result<bool> archive_dict_term(DatabaseState& state, std::string_view term_key);
Result<bool> restore_dict_term(DatabaseState& state, std::string_view term_key);
Status delete_all_dictionary_rows(DatabaseState& state);

// --- candidate and rejection listings -----------------------------------------------------

struct DictCandidateHit {
    std::string dictation_id;
    std::optional<std::string> title;
    bool dictation_exists = false;
    std::string signal;
    std::string observed;
    std::optional<std::string> suggested;
    std::optional<std::string> context;
    double points = 0.0;
    std::string created_at;
    std::optional<std::string> evidence_json;
};

struct DictCandidate {
    std::string term_key;
    std::string display_term;
    std::optional<std::string> target_term, target_source, target_origin;
    std::vector<std::string> variants;
    double score = 0.0;
    std::int64_t hit_count = 0, dictation_count = 0;
    std::uint64_t correction_count = 0;
    bool auto_eligible = false;
    bool manual_only = false;
    std::string first_seen_at, last_seen_at;
    std::int64_t last_seen_seq = 0;
    std::string state;
    std::optional<std::string> cooldown_until, proposed_at, reason, reviewed_at;
    std::vector<DictCandidateHit> hits;
};
OrderedJson candidate_json(const DictCandidate& candidate);

struct DictRejectedHit {
    std::string term_key, display_term, dictation_id;
    std::optional<std::string> title;
    std::string signal, observed;
    std::optional<std::string> suggested;
    std::string reason;
    std::optional<std::string> context;
    std::string created_at;
};
OrderedJson rejected_hit_json(const DictRejectedHit& hit);

Result<std::vector<DictCandidate>> query_dict_candidates(DatabaseState& state, const std::optional<std::string>& filter);
// Term keys the user corrected one heard text to differently (in-app and edit hits only).
Result<std::set<std::string>> load_conflicting_terms(Connection& conn);
// Dictations whose in-app or edit hits of the key suggest the target (trimmed, lower-cased).
Result<std::uint64_t> load_candidate_hit_suggestions(Connection& conn, std::string_view term_key,
                                                     const std::optional<std::string>& target);
// The evidence text with `versionSource` filled in where it can be found; nothing when the
// text is not JSON.
std::optional<std::string> fill_evidence_version_sources(Connection& conn, std::string_view dictation_id,
                                                         std::string_view evidence_json);

Result<std::vector<std::string>> list_rejected_terms(DatabaseState& state);
Result<std::vector<DictRejectedHit>> list_rejection_hits(DatabaseState& state, std::optional<std::int64_t> limit);

// --- decisions and expiry ---------------------------------------------------------------

Status accept_dict_candidate(DatabaseState& state, std::string_view term_key, std::string_view final_term);
Status reject_dict_candidate(DatabaseState& state, std::string_view term_key);
Status restore_rejected_candidate(DatabaseState& state, std::string_view term_key);
Status resolve_learned_terms(DatabaseState& state, const std::vector<std::string>& terms, bool undo);
// Candidates not seen for 30 days deleted plus learned terms unused for 30 days archived.
Result<std::int64_t> prune_stale_dictionary_entries(Connection& conn, std::string_view reference);
Result<std::int64_t> prune_dictionary_learning_locked(DatabaseState& state, const std::optional<std::string>& reference);

// --- learning work queue ------------------------------------------------------------------

inline constexpr const char* kQueuedDictationMissingText = "Queued dictation was not found.";

// Every observation waiting for review, one entry each, with its review flags.
Result<OrderedJson> list_observed_work(DatabaseState& state);
// At most 100 dictations whose corrections still wait for their observations to be extracted.
Result<OrderedJson> next_pending_learning_work(DatabaseState& state);

// --- review pass begin ---------------------------------------------------------------------

struct PendingLearningSummary {
    std::uint64_t total = 0, ready = 0, exhausted = 0;
    std::optional<std::string> oldest_ready_since;
};
Result<PendingLearningSummary> list_pending_learning_work(Connection& conn);

struct DueLearningItem {
    Dictation dictation;
    std::vector<dictionary::DictObservationDto> observations;
    std::optional<dictionary::DictCorrectionDto> correction;
    std::optional<dictionary::DictObservationDto> action;
    std::optional<std::string> retry_term;
    std::int64_t revision = 0;
};
// A due or pending item as the controller receives it (`DictWorkItem`); an observation with
// its members in the record's order.
OrderedJson work_item_json(const DueLearningItem& item);
OrderedJson observation_record_json(const dictionary::DictObservationDto& observation);
// Reads a work row's stored correction and action into the item.
Status read_item_records(DueLearningItem& item, const std::optional<std::string>& correction_json,
                         const std::optional<std::string>& action_json);
// The items one pass reviews, in due order, within 25 observations and 24000 size units.
Result<std::vector<DueLearningItem>> select_due_learning_work(Connection& conn, bool manual, std::string_view at);

struct RelatedEvidence {
    OrderedJson entries = OrderedJson::array();
    OrderedJson relations = OrderedJson::object();  // dictation id -> evidence keys
};
Result<RelatedEvidence> collect_related_evidence(Connection& conn, const std::vector<DueLearningItem>& items);

// The reply of a begun pass {runId, work, relatedEvidence}, or nothing when no pass begins.
Result<std::optional<OrderedJson>> begin_review_pass(DatabaseState& state, std::string_view at, bool manual);

// --- overview diagnosis ------------------------------------------------------------------

// How an overview round's request ended, as the diagnosis stores it in a send's "result".
enum class OverviewSendResult {
    Pending,         // "pending": sent, no outcome noted yet
    Budget,          // "budget": not sent, no attempts were left
    TransportError,  // "transport_error"
    Unusable,        // "unusable": answered with nothing that could be used
    Ok,              // "ok"
};
std::string_view overview_send_result_text(OverviewSendResult result);
std::optional<OverviewSendResult> parse_overview_send_result(std::string_view text);

struct DictOverviewDiagnosisSendDto {
    std::string kind, result;
};
struct DictOverviewDiagnosisCodeDto {
    std::string state, code;
    std::uint64_t count = 0;
};
struct DictOverviewDiagnosisDto {
    std::string run_id, at, status, result_kind;
    std::uint64_t offered = 0, oversized = 0, deferred = 0, exhausted = 0, context_omitted = 0;
    std::vector<std::string> dictations;
    std::uint64_t dictations_omitted = 0, entries = 0, proposed = 0, known = 0, deferred_context = 0, invalid = 0;
    std::vector<DictOverviewDiagnosisSendDto> sends;
    std::uint64_t sends_omitted = 0;
    bool repair_ran = false;
    std::string repair_blocked;
    std::uint64_t changed_sources = 0;
    std::vector<DictOverviewDiagnosisCodeDto> codes;
    std::uint64_t codes_omitted = 0;
    bool truncated = false;
};
// The record read from its JSON text (object or array form), or the reader's message.
Result<DictOverviewDiagnosisDto> read_overview_diagnosis(std::string_view text);
// Compact JSON with all 24 keys in the record's order.
OrderedJson serialize_overview_diagnosis(const DictOverviewDiagnosisDto& diagnosis);
// The run's stored diagnosis; one that cannot be read counts as none.
Result<std::optional<DictOverviewDiagnosisDto>> load_overview_diagnosis(Connection& conn, std::string_view run_id);
Result<std::optional<DictOverviewDiagnosisDto>> load_overview_diagnostics(DatabaseState& state, std::string_view run_id);

// --- overview outcome --------------------------------------------------------------------

struct DictOverviewEntryVerdictDto {
    std::string entry_id, state;
    std::vector<std::string> codes;
    std::string target_origin;
    bool operator==(const DictOverviewEntryVerdictDto&) const = default;
};
struct DictOverviewMemberDto {
    std::string id, revision;
    bool operator==(const DictOverviewMemberDto&) const = default;
};
struct DictOverviewOutcomeDto {
    std::optional<std::string> run_id;
    std::string at, status;
    std::vector<std::string> dictations;
    std::uint64_t deferred = 0, oversized = 0, exhausted = 0, context_omitted = 0;
    std::string result_kind, status_label;
    std::uint64_t proposed = 0, known = 0, filtered = 0, deferred_context = 0, invalid = 0;
    std::optional<std::string> error;
    std::vector<DictOverviewEntryVerdictDto> verdicts;
    std::vector<DictOverviewMemberDto> membership;
    std::optional<std::string> parent_run_id;
    bool operator==(const DictOverviewOutcomeDto&) const = default;
};
// Compact JSON in the record's order: `runId` and `error` null when none, `membership` left
// out when empty, `parentRunId` left out when none.
void serialize_overview_outcome(const DictOverviewOutcomeDto& outcome, std::string& out);
// Object or array form; ten of the nineteen fields may be missing.
Result<DictOverviewOutcomeDto> parse_overview_outcome(std::string_view text);

// --- overview input ----------------------------------------------------------------------

struct DictOverviewVersionDto {
    std::string id, revision;
    std::optional<std::string> at;
    std::string source, text;
    std::optional<std::string> reference;
};
struct DictOverviewDictationDto {
    std::string id, revision, created_at;
    std::vector<DictOverviewVersionDto> versions;
    std::optional<std::string> reference;
};
struct DictOverviewInputDto {
    std::string language;
    std::vector<std::string> dictionary, open_suggestions, user_rejected;
    std::uint64_t context_omitted = 0;
    std::vector<DictOverviewDictationDto> dictations;
};
// Compact JSON, keys in the records' order; references left out when none, `at` null.
void serialize_overview_input(const DictOverviewInputDto& input, std::string& out);
void serialize_overview_versions(const std::vector<DictOverviewVersionDto>& versions, std::string& out);
OrderedJson serialize_overview_dictations_value(const std::vector<DictOverviewDictationDto>& dictations);
// Appends a version unless its text is blank; its revision is the SHA-256 of [id,source,n,text].
void push_overview_version(std::vector<DictOverviewVersionDto>& versions, std::string_view id, std::string_view source,
                           std::int64_t n, const std::optional<std::string>& at, std::string_view text);
// SHA-256 of "[" n "," versions "]".
std::string dictation_overview_revision(std::int64_t n, const std::vector<DictOverviewVersionDto>& versions);
bool version_text_present(const std::vector<DictOverviewVersionDto>& versions, std::string_view text);

}  // namespace orvi::database
