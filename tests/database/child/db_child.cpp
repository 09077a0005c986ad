// Child program of the database process tests.
//   db_child save <folder>  saves dictations k0, k1, ... and prints "saved N" after each commit,
//                           until it is killed;
//   db_child hold <folder>  takes the write lock of the file, prints "locked", and keeps it
//                           until its standard input closes.
#include <cstdio>
#include <string>

#include "database/detail/history.hpp"
#include "support/tool_options.hpp"

namespace {
constexpr const char* kUsage = "db_child save|hold FOLDER";
}

int main(int argc, char** argv) {
    if (auto answered = orvi::testing::answer_tool_options(argc, argv, "db_child", kUsage)) return *answered;
    if (argc != 3 || (std::string(argv[1]) != "save" && std::string(argv[1]) != "hold")) {
        std::fprintf(stderr, "usage: %s\n", kUsage);
        return 2;
    }
    const std::string mode = argv[1];
    const std::filesystem::path folder = argv[2];
    if (mode == "hold") {
        auto conn = orvi::database::Connection::open(folder / orvi::database::kDatabaseFileName);
        if (!conn || !conn->exec("BEGIN IMMEDIATE; INSERT INTO lab_state VALUES('held','1');").ok()) return 3;
        std::printf("locked\n");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return conn->exec("COMMIT").ok() ? 0 : 4;
    }
    auto state = orvi::database::open_dictation_database(folder);
    if (!state) return 3;
    for (int i = 0;; ++i) {
        orvi::database::Dictation d;
        d.id = "k" + std::to_string(i);
        d.created_at = d.updated_at = "2026-12-01T10:00:00+00:00";
        d.text = d.text_original = "saved text number " + std::to_string(i);
        d.slot = "transcription";
        d.recipe_id = "direct";
        d.recipe_name = "Direkt";
        d.language = "de";
        if (!orvi::database::save_dictation_record(**state, d).ok()) return 5;
        std::printf("saved %d\n", i);
        std::fflush(stdout);
    }
}
