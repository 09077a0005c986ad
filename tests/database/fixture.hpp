// History database test kit: a fresh application data folder with an opened database, small
// SQL helpers and a record builder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "database/detail/history.hpp"
#include "support/temp_dir.hpp"

namespace orvi::test {

// ASSERT needs a function returning void, and it leaves only this helper: after a failure the
// calling test carries on with the failure recorded.
inline void exec(database::DatabaseState& state, const std::string& sql) {
    auto db = database::lock_dictation_db(state);
    ASSERT_TRUE(db.ok()) << db.error();
    auto status = (*db)->exec(sql);
    ASSERT_TRUE(status.ok()) << status.error() << "\n" << sql;
}

// Returns -999 when the query fails, so a comparison with a real count fails as well.
inline std::int64_t int_of(database::DatabaseState& state, const std::string& sql) {
    auto db = database::lock_dictation_db(state);
    EXPECT_TRUE(db.ok());
    auto value = (*db)->query_int64(sql);
    EXPECT_TRUE(value.ok()) << value.error() << "\n" << sql;
    return value.ok() ? *value : -999;
}

// The first column of the first row as text (nothing for NULL or no row).
inline std::optional<std::string> text_of(database::DatabaseState& state, const std::string& sql) {
    // The lock stays held until return because the statement works on the locked connection.
    auto db = database::lock_dictation_db(state);
    EXPECT_TRUE(db.ok());
    auto stmt = (*db)->prepare(sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error() << "\n" << sql;
    if (!stmt.ok()) return std::nullopt;
    auto row = stmt->step();
    if (!row.ok() || !*row || stmt->is_null(0)) return std::nullopt;
    // A value that cannot be read as text gives this marker, which keeps it apart from NULL or no
    // row.
    return stmt->text(0).value_or("<not text>");
}

// Tests rely on these fixed values, for example 1234 ms as 1.234 in the CSV, and change single
// fields on the returned copy.
inline database::Dictation record(const std::string& id, const std::string& text,
                                  const std::string& created_at = "2026-12-01T10:00:00+00:00") {
    database::Dictation d;
    d.id = id;
    d.created_at = created_at;
    d.updated_at = created_at;
    d.text = text;
    d.text_original = text;
    d.slot = "transcription";
    d.recipe_id = "direct";
    d.recipe_name = "Direkt";
    d.language = "de";
    d.duration_ms_raw = 1234;
    d.duration_ms_sent = 1000;
    d.credits_used = 0.5;
    d.total_ms = 321;
    return d;
}

// An opened database in its own folder.
struct OpenDatabase : ::testing::Test {
    orvi::testing::TempDir folder;
    std::shared_ptr<database::DatabaseState> state;

    void SetUp() override { reopen(); }
    void reopen() {
        // Gives up the fixture's own hold on the old database before the folder is opened again.
        state.reset();
        auto opened = database::open_dictation_database(folder.path());
        ASSERT_TRUE(opened.ok()) << opened.error();
        state = *opened;
    }
    // Valid only after reopen() has succeeded, since it dereferences the pointer without a check.
    database::DatabaseState& db() { return *state; }
    void save(const database::Dictation& d) {
        auto saved = database::save_dictation_record(*state, d);
        ASSERT_TRUE(saved.ok()) << saved.error();
    }
};

}  // namespace orvi::test
