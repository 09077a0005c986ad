// History statistics (usage overviews, lab figures, audio storage) and the dictionary
// snapshot that text actions use, cached by the per-connection revision and data_version.
#include <limits>

#include "base/files.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "database/detail/audio_write.hpp"
#include "database/detail/history.hpp"

namespace orvi::database {

namespace fs = std::filesystem;

namespace {

constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();

// Clamps at the 64-bit limits instead of wrapping. Addition can overflow only when both operands
// have the same sign, so the sign of b alone tells which limit was passed.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kI64Max : kI64Min;
    return out;
}

// Counts the changes from blank to non-blank, so runs of blanks and blanks at either end add
// nothing: "hi  you " gives 2, and an empty text gives 0.
std::int64_t count_words(std::string_view text) {
    std::int64_t words = 0;
    bool in_word = false;
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The UTF-8 lead byte gives the length of the character. A stray continuation byte counts
        // as one byte, and substr shortens a sequence cut off at the end, so i moves on by at
        // least one and stays within the text.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        std::string_view ch = text.substr(i, len);
        bool space = unicode::is_blank(ch);
        if (!space && !in_word) ++words;
        in_word = !space;
        i += ch.size();
    }
    return words;
}

// Derives saved_ms and wpm from the finished totals, so it has to run after the last add. Each
// word is credited with 2000 ms, less the time spoken: 30 words in 10000 ms give 60000 - 10000 =
// 50000 saved and 30 * 60000 / 10000 = 180 wpm. Slow speech makes saved_ms negative: 1 word in
// 5000 ms gives -3000.
void finish(StatsOverview& o) {
    std::int64_t credit = 0;
    if (__builtin_mul_overflow(o.words, std::int64_t{2000}, &credit)) credit = o.words > 0 ? kI64Max : kI64Min;
    // The lowest 64-bit value has no positive counterpart, so negating it would overflow; the
    // highest value stands in for it.
    o.saved_ms = sat_add(credit, o.spoken_ms == kI64Min ? kI64Max : -o.spoken_ms);
    // Guards the division below; without any spoken time the speed is reported as 0.
    if (o.spoken_ms <= 0) {
        o.wpm = 0;
    } else {
        // words × 60000 may exceed 64 bits for absurd totals; compute in 128 bits.
        __int128 wpm = static_cast<__int128>(o.words) * 60000 / o.spoken_ms;
        o.wpm = wpm > kI64Max ? kI64Max : static_cast<std::int64_t>(wpm);
    }
}

void add(StatsOverview& o, std::int64_t words, std::int64_t spoken) {
    o.count = sat_add(o.count, 1);
    o.words = sat_add(o.words, words);
    o.spoken_ms = sat_add(o.spoken_ms, spoken);
}

OrderedJson overview_json(const StatsOverview& o) {
    return OrderedJson{{"savedMs", o.saved_ms}, {"spokenMs", o.spoken_ms}, {"words", o.words}, {"wpm", o.wpm},
                       {"count", o.count}};
}

}  // namespace

OrderedJson serialize_overviews(const StatsOverviews& o) {
    return OrderedJson{{"all", overview_json(o.all)}, {"week", overview_json(o.week)}, {"month", overview_json(o.month)}};
}

// One pass fills three overlapping totals: a row from 3 days ago goes into all, month and week,
// one from 10 days ago into all and month. Written dictations and rows with a non-empty error code
// are left out by the query. An error in any step ends the call without partial figures.
Result<StatsOverviews> compute_stats_overviews(DatabaseState& state) {
    const WallTime now = system_wall_clock().now();
    // The cutoffs lie 7 and 30 days back and are compared with created_at as plain strings below.
    // That gives the order in time only while the stored stamps have the same UTC layout as
    // rfc3339_utc produces.
    const std::string week_cutoff = time::rfc3339_utc(now - std::chrono::seconds(604800));
    const std::string month_cutoff = time::rfc3339_utc(now - std::chrono::seconds(2592000));
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto stmt, db->prepare("SELECT text,duration_ms_raw,created_at FROM dictations WHERE source != 'written' "
                                    "AND (error_code IS NULL OR error_code = '')"));
    StatsOverviews out;
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        ORVI_TRY(auto text, stmt.text(0));
        ORVI_TRY(auto spoken, stmt.int64(1));
        ORVI_TRY(auto created, stmt.optional_text(2));
        const std::int64_t words = count_words(text);
        add(out.all, words, spoken);
        // A row without a creation time still counts in the overall total but in neither period.
        if (created) {
            if (*created >= month_cutoff) add(out.month, words, spoken);
            if (*created >= week_cutoff) add(out.week, words, spoken);
        }
    }
    finish(out.all);
    finish(out.week);
    finish(out.month);
    return out;
}

OrderedJson serialize_lab_stats(const LabStats& s) {
    OrderedJson recipes = OrderedJson::array();
    for (const auto& r : s.recipes) {
        recipes.push_back(OrderedJson{{"recipeId", r.recipe_id},
                                      {"recipeName", r.recipe_name},
                                      {"runs", r.runs},
                                      {"averageTotalMs", r.average_total_ms},
                                      {"errorRatePercent", r.error_rate_percent},
                                      {"creditsUsed", r.credits_used}});
    }
    return OrderedJson{{"dictationCount", s.dictation_count}, {"spokenMs", s.spoken_ms},
                       {"creditsUsed", s.credits_used},         {"correctedCount", s.corrected_count},
                       {"cutSavedPercent", s.cut_saved_percent}, {"recipes", std::move(recipes)}};
}

// Three queries under one database lock: totals over dictations, credits over runs, then one row
// per recipe.
Result<LabStats> compute_lab_stats(DatabaseState& state) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    LabStats out;
    std::int64_t raw = 0, sent = 0;
    {
        // SUM over no rows is NULL, so COALESCE turns it into 0 for an empty history; COUNT needs
        // no such help.
        ORVI_TRY(auto stmt, db->prepare("SELECT COUNT(*),COALESCE(SUM(duration_ms_raw),0),COALESCE(SUM(CASE WHEN "
                                        "reference_text IS NOT NULL THEN 1 ELSE 0 END),0),COALESCE(SUM(duration_ms_raw),"
                                        "0),COALESCE(SUM(duration_ms_sent),0) FROM dictations WHERE source != 'written'"));
        ORVI_TRY(bool row, stmt.step());
        if (row) {
            ORVI_TRY(out.dictation_count, stmt.int64(0));
            ORVI_TRY(out.spoken_ms, stmt.int64(1));
            ORVI_TRY(out.corrected_count, stmt.int64(2));
            ORVI_TRY(raw, stmt.int64(3));
            ORVI_TRY(sent, stmt.int64(4));
        }
    }
    {
        // There is no filter on source here, so runs of written dictations are part of this total,
        // while the per-recipe query leaves them out.
        ORVI_TRY(auto stmt, db->prepare("SELECT COALESCE(SUM(credits_used),0) FROM dictation_runs"));
        ORVI_TRY(bool row, stmt.step());
        if (row) { ORVI_TRY(out.credits_used, stmt.real(0)); }
    }
    {
        // The CASE without ELSE gives NULL for a failed run, which AVG ignores: runs of 800 and
        // 1200 ms plus one failure average 1000 ms with an error rate of 33.3 percent. A recipe
        // with failures only gets an average of 0. MAX(recipe_name) settles on one name when the
        // runs of a recipe carry several.
        ORVI_TRY(auto stmt,
                 db->prepare("SELECT recipe_id,MAX(recipe_name),COUNT(*),COALESCE(AVG(CASE WHEN COALESCE(error_code,'')='' THEN "
                             "total_ms END),0),100.0*SUM(CASE WHEN COALESCE(error_code,'')<>'' THEN 1 ELSE 0 END)/COUNT(*),"
                             "COALESCE(SUM(credits_used),0) FROM dictation_runs WHERE dictation_id NOT IN (SELECT id FROM "
                             "dictations WHERE source='written') GROUP BY recipe_id ORDER BY MAX(recipe_name)"));
        while (true) {
            ORVI_TRY(bool row, stmt.step());
            if (!row) break;
            RecipeStats r;
            ORVI_TRY(r.recipe_id, stmt.text(0));
            ORVI_TRY(r.recipe_name, stmt.text(1));
            ORVI_TRY(r.runs, stmt.int64(2));
            ORVI_TRY(r.average_total_ms, stmt.real(3));
            ORVI_TRY(r.error_rate_percent, stmt.real(4));
            ORVI_TRY(r.credits_used, stmt.real(5));
            out.recipes.push_back(std::move(r));
        }
    }
    // Share of the audio that was cut before sending: 10000 ms raw and 7500 ms sent give 25
    // percent. With no raw time the field keeps its initial value, which also avoids dividing by
    // zero.
    if (raw > 0) {
        std::int64_t d = 0;
        // As raw is positive here, the subtraction can overflow only for a negative sent, and the
        // result is then the highest value. More sent than raw counts as no saving, not as a
        // negative one.
        if (__builtin_sub_overflow(raw, sent, &d)) d = sent < 0 ? kI64Max : kI64Min;
        if (d < 0) d = 0;
        out.cut_saved_percent = static_cast<double>(d) * 100.0 / static_cast<double>(raw);
    }
    return out;
}

// Adds up the files in the audio folder, not the dictation rows, and takes no database lock here.
Result<AudioStorageStats> compute_audio_storage_stats(DatabaseState& state) {
    AudioStorageStats out;
    ORVI_CHECK(for_each_regular_file(state.audio_folder, [&](const fs::path& file) -> Status {
        std::error_code ec;
        auto size = fs::file_size(file, ec);
        if (ec) return fail(files::os_error_text(ec));
        // file_size returns an unsigned type, so a value above the signed limit has to be caught
        // before the cast, which would make it negative.
        out.bytes = size > static_cast<std::uintmax_t>(kI64Max) ? kI64Max : sat_add(out.bytes, static_cast<std::int64_t>(size));
        out.file_count = sat_add(out.file_count, 1);
        return {};
    }));
    return out;
}

// Builds the comparison key of a term: trimmed, in lower case, with typographic dashes as '-' and
// the right single quote as an apostrophe. " Wi‑Fi" written with U+2011 thus gets the same key as
// "wi-fi". Other bytes are copied unchanged, and so is a sequence cut off at the end.
std::string dict_term_key(std::string_view text) {
    std::string lower = unicode::to_lower(unicode::trim_white_space(text));
    std::string out;
    out.reserve(lower.size());
    for (std::size_t i = 0; i < lower.size();) {
        // U+2010..U+2015 are E2 80 90..95; U+2019 is E2 80 99.
        if (i + 2 < lower.size() && static_cast<unsigned char>(lower[i]) == 0xE2 &&
            static_cast<unsigned char>(lower[i + 1]) == 0x80) {
            unsigned char third = static_cast<unsigned char>(lower[i + 2]);
            if (third >= 0x90 && third <= 0x95) {
                out += '-';
                i += 3;
                continue;
            }
            if (third == 0x99) {
                out += '\'';
                i += 3;
                continue;
            }
        }
        out += lower[i++];
    }
    return out;
}

// Returns the cached snapshot while both version numbers still match, and otherwise rebuilds it.
// The database lock is taken before the cache lock; code that needs both must keep that order or
// risk a deadlock. A rebuild fills a new vector, so a snapshot handed out earlier does not change
// under its holder.
Result<ActionDictionarySnapshot> dictionary_snapshot_for_actions(DatabaseState& state) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto revision, db->query_int64("SELECT revision FROM action_dictionary_revision"));
    // SQLite changes data_version when another connection has modified the database, not for
    // writes by this one, so revision has to cover those. Both are read before the terms: if
    // another connection commits in between, the cache holds the older number and the next call
    // rebuilds.
    ORVI_TRY(auto data_version, db->query_int64("PRAGMA data_version"));
    ORVI_TRY(auto cache, state.action_cache.lock());
    if (cache->snapshot && cache->revision == revision && cache->data_version == data_version) return *cache->snapshot;
    ORVI_TRY(auto entries, dictionary::list_dict_terms(*db, false));
    auto terms = std::make_shared<std::vector<ActionDictionaryTerm>>();
    for (auto& entry : entries) {
        // Archived and blank terms are skipped, as are overlong ones: 120 scalars still pass, 121
        // do not.
        if (entry.archived_at || unicode::is_blank(entry.term) || unicode::scalar_count(entry.term) > 120) continue;
        // The key has to be made before the entry, and the term in it, is moved into the list.
        std::string key = dict_term_key(entry.term);
        terms->push_back({std::move(entry), std::move(key)});
    }
    ActionDictionarySnapshot snapshot = std::move(terms);
    // Reached only once the terms were read, so a failed read leaves the earlier cache entry with
    // its own version numbers.
    cache->revision = revision;
    cache->data_version = data_version;
    cache->snapshot = snapshot;
    return snapshot;
}

}  // namespace orvi::database
