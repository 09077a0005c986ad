// Feed listing, search, neighbours and the detail record with its JSON forms.
#include <gmock/gmock.h>

#include <limits>
#include <set>

#include "fixture.hpp"

namespace orvi::test {
namespace {

// Each test starts on its own empty database from the fixture and adds rows through save() or
// exec(). The two helpers below keep the tests down to the ids they expect.
class Listing : public OpenDatabase {
protected:
    // Returns the ids in page order. A failed page records a test failure and gives an empty list,
    // so a test that expects no ids cannot pass on an error.
    std::vector<std::string> ids(const std::optional<std::string>& query, std::optional<std::int64_t> limit = std::nullopt,
                                 std::optional<std::int64_t> offset = std::nullopt) {
        auto page = database::list_dictations_page(db(), query, limit, offset);
        EXPECT_TRUE(page.ok()) << page.error();
        std::vector<std::string> out;
        if (page.ok())
            for (const auto& s : page->dictations) out.push_back(s.id);
        return out;
    }
    // Counting from 100 and from 10 keeps the width of the digits fixed, so later rows also sort
    // later as text: many(55) ends with i = 54 and the id d154.
    void many(int count) {
        for (int i = 0; i < count; ++i)
            save(record("d" + std::to_string(100 + i), "text", "2026-12-01T10:00:" + std::to_string(10 + i) + "+00:00"));
    }
};

TEST_F(Listing, LimitsAndOffsetsAreNormalised) {
    many(55);
    // An empty limit or offset means the caller gave none; an empty next means that no page
    // follows.
    struct Case {
        std::optional<std::int64_t> limit, offset;
        std::size_t count;
        std::optional<std::int64_t> next;
    };
    // With 55 rows, a limit below 1 becomes 1, and a missing one or one above 50 becomes 50.
    // Offset -5 counts as 0, so ten rows are followed by offset 10. From offset 50 five rows
    // remain: a limit of 5 takes them all and ends the listing, while a limit of 4 leaves one row
    // and names 54 as the next offset.
    for (const auto& c : {Case{0, std::nullopt, 1, 1}, Case{-3, std::nullopt, 1, 1}, Case{500, std::nullopt, 50, 50},
                          Case{std::nullopt, std::nullopt, 50, 50}, Case{10, -5, 10, 10}, Case{5, 50, 5, std::nullopt},
                          Case{4, 50, 4, 54}, Case{10, std::numeric_limits<std::int64_t>::max(), 0, std::nullopt}}) {
        auto page = database::list_dictations_page(db(), std::nullopt, c.limit, c.offset);
        ASSERT_TRUE(page.ok());
        EXPECT_EQ(page->dictations.size(), c.count);
        EXPECT_EQ(page->next_offset, c.next);
    }
    EXPECT_EQ(ids(std::nullopt, 1)[0], "d154");  // newest first
    // An offset past any history, searched too, pages nothing and overflows nothing.
    EXPECT_TRUE(ids("text", 10, std::numeric_limits<std::int64_t>::max()).empty());
}

TEST_F(Listing, SearchMatchesAllTokensWithAPrefixOnTheLast) {
    save(record("a", "Abendessen mit Café"));
    save(record("b", "abends im Cafe"));
    save(record("c", "say \"hi\" there"));
    // A query of blanks holds no token and lists everything, as if no query were given.
    EXPECT_THAT(ids("   "), ::testing::SizeIs(3));
    // A single token is also the last one, so it matches as a prefix: "abend" finds both
    // "Abendessen" and "abends".
    EXPECT_THAT(ids("abend"), ::testing::UnorderedElementsAre("a", "b"));
    // Both tokens must match, in whatever order the text has them. "Abendessen" does not begin
    // with "abends", so row a drops out.
    EXPECT_THAT(ids("cafe abends"), ::testing::ElementsAre("b"));
    EXPECT_THAT(ids("café"), ::testing::UnorderedElementsAre("a", "b"));  // diacritics removed
    // Quotes typed by the user are searched as text and must not end the quoted token in the
    // search expression.
    EXPECT_THAT(ids("\"hi\""), ::testing::ElementsAre("c"));
    // Blanks only separate tokens. Each token is put in quotes, a quote inside it is doubled, and
    // the star after the last one makes it a prefix.
    EXPECT_EQ(*database::search_expression(" ab  c\"d "), "\"ab\" \"c\"\"d\"*");
    // A renamed title is found, the old words no longer.
    ASSERT_TRUE(*database::rename_dictation_row(db(), "c", "Zebra crossing"));
    EXPECT_THAT(ids("zebra"), ::testing::ElementsAre("c"));
    // Renaming changes the title alone. The dictated text still holds "say", so the row is still
    // found by it.
    EXPECT_THAT(ids("say"), ::testing::ElementsAre("c"));
}

TEST_F(Listing, EqualTimesOrderByRowAndNeighboursFollow) {
    save(record("A", "x", "2026-12-01T10:00:00+00:00"));
    save(record("B", "x", "2026-12-01T10:00:00+00:00"));
    save(record("C", "x", "2026-12-02T10:00:00+00:00"));
    // A and B share their time, so the row saved later, B, is listed before A.
    EXPECT_THAT(ids(std::nullopt), ::testing::ElementsAre("C", "B", "A"));
    // The first id is the next older dictation and the second the next newer one. Neighbours must
    // break ties as the listing does, or stepping through A and B would skip one of them or go
    // round in a circle.
    auto from_b = *database::adjacent_dictation_ids(db(), std::string("B"));
    EXPECT_EQ(from_b.first, "A");
    EXPECT_EQ(from_b.second, "C");
    auto from_a = *database::adjacent_dictation_ids(db(), std::string("A"));
    EXPECT_EQ(from_a.first, std::nullopt);
    EXPECT_EQ(from_a.second, "B");
    // An unknown id, an id with a blank in it and no id at all are treated alike: the newest
    // dictation is offered as the older neighbour, and there is no newer one.
    for (std::optional<std::string> bad : {std::optional<std::string>("zz"), std::optional<std::string>("a b"),
                                           std::optional<std::string>()}) {
        auto fallback = *database::adjacent_dictation_ids(db(), bad);
        EXPECT_EQ(fallback.first, "C");
        EXPECT_EQ(fallback.second, std::nullopt);
    }
}

// 3,000 dictations whose times tie in groups and do not follow the insertion order: "orvi" in
// every row, "half" in every other, "halfway" in every third, "fifth", "sixty" in every 50th,
// "rare" in every 97th, "rarest" in two. Every page must list what the single statement sorting
// all rows gives, whichever way the search takes to it.
TEST_F(Listing, PagesListWhatSortingEveryRowGives) {
    constexpr int kRows = 3000;
    // 7919 leaves 2 when divided by 13, so row i falls on day 1 + (2 * i) % 13: row 0 on day 1,
    // row 1 on day 3, row 7 on day 2. That spreads 3,000 rows over 13 times with about 230 rows
    // each. A tie therefore runs across several pages of 50, and a page is right only if doc_id
    // decides within it.
    exec(db(), "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(kRows - 1) +
                   ") INSERT INTO dictations(id,title,created_at,updated_at,last_activity_at,text,slot,recipe_id,"
                   "recipe_name,language) SELECT 'd'||i,'',printf('2026-01-%02dT10:00:00+00:00',1+(i*7919)%13),'x',0,"
                   "'orvi '||IIF(i%2=0,'half ','')||IIF(i%3=0,'Halfway ','')||IIF(i%5=0,'fifth ','')||"
                   "IIF(i%50=0,'sixty ','')||IIF(i%97=0,'rare ','')||"
                   "IIF(i IN (7,2999),'rarest ',''),'transcription','direct','Direkt','de' FROM n");
    // Builds the expected page with one plain statement that joins, sorts and cuts everything at
    // once. It shares only search_expression with the search under test, so a mistake in how that
    // search picks its rows cannot hide here.
    auto reference = [&](const std::optional<std::string>& query, std::int64_t offset) {
        const auto expression = query ? database::search_expression(*query) : std::nullopt;
        std::string sql = "SELECT d.id FROM dictations d ";
        if (expression) sql += "JOIN dictation_search ON dictation_search.rowid=d.doc_id WHERE dictation_search MATCH ?3 ";
        sql += "ORDER BY d.created_at DESC, d.doc_id DESC LIMIT ?1 OFFSET ?2";
        // The lock lasts until the lambda returns, so the listing compared with this result can
        // take it afterwards.
        auto conn = database::lock_dictation_db(db());
        auto stmt = (*conn)->prepare(sql);
        EXPECT_TRUE(stmt.ok()) << stmt.error();
        stmt->bind(1, 50).bind(2, offset);
        // The third parameter exists only in the statement with the MATCH clause, so it is bound
        // only then.
        if (expression) stmt->bind(3, *expression);
        std::vector<std::string> out;
        while (*stmt->step()) out.push_back(*stmt->text(0));
        return out;
    };
    // These two flags and the set of forms record which ways the cases really took; they are
    // checked after the loops.
    bool few = false, many = false;
    std::set<database::SearchForm> forms;
    // The last word is a prefix, which sets the number of matches. "half" also finds "halfway" and
    // gets 2,000 rows, those divisible by 2 or 3. "orvi half fifth" takes "half" as a whole word
    // and gets the 300 rows divisible by 10. "rare" finds 31 rows and the two with "rarest", and
    // "absent" finds none.
    for (const std::optional<std::string>& query :
         {std::optional<std::string>(), std::optional<std::string>("orvi"), std::optional<std::string>("half"),
          std::optional<std::string>("fif"), std::optional<std::string>("orvi half fifth"),
          std::optional<std::string>("rare"), std::optional<std::string>("rarest orvi"),
          std::optional<std::string>("orvi hal"), std::optional<std::string>("fifth half"),
          std::optional<std::string>("sixty orv"), std::optional<std::string>("orvi rar"),
          std::optional<std::string>("orvi orvi halfw"), std::optional<std::string>("absent")}) {
        // 49 and 50 lie on either side of the first page's end, 2950 starts the last full page of
        // the whole feed, 2990 leaves ten rows and 3100 lies past the end. For rarer words the
        // later offsets are already past the last match and must give an empty page.
        for (std::int64_t offset : {0, 49, 50, 777, 1450, 2950, 2990, 3100}) {
            const auto expected = reference(query, offset);
            EXPECT_EQ(ids(query, 50, offset), expected) << query.value_or("(all)") << " at " << offset;
            // Without a query there is no search to plan, so the comparison through ids() is
            // enough.
            if (!query) continue;
            // The program's weights, and weights under which a prefix term costs far more.
            for (const database::SearchWeights& weights :
                 {database::SearchWeights{}, database::SearchWeights{32, 1.0}, database::SearchWeights{4, 0.05}}) {
                auto conn = database::lock_dictation_db(db());
                // Calls the search step directly, because the public listing does not show which
                // form was chosen and takes no weights.
                auto found = database::search_page_rows(**conn, *query, 50, offset, weights);
                ASSERT_TRUE(found.ok()) << found.error();
                forms.insert(found->form);
                auto page = (*conn)->prepare(database::dictation_page_sql(found->rows));
                ASSERT_TRUE(page.ok()) << page.error();
                page->bind(1, found->ids);
                // In the FewMatches form the statement itself cuts the page out of the ids, so it
                // needs limit and offset. In the other forms the ids are its only parameter.
                if (found->rows == database::PageRows::FewMatches) page->bind(2, 50).bind(3, offset);
                std::vector<std::string> listed;
                while (*page->step()) listed.push_back(*page->text(2));
                // The weights may change the way taken but never the rows or their order, so each
                // form is held to the same expected page.
                EXPECT_EQ(listed, expected) << *query << " at " << offset << ", way " << static_cast<int>(found->form);
            }
            // None of the queries contains an apostrophe, so the expression can stand between
            // single quotes in the SQL.
            const std::string match = " FROM dictation_search WHERE dictation_search MATCH '" +
                                      *database::search_expression(*query) + "'";
            // Repeats the choice between the two ways from outside: more matches than
            // few_matches_limit allows sets many, otherwise few is set. The limit depends on the
            // highest matching row id, 0 when nothing matches, and on offset + 51, one row more
            // than the page of 50 needs.
            const auto highest = int_of(db(), "SELECT COALESCE(MAX(rowid),0)" + match);
            (int_of(db(), "SELECT COUNT(*)" + match) > database::few_matches_limit(highest, offset + 51) ? many : few) =
                true;
        }
    }
    // Without this check and the next, a changed limit or changed weights could leave one way
    // unused while the page comparisons still pass.
    EXPECT_TRUE(few && many) << "the cases reach both ways of choosing the matches' page";
    EXPECT_EQ(forms, (std::set<database::SearchForm>{database::SearchForm::PrefixTerm, database::SearchForm::PrefixFilter,
                                                     database::SearchForm::FeedWalk}))
        << "the cases reach every way of matching";
}

// The feed walks its index in order: a sort would read every row for each page.
TEST_F(Listing, FeedPagesNeedNoSort) {
    for (const std::string& sql : {database::dictation_page_rows_sql(database::PageRows::All),
                                   std::string(database::feed_order_sql()),
                                   database::dictation_page_rows_sql(database::PageRows::FewMatches)}) {
        auto conn = database::lock_dictation_db(db());
        // EXPLAIN QUERY PLAN only describes the statement and does not run it, so its parameters
        // can stay unbound. Column 3 holds the readable text of each step.
        auto plan = (*conn)->prepare("EXPLAIN QUERY PLAN " + sql);
        ASSERT_TRUE(plan.ok()) << plan.error();
        std::string steps;
        while (*plan->step()) steps += *plan->text(3) + "\n";
        // The statement that takes its ids from json_each is not held to the rule against sorting.
        // It has to find the times of those ids in the covering index, without reading the table
        // rows.
        if (sql.find("json_each") != std::string::npos)
            EXPECT_THAT(steps, ::testing::HasSubstr("COVERING INDEX dictations_doc_created"));
        else
            EXPECT_THAT(steps, ::testing::Not(::testing::HasSubstr("TEMP B-TREE FOR ORDER BY"))) << steps;
    }
}

TEST_F(Listing, EmptyHistoryHasNoNeighbours) {
    // With no rows, even the fallback to the newest dictation has nothing to offer.
    auto both = *database::adjacent_dictation_ids(db(), std::nullopt);
    EXPECT_EQ(both.first, std::nullopt);
    EXPECT_EQ(both.second, std::nullopt);
}

TEST_F(Listing, SummaryFieldsAndJsonForm) {
    auto d = record("d1", "hello");
    d.audio_path = "audio/d1.ogg";
    save(d);
    // The size in the summary comes from this row, which has the same path as the dictation.
    exec(db(), "INSERT INTO audio_files VALUES('h','audio/d1.ogg',1,4096,'ogg',1)");
    exec(db(), "UPDATE dictation_runs SET recognition_source='local'");
    auto page = *database::list_dictations_page(db(), std::nullopt, std::nullopt, std::nullopt);
    const auto json = database::serialize_page(page);
    // Compares the exact text, so the names, the order of the fields and a missing error written
    // as null are all fixed here.
    EXPECT_EQ(json::compact(json["dictations"][0]["dictation"]),
              R"({"id":"d1","created_at":"2026-12-01T10:00:00+00:00","text":"hello","duration_ms_raw":1234,)"
              R"("duration_ms_sent":1000,"audio_path":"audio/d1.ogg","error_code":null})");
    const auto& s = page.dictations[0];
    EXPECT_EQ(s.run_count, 1);
    EXPECT_EQ(s.audio_size, 4096);
    EXPECT_EQ(s.recognition_source, "local");
    EXPECT_EQ(s.retry_action, "none");
    // A dictation recognised locally whose audio is still there can be transcribed again in the
    // cloud.
    EXPECT_TRUE(s.cloud_upgrade);
    EXPECT_EQ(json["nextOffset"], nullptr);
    // An error with audio offers a new transcription; without audio nothing, and no cloud upgrade.
    exec(db(), "UPDATE dictations SET error_code='network'");
    EXPECT_EQ((*database::list_dictations_page(db(), std::nullopt, 1, 0)).dictations[0].retry_action, "transcribe");
    // Removing the audio_files row is enough to withdraw both offers, although the error code is
    // still set.
    exec(db(), "DELETE FROM audio_files");
    auto no_audio = (*database::list_dictations_page(db(), std::nullopt, 1, 0)).dictations[0];
    EXPECT_EQ(no_audio.audio_size, 0);
    EXPECT_EQ(no_audio.retry_action, "none");
    EXPECT_FALSE(no_audio.cloud_upgrade);
}

// Audio matters only for a new transcription: a failed insert can be repeated without it, a
// timeout cannot. No speech offers nothing even with audio, and blanks around the code do not
// change that.
TEST(RetryKind, FromErrorCodes) {
    EXPECT_EQ(database::retry_kind_for_error_code(std::nullopt, true), "none");
    EXPECT_EQ(database::retry_kind_for_error_code(" no_speech ", true), "none");
    EXPECT_EQ(database::retry_kind_for_error_code("insert_failed", false), "insert");
    EXPECT_EQ(database::retry_kind_for_error_code("timeout", true), "transcribe");
    EXPECT_EQ(database::retry_kind_for_error_code("timeout", false), "none");
}

TEST_F(Listing, AMalformedRowFailsTheListing) {
    save(record("d1", "x"));
    // SQLite keeps text that is not a number as text even in a numeric column, so the wrong type
    // is noticed only when the row is read. One such row fails the whole page instead of being
    // left out.
    exec(db(), "UPDATE dictations SET duration_ms_raw='abc'");
    auto page = database::list_dictations_page(db(), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(page.ok());
    EXPECT_THAT(page.error(), ::testing::HasSubstr("Invalid column type Text at index: 5"));
}

// --- detail --------------------------------------------------------------------------------

TEST_F(Listing, DetailCarriesRunsStatesAndTheDictationJson) {
    auto d = record("d1", "first");
    save(d);
    // Saving the same id again adds a second run and raises the work revision to 2; it does not
    // create another dictation.
    d.text = d.text_original = "second";
    save(d);
    exec(db(), "INSERT INTO lab_raw_responses SELECT selected_run_id,'{\"raw\":1}' FROM dictations");
    // Stores the results as b before a and leaves out the base revision and the prompts, so the
    // JSON check below shows the sorting and the filled-in defaults.
    exec(db(), "UPDATE dictation_runs SET actions_json='{\"applied\":\"short\",\"results\":{\"b\":\"2\",\"a\":\"1\"}}'");
    auto detail = database::load_dictation_detail(db(), "d1");
    ASSERT_TRUE(detail.ok()) << detail.error();
    // The outer value tells whether the read worked, the inner one whether the dictation exists;
    // both are checked before the detail is used.
    ASSERT_TRUE(*detail);
    const auto& dd = **detail;
    ASSERT_EQ(dd.runs.size(), 2u);
    EXPECT_EQ(dd.runs[0].text, "second");  // newest first
    EXPECT_EQ(dd.dictation.raw_response_json, "{\"raw\":1}");
    EXPECT_EQ(dd.recognition_state, database::RecognitionState::Current);
    EXPECT_EQ(dd.insert_state, database::InsertState::None);
    const auto json = database::serialize_detail(dd);
    EXPECT_EQ(json["summary"]["dictation"]["raw_response_json"], "{\"raw\":1}");
    EXPECT_EQ(json::compact(json["runs"][0]["actions"]),
              R"({"applied":"short","baseRevision":null,"results":{"a":"1","b":"2"},"prompts":{}})");
    EXPECT_EQ(json["workRevision"], 2);
    // Lean: only the selected run, no stages and no raw response.
    auto lean = **database::load_dictation_detail_lean(db(), "d1");
    ASSERT_EQ(lean.runs.size(), 1u);
    EXPECT_EQ(lean.runs[0].stages_json, "[]");
    EXPECT_FALSE(lean.dictation.raw_response_json);
    // The lean form leaves the field out entirely rather than writing null.
    EXPECT_FALSE(database::serialize_dictation(lean.dictation).contains("raw_response_json"));
}

TEST_F(Listing, RecognitionAndInsertStates) {
    save(record("d1", "x"));
    // The preferred run differs from the selected one, which means another result is ready to be
    // taken over.
    exec(db(), "UPDATE dictations SET preferred_run_id='other',confirmed_insert_text='x'");
    auto dd = **database::load_dictation_detail(db(), "d1");
    EXPECT_EQ(dd.recognition_state, database::RecognitionState::DeliveryAvailable);
    EXPECT_EQ(dd.insert_state, database::InsertState::None);  // a text without revision
    // The confirmed insert and the notice now carry revision 1, the dictation's current one, so
    // both count. The selected run no longer exists: the recognition source stays empty and the
    // lean detail has no runs, but neither is an error.
    exec(db(), "UPDATE dictations SET confirmed_insert_revision=1,selected_run_id='gone',preferred_run_id=NULL,"
               "delivery_notice='n',delivery_revision=1");
    dd = **database::load_dictation_detail(db(), "d1");
    EXPECT_EQ(dd.insert_state, database::InsertState::Current);
    EXPECT_EQ(dd.recognition_state, database::RecognitionState::Current);
    EXPECT_EQ(dd.delivery_notice, "n");
    EXPECT_EQ(dd.summary.recognition_source, std::nullopt);
    EXPECT_TRUE((**database::load_dictation_detail_lean(db(), "d1")).runs.empty());
    // Raising the work revision to 2 leaves both marks at 1. The insert becomes superseded and the
    // notice disappears, while the confirmed text itself can still be loaded.
    exec(db(), "UPDATE dictations SET work_revision=2");
    dd = **database::load_dictation_detail(db(), "d1");
    EXPECT_EQ(dd.insert_state, database::InsertState::Superseded);
    EXPECT_EQ(dd.delivery_notice, std::nullopt);
    EXPECT_EQ(*database::load_confirmed_insert_text(db(), "d1"), "x");
}

TEST_F(Listing, DetailReadErrors) {
    // An id that is too long is an error, whereas an unknown id of normal length is a successful
    // read with no detail.
    EXPECT_EQ(database::load_dictation_detail(db(), std::string(201, 'a')).error(), "Invalid dictation id.");
    EXPECT_FALSE(*database::load_dictation_detail(db(), "missing"));
    save(record("d1", "x"));
    // Three values the reader has to refuse: an unknown source, a sample rate of 2^32, one more
    // than 32 bits can hold, and actions that are not JSON.
    for (const char* broken : {"UPDATE dictations SET source='spoken'", "UPDATE dictations SET audio_sample_rate=4294967296",
                               "UPDATE dictation_runs SET actions_json='nope'"}) {
        auto guard = database::lock_dictation_db(db());
        // Check constraints are switched off so that the broken value can be stored at all. The
        // savepoint lets each case start again from the intact row.
        ASSERT_TRUE((*guard)->exec("SAVEPOINT s; PRAGMA ignore_check_constraints=ON;").ok());
        ASSERT_TRUE((*guard)->exec(broken).ok()) << broken;
        auto detail = database::query_dictation_detail(**guard, "d1", false);
        EXPECT_FALSE(detail.ok()) << broken;
        ASSERT_TRUE((*guard)->exec("ROLLBACK TO s; RELEASE s; PRAGMA ignore_check_constraints=OFF;").ok());
    }
}

}  // namespace
}  // namespace orvi::test

namespace orvi::database {
namespace {

TEST(SelectedActionList, TheSelectedRunsActionsOrNone) {
    DictationDetail detail;
    DictationRun first, second;
    first.id = "r1";
    first.actions.applied = "shorten";
    second.id = "r2";
    second.actions.applied = "improve";
    second.actions.base_revision = 3;
    second.actions.results["improve"] = "Better.";
    detail.runs = {first, second};
    // No run is selected yet, and the first run must not stand in for it.
    EXPECT_EQ(find_selected_action_list(detail), std::nullopt);
    detail.selected_run_id = "r2";
    auto actions = find_selected_action_list(detail);
    ASSERT_TRUE(actions);
    EXPECT_EQ(actions->applied, "improve");
    EXPECT_EQ(actions->base_revision, 3);
    EXPECT_EQ(actions->results.at("improve"), "Better.");
    // An id that matches none of the runs gives the same answer as no selection, not an error.
    detail.selected_run_id = "deleted";
    EXPECT_EQ(find_selected_action_list(detail), std::nullopt);
}

}  // namespace
}  // namespace orvi::database
