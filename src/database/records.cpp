// Dictation records as read from the history tables (full and lean), their JSON forms, and
// the feed listing with its neighbour lookup. Reads only.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "base/error_codes.hpp"
#include "base/json_read.hpp"
#include "base/unicode.hpp"
#include "database/detail/history.hpp"
#include "base/managed_state.hpp"

namespace orvi::database {

namespace {

// Thirteen columns, followed by the stages, the eight of kDictationColumnsMid and the raw
// response: 23 in all. read_dictation reads them by position, so a change here has to be made
// there too.
constexpr std::string_view kDictationColumnsHead =
    "d.id,d.created_at,d.updated_at,d.text,d.text_original,d.slot,d.recipe_id,d.recipe_name,d.language,"
    "d.duration_ms_raw,d.duration_ms_sent,d.credits_used,d.total_ms,";
constexpr std::string_view kDictationColumnsMid =
    ",d.audio_path,d.audio_sample_rate,d.cut_ranges_json,d.target_app,d.insert_result,d.error_code,d.source_file,"
    "d.source,";
// Seven columns. The listing reads them at positions 2 to 8, after title and title kind.
constexpr std::string_view kBriefColumns =
    "d.id,d.created_at,d.text,d.duration_ms_raw,d.duration_ms_sent,d.audio_path,d.error_code";
// Five values in the order read_summary_values expects. The last is 1 when the preferred run is
// not the selected one, has no error and was not recognised locally. IS NOT also holds when no run
// is selected, where != would give null.
constexpr std::string_view kSummaryExpressions =
    "(SELECT COUNT(*) FROM dictation_runs r WHERE r.dictation_id=d.id),"
    "COALESCE((SELECT size FROM audio_files a WHERE a.relative_path=d.audio_path),0),d.error_message,"
    "(SELECT r.recognition_source FROM dictation_runs r WHERE r.id=d.selected_run_id),"
    "EXISTS(SELECT 1 FROM dictation_runs r WHERE r.id=d.preferred_run_id AND r.id IS NOT d.selected_run_id AND "
    "r.error_code IS NULL AND COALESCE(r.recognition_source,'')!='local')";

// The lean form replaces the two large columns with constants instead of dropping them, so
// read_dictation can use the same positions for both. The stages become an empty array because
// that column is read as required text.
std::string dictation_columns(bool lean) {
    std::string out(kDictationColumnsHead);
    out += lean ? "'[]'" : "d.stages_json";
    out += kDictationColumnsMid;
    out += lean ? "NULL" : "(SELECT l.raw_response_json FROM lab_raw_responses l WHERE l.run_id=d.selected_run_id)";
    return out;
}

// Reads the 23 dictation columns starting at `base`.
Result<Dictation> read_dictation(const Statement& s, int base) {
    Dictation d;
    ORVI_TRY(d.id, s.text(base + 0));
    ORVI_TRY(d.created_at, s.text(base + 1));
    ORVI_TRY(d.updated_at, s.text(base + 2));
    ORVI_TRY(d.text, s.text(base + 3));
    ORVI_TRY(d.text_original, s.text(base + 4));
    ORVI_TRY(d.slot, s.text(base + 5));
    ORVI_TRY(d.recipe_id, s.text(base + 6));
    ORVI_TRY(d.recipe_name, s.text(base + 7));
    ORVI_TRY(d.language, s.text(base + 8));
    ORVI_TRY(d.duration_ms_raw, s.int64(base + 9));
    ORVI_TRY(d.duration_ms_sent, s.int64(base + 10));
    ORVI_TRY(d.credits_used, s.real(base + 11));
    ORVI_TRY(d.total_ms, s.int64(base + 12));
    ORVI_TRY(d.stages_json, s.text(base + 13));
    ORVI_TRY(d.audio_path, s.optional_text(base + 14));
    ORVI_TRY(auto rate, s.int64(base + 15));
    // Checked before the narrowing cast, which would otherwise wrap silently: 4294967296 would
    // become 0.
    if (rate < 0 || rate > 4294967295LL)
        return fail(fmt::format("Integer {} out of range at index {}", rate, base + 15));
    d.audio_sample_rate = static_cast<std::uint32_t>(rate);
    ORVI_TRY(d.cut_ranges_json, s.text(base + 16));
    ORVI_TRY(d.target_app, s.optional_text(base + 17));
    ORVI_TRY(d.insert_result, s.text(base + 18));
    ORVI_TRY(d.error_code, s.optional_text(base + 19));
    ORVI_TRY(d.source_file, s.optional_text(base + 20));
    ORVI_TRY(auto source, s.text(base + 21));
    if (source == "dictation") {
        d.source = DictationSource::Dictation;
    } else if (source == "written") {
        d.source = DictationSource::Written;
    } else {
        // An unknown source is an error, not a default, so the record is not returned under the
        // wrong kind.
        return fail(fmt::format("Conversion error from type Text at index: {}, invalid dictation source `{}`",
                                base + 21, source));
    }
    ORVI_TRY(d.raw_response_json, s.optional_text(base + 22));
    return d;
}

// Title, kind, then the five summary expressions starting at `base`.
Status read_summary_values(const Statement& s, int base, DictationSummary& out) {
    // The caller must have set out.error_code already. The retry action and the upgrade flag below
    // are derived from it.
    ORVI_TRY(out.run_count, s.int64(base + 0));
    ORVI_TRY(out.audio_size, s.int64(base + 1));
    ORVI_TRY(out.error_message, s.optional_text(base + 2));
    ORVI_TRY(out.recognition_source, s.optional_text(base + 3));
    ORVI_TRY(auto preferred_elsewhere, s.int64(base + 4));
    out.retry_action = retry_kind_for_error_code(out.error_code, out.audio_size > 0);
    bool no_error = !out.error_code || unicode::is_blank(*out.error_code);
    // An upgrade is offered only for a local recognition without an error whose audio is still
    // there. It is withheld once another preferred run meets the condition in kSummaryExpressions,
    // since a better result is already waiting.
    out.cloud_upgrade = no_error && out.recognition_source == "local" && out.audio_size > 0 && preferred_elsewhere == 0;
    return {};
}

// An absent value becomes an explicit null, so the key is still written.
OrderedJson opt_json(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(); }
OrderedJson opt_json(const std::optional<std::int64_t>& v) { return v ? OrderedJson(*v) : OrderedJson(); }

}  // namespace

// The order of the tests matters. A failed insertion can be repeated without audio and is answered
// before the audio is considered. Other codes that allow a retry need the audio: with it they give
// transcribe, without it none.
std::string retry_kind_for_error_code(const std::optional<std::string>& code, bool audio_exists) {
    if (!code) return "none";
    std::string trimmed = unicode::trim_white_space(*code);
    if (offers_no_retry(trimmed)) return "none";
    if (is_code(trimmed, InsertErrorCode::InsertFailed)) return "insert";
    return audio_exists ? "transcribe" : "none";
}

OrderedJson serialize_dictation(const Dictation& d) {
    OrderedJson o;
    o["id"] = d.id;
    o["created_at"] = d.created_at;
    o["updated_at"] = d.updated_at;
    o["text"] = d.text;
    o["text_original"] = d.text_original;
    o["slot"] = d.slot;
    o["recipe_id"] = d.recipe_id;
    o["recipe_name"] = d.recipe_name;
    o["language"] = d.language;
    o["duration_ms_raw"] = d.duration_ms_raw;
    o["duration_ms_sent"] = d.duration_ms_sent;
    o["credits_used"] = d.credits_used;
    o["total_ms"] = d.total_ms;
    o["stages_json"] = d.stages_json;
    // Left out entirely when absent, as in a lean load, whereas the other optional fields are
    // written as null.
    if (d.raw_response_json) o["raw_response_json"] = *d.raw_response_json;
    o["audio_path"] = opt_json(d.audio_path);
    o["audio_sample_rate"] = d.audio_sample_rate;
    o["cut_ranges_json"] = d.cut_ranges_json;
    o["target_app"] = opt_json(d.target_app);
    o["source_file"] = opt_json(d.source_file);
    o["insert_result"] = d.insert_result;
    o["error_code"] = opt_json(d.error_code);
    o["source"] = d.source == DictationSource::Written ? "written" : "dictation";
    return o;
}

// Missing results or prompts become empty maps, so readers of DictationActions need no separate
// case for them.
Result<DictationActions> parse_dictation_actions(std::string_view text) {
    ORVI_TRY(auto value, json::parse(text));
    struct Wire {
        std::optional<std::string> applied;
        std::optional<std::int64_t> base_revision;
        std::optional<std::map<std::string, std::string>> results, prompts;
        std::optional<std::string> base_text;
    };
    ORVI_TRY(auto wire, read_record<Wire>(value, "DictationActions", field("applied", &Wire::applied),
                                          field("baseRevision", &Wire::base_revision), field("results", &Wire::results),
                                          field("prompts", &Wire::prompts), field("baseText", &Wire::base_text)));
    DictationActions out;
    out.applied = std::move(wire.applied);
    out.base_revision = wire.base_revision;
    out.results = wire.results.value_or(std::map<std::string, std::string>{});
    out.prompts = wire.prompts.value_or(std::map<std::string, std::string>{});
    out.base_text = std::move(wire.base_text);
    return out;
}

OrderedJson serialize_dictation_actions(const DictationActions& a) {
    OrderedJson o;
    o["applied"] = opt_json(a.applied);
    o["baseRevision"] = opt_json(a.base_revision);
    // Created before the loop, so an empty map is written as an empty object and not as null.
    o["results"] = OrderedJson::object();
    for (const auto& [k, v] : a.results) o["results"][k] = v;
    o["prompts"] = OrderedJson::object();
    for (const auto& [k, v] : a.prompts) o["prompts"][k] = v;
    if (a.base_text) o["baseText"] = *a.base_text;
    return o;
}

OrderedJson serialize_dictation_run(const DictationRun& r) {
    OrderedJson o;
    o["id"] = r.id;
    o["createdAt"] = r.created_at;
    o["slot"] = r.slot;
    o["recipeId"] = r.recipe_id;
    o["recipeName"] = r.recipe_name;
    o["language"] = r.language;
    o["text"] = r.text;
    o["textOriginal"] = r.text_original;
    o["durationMsRaw"] = r.duration_ms_raw;
    o["durationMsSent"] = r.duration_ms_sent;
    o["creditsUsed"] = r.credits_used;
    o["totalMs"] = r.total_ms;
    o["stagesJson"] = r.stages_json;
    o["rawResponseJson"] = opt_json(r.raw_response_json);
    o["errorCode"] = opt_json(r.error_code);
    o["errorMessage"] = opt_json(r.error_message);
    o["actions"] = serialize_dictation_actions(r.actions);
    o["recognitionSource"] = r.recognition_source;
    o["baseRevision"] = r.base_revision;
    return o;
}

namespace {

// Shared by the listing and the detail, so both show the same summary fields under the same keys.
void write_summary_fields(OrderedJson& o, const DictationSummary& s) {
    o["title"] = s.title;
    o["titleKind"] = s.title_kind;
    o["runCount"] = s.run_count;
    o["audioSize"] = s.audio_size;
    o["errorMessage"] = opt_json(s.error_message);
    o["recognitionSource"] = opt_json(s.recognition_source);
    o["retryAction"] = s.retry_action;
    o["cloudUpgrade"] = s.cloud_upgrade;
}

}  // namespace

// The nested dictation holds just the columns of kBriefColumns, so a page does not carry stages,
// recipe or language.
OrderedJson serialize_summary(const DictationSummary& s) {
    OrderedJson brief;
    brief["id"] = s.id;
    brief["created_at"] = s.created_at;
    brief["text"] = s.text;
    brief["duration_ms_raw"] = s.duration_ms_raw;
    brief["duration_ms_sent"] = s.duration_ms_sent;
    brief["audio_path"] = opt_json(s.audio_path);
    brief["error_code"] = opt_json(s.error_code);
    OrderedJson o;
    o["dictation"] = std::move(brief);
    write_summary_fields(o, s);
    return o;
}

// Empty when no run is selected or when the selected one is not among the loaded runs. It works on
// a lean detail too, whose only run is the selected one.
std::optional<DictationActions> find_selected_action_list(const DictationDetail& d) {
    if (!d.selected_run_id) return std::nullopt;
    for (const auto& run : d.runs) {
        if (run.id == *d.selected_run_id) return run.actions;
    }
    return std::nullopt;
}

OrderedJson serialize_detail(const DictationDetail& d) {
    OrderedJson summary;
    summary["dictation"] = serialize_dictation(d.dictation);
    write_summary_fields(summary, d.summary);
    // Written for the detail only. The listing does not load the notice.
    summary["deliveryNotice"] = opt_json(d.delivery_notice);
    OrderedJson o;
    o["summary"] = std::move(summary);
    o["runs"] = OrderedJson::array();
    for (const auto& r : d.runs) o["runs"].push_back(serialize_dictation_run(r));
    o["selectedRunId"] = opt_json(d.selected_run_id);
    o["preferredRunId"] = opt_json(d.preferred_run_id);
    o["workRevision"] = d.work_revision;
    o["confirmedInsertRevision"] = opt_json(d.confirmed_insert_revision);
    o["confirmedInsertText"] = opt_json(d.confirmed_insert_text);
    o["recognitionState"] = d.recognition_state == RecognitionState::Current ? "current" : "delivery_available";
    o["insertState"] = d.insert_state == InsertState::None      ? "none"
                       : d.insert_state == InsertState::Current ? "current"
                                                                : "superseded";
    return o;
}

// Runs three statements on the caller's connection: the row with its summary, the run links and
// revisions, then the runs. An unknown id gives an empty optional.
Result<std::optional<DictationDetail>> query_dictation_detail(Connection& conn, std::string_view id, bool lean) {
    using Out = std::optional<DictationDetail>;
    // Positions in the result: title and kind at 0 and 1, the dictation at 2 to 24, the summary at
    // 25 to 29, the notice at 30. The notice is null unless it belongs to the current work
    // revision, so an edit hides it.
    std::string sql = "SELECT d.title,d.title_kind," + dictation_columns(lean) + "," + std::string(kSummaryExpressions) +
                      ",CASE WHEN d.delivery_revision=d.work_revision THEN d.delivery_notice END FROM dictations d"
                      " WHERE d.id=?1";
    ORVI_TRY(auto stmt, conn.prepare(sql));
    stmt.bind(1, id);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return Out();
    DictationDetail detail;
    ORVI_TRY(detail.summary.title, stmt.text(0));
    ORVI_TRY(detail.summary.title_kind, stmt.text(1));
    ORVI_TRY(detail.dictation, read_dictation(stmt, 2));
    auto& s = detail.summary;
    // The summary's own fields are copied from the dictation before read_summary_values runs,
    // because that call reads the error code.
    s.id = detail.dictation.id;
    s.created_at = detail.dictation.created_at;
    s.text = detail.dictation.text;
    s.duration_ms_raw = detail.dictation.duration_ms_raw;
    s.duration_ms_sent = detail.dictation.duration_ms_sent;
    s.audio_path = detail.dictation.audio_path;
    s.error_code = detail.dictation.error_code;
    ORVI_CHECK(read_summary_values(stmt, 25, s));
    ORVI_TRY(detail.delivery_notice, stmt.optional_text(30));

    ORVI_TRY(auto meta, conn.prepare("SELECT selected_run_id,preferred_run_id,work_revision,confirmed_insert_revision,"
                                     "confirmed_insert_text FROM dictations WHERE id=?1"));
    meta.bind(1, id);
    ORVI_TRY(bool meta_row, meta.step());
    if (!meta_row) return Out();
    ORVI_TRY(detail.selected_run_id, meta.optional_text(0));
    ORVI_TRY(detail.preferred_run_id, meta.optional_text(1));
    ORVI_TRY(detail.work_revision, meta.int64(2));
    ORVI_TRY(detail.confirmed_insert_revision, meta.optional_int64(3));
    ORVI_TRY(detail.confirmed_insert_text, meta.optional_text(4));

    // Both statements return the same 19 columns in the same order, so one loop reads either. The
    // lean one returns at most the selected run, with constants for the two large columns. The
    // full one lists the newest run first, with doc_id deciding equal times, and its LEFT JOIN
    // keeps runs that have no raw response.
    const char* runs_sql =
        lean ? "SELECT r.id,r.created_at,r.slot,r.recipe_id,r.recipe_name,r.language,r.text,r.text_original,"
               "r.duration_ms_raw,r.duration_ms_sent,r.credits_used,r.total_ms,'[]',r.error_code,r.error_message,NULL,"
               "r.actions_json,r.recognition_source,r.base_revision FROM dictation_runs r WHERE r.dictation_id=?1 AND "
               "r.id=(SELECT selected_run_id FROM dictations WHERE id=?1)"
             : "SELECT r.id,r.created_at,r.slot,r.recipe_id,r.recipe_name,r.language,r.text,r.text_original,"
               "r.duration_ms_raw,r.duration_ms_sent,r.credits_used,r.total_ms,r.stages_json,r.error_code,"
               "r.error_message,l.raw_response_json,r.actions_json,r.recognition_source,r.base_revision FROM "
               "dictation_runs r LEFT JOIN lab_raw_responses l ON l.run_id=r.id WHERE r.dictation_id=?1 ORDER BY "
               "r.created_at DESC,r.doc_id DESC";
    ORVI_TRY(auto runs, conn.prepare(runs_sql));
    runs.bind(1, id);
    while (true) {
        ORVI_TRY(bool run_row, runs.step());
        if (!run_row) break;
        DictationRun r;
        ORVI_TRY(r.id, runs.text(0));
        ORVI_TRY(r.created_at, runs.text(1));
        ORVI_TRY(r.slot, runs.text(2));
        ORVI_TRY(r.recipe_id, runs.text(3));
        ORVI_TRY(r.recipe_name, runs.text(4));
        ORVI_TRY(r.language, runs.text(5));
        ORVI_TRY(r.text, runs.text(6));
        ORVI_TRY(r.text_original, runs.text(7));
        ORVI_TRY(r.duration_ms_raw, runs.int64(8));
        ORVI_TRY(r.duration_ms_sent, runs.int64(9));
        ORVI_TRY(r.credits_used, runs.real(10));
        ORVI_TRY(r.total_ms, runs.int64(11));
        ORVI_TRY(r.stages_json, runs.text(12));
        ORVI_TRY(r.error_code, runs.optional_text(13));
        ORVI_TRY(r.error_message, runs.optional_text(14));
        ORVI_TRY(r.raw_response_json, runs.optional_text(15));
        ORVI_TRY(auto actions_text, runs.text(16));
        // Not unwrapped with ORVI_TRY, so that the error can name the column. Unreadable actions
        // in one run fail the whole detail.
        auto actions = parse_dictation_actions(actions_text);
        if (!actions) return fail("Conversion error from type Text at index: 16, " + actions.error());
        r.actions = std::move(actions).value();
        ORVI_TRY(r.recognition_source, runs.text(17));
        ORVI_TRY(r.base_revision, runs.int64(18));
        detail.runs.push_back(std::move(r));
    }
    // A preferred run other than the selected one means a result is waiting to be taken over. That
    // includes the case where no run is selected, as an empty optional differs from a filled one.
    detail.recognition_state = detail.preferred_run_id && detail.preferred_run_id != detail.selected_run_id
                                   ? RecognitionState::DeliveryAvailable
                                   : RecognitionState::Current;
    // With a confirmed revision of 4, a work revision of 4 gives Current and one of 5 gives
    // Superseded. Without a confirmed revision it is None.
    detail.insert_state = !detail.confirmed_insert_revision ? InsertState::None
                          : *detail.confirmed_insert_revision == detail.work_revision ? InsertState::Current
                                                                                      : InsertState::Superseded;
    return Out(std::move(detail));
}

namespace {

Result<std::optional<DictationDetail>> load_detail(DatabaseState& state, std::string_view id, bool lean) {
    // Refuses a malformed id before the lock is taken.
    ORVI_CHECK(dictionary::validate_dictation_id(id));
    ORVI_TRY(auto db, lock_dictation_db(state));
    return query_dictation_detail(*db, id, lean);
}

}  // namespace

Result<std::optional<DictationDetail>> load_dictation_detail(DatabaseState& state, std::string_view id) {
    return load_detail(state, id, false);
}

Result<std::optional<DictationDetail>> load_dictation_detail_lean(DatabaseState& state, std::string_view id) {
    return load_detail(state, id, true);
}

// Takes a connection, not the state, so that code already holding the lock can call it inside its
// own transaction, as save_dictation_record does.
Result<std::optional<Dictation>> load_dictation_record(Connection& conn, std::string_view id) {
    ORVI_TRY(auto stmt, conn.prepare("SELECT " + dictation_columns(false) + " FROM dictations d WHERE d.id=?1"));
    stmt.bind(1, id);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return std::optional<Dictation>();
    ORVI_TRY(auto d, read_dictation(stmt, 0));
    return std::optional<Dictation>(std::move(d));
}

Result<std::optional<std::string>> load_confirmed_insert_text(DatabaseState& state, std::string_view id) {
    ORVI_CHECK(dictionary::validate_dictation_id(id));
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto stmt, db->prepare("SELECT confirmed_insert_text FROM dictations WHERE id=?1"));
    stmt.bind(1, id);
    ORVI_TRY(bool row, stmt.step());
    // An unknown id and a dictation without a confirmed insertion look the same to the caller: an
    // empty optional.
    if (!row) return std::optional<std::string>();
    return stmt.optional_text(0);
}

Result<bool> has_confirmed_insert_text(const ManagedState& app, std::string_view id) {
    auto state = app.try_get<DatabaseState>();
    // A missing database is reported as an error, so it cannot be mistaken for a dictation without
    // confirmed text.
    if (!state) return fail("DatabaseState is not registered.");
    ORVI_TRY(auto text, load_confirmed_insert_text(*state, id));
    return text.has_value();
}

// --- listing -----------------------------------------------------------------------------

OrderedJson serialize_page(const DictationPage& page) {
    OrderedJson o;
    o["dictations"] = OrderedJson::array();
    for (const auto& s : page.dictations) o["dictations"].push_back(serialize_summary(s));
    // Null on the last page, which tells the reader to stop asking.
    o["nextOffset"] = opt_json(page.next_offset);
    return o;
}

// Also supplies the words for provisional titles, so a change to the splitting affects both search
// and titles.
std::vector<std::string> search_words(std::string_view query) {
    std::string trimmed = unicode::trim_white_space(query);
    // Split at runs of white space (scalar-wise through trimming of single characters).
    std::vector<std::string> words;
    std::string current;
    std::size_t i = 0;
    while (i < trimmed.size()) {
        // The lead byte gives the length of the UTF-8 sequence: 0xE2 starts one of three bytes.
        // Any byte below 0xC0 counts as a single one, so a stray continuation byte still moves the
        // scan forward.
        std::size_t len = 1;
        unsigned char c = static_cast<unsigned char>(trimmed[i]);
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        // Cut to what is left, so a sequence broken off at the end of the text is not read past
        // its end.
        std::string_view ch(trimmed.data() + i, std::min(len, trimmed.size() - i));
        if (unicode::is_blank(ch)) {
            // The test for empty swallows runs of white space. After the move, clear puts the
            // string back into a known state for the next word.
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current += ch;
        }
        // Advances by the bytes actually taken, which may be fewer than len at the end.
        i += ch.size();
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

namespace {

// One word as an FTS5 phrase: quoted, its own quotes doubled, so that it is only ever text.
void append_phrase(std::string& out, const std::string& word) {
    out += '"';
    for (char c : word) {
        // The word a"b becomes "a""b", which FTS5 reads as one phrase containing a quote, not as
        // the end of the phrase.
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

// Phrases side by side must all match in FTS5, and the star makes the last one a prefix. The query
// foo ba becomes "foo" "ba"*, which finds foo bar. Blank input gives nothing, since an empty
// expression is not a valid match.
std::optional<std::string> search_expression(std::string_view query) {
    const auto words = search_words(query);
    if (words.empty()) return std::nullopt;
    std::string out;
    for (std::size_t t = 0; t < words.size(); ++t) {
        if (t > 0) out += ' ';
        append_phrase(out, words[t]);
        if (t + 1 == words.size()) out += '*';
    }
    return out;
}

// The feed order is created_at descending, then doc_id descending. `dictations_feed_order` on
// (created_at) holds exactly that order read backwards (its entries end in the rowid), so a page
// walks the index without a sort. A search reads its matching doc_ids once; few matches are
// sorted on the narrow `dictations_doc_created`, many are found by walking the feed index
// until the page is full.
std::string dictation_page_rows_sql(PageRows rows) {
    // The parameters differ by case. All takes limit and offset, FewMatches takes ids, limit and
    // offset, and Chosen takes the ids alone because they already are the page.
    // list_dictations_page binds to match.
    switch (rows) {
    case PageRows::All:
        return "SELECT doc_id FROM dictations INDEXED BY dictations_feed_order ORDER BY created_at DESC, doc_id DESC "
               "LIMIT ?1 OFFSET ?2";
    case PageRows::FewMatches:
        return "SELECT d.doc_id FROM json_each(?1) m JOIN dictations d INDEXED BY dictations_doc_created ON "
               "d.doc_id=m.value ORDER BY d.created_at DESC, d.doc_id DESC LIMIT ?2 OFFSET ?3";
    case PageRows::Chosen:
        return "SELECT value AS doc_id FROM json_each(?1)";
    }
    return {};
}

std::string dictation_page_sql(PageRows rows) {
    // The order is stated again on the outside, because SQL does not promise that a join keeps the
    // order of its subquery.
    return "SELECT d.title,d.title_kind," + std::string(kBriefColumns) + "," + std::string(kSummaryExpressions) +
           " FROM (" + dictation_page_rows_sql(rows) +
           ") page JOIN dictations d ON d.doc_id=page.doc_id ORDER BY d.created_at DESC, d.doc_id DESC";
}

const char* search_matches_sql() { return "SELECT rowid FROM dictation_search WHERE dictation_search MATCH ?1"; }

// ?1 is the expression of all words but the last, ?2 the last word as plain text and ?3 the number
// of rows to test. Ordering by rowid lets the reading resume after the last tested row and keeps
// the list fit for binary search.
const char* search_prefix_filter_sql() {
    return "SELECT rowid,full_text_phrase_prefix(dictation_search,?2) FROM dictation_search WHERE "
           "dictation_search MATCH ?1 ORDER BY rowid LIMIT ?3";
}

// Has no LIMIT, since walk_feed cannot know how many rows it must pass. It simply stops stepping
// once it has enough.
const char* feed_order_sql() {
    return "SELECT doc_id FROM dictations INDEXED BY dictations_feed_order ORDER BY created_at DESC, doc_id DESC";
}

std::int64_t few_matches_limit(std::int64_t highest_doc_id, std::int64_t rows_needed) {
    // Sorting m matches costs about m index lookups; walking the feed index costs about
    // rows * needed / m steps, each a fraction of a lookup. The two meet near this m.
    const double rows = static_cast<double>(std::max<std::int64_t>(highest_doc_id, 1));
    // With a highest doc_id of 1,000,000 and 51 rows needed, the root of 51,000,000 is about
    // 7,141, and half of it gives a limit of 3,570. The highest doc_id serves as an estimate of
    // the row count, and raising both factors to at least 1 keeps the root defined.
    const double m = std::sqrt(rows * static_cast<double>(std::max<std::int64_t>(rows_needed, 1))) / 2.0;
    // Small histories end at the lower bound: 100 rows and 51 needed would give 35, so 64 is used.
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(m), 64, 1'000'000);
}

// The ids 3 and 7 give [3,7]. No ids give [], for which json_each yields no rows.
std::string json_id_array(const std::vector<std::int64_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

namespace {

Result<std::vector<std::int64_t>> read_doc_ids(Statement& stmt) {
    std::vector<std::int64_t> doc_ids;
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        ORVI_TRY(auto doc_id, stmt.int64(0));
        doc_ids.push_back(doc_id);
    }
    return doc_ids;
}

// The rows that match all words but the last, ascending, the first ones tested for the last
// word's phrase.
struct Candidates {
    // Ascending and without gaps against held: entry i of one belongs to entry i of the other. The
    // lookups by binary search depend on that order.
    std::vector<std::int64_t> doc_ids;
    std::vector<std::int8_t> held;  // 1, 0, or -1 while untested
    // Counted only while read_candidates tests its first rows. Later tests change held but not
    // these two, so the share remains the estimate from that sample.
    std::int64_t tested = 0, hits = 0;
    std::int64_t highest_doc_id = 0;  // of all dictations
    std::int64_t count() const { return static_cast<std::int64_t>(doc_ids.size()); }
    double share() const { return tested > 0 ? static_cast<double>(hits) / static_cast<double>(tested) : 0.0; }
};

// Whether reading goes on after the tested rows, asked every so often with the doc_id reached.
using KeepReading = std::function<bool(const Candidates&, std::int64_t reached_doc_id)>;

// Reads the candidates of a query of two words or more, testing the first `rows_to_test` (1 or
// more). Nothing when the split cannot give FTS5's own answer (the other words hold no token:
// FTS5 then matches on the last word alone; the last word holds none), when `keep_reading`
// gives up, or on any failure (the caller then asks FTS5 for the whole expression, which
// reports its own errors).
std::optional<Candidates> read_candidates(Connection& db, const std::vector<std::string>& words,
                                          std::int64_t rows_to_test, const KeepReading& keep_reading) {
    // FTS5 reads an expression up to a NUL; such a query keeps the answer FTS5 gives it.
    for (const auto& word : words)
        if (word.find('\0') != std::string::npos) return std::nullopt;
    // The same words in two forms: exact is the quoted match expression, exact_text the plain text
    // for counting tokens. For foo bar ba they are "foo" "bar" and foo bar, and ba is tested
    // separately.
    std::string exact, exact_text;
    for (std::size_t w = 0; w + 1 < words.size(); ++w) {
        if (w > 0) {
            exact += ' ';
            exact_text += ' ';
        }
        append_phrase(exact, words[w]);
        exact_text += words[w];
    }
    // The functions need a row of the search table to be called on, hence the LIMIT 1. An empty
    // table yields no row, and the caller then falls back to the whole expression.
    auto count = db.prepare(
        "SELECT full_text_token_count(dictation_search,?1),full_text_token_count(dictation_search,?2),"
        "(SELECT MAX(doc_id) FROM dictations) FROM dictation_search LIMIT 1");
    if (!count) return std::nullopt;
    count->bind(1, exact_text).bind(2, words.back());
    auto counted = count->step();
    if (!counted || !*counted) return std::nullopt;
    auto exact_tokens = count->int64(0);
    auto last_tokens = count->int64(1);
    auto highest = count->int64(2);
    if (!exact_tokens || !last_tokens || !highest || *exact_tokens == 0 || *last_tokens == 0) return std::nullopt;
    Candidates found;
    found.highest_doc_id = *highest;
    // The first rows with their test, then the others' keys alone: the test is a function call
    // even where it is not needed.
    auto tested = db.prepare(search_prefix_filter_sql());
    if (!tested) return std::nullopt;
    // The plain last word is bound, not a quoted phrase, because it goes to the test function and
    // not into the match expression.
    tested->bind(1, exact).bind(2, words.back()).bind(3, rows_to_test);
    while (true) {
        auto row = tested->step();
        if (!row) return std::nullopt;
        if (!*row) break;
        auto doc_id = tested->int64(0);
        auto held = tested->int64(1);
        if (!doc_id || !held) return std::nullopt;
        found.doc_ids.push_back(*doc_id);
        found.held.push_back(*held != 0 ? 1 : 0);
        ++found.tested;
        found.hits += *held != 0 ? 1 : 0;
    }
    // Fewer rows than asked for means the candidates are exhausted, so tested equals count and no
    // second query is needed. With a limit of 200 and 150 matches the list is complete. At exactly
    // 200 more may follow. Since rows_to_test is at least 1, back() below has an element.
    if (found.tested == rows_to_test) {
        auto rest = db.prepare(
            "SELECT rowid FROM dictation_search WHERE dictation_search MATCH ?1 AND rowid>?2 ORDER BY rowid");
        if (!rest) return std::nullopt;
        rest->bind(1, exact).bind(2, found.doc_ids.back());
        while (true) {
            auto row = rest->step();
            if (!row) return std::nullopt;
            if (!*row) break;
            auto doc_id = rest->int64(0);
            if (!doc_id) return std::nullopt;
            found.doc_ids.push_back(*doc_id);
            found.held.push_back(-1);
            // Asked at every 64th candidate only, to keep the cost of the question small. A
            // refusal drops everything read so far.
            if (found.count() % 64 == 0 && !keep_reading(found, *doc_id)) return std::nullopt;
        }
    }
    // The order is verified, not assumed, because a binary search on an unsorted list would miss
    // rows without any error.
    if (!std::is_sorted(found.doc_ids.begin(), found.doc_ids.end())) return std::nullopt;
    return found;
}

// Tests candidates one at a time for the last word's phrase.
class PhraseTest {
public:
    // Prepares the statement once for many rows. A failure gives an empty optional, so an existing
    // PhraseTest holds a usable statement.
    static std::optional<PhraseTest> prepare(Connection& db, const std::string& phrase) {
        auto stmt = db.prepare("SELECT full_text_phrase_prefix(dictation_search,?2) FROM dictation_search WHERE rowid=?1");
        if (!stmt) return std::nullopt;
        return PhraseTest(std::move(stmt).value(), phrase);
    }
    // Three answers: true or false for the row, and empty if the test itself failed. Callers must
    // not take the empty one for false.
    std::optional<bool> holds(std::int64_t doc_id) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset comes first.
        stmt_.reset();
        stmt_.bind(1, doc_id).bind(2, phrase_);
        auto row = stmt_.step();
        if (!row) return std::nullopt;
        // A doc_id missing from the search table cannot hold the phrase.
        if (!*row) return false;
        auto held = stmt_.int64(0);
        if (!held) return std::nullopt;
        return *held != 0;
    }

private:
    PhraseTest(Statement stmt, std::string phrase) : stmt_(std::move(stmt)), phrase_(std::move(phrase)) {}
    Statement stmt_;
    std::string phrase_;
};

// Keeps the ascending order that page_of_matches needs. Untested entries are left out as if they
// did not match, so this may be used only after every candidate has been tested.
std::vector<std::int64_t> held_doc_ids(const Candidates& c) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < c.doc_ids.size(); ++i)
        if (c.held[i] == 1) out.push_back(c.doc_ids[i]);
    return out;
}

// Tests the untested candidates; false on a failure.
bool test_all(Connection& db, Candidates& c, const std::string& phrase) {
    auto test = PhraseTest::prepare(db, phrase);
    if (!test) return false;
    for (std::size_t i = 0; i < c.doc_ids.size(); ++i) {
        // Results from the reading phase or from an abandoned walk are reused here.
        if (c.held[i] >= 0) continue;
        auto held = test->holds(c.doc_ids[i]);
        if (!held) return false;
        c.held[i] = *held ? 1 : 0;
    }
    return true;
}

// The feed walked from the newest row: the rows `take` keeps (a failure of `take` ends the walk
// with it), past `offset` of them, until `rows_needed` are chosen.
template <class Take>
Result<std::vector<std::int64_t>> walk_feed(Connection& db, std::int64_t rows_needed, std::int64_t offset, Take take) {
    ORVI_TRY(auto feed, db.prepare(feed_order_sql()));
    std::vector<std::int64_t> chosen;
    std::int64_t skipped = 0;
    // Stepping stops as soon as the page is full. With offset 2 and three rows needed, the first
    // two kept rows are skipped and the next three returned, newest first.
    while (static_cast<std::int64_t>(chosen.size()) < rows_needed) {
        ORVI_TRY(bool row, feed.step());
        if (!row) break;
        ORVI_TRY(auto doc_id, feed.int64(0));
        // An error from take leaves the function at once, and the rows chosen so far are
        // discarded.
        ORVI_TRY(bool taken, take(doc_id));
        if (!taken) continue;
        // Only rows that take keeps count towards the offset. Rows that do not match are passed
        // over before this point.
        if (skipped < offset)
            ++skipped;
        else
            chosen.push_back(doc_id);
    }
    return chosen;
}

// The page of a search with many matches: the feed walked from the newest row, candidates tested
// as they come, until the page is full. Nothing when more than `max_tests` tests would be needed
// or on a failure.
std::optional<std::vector<std::int64_t>> walk_feed_for_page(Connection& db, Candidates& c, const std::string& phrase,
                                                            std::int64_t rows_needed, std::int64_t offset,
                                                            std::int64_t max_tests) {
    auto test = PhraseTest::prepare(db, phrase);
    if (!test) return std::nullopt;
    std::int64_t tests = 0;
    auto chosen = walk_feed(db, rows_needed, offset, [&](std::int64_t doc_id) -> Result<bool> {
        const auto at = std::lower_bound(c.doc_ids.begin(), c.doc_ids.end(), doc_id);
        // Not a candidate means that the other words do not match, so the row is rejected without
        // a test.
        if (at == c.doc_ids.end() || *at != doc_id) return false;
        // A reference, so the result of a test is written back. If the walk gives up, test_all
        // does not repeat that work.
        std::int8_t& held = c.held[static_cast<std::size_t>(at - c.doc_ids.begin())];
        if (held < 0) {
            // The error is only a way to end walk_feed early. Its text is dropped below, where any
            // failure becomes an empty optional.
            if (++tests > max_tests) return fail("too many rows to test");
            auto holds = test->holds(doc_id);
            if (!holds) return fail("the row test failed");
            held = *holds ? 1 : 0;
        }
        return held == 1;
    });
    if (!chosen) return std::nullopt;
    return std::move(chosen).value();
}

// The costs of the ways to a page, in row tests, from the share of tested candidates that hold
// the last word's phrase (which estimates the share of all rows holding it). Reading the
// candidates costs about what FTS5 spends on the other words within the whole expression, and
// walking the feed to the page's last match costs the same steps with either, so the walk is
// weighed on its tests alone.
struct SearchCosts {
    // needed is offset plus page size, because the walk has to pass the earlier matches as well.
    // Deep pages therefore make the walk dearer.
    double needed, share, rows;  // rows of the page and before it; the share; all dictations
    // How many rows of the prefix term's list cost as much as one row test. It turns both costs
    // into the same unit.
    double prefix_rows_per_test;
    // Reading the prefix term's match list.
    double prefix_term() const { return share * rows / prefix_rows_per_test; }
    // The tests of the walk to the page's last row (infinite without a share).
    double walk_tests() const { return share > 0 ? needed / share : std::numeric_limits<double>::infinity(); }
    // Take a share of 0.5, 51 rows needed, 100,000 dictations and 50 prefix rows per test. The
    // walk needs about 102 tests and the prefix term costs 1,000, so the walk can pay. With a
    // share of zero the walk is infinite and never does.
    bool walk_can_pay() const { return walk_tests() < prefix_term(); }
    // The walk pays for many matches only: for a few, the walk would pass most of the feed.
    bool walk_pays(double candidates) const {
        // Candidates times share is the expected number of matches, held against the same limit
        // that page_of_matches uses for sorting.
        return walk_can_pay() && candidates * share > static_cast<double>(few_matches_limit(
                                                         static_cast<std::int64_t>(rows), static_cast<std::int64_t>(needed)));
    }
    // Testing costs one unit per untested candidate, so it pays up to the cost of the prefix term.
    bool testing_pays(double untested) const { return untested <= prefix_term(); }
};

// The page of a search from its matches, ascending: few are sorted, many found by walking the feed.
Result<SearchPageRows> page_of_matches(Connection& db, const std::vector<std::int64_t>& matches,
                                       std::int64_t rows_needed, std::int64_t offset, SearchForm form) {
    // The list is ascending, so its last entry is the highest match. It stands for the size of the
    // history in the limit below.
    const std::int64_t highest = matches.empty() ? 0 : matches.back();
    // Returns all matches and leaves limit and offset to the page query. No matches also take this
    // way, with an empty array.
    if (static_cast<std::int64_t>(matches.size()) <= few_matches_limit(highest, offset + rows_needed))
        return SearchPageRows{PageRows::FewMatches, json_id_array(matches), form};
    // Here offset and page size are already applied by the walk, so the result is marked Chosen
    // and the page query must not apply them again.
    ORVI_TRY(auto chosen, walk_feed(db, rows_needed, offset, [&](std::int64_t doc_id) -> Result<bool> {
        return std::binary_search(matches.begin(), matches.end(), doc_id);
    }));
    return SearchPageRows{PageRows::Chosen, json_id_array(chosen), form};
}

Result<std::vector<std::int64_t>> prefix_term_matches(Connection& db, std::string_view query) {
    ORVI_TRY(auto probe, db.prepare(search_matches_sql()));
    // The dereference needs a query with at least one word. Both callers have established that
    // before they come here.
    probe.bind(1, *search_expression(query));
    ORVI_TRY(auto doc_ids, read_doc_ids(probe));
    // Callers search this list by bisection, so the order is ensured, but the sort is skipped when
    // the rows already arrive in rowid order.
    if (!std::is_sorted(doc_ids.begin(), doc_ids.end())) std::sort(doc_ids.begin(), doc_ids.end());
    return doc_ids;
}

SearchCosts search_costs(const Candidates& c, std::int64_t rows_needed, std::int64_t offset,
                         const SearchWeights& weights) {
    return SearchCosts{static_cast<double>(offset + rows_needed), c.share(),
                       static_cast<double>(std::max<std::int64_t>(c.highest_doc_id, 1)),
                       weights.prefix_rows_per_test};
}

// Reads the candidates of a page's search while one way from them may still pay: testing all
// of them, or, for many, the walk (judged, from a quarter of the doc_ids on, on the count they
// project).
std::optional<Candidates> read_page_candidates(Connection& db, const std::vector<std::string>& words,
                                               std::int64_t rows_needed, std::int64_t offset,
                                               const SearchWeights& weights) {
    // At least one row is tested whatever the weight says, because read_candidates takes the last
    // tested row as its starting point for the rest.
    return read_candidates(db, words, std::max<std::int64_t>(weights.rows_tested_while_reading, 1),
                           [&](const Candidates& c, std::int64_t reached) {
        const SearchCosts costs = search_costs(c, rows_needed, offset, weights);
        // Asked first, because testing the rest needs no forecast. It stops paying once the
        // untested rows outnumber the cost of the prefix term.
        if (costs.testing_pays(static_cast<double>(c.count() - c.tested))) return true;
        // Neither way can pay any more, so reading on would be wasted, and the caller turns to the
        // whole expression.
        if (!costs.walk_can_pay()) return false;
        // Too little has been read for a projection, so the decision is put off.
        if (reached < c.highest_doc_id / 4) return true;
        // 500 candidates by doc_id 25,000 of 100,000 project to 2,000. The bound of 1 keeps the
        // division defined.
        const double projected = static_cast<double>(c.count()) * costs.rows / static_cast<double>(std::max<std::int64_t>(reached, 1));
        return costs.walk_pays(projected);
    });
}

}  // namespace

// Returns all matches, not a page. A blank query matches nothing here, whereas
// list_dictations_page treats it as no search at all.
Result<SearchMatches> search_matches(Connection& db, std::string_view query, std::int64_t filter_row_budget) {
    const auto words = search_words(query);
    if (words.empty()) return SearchMatches{};
    // The split needs a last word and at least one before it. A budget of zero or less switches it
    // off.
    if (words.size() >= 2 && filter_row_budget > 0) {
        auto found = read_candidates(db, words, filter_row_budget, [](const Candidates&, std::int64_t) { return true; });
        // Used only if the budget covered every candidate. Otherwise some are untested, and the
        // whole expression is asked instead.
        if (found && found->tested == found->count()) return SearchMatches{held_doc_ids(*found), SearchForm::PrefixFilter};
    }
    ORVI_TRY(auto doc_ids, prefix_term_matches(db, query));
    return SearchMatches{std::move(doc_ids), SearchForm::PrefixTerm};
}

// Tries the ways to a page from the cheapest: candidates already fully tested, the feed walk,
// testing the rest, and at last the whole expression. Each way that fails or does not pay falls
// through to the next, so the estimates decide the cost of an answer but not whether there is one.
Result<SearchPageRows> search_page_rows(Connection& db, std::string_view query, std::int64_t rows_needed,
                                        std::int64_t offset, const SearchWeights& weights) {
    const auto words = search_words(query);
    if (words.size() >= 2) {
        if (auto found = read_page_candidates(db, words, rows_needed, offset, weights)) {
            Candidates& c = *found;
            const std::string& phrase = words.back();
            // Computed again on the finished list, as the costs used during reading saw only part
            // of it.
            const SearchCosts costs = search_costs(c, rows_needed, offset, weights);
            if (c.tested == c.count())
                return page_of_matches(db, held_doc_ids(c), rows_needed, offset, SearchForm::PrefixFilter);
            // Many matches: the page's rows are found by walking the feed, with room for four
            // times the tests predicted.
            if (costs.walk_pays(static_cast<double>(c.count()))) {
                // With 51 rows needed and a share of 0.25, 204 tests are predicted, so 816 + 64 =
                // 880 are allowed. The division is defined because walk_pays is false for a share
                // of zero. The limit bounds the loss when matches are rarer among the newest rows
                // than in the sample.
                const auto max_tests = static_cast<std::int64_t>(4 * costs.needed / costs.share) + 64;
                if (auto chosen = walk_feed_for_page(db, c, phrase, rows_needed, offset, max_tests))
                    return SearchPageRows{PageRows::Chosen, json_id_array(*chosen), SearchForm::FeedWalk};
            }
            if (costs.testing_pays(static_cast<double>(c.count() - c.tested)) && test_all(db, c, phrase))
                return page_of_matches(db, held_doc_ids(c), rows_needed, offset, SearchForm::PrefixFilter);
        }
    }
    // Also the only way for a single word, which has no other words to narrow the candidates.
    ORVI_TRY(auto matches, prefix_term_matches(db, query));
    return page_of_matches(db, matches, rows_needed, offset, SearchForm::PrefixTerm);
}

Result<DictationPage> list_dictations_page(DatabaseState& state, const std::optional<std::string>& query,
                                           std::optional<std::int64_t> limit_arg,
                                           std::optional<std::int64_t> offset_arg) {
    // Out-of-range values are corrected, not refused: 0 becomes 1, 200 becomes 50, and a missing
    // limit means 50.
    const std::int64_t limit = limit_arg ? std::clamp<std::int64_t>(*limit_arg, 1, 50) : 50;
    // Past 2^53 (the front end's largest exact integer) no history reaches; the clamp keeps
    // offset + limit in range.
    const std::int64_t offset = offset_arg ? std::clamp<std::int64_t>(*offset_arg, 0, std::int64_t{1} << 53) : 0;
    ORVI_TRY(auto db, lock_dictation_db(state));
    // The page is chosen on the row keys first, so the summary expressions run for its rows only.
    std::pair<PageRows, std::string> rows{PageRows::All, {}};
    // A query of white space alone leaves the rows at All and shows the normal feed.
    if (query && !search_words(*query).empty()) {
        // One row more than the page is requested. Its presence shows that another page follows,
        // without a separate count.
        ORVI_TRY(auto found, search_page_rows(*db, *query, limit + 1, offset));
        rows = {found.rows, std::move(found.ids)};
    }
    ORVI_TRY(auto stmt, db->prepare(dictation_page_sql(rows.first)));
    int next_param = 1;
    // The numbering follows dictation_page_rows_sql: the ids come first if there are any, then
    // limit and offset. Chosen has no such parameters, since its rows are already cut to the page.
    if (rows.first != PageRows::All) stmt.bind(next_param++, rows.second);
    if (rows.first != PageRows::Chosen) stmt.bind(next_param, limit + 1).bind(next_param + 1, offset);
    DictationPage page;
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        DictationSummary s;
        ORVI_TRY(s.title, stmt.text(0));
        ORVI_TRY(s.title_kind, stmt.text(1));
        ORVI_TRY(s.id, stmt.text(2));
        ORVI_TRY(s.created_at, stmt.text(3));
        ORVI_TRY(s.text, stmt.text(4));
        ORVI_TRY(s.duration_ms_raw, stmt.int64(5));
        ORVI_TRY(s.duration_ms_sent, stmt.int64(6));
        ORVI_TRY(s.audio_path, stmt.optional_text(7));
        ORVI_TRY(s.error_code, stmt.optional_text(8));
        // Title, kind and the seven brief columns fill positions 0 to 8, so the summary starts at
        // 9. The error code it depends on was read just above.
        ORVI_CHECK(read_summary_values(stmt, 9, s));
        page.dictations.push_back(std::move(s));
    }
    // With a limit of 50 and offset 100, 51 rows mean that the last one is dropped and next_offset
    // is 150. With 50 or fewer, next_offset stays empty and the listing ends.
    if (static_cast<std::int64_t>(page.dictations.size()) > limit) {
        page.dictations.resize(static_cast<std::size_t>(limit));
        page.next_offset = offset + limit;
    }
    return page;
}

// The first neighbour is the next older dictation, the second the next newer one. Without an id,
// or with one that is malformed or unknown, the newest dictation is the first neighbour and there
// is no second.
Result<Neighbours> adjacent_dictation_ids(DatabaseState& state, const std::optional<std::string>& id) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    // No row becomes an empty neighbour, the normal case at either end of the feed.
    auto single_id = [&](Statement& stmt) -> Result<std::optional<std::string>> {
        ORVI_TRY(bool row, stmt.step());
        if (!row) return std::optional<std::string>();
        ORVI_TRY(auto text, stmt.text(0));
        return std::optional<std::string>(std::move(text));
    };
    if (id && dictionary::validate_dictation_id(*id)) {
        ORVI_TRY(auto at, db->prepare("SELECT created_at, doc_id FROM dictations WHERE id = ?1"));
        at.bind(1, *id);
        ORVI_TRY(bool row, at.step());
        if (row) {
            ORVI_TRY(auto created, at.text(0));
            ORVI_TRY(auto doc, at.int64(1));
            // doc_id decides between equal times, as in the feed. Both comparisons are strict, so
            // the dictation is not its own neighbour, and descending order with LIMIT 1 picks the
            // closest older row.
            ORVI_TRY(auto prev, db->prepare("SELECT id FROM dictations WHERE (created_at < ?1 OR (created_at = ?1 AND "
                                            "doc_id < ?2)) ORDER BY created_at DESC, doc_id DESC LIMIT 1"));
            prev.bind(1, created).bind(2, doc);
            ORVI_TRY(auto prev_id, single_id(prev));
            // The mirror image of the query above. Ascending order is needed here, since
            // descending would return the newest dictation of all, not the closest newer one.
            ORVI_TRY(auto next, db->prepare("SELECT id FROM dictations WHERE (created_at > ?1 OR (created_at = ?1 AND "
                                            "doc_id > ?2)) ORDER BY created_at ASC, doc_id ASC LIMIT 1"));
            next.bind(1, created).bind(2, doc);
            ORVI_TRY(auto next_id, single_id(next));
            return Neighbours{std::move(prev_id), std::move(next_id)};
        }
    }
    // In an empty history this finds no row, and both neighbours are empty.
    ORVI_TRY(auto newest, db->prepare("SELECT id FROM dictations ORDER BY created_at DESC, doc_id DESC LIMIT 1"));
    ORVI_TRY(auto newest_id, single_id(newest));
    return Neighbours{std::move(newest_id), std::nullopt};
}

}  // namespace orvi::database
