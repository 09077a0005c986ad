// The history database: one SQLite file, `orvi-typing.db`, in the application data folder,
// with the stored recordings in `audio/` beside it. `open_dictation_database` creates the
// folders, migrates the file to the current schema, repairs what an earlier process left
// unfinished and returns the `DatabaseState`, which lives for the rest of the process.
//
// Invariants: every use of the connection after the open goes through `lock_dictation_db`
// (a poisoned lock answers "Dictation database mutex poisoned."); the action dictionary cache
// is only taken while the connection lock is held (lock order: connection, then cache); a file
// the audio store is writing but has not yet recorded is never removed by the sweep (it is
// listed in `AudioInFlight` until its row is written or the store gives up), nor is a recording
// older than the database file that the database holds no row of (see `born_ns`). Write-ahead log
// checkpoints run on a thread of their own over a second connection, so a commit never copies
// the log into the file (the connection's own automatic checkpoint is off while that thread runs).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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

// Checkpoints of the history file's write-ahead log, run on a thread of its own over a second
// connection: after a commit leaves `kWalCheckpointPages` pages or more in the log, the thread
// backfills what it can (a passive checkpoint, as SQLite's automatic one), while writers go on.
inline constexpr int kWalCheckpointPages = 1000;

class WalCheckpointer final : public sqlite::WalObserver {
public:
    // Opens the second connection; fails when it cannot be opened.
    static Result<std::unique_ptr<WalCheckpointer>> start(const std::filesystem::path& file);
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Takes over the connection's checkpoints (its automatic one is turned off); `connection`
    // must be closed before this object goes.
    Status attach(Connection& connection);
    // Checkpoints that completed so far.
    std::uint64_t completed() const { return completed_.load(); }
    // A checkpoint is due or running.
    bool busy();
    // Waits for a running checkpoint and keeps the thread from starting one while held: the
    // connection's own checkpoint that truncates the log needs it alone.
    std::unique_lock<std::mutex> pause() { return std::unique_lock(checkpointing_); }
    void wal_committed(int log_pages) override;

private:
    explicit WalCheckpointer(Connection own);
    void run();

    Connection own_;
    std::mutex checkpointing_;  // held around each checkpoint of the thread
    std::mutex mutex_;
    std::condition_variable wake_;
    bool due_ = false;
    bool running_ = false;
    bool stopping_ = false;
    std::atomic<std::uint64_t> completed_{0};
    std::thread thread_;
};

class DatabaseState {
public:
    DatabaseState(std::filesystem::path app_data_folder, Connection connection);
    // With the log's checkpoints on `checkpointer`'s thread (attached to `connection` already).
    DatabaseState(std::filesystem::path app_data_folder, Connection connection,
                  std::unique_ptr<WalCheckpointer> checkpointer);

    const std::filesystem::path app_data_folder;
    const std::filesystem::path audio_folder;
    // Declared before the connection: it outlives the connection whose commits wake it.
    const std::unique_ptr<WalCheckpointer> checkpointer;
    Poisonable<Connection> connection;
    Poisonable<ActionDictionaryCache> action_cache;
    AudioInFlight audio_in_flight;
    // When the database file came to be, in nanoseconds since 1970 (its creation time; an
    // emptied file is made anew at the open). Recordings older than it were never known to it.
    // Absent where the file system keeps no creation time and the file is not new in this start.
    std::optional<std::int64_t> born_ns;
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
