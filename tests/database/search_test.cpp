// Search matches: a query of several words matched on all but the last through the index and
// the last word's prefix tested on the rows found must give exactly what FTS5 gives for the
// whole expression, prefix term included.
#include <gmock/gmock.h>

#include "fixture.hpp"
#include "sqlite/detail/full_text.hpp"

namespace orvi::test {
namespace {

using database::SearchForm;

class Search : public OpenDatabase {
protected:
    void SetUp() override {
        OpenDatabase::SetUp();
        struct Row {
            const char* title;
            const char* text;
        };
        // Folding, separators, words inside words, titles and texts apart, times that tie.
        static const Row rows[] = {
            {"Plan", "Abendessen mit Café und Straße"},
            {"", "abends im CAFE an der Strasse planning"},
            {"Alpha", "beta gamma planet"},
            {"beta", "alpha-beta e-mail z.B. l'amour"},
            {"", "say \"hi\" there: plan plan plan"},
            {"Ärger", "ärgerlich naïve Noël 2026-12-01"},
            {"", "東京タワー und 東京 plan"},
            {"", "foo&bar bar-baz bar baz"},
            {"Zebra", "crossing the street with a plan"},
            {"", "NOT OR AND NEAR col: plan* (x) ^y"},
            {"", "drop table dictations; select plan"},
            {"", "e\xCC\x81t\xC3\xA9 cafe\xCC\x81 plan"},  // combining acute accents
            {"Straßenbahn", "planlos"},
            {"", "x"},
        };
        std::string sql;
        int i = 0;
        for (const auto& row : rows) {
            for (int copy = 0; copy < 3; ++copy, ++i) {
                const std::string at = "2026-01-0" + std::to_string(1 + (i * 7) % 5) + "T10:00:00+00:00";
                auto conn = database::lock_dictation_db(db());
                auto ins = (*conn)->prepare(
                    "INSERT INTO dictations(id,title,created_at,updated_at,last_activity_at,text,slot,recipe_id,"
                    "recipe_name,language) VALUES(?1,?2,?3,?3,0,?4,'transcription','direct','Direkt','de')");
                ASSERT_TRUE(ins.ok()) << ins.error();
                ins->bind(1, "d" + std::to_string(i)).bind(2, row.title).bind(3, at).bind(4, row.text);
                ASSERT_TRUE(ins->run().ok());
            }
        }
    }

    // What FTS5 matches for the whole expression, ascending.
    std::vector<std::int64_t> prefix_term(const std::string& query) {
        auto conn = database::lock_dictation_db(db());
        auto stmt = (*conn)->prepare(database::search_matches_sql());
        EXPECT_TRUE(stmt.ok()) << stmt.error();
        stmt->bind(1, *database::search_expression(query));
        std::vector<std::int64_t> out;
        while (true) {
            auto row = stmt->step();
            EXPECT_TRUE(row.ok()) << row.error() << " for " << query;
            if (!row.ok() || !*row) break;
            out.push_back(*stmt->int64(0));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    Result<database::SearchMatches> matches(const std::string& query, std::int64_t budget) {
        auto conn = database::lock_dictation_db(db());
        return database::search_matches(**conn, query, budget);
    }

    // The listing's page against the single statement over every matching row.
    void expect_page_as_sorted(const std::string& query) {
        std::vector<std::string> expected;
        {
            auto conn = database::lock_dictation_db(db());
            auto stmt = (*conn)->prepare(
                "SELECT d.id FROM dictations d JOIN dictation_search ON dictation_search.rowid=d.doc_id WHERE "
                "dictation_search MATCH ?1 ORDER BY d.created_at DESC, d.doc_id DESC LIMIT 51");
            stmt->bind(1, *database::search_expression(query));
            while (*stmt->step()) expected.push_back(*stmt->text(0));
        }
        auto page = database::list_dictations_page(db(), query, 50, 0);
        ASSERT_TRUE(page.ok()) << page.error();
        std::vector<std::string> listed;
        for (const auto& s : page->dictations) listed.push_back(s.id);
        if (page->next_offset) listed.push_back("(more)");
        if (expected.size() > 50) expected.back() = "(more)";
        EXPECT_EQ(listed, expected) << query;
    }
};

TEST_F(Search, BothFormsMatchTheSameRows) {
    struct Case {
        std::string query;
        SearchForm form;  // the form the query takes with room for every row
    };
    const Case cases[] = {
        {"café stra", SearchForm::PrefixFilter},         // diacritics and ß as FTS5 folds them
        {"CAFE STRASS", SearchForm::PrefixFilter},
        {"cafe stra\xC3", SearchForm::PrefixFilter},     // a letter cut in its bytes, as typing can
        {"plan pla", SearchForm::PrefixFilter},          // the prefix word also an exact word
        {"plan plan", SearchForm::PrefixFilter},
        {"plan p", SearchForm::PrefixFilter},            // one letter
        {"alpha bet", SearchForm::PrefixFilter},         // words in title and text apart
        {"beta alpha-be", SearchForm::PrefixFilter},     // the last word a phrase of two tokens
        {"plan bar-ba", SearchForm::PrefixFilter},
        {"plan bar-baz", SearchForm::PrefixFilter},
        {"bar baz-ba", SearchForm::PrefixFilter},        // phrase absent, its words present
        {"plan baz-", SearchForm::PrefixFilter},
        {"plan e-ma", SearchForm::PrefixFilter},
        {"z.b. l'am", SearchForm::PrefixFilter},
        {"ärger NOË", SearchForm::PrefixFilter},
        {"arger naive 2026-1", SearchForm::PrefixFilter},
        {"東京 東京タ", SearchForm::PrefixFilter},
        {"plan 東", SearchForm::PrefixFilter},
        {"ete cafe", SearchForm::PrefixFilter},          // combining marks
        {"plan \"hi", SearchForm::PrefixFilter},         // quotes are text
        {"say \"hi\"", SearchForm::PrefixFilter},
        {"\"hi\" the", SearchForm::PrefixFilter},
        {"NOT plan", SearchForm::PrefixFilter},          // query syntax is text
        {"plan OR", SearchForm::PrefixFilter},
        {"col: plan*", SearchForm::PrefixFilter},
        {"(x) ^y", SearchForm::PrefixFilter},
        {"near(plan pla", SearchForm::PrefixFilter},
        {"select plan'); DROP TABLE dictations; --", SearchForm::PrefixTerm},  // "--" holds no token
        {"plan'); DROP TABLE dictations; SELECT dic", SearchForm::PrefixFilter},
        {"plan\xC2\xA0pla\tplann", SearchForm::PrefixFilter},  // other white space
        {"straßenbahn planl", SearchForm::PrefixFilter},
        {"plan zzz", SearchForm::PrefixFilter},          // nothing begins so
        {"zzz plan", SearchForm::PrefixFilter},
        {"& plan", SearchForm::PrefixTerm},              // the other words hold no token
        {"\" - pla", SearchForm::PrefixTerm},
        {"plan &", SearchForm::PrefixTerm},              // the last word holds none
        {"plan", SearchForm::PrefixTerm},                // one word
        {"pl", SearchForm::PrefixTerm},
        {"&", SearchForm::PrefixTerm},
    };
    bool some_found = false;
    for (const auto& c : cases) {
        const auto expected = prefix_term(c.query);
        some_found = some_found || !expected.empty();
        auto found = matches(c.query, 1'000'000);
        ASSERT_TRUE(found.ok()) << found.error() << " for " << c.query;
        EXPECT_EQ(found->doc_ids, expected) << c.query;
        EXPECT_EQ(found->form, c.form) << c.query;
        expect_page_as_sorted(c.query);
    }
    EXPECT_TRUE(some_found);
    EXPECT_EQ(prefix_term("cafe stra\xC3").size(), 6u) << "the cut letter is dropped, as FTS5 reads it";
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dictations"), 42) << "the query text never ran as SQL";
}

TEST_F(Search, AQueryWithANulFaresAsTheWholeExpressionDoes) {
    for (const std::string& query : {std::string("plan pl\0a", 9), std::string("pl\0an pla", 10)}) {
        auto conn = database::lock_dictation_db(db());
        auto stmt = (*conn)->prepare(database::search_matches_sql());
        stmt->bind(1, *database::search_expression(query));
        auto whole = stmt->run();
        auto found = database::search_page_rows(**conn, query, 50, 0);
        EXPECT_EQ(found.ok(), whole.ok()) << (found.ok() ? whole.error() : found.error());
        if (found.ok()) {
            EXPECT_EQ(found->form, SearchForm::PrefixTerm);
        }
    }
}

TEST_F(Search, ManyRowsToTestReadThePrefixTermInstead) {
    // A budget below the rows that hold "plan" falls back to the prefix term, one that holds them
    // all does not; the rows are the same.
    const std::string query = "plan pla";
    const auto expected = prefix_term(query);
    const auto rows = int_of(db(), "SELECT COUNT(*) FROM dictation_search WHERE dictation_search MATCH '\"plan\"'");
    ASSERT_GT(rows, 10);
    for (const auto& [budget, form] : {std::pair{std::int64_t{1}, SearchForm::PrefixTerm},
                                       std::pair{rows - 1, SearchForm::PrefixTerm},
                                       std::pair{rows, SearchForm::PrefixFilter}}) {
        auto found = matches(query, budget);
        ASSERT_TRUE(found.ok()) << found.error();
        EXPECT_EQ(found->doc_ids, expected) << budget;
        EXPECT_EQ(found->form, form) << budget;
    }
}

TEST_F(Search, FunctionsFoldWithTheTablesTokenizer) {
    auto conn = database::lock_dictation_db(db());
    auto count = (*conn)->prepare(std::string("SELECT ") + sqlite::kTokenCountFunction +
                                  "(dictation_search,?1) FROM dictation_search LIMIT 1");
    ASSERT_TRUE(count.ok()) << count.error();
    for (const auto& [text, tokens] : {std::pair{"", 0}, std::pair{" & - \" ", 0}, std::pair{"Straße", 1},
                                       std::pair{"alpha-beta e-mail", 4}, std::pair{"東京 タワー", 2}}) {
        count->reset();
        count->bind(1, text);
        ASSERT_TRUE(*count->step());
        EXPECT_EQ(*count->int64(0), tokens) << text;
    }
    // A phrase without tokens is refused rather than matching every row.
    auto filter = (*conn)->prepare(database::search_prefix_filter_sql());
    ASSERT_TRUE(filter.ok()) << filter.error();
    filter->bind(1, "\"plan\"").bind(2, "&").bind(3, 100);
    EXPECT_FALSE(filter->step().ok());
}

}  // namespace
}  // namespace orvi::test
