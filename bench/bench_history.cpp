// History listing over 100,000 dictations: one page of 50 newest first, a page deep in the
// feed, and a full-text search with a prefix token. The database is built once per process.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "database/history.hpp"

namespace {

using namespace orvi;

constexpr int kDictations = 100'000;

database::DatabaseState& history() {
    static std::shared_ptr<database::DatabaseState> state = [] {
        std::string pattern = "/tmp/orvi-bench-history-XXXXXX";
        std::filesystem::path folder = ::mkdtemp(pattern.data());
        auto opened = database::open_dictation_database(folder);
        if (!opened) std::abort();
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
        std::uint64_t seed = 12345;
        auto next = [&] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
        for (int i = 0; i < kDictations; ++i) {
            std::string text;
            for (int w = 0; w < 12; ++w) text += std::string(words[next() % 14]) + " ";
            const std::string id = "d" + std::to_string(i), run_id = "run-" + id;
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
        (void)(*db)->exec("COMMIT; ANALYZE;");
        return *opened;
    }();
    return *state;
}

void BM_ListFirstPage(benchmark::State& state) {
    auto& db = history();
    for (auto _ : state) {
        auto page = database::list_dictations_page(db, std::nullopt, 50, 0);
        if (!page || page->dictations.size() != 50) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_ListFirstPage)->Unit(benchmark::kMillisecond);

void BM_ListDeepPage(benchmark::State& state) {
    auto& db = history();
    for (auto _ : state) {
        auto page = database::list_dictations_page(db, std::nullopt, 50, 50'000);
        if (!page || page->dictations.size() != 50) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_ListDeepPage)->Unit(benchmark::kMillisecond);

void BM_SearchPage(benchmark::State& state) {
    auto& db = history();
    for (auto _ : state) {
        auto page = database::list_dictations_page(db, std::string("budget dead"), 50, 0);
        if (!page || page->dictations.empty()) state.SkipWithError("search failed");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_SearchPage)->Unit(benchmark::kMillisecond);

void BM_SearchRareTerm(benchmark::State& state) {
    auto& db = history();
    for (auto _ : state) {
        auto page = database::list_dictations_page(db, std::string("straße café invoice"), 50, 0);
        if (!page) state.SkipWithError("search failed");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_SearchRareTerm)->Unit(benchmark::kMillisecond);

}  // namespace
