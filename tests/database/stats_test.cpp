// Usage overviews, lab figures, audio storage, and the text actions' dictionary snapshot.
#include <gmock/gmock.h>

#include <fstream>

#include "base/time.hpp"
#include "fixture.hpp"

namespace orvi::test {
namespace {

// Stores hand-made rows in a test database and checks the figures computed from them: usage per
// period, lab figures per recipe, the size of the audio folder and the dictionary snapshot. The
// statistics read what `save` or plain SQL has stored, so rows are written first and figures
// computed again after a change. The snapshot tests compare pointers, because the question there
// is whether the cache handed out the same object.
class Stats : public OpenDatabase {
protected:
    void spoken(const std::string& id, int words, std::int64_t ms, const std::string& created_at,
                std::optional<std::string> error = std::nullopt) {
        std::string text;
        // Words are joined by a no-break space, so the expected counts hold only if the word count
        // splits on U+00A0 too.
        for (int i = 0; i < words; ++i) text += (i ? "\u00a0w" : "w");
        auto d = record(id, text, created_at);
        d.duration_ms_raw = ms;
        d.error_code = error;
        save(d);
    }
};

TEST_F(Stats, EmptyHistoryGivesZeros) {
    auto o = *database::compute_stats_overviews(db());
    // Comparing the compact text pins key order and number form as well as values. With no spoken
    // time, wpm must come out as 0 rather than as a division by zero.
    EXPECT_EQ(json::compact(database::serialize_overviews(o)),
              R"({"all":{"savedMs":0,"spokenMs":0,"words":0,"wpm":0,"count":0},)"
              R"("week":{"savedMs":0,"spokenMs":0,"words":0,"wpm":0,"count":0},)"
              R"("month":{"savedMs":0,"spokenMs":0,"words":0,"wpm":0,"count":0}})");
    auto lab = *database::compute_lab_stats(db());
    EXPECT_EQ(json::compact(database::serialize_lab_stats(lab)),
              R"({"dictationCount":0,"spokenMs":0,"creditsUsed":0.0,"correctedCount":0,"cutSavedPercent":0.0,"recipes":[]})");
}

TEST_F(Stats, PeriodsWordsSavedTimeAndSpeed) {
    const auto now = system_wall_clock().now();
    const auto at = [&](int days_ago) { return time::rfc3339_utc(now - std::chrono::hours(24 * days_ago)); };
    spoken("recent", 30, 60000, at(1));
    spoken("month", 10, 60000, at(20));
    spoken("old", 5, 1000, at(100));
    // Left out of count, words and time, or its 50 words would show in the week's 31 (30 from
    // `recent`, 1 from `empty-code`).
    spoken("failed", 50, 1000, at(1), "internal");
    spoken("empty-code", 1, 1000, at(1), "");
    auto written = record("written", "lots of words here", at(1));
    written.source = database::DictationSource::Written;
    save(written);
    auto o = *database::compute_stats_overviews(db());
    EXPECT_EQ(o.week.count, 2);
    EXPECT_EQ(o.week.words, 31);
    // Each word is worth 2000 ms, less the time spoken: 62000 - 61000 leaves 1000 ms saved.
    EXPECT_EQ(o.week.saved_ms, 31 * 2000 - 61000);
    EXPECT_EQ(o.month.count, 3);
    // The month adds 10 words but a whole minute, so 82000 - 121000 gives -39000; a loss is kept,
    // not cut off at zero.
    EXPECT_EQ(o.month.saved_ms, 41 * 2000 - 121000);
    EXPECT_EQ(o.all.count, 4);
    // All 46 words in 122000 ms give 22.6, which integer division brings to 22.
    EXPECT_EQ(o.all.wpm, 46 * 60000 / 122000);
    // Ten words in a minute: 40 s lost, 10 words per minute.
    exec(db(), "DELETE FROM dictations WHERE id!='month'");
    o = *database::compute_stats_overviews(db());
    EXPECT_EQ(o.all.saved_ms, -40000);
    EXPECT_EQ(o.all.wpm, 10);
}

TEST_F(Stats, LabFiguresPerRecipe) {
    auto a = record("a", "x");
    a.duration_ms_raw = 1000;
    a.duration_ms_sent = 800;
    save(a);
    auto b = record("b", "y");
    b.recipe_id = "fail";
    b.recipe_name = "Zeta";
    b.error_code = "internal";
    b.duration_ms_raw = 1000;
    b.duration_ms_sent = 1200;
    save(b);
    auto w = record("w", "z");
    w.source = database::DictationSource::Written;
    w.credits_used = 2.0;
    save(w);
    ASSERT_TRUE(*database::set_reference_text(db(), "a", "ref"));
    auto lab = *database::compute_lab_stats(db());
    EXPECT_EQ(lab.dictation_count, 2);
    EXPECT_EQ(lab.spoken_ms, 2000);
    EXPECT_EQ(lab.corrected_count, 1);
    EXPECT_DOUBLE_EQ(lab.credits_used, 3.0);  // written runs count here
    EXPECT_DOUBLE_EQ(lab.cut_saved_percent, 0.0);  // sent exceeds raw overall
    ASSERT_EQ(lab.recipes.size(), 2u);
    EXPECT_EQ(lab.recipes[0].recipe_name, "Direkt");
    EXPECT_DOUBLE_EQ(lab.recipes[0].average_total_ms, 321);
    EXPECT_EQ(lab.recipes[1].recipe_id, "fail");
    // This recipe has no successful run to average, so the result is 0; the failed run's time does
    // not enter.
    EXPECT_DOUBLE_EQ(lab.recipes[1].average_total_ms, 0);
    EXPECT_DOUBLE_EQ(lab.recipes[1].error_rate_percent, 100);
    exec(db(), "UPDATE dictations SET duration_ms_sent=500");
    EXPECT_DOUBLE_EQ((*database::compute_lab_stats(db())).cut_saved_percent, 50.0);
    // An empty error code is no error: the run counts as a success of its recipe.
    exec(db(), "UPDATE dictation_runs SET error_code='' WHERE recipe_id='direct'");
    const auto blank = *database::compute_lab_stats(db());
    EXPECT_DOUBLE_EQ(blank.recipes[0].error_rate_percent, 0);
    EXPECT_DOUBLE_EQ(blank.recipes[0].average_total_ms, 321);
}

TEST_F(Stats, AudioStorageCountsRegularFilesOnly) {
    { std::ofstream(db().audio_folder / "a.ogg") << "12345"; }
    { std::ofstream(db().audio_folder / "b.wav") << "123"; }
    std::filesystem::create_directory(db().audio_folder / "sub");
    // Following the link would count `a.ogg` twice and give 13 bytes in 3 files instead of 5 + 3
    // bytes in 2.
    std::filesystem::create_symlink(db().audio_folder / "a.ogg", db().audio_folder / "link.ogg");
    auto s = *database::compute_audio_storage_stats(db());
    EXPECT_EQ(s.bytes, 8);
    EXPECT_EQ(s.file_count, 2);
    std::filesystem::remove_all(db().audio_folder);
    EXPECT_FALSE(database::compute_audio_storage_stats(db()).ok());
}

// --- dictionary snapshot ---------------------------------------------------------------

TEST(TermKey, TrimsLowersAndFoldsDashesAndApostrophes) {
    EXPECT_EQ(database::dict_term_key("  Straße\u2013Café\u2019s "), "straße-café's");
    // A capital sigma at the end of a word becomes ς, not σ, so lowering letter by letter without
    // context would give a different key.
    EXPECT_EQ(database::dict_term_key("ΟΔΟΣ"), "οδος");
    EXPECT_EQ(database::dict_term_key("a\u2010b\u2015c"), "a-b-c");
}

TEST_F(Stats, SnapshotIsCachedUntilTheTermsChange) {
    // `beta` goes in before `Alpha` to show that the snapshot is sorted. A term of blanks and one
    // of 121 characters are dropped, while 120 is still within the limit.
    exec(db(), "INSERT INTO dict_terms(term_key,term,origin,created_at) VALUES('b','beta','manual','t'),('a','Alpha','manual','t'),"
               "('blank','   ','manual','t'),('long','" + std::string(121, 'x') + "','manual','t'),('edge','" +
                   std::string(120, 'y') + "','manual','t')");
    exec(db(), "INSERT INTO dict_terms(term_key,term,origin,created_at,archived_at) VALUES('old','Old','manual','t','t')");
    auto first = *database::dictionary_snapshot_for_actions(db());
    ASSERT_EQ(first->size(), 3u);
    EXPECT_EQ((*first)[0].entry.term, "Alpha");
    // The row's `term_key` is `a`, so this key is derived from the term and not read from the
    // column.
    EXPECT_EQ((*first)[0].key, "alpha");
    EXPECT_EQ((*first)[2].entry.term, std::string(120, 'y'));
    EXPECT_EQ((*database::dictionary_snapshot_for_actions(db())).get(), first.get());
    exec(db(), "UPDATE dict_terms SET use_count=9 WHERE term_key='a'");
    auto same = *database::dictionary_snapshot_for_actions(db());
    EXPECT_EQ(same.get(), first.get());
    // A changed use count alone does not renew the snapshot, so its `use_count` may be out of date
    // and must not be read as current.
    EXPECT_EQ((*same)[0].entry.use_count, 0);
    for (const char* change : {"UPDATE dict_terms SET term='Alpha2' WHERE term_key='a'",
                               "UPDATE dict_terms SET archived_at='t' WHERE term_key='a'",
                               "UPDATE dict_terms SET archived_at=NULL WHERE term_key='a'",
                               "DELETE FROM dict_terms WHERE term_key='b'"}) {
        // Holding `before` keeps the old snapshot alive, so a new one cannot land at the same
        // address and look unchanged.
        auto before = *database::dictionary_snapshot_for_actions(db());
        exec(db(), change);
        EXPECT_NE((*database::dictionary_snapshot_for_actions(db())).get(), before.get()) << change;
    }
}

TEST_F(Stats, SnapshotNoticesChangesByAnotherConnection) {
    auto first = *database::dictionary_snapshot_for_actions(db());
    EXPECT_TRUE(first->empty());
    {
        // SQLite's change counters on the first connection do not count writes made through a
        // second one, so a cache relying on them alone would still return the empty snapshot.
        auto other = database::Connection::open(folder / "orvi-typing.db");
        ASSERT_TRUE(other->exec("INSERT INTO dict_terms(term_key,term,origin,created_at) VALUES('z','Zed','manual','t')").ok());
    }
    auto second = *database::dictionary_snapshot_for_actions(db());
    EXPECT_EQ(second->size(), 1u);
}

}  // namespace
}  // namespace orvi::test
