/*
 * Stores a transcription result as a new run of its dictation and keeps dictionary use counts.
 * commit_transcription_run does its writes in one transaction: it inserts the run, then either
 * makes the result the dictation's own or, when that could overwrite newer work, updates the run
 * details around the existing text. Term counting happens inside that transaction but in a
 * savepoint, so a failure there costs the counts and not the transcription. The counting compares
 * texts in a normal form made by match_form.
 */
#include "dictation_flow/detail/run_commit.hpp"

#include <charconv>
#include <cmath>

#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "database/database.hpp"
#include "dictionary/dictionary.hpp"

namespace orvi::dictation_flow {

namespace {

using database::Connection;
using database::Dictation;

bool present_not_blank(const std::optional<std::string>& text) { return text && !unicode::is_blank(*text); }

// The fields of the dictation that the commit writes from, read inside its transaction.
struct StoredState {
    Dictation record;
    std::string title;
    std::int64_t work_revision = 0;
};

Result<StoredState> read_stored_state(Connection& conn, std::string_view id) {
    ORVI_TRY(auto record, database::load_dictation_record(conn, id));
    // The caller saw the dictation before the transaction began, so this means it was deleted in
    // between.
    if (!record) return fail("Query returned no rows");
    ORVI_TRY(auto stmt, conn.prepare("SELECT title,work_revision FROM dictations WHERE id=?1"));
    stmt.bind(1, id);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return fail("Query returned no rows");
    StoredState out;
    out.record = std::move(*record);
    ORVI_TRY(out.title, stmt.text(0));
    ORVI_TRY(out.work_revision, stmt.int64(1));
    return out;
}

struct JobCommit {
    std::optional<std::string> committed_run_id;
    // The work revision the job started from. A different stored revision at commit time means the
    // dictation has changed since.
    std::int64_t base_revision = 0;
};

Result<JobCommit> read_transcription_job_commit(Connection& conn, std::string_view operation_id,
                                                std::string_view dictation_id) {
    // Both ids must match, so an operation id used with another dictation finds no row and fails
    // the commit.
    ORVI_TRY(auto stmt, conn.prepare("SELECT committed_run_id,base_revision FROM transcription_jobs WHERE "
                                     "operation_id=?1 AND dictation_id=?2"));
    stmt.bind(1, operation_id).bind(2, dictation_id);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return fail("Query returned no rows");
    JobCommit out;
    ORVI_TRY(out.committed_run_id, stmt.optional_text(0));
    ORVI_TRY(out.base_revision, stmt.int64(1));
    return out;
}

// A signed decimal with an optional sign; anything else counts as 0.
std::int64_t parse_sequence(std::string_view text) {
    // std::from_chars accepts a minus sign but no plus sign, so the plus is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "12x" stops after 12 and gives 0. A number too large for 64
    // bits also gives 0.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return value;
}

// Terms of a candidate's variant list: the "term" of each entry.
Result<std::vector<std::string>> variant_terms(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_array()) return fail("invalid variants_json");
    std::vector<std::string> out;
    for (const Json& entry : *parsed) {
        const Json* term = entry.is_object() ? json::pointer(entry, "/term") : nullptr;
        // One bad entry fails the whole list, and with it the count that asked for it.
        if (!term || !term->is_string()) return fail("invalid variants_json");
        out.push_back(term->get<std::string>());
    }
    return out;
}

bool any_contained(std::string_view match_text, std::string_view first, const std::vector<std::string>& rest) {
    if (text_contains_phrase(match_text, first)) return true;
    for (const auto& phrase : rest) {
        if (text_contains_phrase(match_text, phrase)) return true;
    }
    return false;
}

Status run_statement(Connection& conn, std::string_view sql, const std::function<void(database::Statement&)>& bind) {
    ORVI_TRY(auto stmt, conn.prepare(sql));
    bind(stmt);
    return stmt.run();
}

// The term counts in a savepoint: a failure leaves the commit as it was.
void count_term_uses_kept_apart(Connection& conn, std::string_view dictation_id, std::string_view text) {
    Status outcome = conn.exec("SAVEPOINT term_uses");
    if (outcome) {
        outcome = count_dictionary_term_uses(conn, text);
        if (outcome) {
            outcome = conn.exec("RELEASE term_uses");
        } else {
            // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE after
            // it is needed to close it.
            ignore_result(conn.exec("ROLLBACK TO term_uses"), "the failure that led here is the one reported");
            ignore_result(conn.exec("RELEASE term_uses"), "the failure that led here is the one reported");
        }
    }
    // A failure is logged and not returned, so the caller goes on and commits.
    if (outcome) return;
    diagnostics::CommandFields fields;
    fields.name = "dictionary_term_uses";
    fields.status = diagnostics::OperationStatus::failed(outcome.error());
    diagnostics::log_event(diagnostics::LogCategory::Database, diagnostics::LogLevel::Warn, "dictation_flow",
                           "dictionary term uses not counted for " + std::string(dictation_id), fields);
}

}  // namespace

// Gives the text kept in the stages_json column. The keys and their order are those that
// stage_json writes for the event.
std::string write_stages_json(const std::vector<transport::TranscribeStage>& stages) {
    OrderedJson out = OrderedJson::array();
    for (const auto& stage : stages) {
        OrderedJson s = OrderedJson::object();
        s["name"] = stage.name;
        s["kind"] = stage.kind;
        s["model"] = stage.model;
        s["provider"] = stage.provider;
        s["ms"] = stage.ms;
        s["text"] = text_or_null(stage.text);
        s["error"] = text_or_null(stage.error);
        out.push_back(std::move(s));
    }
    return out.dump();
}

// Returns the dictation as it stands after the commit. Calling it again with the same operation_id
// adds no second run once the first call has committed.
Result<Dictation> commit_transcription_run(database::DatabaseState& database, const RunCommit& commit) {
    const std::string& id = commit.dictation_id;
    ORVI_CHECK(dictionary::validate_dictation_id(id));
    ORVI_TRY(auto detail, database::load_dictation_detail(database, id));
    if (!detail) return fail(kDictationNotFoundText);
    // A local result must not take the preferred place from a cloud run, so this turns false when
    // the preferred run came from the cloud. It is used for local commits only.
    bool may_prefer = true;
    if (detail->preferred_run_id) {
        for (const auto& run : detail->runs) {
            if (run.id == *detail->preferred_run_id && run.recognition_source == "cloud") may_prefer = false;
        }
    }
    // Read before the transaction, so an edit made between this load and the lock shows up as a
    // different revision below. A job brings its own base revision.
    std::int64_t base_revision = detail->work_revision;
    const std::string stages_json = write_stages_json(commit.response.stages);
    const std::string run_id = database::make_run_id(id);
    const std::string now = time::rfc3339_utc(system_wall_clock().now());
    const transport::TranscribeResponse& response = commit.response;

    {
        ORVI_TRY(auto db, database::lock_dictation_db(database));
        Connection& conn = *db;
        ORVI_TRY(auto tx, database::Transaction::begin(conn));
        if (commit.operation_id) {
            ORVI_TRY(JobCommit job, read_transcription_job_commit(conn, *commit.operation_id, id));
            if (job.committed_run_id) return detail->dictation;  // committed before; rolled back
            base_revision = job.base_revision;
        }
        ORVI_TRY(StoredState stored, read_stored_state(conn, id));
        // Taken before any update, because it decides both whether the text may be replaced and
        // whether the terms are counted.
        const bool had_text = !unicode::is_blank(stored.record.text);

        // Starts as a copy of the stored dictation, so fields the commit does not give, such as a
        // blank language, keep their stored value.
        Dictation run = stored.record;
        run.updated_at = now;
        run.text = response.text;
        run.text_original = response.text;
        run.slot = response.slot.text();
        run.recipe_id = response.recipe_id;
        run.recipe_name = present_not_blank(commit.recipe_name) ? *commit.recipe_name : response.recipe_id;
        if (present_not_blank(commit.language)) run.language = *commit.language;
        run.duration_ms_sent = std::max<std::int64_t>(commit.duration_ms_sent, 0);
        run.credits_used = response.credits_used;
        run.total_ms = static_cast<std::int64_t>(response.total_ms);
        run.stages_json = stages_json;
        // The copy may carry the error of an earlier failed attempt, which no longer applies.
        run.error_code.reset();

        // An existing title is kept; a provisional one is made from the text when the title is
        // blank.
        const std::string title =
            unicode::is_blank(stored.title) ? database::provisional_dictation_title(response.text) : stored.title;
        ORVI_CHECK(database::insert_dictation_run(conn, run_id, run));
        ORVI_CHECK(run_statement(conn, "UPDATE dictation_runs SET recognition_source=?1,base_revision=?2 WHERE id=?3",
                                 [&](database::Statement& s) {
                                     s.bind(1, commit.is_local ? "local" : "cloud").bind(2, base_revision).bind(3, run_id);
                                 }));
        if (response.raw_response_json) {
            ORVI_CHECK(run_statement(conn, "INSERT INTO lab_raw_responses(run_id,raw_response_json) VALUES(?1,?2)",
                                     [&](database::Statement& s) { s.bind(1, run_id).bind(2, *response.raw_response_json); }));
        }

        // Job and local commits may not overwrite newer work. With base revision 3 and stored
        // revision 4, or with text already present, they take the first branch. A cloud commit
        // without an operation id always takes the second.
        const bool guarded = commit.operation_id.has_value() || commit.is_local;
        const bool prefer = commit.is_local ? may_prefer : true;
        if (guarded && (stored.work_revision != base_revision || had_text)) {
            if (prefer) {
                // The dictation's text, title and work_revision are left alone; the original text
                // and the run details change. If a local result may not be preferred, even this is
                // skipped and the result is kept just as a run row.
                ORVI_CHECK(run_statement(
                    conn,
                    "UPDATE dictations SET text_original=?1,preferred_run_id=?2,updated_at=?3,last_activity_at=?4,slot=?5,"
                    "recipe_id=?6,recipe_name=?7,language=?8,duration_ms_sent=?9,credits_used=?10,total_ms=?11,"
                    "stages_json=?12,error_code=?13,error_message=?14 WHERE id=?15",
                    [&](database::Statement& s) {
                        s.bind(1, run.text).bind(2, run_id).bind(3, now).bind(4, database::unix_now_secs());
                        s.bind(5, run.slot).bind(6, run.recipe_id).bind(7, run.recipe_name).bind(8, run.language);
                        s.bind(9, run.duration_ms_sent).bind(10, run.credits_used).bind(11, run.total_ms);
                        s.bind(12, run.stages_json).bind(13, nullptr).bind(14, nullptr).bind(15, id);
                    }));
            }
        } else {
            ORVI_CHECK(database::update_dictation_run_result(conn, run, title, run_id));
            // Raising work_revision is what makes a later commit notice this one: of two jobs
            // based on revision 3, the first moves it to 4 and the second then finds a mismatch.
            ORVI_CHECK(run_statement(conn,
                                     "UPDATE dictations SET preferred_run_id=CASE WHEN ?1 THEN ?2 ELSE preferred_run_id "
                                     "END,work_revision=work_revision+1 WHERE id=?3",
                                     [&](database::Statement& s) { s.bind(1, prefer).bind(2, run_id).bind(3, id); }));
            ORVI_CHECK(database::queue_dictation_learning_work(conn, id, std::nullopt, true));
        }
        // Counted for the first text a dictation gets, so transcribing it again does not count the
        // same words twice.
        if (!had_text && !unicode::is_blank(response.text)) count_term_uses_kept_apart(conn, id, response.text);
        if (commit.operation_id) {
            // Written in the same transaction as the run, so the two are stored together or not at
            // all. The early return for a job committed before relies on this.
            ORVI_CHECK(run_statement(conn,
                                     "UPDATE transcription_jobs SET committed_run_id=?1 WHERE operation_id=?2 AND "
                                     "dictation_id=?3",
                                     [&](database::Statement& s) { s.bind(1, run_id).bind(2, *commit.operation_id).bind(3, id); }));
        }
        ORVI_CHECK(tx.commit());
    }
    ORVI_TRY(auto after, database::load_dictation_detail(database, id));
    // The dictation can be deleted between the commit and this load. The call then fails although
    // the commit went through.
    if (!after) return fail(kDictationDeletedText);
    return after->dictation;
}

// --- dictionary term use counts ----------------------------------------------------------

std::string match_form(std::string_view text) {
    std::string out;
    std::string word;
    std::size_t i = 0;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The length of a UTF-8 character, taken from its first byte. A stray continuation byte
        // counts as one, and a character cut off by the end of the text is shortened, so the loop
        // always moves forward.
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        const std::string_view ch = text.substr(i, std::min(len, text.size() - i));
        if (unicode::is_blank(ch)) {
            flush();
        } else {
            word += ch;
        }
        i += ch.size();
    }
    flush();
    return unicode::to_lower(out);
}

// match_text must already be in match form; the phrase is converted here. In "concat cat" the
// phrase "cat" is first found at 3, inside a word, and then at 7 as a word of its own.
bool text_contains_phrase(std::string_view match_text, std::string_view phrase) {
    const std::string needle = match_form(phrase);
    // An empty needle would be found at position 0 of any text.
    if (needle.empty()) return false;
    // The search goes on one byte after a refused hit, so overlapping hits are tried too.
    for (std::size_t at = match_text.find(needle); at != std::string_view::npos; at = match_text.find(needle, at + 1)) {
        if (dictionary::is_whole_word_span(match_text, at, at + needle.size())) return true;
    }
    return false;
}

Status count_dictionary_term_uses(Connection& conn, std::string_view text) {
    const auto stored = dictionary::get_dict_state_value(conn, "dictation_seq");
    // A stored "41" gives 42; a missing or unreadable value gives 1. The number also goes up for a
    // blank text, as it is stored before that check.
    const std::int64_t seq = stored ? parse_sequence(*stored) + 1 : 1;
    ORVI_CHECK(dictionary::set_dict_state_value(conn, "dictation_seq", std::to_string(seq)));
    const std::string matched = match_form(text);
    const std::string now = time::rfc3339_utc(system_wall_clock().now());
    // Every counted run also ages out stale candidates and unused learned terms.
    if (matched.empty()) {
        ORVI_TRY(auto pruned, database::prune_stale_dictionary_entries(conn, now));
        ignore_result(pruned, "the count of pruned entries is not wanted");
        return {};
    }

    // The keys are collected first and updated after the SELECT has ended with its block, so the
    // table is not changed while it is being read.
    std::vector<std::string> used_terms;
    {
        ORVI_TRY(auto terms, conn.prepare("SELECT term_key,variants_json FROM dict_terms"));
        for (;;) {
            ORVI_TRY(bool row, terms.step());
            if (!row) break;
            ORVI_TRY(std::string key, terms.text(0));
            ORVI_TRY(std::string variants_text, terms.text(1));
            ORVI_TRY(auto variants, dictionary::parse_string_list_json(variants_text));
            // A term is listed once however often the text contains it, so its count goes up by
            // one per text.
            if (any_contained(matched, key, variants)) used_terms.push_back(std::move(key));
        }
    }
    for (const auto& key : used_terms) {
        // Using an archived term also brings it back, since archived_at is cleared.
        ORVI_CHECK(run_statement(conn, "UPDATE dict_terms SET use_count=use_count+1,last_used_at=?2,archived_at=NULL WHERE term_key=?1",
                                 [&](database::Statement& s) { s.bind(1, key).bind(2, now); }));
    }
    std::vector<std::string> seen;
    {
        ORVI_TRY(auto candidates, conn.prepare("SELECT term_key,display_term,variants_json FROM dict_candidates"));
        for (;;) {
            ORVI_TRY(bool row, candidates.step());
            if (!row) break;
            ORVI_TRY(std::string key, candidates.text(0));
            ORVI_TRY(std::string display, candidates.text(1));
            ORVI_TRY(std::string variants_text, candidates.text(2));
            ORVI_TRY(auto variants, variant_terms(variants_text));
            // Candidates are matched by their display form, while the terms above are matched by
            // key. A hit renews the date and raises no count.
            if (any_contained(matched, display, variants)) seen.push_back(std::move(key));
        }
    }
    for (const auto& key : seen) {
        ORVI_CHECK(run_statement(conn, "UPDATE dict_candidates SET last_seen_at=?2 WHERE term_key=?1",
                                 [&](database::Statement& s) { s.bind(1, key).bind(2, now); }));
    }
    // Runs after the updates, so entries found in this text already carry the new date when stale
    // ones are removed.
    ORVI_TRY(auto pruned, database::prune_stale_dictionary_entries(conn, now));
    ignore_result(pruned, "the count of pruned entries is not wanted");
    return {};
}

}  // namespace orvi::dictation_flow
