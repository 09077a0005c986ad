// The migrated schema equals the table reference, from a fresh file and from files of older
// layouts (built with the sqlite3 tool), and the data-rewriting steps do what they promise.
#include <gmock/gmock.h>

#include <fstream>
#include <random>
#include <sstream>

#include "sqlite/detail/sqlite.hpp"
#include "fixture.hpp"
#include "support/process.hpp"
#include "support/test_paths.hpp"

namespace orvi::test {
namespace {

namespace fs = std::filesystem;
using database::Connection;

// Builds database files by feeding SQL scripts to the sqlite3 tool, brings them forward with the
// database code and inspects the result. Schemas are compared as text: describe_schema writes one
// out, and a migrated file must give the same text as a fresh one, which in turn must match the
// reference script. Tests of single steps use migrated() to stop the ladder at a chosen version
// and may continue on the same connection, while the others go through open_dictation_database.
// The last test starts from an open database and applies random edits.
const fs::path kFixtures = orvi::testing::paths::db_fixtures;

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the sqlite3 tool on `db` with the scripts joined.
void sqlite3_script(const fs::path& db, const std::vector<std::string>& scripts, const std::string& tail = "") {
    // The script is written next to the database, so the folder of `db` must already exist.
    fs::path script = db.parent_path() / "fixture.sql";
    {
        // The inner block closes the stream, so the whole script is on disk before sqlite3 reads
        // it.
        std::ofstream out(script);
        for (const auto& name : scripts) out << read_text(kFixtures / name) << "\n";
        // The tail comes last, so it can change rows the scripts inserted and set user_version on
        // the finished layout.
        out << tail << "\n";
    }
    using orvi::testing::shell_quote;
    // With -bail sqlite3 stops at the first failing statement and exits with an error code, which
    // the check below turns into a test failure.
    const std::string cmd = "sqlite3 -bail " + shell_quote(db.string()) + " < " + shell_quote(script.string());
    const orvi::testing::ToolRun run = orvi::testing::run_tool(cmd);
    ASSERT_EQ(run.exit_code, 0) << cmd << "\n" << run.output;
}

// Columns, indexes and foreign keys of every object in the main schema, as comparable text.
std::string describe_schema(Connection& conn) {
    std::ostringstream out;
    // Sorting makes the text independent of the order in which objects were created. The automatic
    // indexes of UNIQUE and PRIMARY KEY constraints are left out here but still appear in the
    // index list of their table.
    auto objects = conn.prepare("SELECT type,name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' "
                                "ORDER BY type,name");
    EXPECT_TRUE(objects.ok());
    std::vector<std::pair<std::string, std::string>> names;
    while (*objects->step()) names.emplace_back(*objects->text(0), *objects->text(1));
    auto rows = [&](const std::string& sql) {
        auto stmt = conn.prepare(sql);
        EXPECT_TRUE(stmt.ok()) << sql;
        while (*stmt->step()) {
            out << "  ";
            for (int i = 0; i < stmt->column_count(); ++i) {
                // NULL is spelled out so that a missing default differs from an empty one, and a
                // value that does not read as text is read as an integer. A column id TEXT PRIMARY
                // KEY gives "id|TEXT|0|NULL|1|".
                out << (stmt->is_null(i) ? "NULL" : stmt->text(i).ok() ? *stmt->text(i) : std::to_string(*stmt->int64(i)))
                    << "|";
            }
            out << "\n";
        }
    };
    for (const auto& [type, name] : names) {
        out << type << " " << name << "\n";
        // Indexes, triggers and views add only their type and name; the details below are read per
        // table.
        if (type != "table") continue;
        // The rows come in column order, so a column that a migration adds in another place than
        // the reference counts as a difference.
        rows("SELECT name,type,\"notnull\",dflt_value,pk FROM pragma_table_info('" + name + "')");
        // key=1 keeps the indexed columns and drops the rowid that SQLite appends. An index on (a,
        // b DESC) gives "a:0,b:1".
        rows("SELECT l.name,l.\"unique\",l.origin,l.partial,(SELECT group_concat(name||':'||desc,',') FROM "
             "pragma_index_xinfo(l.name) WHERE key=1) FROM pragma_index_list('" + name + "') l ORDER BY l.name");
        rows("SELECT id,seq,\"table\",\"from\",\"to\",on_update,on_delete FROM pragma_foreign_key_list('" + name +
             "') ORDER BY id,seq");
    }
    return out.str();
}

// Uses a plain Connection, which does not run the migration ladder, so the file is described just
// as the script left it.
std::string describe_file(const fs::path& db) {
    auto conn = Connection::open(db);
    EXPECT_TRUE(conn.ok());
    return describe_schema(*conn);
}

std::string fresh_schema() {
    // Declared before the state so that it is destroyed after it, when the database has been
    // closed.
    orvi::testing::TempDir folder;
    auto state = database::open_dictation_database(folder.path());
    EXPECT_TRUE(state.ok());
    auto db = database::lock_dictation_db(**state);
    return describe_schema(**db);
}

TEST(Schema, FreshFileMatchesTheTableReference) {
    orvi::testing::TempDir folder;
    sqlite3_script(folder / "reference.db", {"schema_v30.sql"});
    const std::string reference = describe_file(folder / "reference.db");
    // Guards the comparison below: two empty descriptions would be equal as well.
    ASSERT_THAT(reference, ::testing::HasSubstr("table dictations"));
    EXPECT_EQ(fresh_schema(), reference);
}

// Each older layout: the scripts that build it, and checks on its data after the migration.
struct OlderLayout {
    // Written to user_version after the scripts, which is where the ladder reads its starting
    // point; 0 selects the file without tables.
    int version;
    // Run in this order, so each script can rely on the layout the ones before it left.
    std::vector<std::string> scripts;
};

class OlderFile : public ::testing::TestWithParam<OlderLayout> {};

TEST_P(OlderFile, MigratesToTheSameSchema) {
    const auto& layout = GetParam();
    orvi::testing::TempDir folder;
    std::vector<std::string> scripts = layout.scripts;
    // Covers a file that exists but holds no tables, as opposed to a folder with no file at all.
    if (layout.version == 0) {
        sqlite3_script(folder / database::kDatabaseFileName, {}, "PRAGMA user_version=0;");
    } else {
        sqlite3_script(folder / database::kDatabaseFileName, scripts,
                       "PRAGMA user_version=" + std::to_string(layout.version) + ";");
    }
    auto opened = database::open_dictation_database(folder.path());
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto& state = **opened;
    // 30 is the newest version; the ladder refuses 31.
    EXPECT_EQ(int_of(state, "PRAGMA user_version"), 30);
    {
        auto db = database::lock_dictation_db(state);
        // The lock is held only inside this block, so the helpers below find the state free again.
        // fresh_schema() opens its own database in another folder and does not need this lock.
        EXPECT_EQ(describe_schema(**db), fresh_schema());
    }
    EXPECT_EQ(text_of(state, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(int_of(state, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

// The old layouts are reached backwards: start from the version 30 schema, apply the down scripts
// from the highest number to the lowest, then insert rows that fit the resulting layout. The lists
// below stop earlier on the same path.
const std::vector<std::string> kDown1 = {"schema_v30.sql", "down_29.sql", "down_22.sql", "down_20.sql",
                                         "down_11.sql",    "down_1.sql",  "data_v1.sql"};
const std::vector<std::string> kDown11 = {"schema_v30.sql", "down_29.sql", "down_22.sql",
                                          "down_20.sql",    "down_11.sql", "data_v11.sql"};
const std::vector<std::string> kDown20 = {"schema_v30.sql", "down_29.sql", "down_22.sql", "down_20.sql",
                                          "data_v20.sql"};
const std::vector<std::string> kDown22 = {"schema_v30.sql", "down_29.sql", "down_22.sql", "data_v22.sql"};
const std::vector<std::string> kDown29 = {"schema_v30.sql", "down_29.sql", "data_v29.sql"};

// The version forms the test name, as in "v11", so each version may appear only once in the list.
INSTANTIATE_TEST_SUITE_P(Versions, OlderFile,
                         ::testing::Values(OlderLayout{0, {}}, OlderLayout{1, kDown1}, OlderLayout{11, kDown11},
                                           OlderLayout{20, kDown20}, OlderLayout{22, kDown22},
                                           OlderLayout{29, kDown29}),
                         [](const auto& info) { return "v" + std::to_string(info.param.version); });

// Opens a fixture of `version` and stops the ladder after `stop` (without the open's repairs).
Connection migrated(orvi::testing::TempDir& folder, int version, const std::vector<std::string>& scripts, int stop) {
    sqlite3_script(folder / "f.db", scripts, "PRAGMA user_version=" + std::to_string(version) + ";");
    auto conn = Connection::open(folder / "f.db");
    EXPECT_TRUE(conn.ok());
    // SQLite sets this per connection and by default leaves it off, so it is switched on before
    // the steps run.
    EXPECT_TRUE(conn->exec("PRAGMA foreign_keys=ON").ok());
    auto status = database::migrate_history_schema_to(*conn, stop);
    EXPECT_TRUE(status.ok()) << status.error();
    return std::move(conn).value();
}

// After a failed query returns -999, a value none of the checks expects, so the caller's
// comparison fails too instead of reading an empty result.
std::int64_t scalar(Connection& conn, const std::string& sql) {
    auto v = conn.query_int64(sql);
    EXPECT_TRUE(v.ok()) << v.error() << "\n" << sql;
    return v.ok() ? *v : -999;
}

TEST(Migration, Version11SeedsAndRenumbersTheLearningQueue) {
    orvi::testing::TempDir folder;
    auto conn = migrated(folder, 11, kDown11, 12);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM dict_learning_work"), 1);
    // Packs two columns into one number: revision 1 and processed_revision 0 give 10, while a row
    // already processed once would give 11.
    EXPECT_EQ(scalar(conn, "SELECT revision*10+processed_revision FROM dict_learning_work WHERE dictation_id='d-usable'"), 10);
    // The ladder goes on from where the connection stands. Stopping at 14 and again at 16 shows
    // that the revision rises by one in each stretch, which a single run to the end would hide.
    ASSERT_TRUE(database::migrate_history_schema_to(conn, 14).ok());
    EXPECT_EQ(scalar(conn, "SELECT revision FROM dict_learning_work WHERE dictation_id='d-usable'"), 2);
    ASSERT_TRUE(database::migrate_history_schema_to(conn, 16).ok());
    EXPECT_EQ(scalar(conn, "SELECT revision FROM dict_learning_work WHERE dictation_id='d-usable'"), 3);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM dict_learning_work WHERE observations_json='[]'"), 1);
    // Step 16 drops learned terms, step 18 the obsolete state keys and the step-8 column.
    ASSERT_TRUE(database::migrate_history_schema(conn).ok());
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM dict_terms"), 1);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM pragma_table_info('dict_terms') WHERE name='last_used_day'"), 0);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM dict_state WHERE key='active_day'"), 0);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM dictations WHERE slot='transcription'"), 3);
}

TEST(Migration, Version20MovesReviewAttemptsToObservationPairs) {
    orvi::testing::TempDir folder;
    auto conn = migrated(folder, 20, kDown20, 21);
    auto obs = conn.prepare("SELECT observations_json FROM dict_learning_work WHERE dictation_id='d-reviewed'");
    // step() yields true when there is a row, so this also proves that the work row survived.
    ASSERT_TRUE(obs->step().value());
    auto parsed = dictionary::parse_observations_json(*obs->text(0));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ASSERT_EQ(parsed->size(), 1u);  // the model observation is gone
    EXPECT_EQ((*parsed)[0].source, "inapp");
    auto attempt = conn.prepare("SELECT pair_key,attempts,reviewed_source FROM dict_review_attempts WHERE "
                                "dictation_id='d-reviewed'");
    ASSERT_TRUE(attempt->step().value());
    // The key is compared with what observation_pair_key computes for the stored observation, so
    // the migration and the running code must agree on its form.
    EXPECT_EQ(*attempt->text(0), dictionary::observation_pair_key((*parsed)[0]));
    EXPECT_EQ(*attempt->int64(1), 1);
    EXPECT_EQ(*attempt->text(2), "inapp");
    // A second step without a row shows that there is exactly one attempt for this dictation.
    EXPECT_FALSE(attempt->step().value());
    // Not yet reviewed: no attempt and no reviewed source.
    EXPECT_EQ(scalar(conn, "SELECT attempts FROM dict_review_attempts WHERE dictation_id='d-pending'"), 0);
    // The disagreement hit is gone and its proposal went back to watching, then away (no hits).
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM dict_candidate_hits"), 0);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM dict_candidates"), 0);
}

TEST(Migration, Version22And29RewriteSlotsNamesAndSources) {
    orvi::testing::TempDir a;
    // This file climbs from 22 to 30, while the second one below starts at 29 and so takes only
    // the last step.
    auto v22 = migrated(a, 22, kDown22, 30);
    EXPECT_EQ(scalar(v22, "SELECT COUNT(*) FROM dictations WHERE slot!='transcription'"), 0);
    EXPECT_EQ(scalar(v22, "SELECT COUNT(*) FROM dictation_runs WHERE slot!='transcription'"), 0);
    // The two matches also show that the table has rows, so the zero counts above do not pass on
    // an empty table.
    EXPECT_EQ(scalar(v22, "SELECT COUNT(*) FROM dictations WHERE recipe_name IN ('Direkt','Korrektur')"), 2);
    EXPECT_EQ(scalar(v22, "SELECT COUNT(*) FROM dictation_runs WHERE recipe_name IN ('Direkt','Korrektur')"), 2);
    orvi::testing::TempDir b;
    auto v29 = migrated(b, 29, kDown29, 30);
    // A missing row and a row with another source both give 0, so 1 proves that the row exists and
    // has the right source.
    EXPECT_EQ(scalar(v29, "SELECT COUNT(*) FROM dictations WHERE id='d-selected' AND source='written'"), 1);
    EXPECT_EQ(scalar(v29, "SELECT COUNT(*) FROM dictations WHERE id='d-spoken' AND source='dictation'"), 1);
}

TEST(Migration, Version1WithTitleAttemptedPassesStepTwo) {
    orvi::testing::TempDir folder;
    // Stops right after step 2, so no later step can have set the value checked below.
    auto conn = migrated(folder, 1, kDown1, 2);
    EXPECT_EQ(scalar(conn, "PRAGMA user_version"), 2);
    EXPECT_EQ(scalar(conn, "SELECT title_attempted FROM sessions WHERE id='s1'"), 1);
}

TEST(Migration, AFailedStepKeepsTheVersionAndRunsAgainNextTime) {
    orvi::testing::TempDir folder;
    // The tail runs after the data script, so the row it changes exists. Its observation has only
    // an id and a source, which makes the step from 20 to 21 fail.
    sqlite3_script(folder / database::kDatabaseFileName, kDown20,
                   "UPDATE dict_learning_work SET observations_json='[{\"id\":1,\"source\":\"inapp\"}]' WHERE dictation_id='d-pending';"
                   "PRAGMA user_version=20;");
    auto failed = database::open_dictation_database(folder.path());
    ASSERT_FALSE(failed.ok());
    {
        // This connection lives only inside the block and is closed before the database is opened
        // again.
        auto conn = Connection::open(folder / database::kDatabaseFileName);
        EXPECT_EQ(scalar(*conn, "PRAGMA user_version"), 20);
        // Step 21 creates this table. Its absence shows that the failed step was rolled back as a
        // whole, so a second run starts from an unchanged version 20 layout.
        EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name='dict_review_attempts'"), 0);
        // An empty list removes the cause of the failure, and the next open can climb from 20 to
        // 30.
        ASSERT_TRUE(conn->exec("UPDATE dict_learning_work SET observations_json='[]' WHERE dictation_id='d-pending'").ok());
    }
    auto opened = database::open_dictation_database(folder.path());
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(int_of(**opened, "PRAGMA user_version"), 30);
}

TEST(Migration, UnknownVersionsAreRefusedUntouched) {
    // One version above the newest and one below zero, each with its own message.
    for (auto [version, message] : {std::pair{31, "Unsupported database version 31."},
                                    std::pair{-1, "Unsupported database migration version -1."}}) {
        orvi::testing::TempDir folder;
        sqlite3_script(folder / database::kDatabaseFileName, {}, "PRAGMA user_version=" + std::to_string(version) + ";");
        auto opened = database::open_dictation_database(folder.path());
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), message);
        auto conn = Connection::open(folder / database::kDatabaseFileName);
        // The file started without tables, so 0 shows that the refused open created nothing.
        EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM sqlite_master"), 0);
    }
}

// Random saves, edits and deletions leave the file, its foreign keys and the search index sound.
TEST_F(OpenDatabase, IntegrityHoldsAfterRandomEdits) {
    // A fixed seed gives the same numbers on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // The words with letters outside ASCII put multi-byte text through the search index as well.
    const std::vector<std::string> words = {"alpha", "Straße", "beta", "café", "gamma", "δέλτα"};
    for (int i = 0; i < 120; ++i) {
        // Only 25 ids for 120 rounds, so saves often hit an existing row and edits may hit a
        // missing one.
        std::string id = "d" + std::to_string(rng() % 25);
        std::string text;
        // The limit is drawn anew before each pass. The first pass always runs, since 0 is below
        // any limit from 1 to 5, and a sixth never does, so a text has one to five words.
        for (int w = 0; w < 1 + static_cast<int>(rng() % 5); ++w) text += words[rng() % words.size()] + " ";
        // Two of the five values save, so rows are added more often than deleted.
        switch (rng() % 5) {
            case 0:
            case 1: {
                auto d = record(id, text);
                if (rng() % 2) d.text_original = "orig " + text;
                save(d);
                break;
            }
            // The id may have no row, so the result of a rename, like that of the reference text
            // below, is ignored.
            case 2: (void)database::rename_dictation_row(db(), id, text); break;
            // Deleting has to succeed even when the id has no row.
            case 3: ASSERT_TRUE(database::delete_dictation_row(db(), id).ok()); break;
            default: (void)database::set_reference_text(db(), id, text); break;
        }
    }
    EXPECT_EQ(text_of(db(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
    exec(db(), "INSERT INTO dictation_search(dictation_search) VALUES('integrity-check')");
    // In FTS5 a non-zero rank also compares the index with an external content table, which finds
    // entries that no longer match their rows.
    exec(db(), "INSERT INTO dictation_search(dictation_search, rank) VALUES('integrity-check', 1)");
}

}  // namespace
}  // namespace orvi::test
