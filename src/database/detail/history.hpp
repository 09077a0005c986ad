// History operations over the database: the dictation records and their JSON forms, the
// record store, learning queue, edits and deletion, the feed listing and neighbours,
// statistics, the dictionary snapshot for text actions, background maintenance and the audio
// sweep, the audio file store, and the lab evaluation export. Each operation that takes a
// `DatabaseState` takes the connection itself through `lock_dictation_db`; those that take a
// `Connection` expect the caller to hold it. Errors are plain texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "database/detail/database.hpp"

namespace orvi {
class ManagedState;
}

namespace orvi::database {

// --- records ---------------------------------------------------------------------------------

enum class DictationSource { Dictation, Written };

struct Dictation {
    std::string id;
    std::string created_at;
    std::string updated_at;
    std::string text;
    std::string text_original;
    std::string slot;
    std::string recipe_id;
    std::string recipe_name;
    std::string language;
    std::int64_t duration_ms_raw = 0;
    std::int64_t duration_ms_sent = 0;
    double credits_used = 0.0;
    std::int64_t total_ms = 0;
    std::string stages_json = "[]";
    std::optional<std::string> raw_response_json;
    std::optional<std::string> audio_path;
    std::uint32_t audio_sample_rate = 16000;
    std::string cut_ranges_json = "[]";
    std::optional<std::string> target_app;
    std::optional<std::string> source_file;
    std::string insert_result = "none";
    std::optional<std::string> error_code;
    DictationSource source = DictationSource::Dictation;
};

// The exchange form: snake_case keys; "raw_response_json" only when present.
OrderedJson serialize_dictation(const Dictation& d);

struct DictationActions {
    std::optional<std::string> applied;
    std::optional<std::int64_t> base_revision;
    std::map<std::string, std::string> results;
    std::map<std::string, std::string> prompts;
    std::optional<std::string> base_text;
};
Result<DictationActions> parse_dictation_actions(std::string_view text);
OrderedJson serialize_dictation_actions(const DictationActions& actions);

struct DictationRun {
    std::string id, created_at, slot, recipe_id, recipe_name, language, text, text_original;
    std::int64_t duration_ms_raw = 0, duration_ms_sent = 0;
    double credits_used = 0.0;
    std::int64_t total_ms = 0;
    std::string stages_json;
    std::optional<std::string> error_code, error_message, raw_response_json;
    DictationActions actions;
    std::string recognition_source;
    std::int64_t base_revision = 0;
};
OrderedJson serialize_dictation_run(const DictationRun& run);

// The feed entry (also the summary part of the detail).
struct DictationSummary {
    std::string id, created_at, text;
    std::int64_t duration_ms_raw = 0, duration_ms_sent = 0;
    std::optional<std::string> audio_path, error_code;
    std::string title, title_kind;
    std::int64_t run_count = 0, audio_size = 0;
    std::optional<std::string> error_message, recognition_source;
    std::string retry_action;
    bool cloud_upgrade = false;
};
OrderedJson serialize_summary(const DictationSummary& s);

enum class RecognitionState { Current, DeliveryAvailable };
enum class InsertState { None, Current, Superseded };

struct DictationDetail {
    Dictation dictation;
    DictationSummary summary;  // id/created_at/... repeat the dictation's; the JSON uses `dictation`
    std::optional<std::string> delivery_notice;
    std::vector<DictationRun> runs;
    std::optional<std::string> selected_run_id, preferred_run_id;
    std::int64_t work_revision = 0;
    std::optional<std::int64_t> confirmed_insert_revision;
    std::optional<std::string> confirmed_insert_text;
    RecognitionState recognition_state = RecognitionState::Current;
    InsertState insert_state = InsertState::None;
};
OrderedJson serialize_detail(const DictationDetail& d);
// The text actions of the dictation's selected run; none without a selection or when the
// selected run is gone.
std::optional<DictationActions> find_selected_action_list(const DictationDetail& d);

// "none", "insert" or "transcribe" for a failed entry.
std::string retry_kind_for_error_code(const std::optional<std::string>& code, bool audio_exists);

Result<std::optional<DictationDetail>> query_dictation_detail(Connection& conn, std::string_view id, bool lean);
Result<std::optional<DictationDetail>> load_dictation_detail(DatabaseState& state, std::string_view id);
Result<std::optional<DictationDetail>> load_dictation_detail_lean(DatabaseState& state, std::string_view id);
Result<std::optional<Dictation>> load_dictation_record(Connection& conn, std::string_view id);
Result<std::optional<std::string>> load_confirmed_insert_text(DatabaseState& state, std::string_view id);
Result<bool> has_confirmed_insert_text(const ManagedState& app, std::string_view id);

// --- record store ------------------------------------------------------------------------

std::string make_run_id(std::string_view dictation_id);
// A run row of `d` (its `updated_at` as the run's `created_at`), no error override.
Status insert_dictation_run(Connection& conn, std::string_view run_id, const Dictation& d);
// Writes `d` with `title` into the dictation (selected run `run_id`) and into that run.
Status update_dictation_run_result(Connection& conn, const Dictation& d, std::string_view title, std::string_view run_id);
std::string provisional_dictation_title(std::string_view text);
Status save_dictation_record(DatabaseState& state, const Dictation& record);
Result<bool> store_dictation_insert_result(DatabaseState& state, std::string_view id, std::string_view result,
                                           const std::optional<std::string>& target_app,
                                           const std::optional<std::string>& text, std::optional<std::int64_t> revision);
// Inserts a new dictation with its first run in one transaction.
Status insert_dictation_in_transaction(DatabaseState& state, const Dictation& record);

// --- learning queue, edits, deletion ---------------------------------------------------------

Status queue_dictation_learning_work(Connection& conn, std::string_view id,
                                     const std::optional<std::string>& correction_json, bool reset);
// Folds a correction (source "postread" or "inapp") into the dictation's stored correction and
// queues its learning work again when the stored one changed. Inside the caller's transaction.
Status merge_dictionary_correction(Connection& conn, std::string_view id, std::string_view original,
                                   std::string_view corrected, std::string_view source);
Result<bool> rename_dictation_row(DatabaseState& state, std::string_view id, std::string_view title);
Result<bool> set_model_title(DatabaseState& state, std::string_view id, std::string_view title);
Result<bool> set_reference_text(DatabaseState& state, std::string_view id, std::string_view text);
Result<bool> delete_dictation_row(DatabaseState& state, std::string_view id);
Result<bool> delete_all_history(DatabaseState& state);
Result<std::int64_t> count_unexported_at_risk(DatabaseState& state, std::optional<std::uint64_t> retention_days);

// --- replacing an inserted text (database side) ----------------------------------------------

// The working revision of a dictation whose stored text is still `text`: the check a
// replacement of the inserted text makes before it inserts. "cancelled" when the dictation is
// gone or its text changed since the request was made.
Result<std::int64_t> replacement_work_revision(DatabaseState& state, std::string_view id, std::string_view text);

// --- text writes ------------------------------------------------------------------------------
// Every write that changes a dictation's text; the callers hold the edit write lock of the
// dictation edits state around them.

inline constexpr std::size_t kMaxDictationTextChars = 200000;
inline constexpr const char* kDictationTextTooLongText = "Dictation text exceeds 200000 characters.";
inline constexpr const char* kInvalidTextSourceText = "Invalid dictation text source.";

// Replaces the text `old_text` of the dictation by `new_text` (nothing when equal): the row
// (insert result "none", work revision + 1) and its selected run (text-action record reset,
// its base revision kept only with `keep_base_revision`). "inapp": the correction goes to
// dictionary learning and the learning hold becomes `editing_window`; other sources queue the
// learning work. Inside the caller's transaction.
Status save_edited_dictation_text(Connection& conn, std::string_view id, std::string_view old_text,
                                  std::string_view new_text, std::string_view source, bool keep_base_revision,
                                  const std::optional<std::string>& editing_window);
// The save of an edited text in its own transaction: true when the dictation exists (saved or
// already equal; equal without an editing window releases the learning hold), false when not.
Result<bool> save_dictation_text(DatabaseState& state, std::string_view id, std::string_view text,
                                 std::string_view source, const std::optional<std::string>& editing_window);
// What a save expects of the stored dictation: its work revision and its preferred run.
struct TextSaveExpectation {
    std::int64_t work_revision = 0;
    std::string preferred_run_id;
};
// As `save_dictation_text`, only while the dictation still has the expected revision and
// preferred run; none (nothing written) when it has moved on.
Result<std::optional<bool>> save_dictation_text_expecting(DatabaseState& state, std::string_view id,
                                                          std::string_view text, std::string_view source,
                                                          const std::optional<std::string>& editing_window,
                                                          const TextSaveExpectation& expected);
// A failed recognition as a new run of the dictation, read and written in one transaction.
// The dictation itself takes the failure (and the run as its selected run) only when it has
// an error already or no usable text. False when the dictation does not exist.
Result<bool> save_failed_run(DatabaseState& state, std::string_view id, std::string_view code, std::string_view message);
// Makes `run_id` the dictation's selected run (its text becomes the dictation's). With an
// expected work revision the switch needs that revision and keeps a confirmed insertion of
// the same text. False when nothing was changed. Inside the caller's transaction.
Result<bool> write_run_switch_rows(Connection& conn, std::string_view id, std::string_view run_id,
                                   std::optional<std::int64_t> expected_revision);
// Clears the learning holds of `window` (only that of `id` when given) on dictations without a
// pending edit; true when one was cleared.
Result<bool> release_editing_window_holds(DatabaseState& state, std::string_view window,
                                          const std::optional<std::string>& id,
                                          const std::vector<std::string>& pending_ids);
// Whether the dictation's transcription job has no committed run (false without a job).
Result<bool> transcription_job_resumable(DatabaseState& state, std::string_view id);

// --- listing -----------------------------------------------------------------------------

struct DictationPage {
    std::vector<DictationSummary> dictations;
    std::optional<std::int64_t> next_offset;
};
OrderedJson serialize_page(const DictationPage& page);
// The words of a user query: split at runs of white space.
std::vector<std::string> search_words(std::string_view query);
// The FTS5 expression of a user query: quoted tokens, a prefix star on the last; empty: none.
std::optional<std::string> search_expression(std::string_view query);
// The statements behind a page, for comparing them with bare SQLite. A page's row keys come from
// all dictations (limit ?1, offset ?2), from a JSON array of matching doc_ids (`FewMatches`: the
// array ?1, limit ?2, offset ?3), or as the page's doc_ids themselves (`Chosen`: the array ?1),
// found by walking `feed_order_sql` and keeping the matches.
enum class PageRows { All, FewMatches, Chosen };
std::string dictation_page_rows_sql(PageRows rows);
std::string dictation_page_sql(PageRows rows);
// Every doc_id matching an expression (?1); the doc_ids of all dictations in feed order.
const char* search_matches_sql();
const char* feed_order_sql();
// Up to this many matches a search sorts them; beyond it, it walks the feed order.
std::int64_t few_matches_limit(std::int64_t highest_doc_id, std::int64_t rows_needed);
std::string json_id_array(const std::vector<std::int64_t>& ids);
// The first ?3 doc_ids matching the phrases ?1, ascending, each with whether its row holds the
// phrase ?2 with its last token as a prefix.
const char* search_prefix_filter_sql();
// FTS5 reads a prefix term's whole match list, every row holding any word that begins with it,
// however few rows the other words leave. A query of two words or more is therefore matched on
// its other words through the index, and its last word tested on the rows they leave, with the
// table's own tokenizer (`PrefixFilter`); when those rows are many and most hold the last word,
// the feed is walked from the newest row and they are tested until the page is full
// (`FeedWalk`). Where either would cost more than the prefix term, and for one word, the whole
// expression goes to FTS5 (`PrefixTerm`). All give the rows FTS5 gives for `search_expression`.
enum class SearchForm { PrefixTerm, PrefixFilter, FeedWalk };
// The doc_ids matching a user query, ascending: through the prefix filter when it has to test no
// more than `filter_row_budget` rows, else through the prefix term.
struct SearchMatches {
    std::vector<std::int64_t> doc_ids;
    SearchForm form = SearchForm::PrefixTerm;
};
Result<SearchMatches> search_matches(Connection& db, std::string_view query, std::int64_t filter_row_budget);
// The row keys of one page of a search (`rows_needed` from `offset`) and the statement's rows.
struct SearchPageRows {
    PageRows rows = PageRows::FewMatches;
    std::string ids;  // the statement's JSON array
    SearchForm form = SearchForm::PrefixTerm;
};
// The ways are weighed in row tests (reading a row's title and text and running the tokenizer
// over them, some microseconds, mostly the read), with the share of tested candidates holding
// the last word as the estimate of the share of all rows holding it.
struct SearchWeights {
    // Candidates tested while they are read; a query with no more is answered then.
    std::int64_t rows_tested_while_reading = 32;
    // Rows of a prefix term's match list FTS5 reads in the time of one row test.
    double prefix_rows_per_test = 128;
};
Result<SearchPageRows> search_page_rows(Connection& db, std::string_view query, std::int64_t rows_needed,
                                        std::int64_t offset, const SearchWeights& weights = {});
Result<DictationPage> list_dictations_page(DatabaseState& state, const std::optional<std::string>& query,
                                           std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);
using Neighbours = std::pair<std::optional<std::string>, std::optional<std::string>>;  // prev, next
Result<Neighbours> adjacent_dictation_ids(DatabaseState& state, const std::optional<std::string>& id);

// --- statistics ----------------------------------------------------------------------------

struct StatsOverview {
    std::int64_t saved_ms = 0, spoken_ms = 0, words = 0, wpm = 0, count = 0;
};
struct StatsOverviews {
    StatsOverview all, week, month;
};
OrderedJson serialize_overviews(const StatsOverviews& o);
Result<StatsOverviews> compute_stats_overviews(DatabaseState& state);

struct RecipeStats {
    std::string recipe_id, recipe_name;
    std::int64_t runs = 0;
    double average_total_ms = 0, error_rate_percent = 0, credits_used = 0;
};
struct LabStats {
    std::int64_t dictation_count = 0, spoken_ms = 0;
    double credits_used = 0;
    std::int64_t corrected_count = 0;
    double cut_saved_percent = 0;
    std::vector<RecipeStats> recipes;
};
OrderedJson serialize_lab_stats(const LabStats& s);
Result<LabStats> compute_lab_stats(DatabaseState& state);

struct AudioStorageStats {
    std::int64_t bytes = 0, file_count = 0;
};
Result<AudioStorageStats> compute_audio_storage_stats(DatabaseState& state);

// --- dictionary snapshot for text actions --------------------------------------------------

std::string dict_term_key(std::string_view text);
Result<ActionDictionarySnapshot> dictionary_snapshot_for_actions(DatabaseState& state);

// --- maintenance -------------------------------------------------------------------------

// The dictionary-learning prune of the maintenance (rows deleted plus archived), installed by
// the dictionary subsystem; while none is installed, the maintenance prunes nothing.
using DictionaryPrune = std::function<Result<std::int64_t>(DatabaseState&)>;

// now − days × 86400 s, the day count and the product saturating at the signed 64-bit maximum.
std::int64_t retention_cutoff_secs(std::uint64_t days);
Result<bool> run_background_maintenance(DatabaseState& state, std::optional<std::uint64_t> retention_days,
                                        bool protect_unexported_lab, const DictionaryPrune& prune = {});
// Removes the audio files and `audio_files` rows nothing refers to any more; a file without a
// row that is older than the database (`DatabaseState::born_ns`) stays. Every sweep is this one.
Status collect_unreferenced_audio(DatabaseState& state);
Result<bool> vacuum_if_fragmented(DatabaseState& state);

// --- audio file store ----------------------------------------------------------------------

inline constexpr const char* kInvalidAudioPathText = "Invalid audio path.";
Result<std::string> validate_audio_relative_path(std::string_view relative_path);
Result<std::filesystem::path> resolve_audio_path(const DatabaseState& state, std::string_view relative_path);
// "ogg" when the bytes begin with "OggS", else "wav".
std::string audio_format_of(std::string_view bytes);
Result<Dictation> store_audio_file(DatabaseState& state, const Dictation& record,
                                   const std::optional<std::string>& bytes);

struct StoredAudio {
    std::string path;  // relative to the data folder ("audio/…")
    std::string bytes;
    std::uint32_t sample_rate = 0;
    std::int64_t duration_ms_raw = 0;
    std::string cut_ranges_json;
};
Result<std::optional<StoredAudio>> load_dictation_audio_info(DatabaseState& state, std::string_view id);
Result<bool> delete_all_audio_files(DatabaseState& state);
bool path_exists(const std::filesystem::path& path);

// --- lab export --------------------------------------------------------------------------

struct LabExportResult {
    std::string path;
    std::int64_t dictation_count = 0;
};
Result<LabExportResult> export_lab_archive(DatabaseState& state, const std::filesystem::path& destination,
                                           const std::optional<std::string>& from, const std::optional<std::string>& to);
Status store_trimmed_audio(std::string_view id, DatabaseState& state, std::string_view bytes);

}  // namespace orvi::database
