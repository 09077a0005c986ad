// History listing over 100,000 dictations: the first page of 50, a page at offset 50,000, typical
// three-word searches (three words of one dictation, the last one shortened to a prefix, as a
// user recalls it; p50 and p95 over 60 of them), a term in every row, and two searches over the
// twelve words of a fourteen-word vocabulary every text starts with. The database is built once
// per process.
//
// Each case runs three ways in the same process: through list_dictations_page ("program"), as
// bare SQLite stepping the statements the program used before searches tested the last word's
// prefix on the rows of the other words, reading the same columns ("bare": the whole expression,
// prefix term included, through FTS5, then the same page statements), and as bare SQLite
// stepping the single statement that sorts every matching row, with the plans it had before the
// feed indexes ("sort_all", the former form). The program's way also times the bare way as
// often right after its own iterations and reports it beside its figures ("ref_ms",
// "p95_ref_ms"; "vs_ref" the ratio), so that a busy machine weighs on both alike. The goals: a
// page of 50 within 1 ms, typical searches p95 within 5 ms, a term in every row within 100 ms.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "database/detail/history.hpp"

namespace {

using namespace orvi;

constexpr int kDictations = 100'000;

struct History {
    std::filesystem::path folder;
    std::shared_ptr<database::DatabaseState> state;
    sqlite3* bare = nullptr;
    std::vector<std::string> typical;  // typical three-word searches
    // The database of 100,000 dictations (some 200 MB) goes with the process.
    History() = default;
    History(const History&) = delete;
    History& operator=(const History&) = delete;
    ~History() {
        if (bare) sqlite3_close(bare);
        state.reset();
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
};

// Zipf-distributed words of 3 to 10 letters: the first few are in most dictations, most are rare.
struct Vocabulary {
    std::vector<std::string> words;
    std::vector<double> cumulative;
    explicit Vocabulary(std::uint64_t& seed) {
        auto next = [&] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
        static const char* letters[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n",
                                        "o", "p", "r", "s", "t", "u", "v", "w", "z", "ä", "ö", "ü", "ß"};
        double total = 0;
        for (int k = 0; k < 20'000; ++k) {
            std::string w;
            const int length = 3 + static_cast<int>(next() % 8);
            for (int i = 0; i < length; ++i) w += letters[next() % 27];
            words.push_back(w);
            total += 1.0 / (k + 1);
            cumulative.push_back(total);
        }
        for (double& c : cumulative) c /= total;
    }
    const std::string& pick(double u) const {
        auto it = std::lower_bound(cumulative.begin(), cumulative.end(), u);
        return words[std::min<std::size_t>(static_cast<std::size_t>(it - cumulative.begin()), words.size() - 1)];
    }
};

History& history() {
    static const std::unique_ptr<History> h = [] {
        auto out = std::make_unique<History>();
        std::string pattern = "/tmp/orvi-bench-history-XXXXXX";
        std::filesystem::path folder = ::mkdtemp(pattern.data());
        out->folder = folder;
        auto opened = database::open_dictation_database(folder);
        if (!opened) std::abort();
        out->state = *opened;
        auto db = database::lock_dictation_db(**opened);
        static const char* words[] = {"meeting", "budget", "Straße", "café", "report", "deadline", "alpha",
                                      "review", "customer", "release", "invoice", "schedule", "draft", "notes"};
        (void)(*db)->exec("BEGIN");
        auto ins = (*db)->prepare(
            "INSERT INTO dictations(id,title,created_at,updated_at,last_activity_at,text,text_original,slot,recipe_id,"
            "recipe_name,language,selected_run_id,preferred_run_id,work_revision) VALUES(?1,?2,?3,?3,?4,?5,?5,"
            "'transcription','direct','Direkt','de',?6,?6,1)");
        auto run = (*db)->prepare(
            "INSERT INTO dictation_runs(id,dictation_id,created_at,slot,recipe_id,recipe_name,language,text,"
            "text_original,duration_ms_raw,duration_ms_sent,credits_used,total_ms) VALUES(?1,?2,?3,'transcription',"
            "'direct','Direkt','de',?4,?4,1000,900,0.5,100)");
        std::uint64_t seed = 12345, prose_seed = 777, query_seed = 99;
        auto next = [&] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
        auto next_prose = [&] { return (prose_seed = prose_seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 11; };
        auto next_query = [&] { return (query_seed = query_seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
        Vocabulary vocabulary(prose_seed);
        std::vector<std::vector<std::string>> chosen_rows;
        for (int i = 0; i < kDictations; ++i) {
            std::string text;
            for (int w = 0; w < 12; ++w) text += std::string(words[next() % 14]) + " ";
            text += "orvi";
            std::vector<std::string> prose;
            const int length = 8 + static_cast<int>(next_prose() % 33);
            for (int w = 0; w < length; ++w) {
                prose.push_back(vocabulary.pick(static_cast<double>(next_prose() % (1u << 30)) / (1u << 30)));
                text += " " + prose.back();
            }
            if (i % 1667 == 0) chosen_rows.push_back(std::move(prose));
            // Appended, not "d" + ...: g++ 12 at -O3 warns falsely of overlapping copies there.
            const std::string id = std::string("d").append(std::to_string(i));
            const std::string run_id = std::string("run-").append(id);
            const std::string at = "2026-" + std::to_string(10 + i % 3) + "-" + std::to_string(10 + i % 18) + "T" +
                                   std::to_string(10 + i % 10) + ":00:" + std::to_string(10 + i % 50) + "+00:00";
            ins->reset();
            ins->bind(1, id).bind(2, text.substr(0, 30)).bind(3, at).bind(4, std::int64_t{1790000000} + i);
            ins->bind(5, text).bind(6, run_id);
            (void)ins->run();
            run->reset();
            run->bind(1, run_id).bind(2, id).bind(3, at).bind(4, text);
            (void)run->run();
        }
        // A history grown over months is in the main file, not in one write-ahead log of 100,000 rows.
        (void)(*db)->exec("COMMIT; ANALYZE;");
        {
            std::unique_lock<std::mutex> alone;
            if (out->state->checkpointer) alone = out->state->checkpointer->pause();
            (void)(*db)->exec("PRAGMA wal_checkpoint(TRUNCATE);");
        }
        for (const auto& prose : chosen_rows) {
            std::string query;
            for (int w = 0; w < 3; ++w) {
                std::string word = prose[next_query() % prose.size()];
                if (w == 2 && word.size() > 4) word.resize(word.size() - 2);  // bytes: may cut a letter, as typing does
                if (w > 0) query += ' ';
                query += word;
            }
            out->typical.push_back(query);
        }
        if (sqlite3_open_v2((folder / database::kDatabaseFileName).c_str(), &out->bare, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK)
            std::abort();
        sqlite3_exec(out->bare, "PRAGMA cache_size=-16384", nullptr, nullptr, nullptr);  // as the program's connection
        return out;
    }();
    return *h;
}

enum class Way { Program, Bare, SortAll };

// Steps a statement to its end, reading every column as the program's page reader does.
int step_all(sqlite3_stmt* stmt) {
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            if (sqlite3_column_type(stmt, c) == SQLITE_TEXT)
                benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
            else
                benchmark::DoNotOptimize(sqlite3_column_int64(stmt, c));
        }
        ++rows;
    }
    return rows;
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) std::abort();
    return stmt;
}

// The former statement with the plans it had before the feed indexes: every matching row read
// from the table and sorted by time, or the descending time index with a sort of each time's rows.
std::string sort_all_sql(bool search) {
    const std::string now = database::dictation_page_sql(database::PageRows::All);
    const std::string rows = database::dictation_page_rows_sql(database::PageRows::All);
    const std::string before =
        search ? "SELECT d.doc_id FROM dictations d NOT INDEXED JOIN dictation_search ON dictation_search.rowid=d.doc_id "
                 "WHERE dictation_search MATCH ?1 ORDER BY d.created_at DESC, d.doc_id DESC LIMIT ?2 OFFSET ?3"
               : "SELECT d.doc_id FROM dictations d INDEXED BY dictations_created_at ORDER BY d.created_at DESC, "
                 "d.doc_id DESC LIMIT ?1 OFFSET ?2";
    return now.substr(0, now.find(rows)) + before + now.substr(now.find(rows) + rows.size());
}

// The program's way with the sqlite3 interface itself: the same statements, the same steps.
int bare_page(sqlite3* db, const std::optional<std::string>& query, std::int64_t offset, Way way) {
    const std::int64_t limit = 51;
    const auto expression = query ? database::search_expression(*query) : std::nullopt;
    auto rows = database::PageRows::All;
    std::string ids;
    if (expression && way == Way::Bare) {
        sqlite3_stmt* probe = prepare(db, database::search_matches_sql());
        sqlite3_bind_text(probe, 1, expression->c_str(), -1, SQLITE_TRANSIENT);
        std::vector<std::int64_t> matches;
        while (sqlite3_step(probe) == SQLITE_ROW) matches.push_back(sqlite3_column_int64(probe, 0));
        sqlite3_finalize(probe);
        if (!std::is_sorted(matches.begin(), matches.end())) std::sort(matches.begin(), matches.end());
        const std::int64_t highest = matches.empty() ? 0 : matches.back();
        if (static_cast<std::int64_t>(matches.size()) <= database::few_matches_limit(highest, offset + limit)) {
            rows = database::PageRows::FewMatches;
            ids = database::json_id_array(matches);
        } else {
            rows = database::PageRows::Chosen;
            sqlite3_stmt* feed = prepare(db, database::feed_order_sql());
            std::vector<std::int64_t> chosen;
            std::int64_t skipped = 0;
            while (static_cast<std::int64_t>(chosen.size()) < limit && sqlite3_step(feed) == SQLITE_ROW) {
                const std::int64_t doc_id = sqlite3_column_int64(feed, 0);
                if (!std::binary_search(matches.begin(), matches.end(), doc_id)) continue;
                if (skipped < offset)
                    ++skipped;
                else
                    chosen.push_back(doc_id);
            }
            sqlite3_finalize(feed);
            ids = database::json_id_array(chosen);
        }
    }
    sqlite3_stmt* stmt =
        prepare(db, way == Way::SortAll ? sort_all_sql(expression.has_value()) : database::dictation_page_sql(rows));
    int p = 1;
    if (rows != database::PageRows::All) sqlite3_bind_text(stmt, p++, ids.c_str(), -1, SQLITE_TRANSIENT);
    if (way == Way::SortAll && expression) sqlite3_bind_text(stmt, p++, expression->c_str(), -1, SQLITE_TRANSIENT);
    if (rows != database::PageRows::Chosen) {
        sqlite3_bind_int64(stmt, p++, limit);
        sqlite3_bind_int64(stmt, p, offset);
    }
    const int n = step_all(stmt);
    sqlite3_finalize(stmt);
    return n;
}

int page(const std::optional<std::string>& query, std::int64_t offset, Way way) {
    auto& h = history();
    if (way != Way::Program) return bare_page(h.bare, query, offset, way);
    auto listed = database::list_dictations_page(*h.state, query, 50, offset);
    if (!listed) return -1;
    return static_cast<int>(listed->dictations.size()) + (listed->next_offset ? 1 : 0);
}

double since_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(q * v.size())) - 1)];
}

// The bare way on the same page, after the iterations.
double reference_ms(const std::optional<std::string>& query, std::int64_t offset) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(page(query, offset, Way::Bare));
    return since_ms(t0);
}

// Both connections read the feed and the typical searches once, as after a while of use, so that
// the first case measured does not pay for pages the build left cold.
void warm_up() {
    static const bool warmed = [] {
        for (Way way : {Way::Program, Way::Bare}) {
            benchmark::DoNotOptimize(page(std::nullopt, 0, way));
            for (const auto& query : history().typical) benchmark::DoNotOptimize(page(query, 0, way));
        }
        return true;
    }();
    benchmark::DoNotOptimize(warmed);
}

void run_page(benchmark::State& state, std::optional<std::string> query, std::int64_t offset) {
    const Way way = static_cast<Way>(state.range(0));
    warm_up();
    std::vector<double> ours, reference;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const int n = page(query, offset, way);
        ours.push_back(since_ms(t0));
        if (n < 0) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(n);
    }
    if (way == Way::Program)
        for (std::size_t i = 0; i < ours.size(); ++i) reference.push_back(reference_ms(query, offset));
    if (!reference.empty()) {
        state.counters["ref_ms"] = mean(reference);
        state.counters["vs_ref"] = mean(ours) / std::max(mean(reference), 1e-9);
    }
}

void BM_FirstPage(benchmark::State& s) { run_page(s, std::nullopt, 0); }
void BM_PageAtOffset50000(benchmark::State& s) { run_page(s, std::nullopt, 50'000); }
void BM_TermInEveryRow(benchmark::State& s) { run_page(s, std::string("orvi"), 0); }
void BM_TermInEveryRowAtOffset50000(benchmark::State& s) { run_page(s, std::string("orvi"), 50'000); }
void BM_VocabularySearch(benchmark::State& s) { run_page(s, std::string("budget dead"), 0); }
void BM_VocabularySearchThreeWords(benchmark::State& s) { run_page(s, std::string("straße café invoice"), 0); }

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One typical search an iteration, cycling; counters p50 and p95 over all searches run, of the
// wall time and of this thread's processor time (what is left when a busy machine takes the
// processor away from the benchmark).
void BM_TypicalSearches(benchmark::State& state) {
    const Way way = static_cast<Way>(state.range(0));
    auto& h = history();
    warm_up();
    std::vector<double> wall, cpu, reference;
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& query = h.typical[i++ % h.typical.size()];
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_ms();
        const int n = page(query, 0, way);
        cpu.push_back(thread_cpu_ms() - c0);
        wall.push_back(since_ms(t0));
        if (n < 0) state.SkipWithError("search failed");
    }
    if (way == Way::Program)
        for (std::size_t k = 0; k < wall.size(); ++k) reference.push_back(reference_ms(h.typical[k % h.typical.size()], 0));
    state.counters["p50_ms"] = quantile(wall, 0.5);
    state.counters["p95_ms"] = quantile(wall, 0.95);
    state.counters["p50_cpu_ms"] = quantile(cpu, 0.5);
    state.counters["p95_cpu_ms"] = quantile(cpu, 0.95);
    if (!reference.empty()) {
        state.counters["p50_ref_ms"] = quantile(reference, 0.5);
        state.counters["p95_ref_ms"] = quantile(reference, 0.95);
        state.counters["p95_vs_ref"] = quantile(wall, 0.95) / std::max(quantile(reference, 0.95), 1e-9);
    }
}

#define HISTORY_CASE(fn) BENCHMARK(fn)->ArgName("way")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)
HISTORY_CASE(BM_FirstPage);
HISTORY_CASE(BM_PageAtOffset50000);
HISTORY_CASE(BM_TypicalSearches)->Iterations(600);
HISTORY_CASE(BM_TermInEveryRow);
HISTORY_CASE(BM_TermInEveryRowAtOffset50000);
HISTORY_CASE(BM_VocabularySearch);
HISTORY_CASE(BM_VocabularySearchThreeWords);

}  // namespace

