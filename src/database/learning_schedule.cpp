// The learning schedule state the windows read, the proposal-notice time, and the collection
// stage's opening and status.
#include "base/time.hpp"
#include "base/ignore_result.hpp"
#include "database/detail/learning_store.hpp"

namespace orvi::database {

namespace {

constexpr std::size_t kCollectionLimitBytes = 16384;
// 48 hours times 3600 seconds. The literal reviewIntervalHours in load_dict_state_times repeats it
// and must be kept in step.
constexpr std::int64_t kReviewIntervalSeconds = 172800;
constexpr const char* kInvalidCollectionText = "Invalid dictionary collection result.";

// The value goes out as a JSON string even when it is itself JSON text, so a reader of lastOutcome
// or lastCollection has to parse it a second time. An absent key becomes null.
OrderedJson stored_or_null(Connection& conn, const char* key) {
    auto value = dictionary::get_dict_state_value(conn, key);
    return value ? OrderedJson(*value) : OrderedJson();
}

Result<OrderedJson> overview_progress(Connection& conn) {
    // One group for each rules version, counting only processed rows. MAX makes the flag true as
    // soon as one row hit the limit: flags 0, 0 and 1 give limitReached true and processed 3. Rows
    // without a version form a group of their own, reported as null.
    ORVI_TRY(auto stmt, conn.prepare("SELECT rules_version,MAX(limit_reached)<>0,COUNT(*) FROM dict_overview_progress "
                                     "WHERE processed_at IS NOT NULL GROUP BY rules_version ORDER BY rules_version"));
    OrderedJson out = OrderedJson::array();
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        ORVI_TRY(auto version, stmt.optional_text(0));
        ORVI_TRY(auto limit, stmt.int64(1));
        ORVI_TRY(auto processed, stmt.int64(2));
        OrderedJson group;
        group["rulesVersion"] = version ? OrderedJson(*version) : OrderedJson();
        group["limitReached"] = limit != 0;
        group["processed"] = processed;
        out.push_back(std::move(group));
    }
    return out;
}

}  // namespace

// finish_review_pass only adds to the stored notice, so it can name terms that were since
// archived, removed or withdrawn. They are filtered out on reading, and the stored list is left as
// it is.
Result<std::vector<std::string>> active_learned_notice_terms(Connection& conn) {
    auto stored = dictionary::get_dict_state_value(conn, "learned_notice");
    if (!stored) return std::vector<std::string>{};
    ORVI_TRY(auto terms, dictionary::parse_string_list_json(*stored));
    ORVI_TRY(auto active, conn.prepare("SELECT 1 FROM dict_terms WHERE term_key=?1 AND origin='learned' AND "
                                       "archived_at IS NULL"));
    std::vector<std::string> out;
    for (auto& term : terms) {
        auto key = dictionary::make_term_key(term);
        if (!key) continue;
        active.reset();
        active.bind(1, *key);
        ORVI_TRY(bool row, active.step());
        if (row) out.push_back(std::move(term));
    }
    return out;
}

// Gathers everything under one hold of the connection lock and writes nothing itself. A stored
// overview or notice that cannot be read fails the whole call instead of showing as null.
Result<OrderedJson> load_dict_state_times(DatabaseState& state) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    ORVI_TRY(auto pending, list_pending_learning_work(conn));
    std::optional<std::string> next_review;
    if (pending.oldest_ready_since) {
        ORVI_TRY(auto start, time::parse_rfc3339_offset(*pending.oldest_ready_since));
        // The start's own offset is kept, so a wait that began on Monday at 10:00 +02:00 ends on
        // Wednesday at 10:00 +02:00. Without ready work there is no start, and nextReviewAt is
        // null.
        next_review = time::rfc3339_with_offset(start.instant + std::chrono::seconds(kReviewIntervalSeconds),
                                                start.offset_minutes);
    }
    OrderedJson last_overview;
    // Unlike the plain values below, the overview goes through its parser and serializer and is
    // returned as structured JSON, not as a string.
    if (auto stored = dictionary::get_dict_state_value(conn, "last_overview")) {
        ORVI_TRY(auto outcome, parse_overview_outcome(*stored));
        std::string text;
        serialize_overview_outcome(outcome, text);
        last_overview = OrderedJson::parse(text, nullptr, false);
    }
    ORVI_TRY(auto progress, overview_progress(conn));
    ORVI_TRY(auto notice, active_learned_notice_terms(conn));
    const std::uint64_t fresh_and_exhausted = pending.ready + pending.exhausted;
    OrderedJson out;
    out["lastOverview"] = std::move(last_overview);
    out["overviewProgress"] = std::move(progress);
    out["lastPassAt"] = stored_or_null(conn, "last_pass_at");
    out["lastNoticeAt"] = stored_or_null(conn, "last_notice_at");
    out["lastAttemptAt"] = stored_or_null(conn, "last_attempt_at");
    out["lastOutcome"] = stored_or_null(conn, "last_outcome");
    out["lastCollectedAt"] = stored_or_null(conn, "last_collected_at");
    out["lastCollection"] = stored_or_null(conn, "last_collection");
    out["lastPostReadStatus"] = stored_or_null(conn, "last_post_read_status");
    out["reviewWindowStartedAt"] = pending.oldest_ready_since ? OrderedJson(*pending.oldest_ready_since) : OrderedJson();
    // These numbers are reported for display; the code that acts on them does not read them from
    // here. The 2 must match the confirmation test in finish_review_pass.
    out["autoLearnThreshold"] = 2;
    out["reviewThreshold"] = 25;
    out["reviewMinimum"] = 2;
    out["reviewIntervalHours"] = 48;
    out["reviewMaxAttempts"] = 3;
    out["nextReviewAt"] = next_review ? OrderedJson(*next_review) : OrderedJson();
    out["pendingReviewCount"] = pending.total;
    // What is neither ready nor exhausted counts as failed: 10 in total with 6 ready and 1
    // exhausted gives 3. The subtraction is unsigned, so the comparison keeps a smaller total from
    // wrapping round to a huge number.
    out["failedReviewCount"] = pending.total > fresh_and_exhausted ? pending.total - fresh_and_exhausted : 0;
    out["exhaustedReviewCount"] = pending.exhausted;
    out["learnedNotice"] = std::move(notice);
    return out;
}

Status set_dict_notice_time(DatabaseState& state, std::string_view last_notice_at) {
    ORVI_TRY(auto parsed, time::parse_rfc3339(last_notice_at));
    ignore_result(parsed, "parsed only to refuse a malformed time");
    ORVI_TRY(auto db, lock_dictation_db(state));
    return dictionary::set_dict_state_value(*db, "last_notice_at", last_notice_at);
}

OrderedJson collection_prepared_json(const DictCollectionPrepared& p) {
    OrderedJson out;
    out["allHistory"] = p.all_history;
    out["queued"] = p.queued;
    out["skipped"] = p.skipped;
    return out;
}

// Without all_history this only counts the work already waiting; with it, the usable history is
// queued again first. The lock check, the queueing and the status share one transaction.
Result<DictCollectionPrepared> prepare_learning_collection(DatabaseState& state, bool all_history) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    ORVI_TRY(auto tx, sqlite::Transaction::begin(conn));
    ORVI_TRY(auto active, dictionary::read_dict_state_value(conn, "active_review"));
    if (active) return fail("An AI review is already running.");
    DictCollectionPrepared prepared;
    prepared.all_history = all_history;
    if (all_history) {
        constexpr const char* kUsable = "TRIM(COALESCE(d.text_original,''))<>'' AND COALESCE(d.error_code,'')=''";
        // OR IGNORE leaves existing rows untouched. A new row starts at revision 1 with
        // processed_revision 0, which is what makes it count as queued below.
        ORVI_CHECK(conn.exec(std::string("INSERT OR IGNORE INTO dict_learning_work(dictation_id,revision,"
                                         "processed_revision,observations_json,reviewed_revision,pending_since) SELECT "
                                         "d.id,1,0,'[]',0,strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM dictations d WHERE ") +
                             kUsable));
        // Only processed_revision goes back, so a row at revision 4, processed 4, becomes due
        // again. Its observations and review marks stay, which lets commit_learning_observations
        // keep the review if the new observations turn out equal. Rows being edited are left
        // alone.
        ORVI_CHECK(conn.exec(std::string("UPDATE dict_learning_work SET processed_revision=0 WHERE editing_window IS "
                                         "NULL AND dictation_id IN (SELECT d.id FROM dictations d WHERE ") +
                             kUsable + ")"));
        // The conditions are joined by OR, so a dictation that is both blank and being edited is
        // counted once.
        ORVI_TRY(auto skipped, conn.query_int64("SELECT COUNT(*) FROM dictations d WHERE "
                                                "TRIM(COALESCE(d.text_original,''))='' OR COALESCE(d.error_code,'')<>'' "
                                                "OR EXISTS(SELECT 1 FROM dict_learning_work w WHERE "
                                                "w.dictation_id=d.id AND w.editing_window IS NOT NULL)"));
        prepared.skipped = static_cast<std::uint64_t>(skipped);
    }
    ORVI_TRY(auto queued, conn.query_int64("SELECT COUNT(*) FROM dict_learning_work w JOIN dictations d ON "
                                           "d.id=w.dictation_id WHERE w.revision>w.processed_revision AND "
                                           "w.editing_window IS NULL AND TRIM(COALESCE(d.text_original,''))<>'' AND "
                                           "COALESCE(d.error_code,'')=''"));
    prepared.queued = static_cast<std::uint64_t>(queued);
    // An ordinary run with nothing queued leaves the previous status in place; a run over all
    // history is recorded even when it finds no work.
    if (all_history || prepared.queued > 0) {
        OrderedJson status = collection_prepared_json(prepared);
        status["status"] = "running";
        status["at"] = now_rfc3339();
        ORVI_CHECK(dictionary::set_dict_state_value(conn, "last_collection", json::compact(status)));
    }
    ORVI_CHECK(tx.commit());
    return prepared;
}

Status finish_learning_collection(DatabaseState& state, std::string_view at, std::string_view status_json) {
    ORVI_TRY(auto parsed_at, time::parse_rfc3339(at));
    ignore_result(parsed_at, "parsed only to refuse a malformed time");
    ORVI_TRY(auto status, json::parse(status_json));
    // The JSON is parsed first, so malformed text gives the parser's error and not this message,
    // whatever its size.
    if (status_json.size() > kCollectionLimitBytes || !status.is_object()) return fail(kInvalidCollectionText);
    ORVI_TRY(auto db, lock_dictation_db(state));
    Connection& conn = *db;
    ORVI_TRY(auto tx, sqlite::Transaction::begin(conn));
    auto current = status.find("status");
    // The same call stores progress and the final result. Only a status of exactly "running"
    // counts as progress; a missing or non-string one is taken as finished and moves
    // last_collected_at.
    const bool running = current != status.end() && current->is_string() && *current == "running";
    if (!running) ORVI_CHECK(dictionary::set_dict_state_value(conn, "last_collected_at", at));
    // Replaces any time inside the status, so last_collection always agrees with the argument.
    status["at"] = std::string(at);
    ORVI_CHECK(dictionary::set_dict_state_value(conn, "last_collection", json::compact(status)));
    return tx.commit();
}

}  // namespace orvi::database
