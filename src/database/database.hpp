// The history database: one SQLite file, `orvi-typing.db`, in the application data folder,
// with the stored recordings in `audio/` beside it. `open_dictation_database` creates the
// folders, migrates the file to the current schema, repairs what an earlier process left
// unfinished and returns the `DatabaseState`, which lives for the rest of the process.
//
// Invariants: every use of the connection after the open goes through `lock_dictation_db`
// (a poisoned lock answers "Dictation database mutex poisoned."); the action dictionary cache
// is only taken while the connection lock is held (lock order: connection, then cache); a file
// the audio store is writing but has not yet recorded is never removed by the sweep (it is
// listed in `AudioInFlight` until its row is written or the store gives up).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/lock.hpp"
#include "base/result.hpp"
#include "sqlite/sqlite.hpp"
#include "dictionary/dictionary.hpp"

namespace orvi::database {

// The history database speaks SQLite through the thin connection layer.
using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

inline constexpr int kSchemaVersion = 30;
inline constexpr const char* kDatabaseFileName = "orvi-typing.db";
inline constexpr const char* kPoisonedDatabaseText = "Dictation database mutex poisoned.";

// One usable dictionary term for text actions, with its comparison key.
struct ActionDictionaryTerm {
    dictionary::DictTermEntry entry;
    std::string key;
};
using ActionDictionarySnapshot = std::shared_ptr<const std::vector<ActionDictionaryTerm>>;

struct ActionDictionaryCache {
    std::int64_t revision = 0;
    std::int64_t data_version = 0;
    std::optional<ActionDictionarySnapshot> snapshot;
};

// Audio file names being written by a store that has not yet recorded them. The sweep holds
// `mutex` for its whole run, so a store neither starts nor finishes in the middle of one.
struct AudioInFlight {
    std::mutex mutex;
    std::multiset<std::string> names;  // final file names ("x.ogg"); their ".x.ogg.tmp" is covered too
    bool covers(const std::string& file_name) const;
};

class DatabaseState {
public:
    DatabaseState(std::filesystem::path app_data_folder, Connection connection);

    const std::filesystem::path app_data_folder;
    const std::filesystem::path audio_folder;
    Poisonable<Connection> connection;
    Poisonable<ActionDictionaryCache> action_cache;
    AudioInFlight audio_in_flight;
};

using DbGuard = Poisonable<Connection>::Guard;

Result<DbGuard> lock_dictation_db(DatabaseState& state);

// The open of the set-up sequence: folders, connection, pragmas, migrations, start-up repairs,
// per-connection temporary objects, closing audio sweep. Errors are the underlying texts.
Result<std::shared_ptr<DatabaseState>> open_dictation_database(const std::filesystem::path& app_data_folder);

// Brings the schema to version 30 (one committed transaction per step).
Status migrate_history_schema(Connection& conn);
// Stops after `target_version` (for fixtures of older layouts and interrupted-ladder tests).
Status migrate_history_schema_to(Connection& conn, int target_version);

// Current time as RFC 3339 (UTC, automatic fraction digits, +00:00).
std::string now_rfc3339();
// Whole seconds since 1970 (0 before).
std::int64_t unix_now_secs();

}  // namespace orvi::database
