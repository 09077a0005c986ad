// Database open, start-up repairs, the per-connection revision table of the text actions'
// term cache, the connection lock and the thread that checkpoints the write-ahead log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/ignore_result.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "database/detail/database.hpp"
#include "database/detail/history.hpp"
#include "database/detail/overview.hpp"
#include "diagnostics/diagnostics.hpp"
#include "sqlite/sqlite.hpp"

namespace orvi::database {

namespace {

constexpr std::string_view kTempObjects = R"SQL(CREATE TEMP TABLE action_dictionary_revision (revision INTEGER NOT NULL);
            INSERT INTO action_dictionary_revision VALUES (0);
            CREATE TEMP TRIGGER action_terms_insert AFTER INSERT ON main.dict_terms BEGIN UPDATE action_dictionary_revision SET revision=revision+1; END;
            CREATE TEMP TRIGGER action_terms_delete AFTER DELETE ON main.dict_terms BEGIN UPDATE action_dictionary_revision SET revision=revision+1; END;
            CREATE TEMP TRIGGER action_terms_update AFTER UPDATE OF term,origin,archived_at ON main.dict_terms
            WHEN OLD.term IS NOT NEW.term OR OLD.origin IS NOT NEW.origin OR OLD.archived_at IS NOT NEW.archived_at
            BEGIN UPDATE action_dictionary_revision SET revision=revision+1; END;
)SQL";

constexpr const char* kOldInterruptedText =
    "Die Transkription wurde unterbrochen. Bereits verarbeitete Abschnitte bleiben beim Fortsetzen erhalten.";

// Rewrites one repaired `dict_state` value when its "status" is one of `statuses`.
Status repair_state_value(Connection& conn, const char* key, std::initializer_list<std::string_view> statuses,
                          const char* status, const char* member, const char* member_value) {
    auto stored = dictionary::get_dict_state_value(conn, key);
    if (!stored) return {};
    auto parsed = json::parse(*stored);
    if (!parsed) {
        // A status that is not JSON is stored as the repaired one: it never keeps the database
        // from opening, and the windows read a status object again.
        diagnostics::log_event(diagnostics::LogCategory::Database, diagnostics::LogLevel::Warn, "database",
                               fmt::format("unreadable {} replaced at start-up", key),
                               diagnostics::DatabaseFields{"start_up_repair", diagnostics::OperationStatus::ok()});
        Json repaired = Json::object();
        repaired["status"] = status;
        repaired[member] = member_value;
        return dictionary::set_dict_state_value(conn, key, json::compact(repaired));
    }
    Json value = std::move(parsed).value();
    if (!value.is_object()) return {};
    auto it = value.find("status");
    if (it == value.end() || !it->is_string()) return {};
    const auto& current = it->get_ref<const std::string&>();
    bool matches = false;
    for (auto s : statuses) matches = matches || current == s;
    if (!matches) return {};
    value["status"] = status;
    value[member] = member_value;
    return dictionary::set_dict_state_value(conn, key, json::compact(value));
}

Status start_up_repairs(Connection& conn) {
    ORVI_CHECK(conn.exec("DELETE FROM dict_state WHERE key='active_review'"));
    ORVI_CHECK(conn.exec(
        "UPDATE dictations SET error_code='interrupted',error_message=NULL WHERE id IN (SELECT dictation_id FROM "
        "transcription_jobs WHERE committed_run_id IS NULL) AND error_code IS NULL AND trim(coalesce(text,''))=''"));
    {
        ORVI_TRY(auto stmt, conn.prepare("UPDATE dictations SET error_code=CASE WHEN trim(coalesce(text,''))='' THEN "
                                         "'interrupted' ELSE NULL END,error_message=NULL WHERE error_code='internal' "
                                         "AND error_message=?1"));
        stmt.bind(1, kOldInterruptedText);
        ORVI_CHECK(stmt.run());
    }
    ORVI_CHECK(conn.exec("DELETE FROM dictations WHERE error_code = 'audio_too_short'"));
    ORVI_CHECK(repair_state_value(conn, "last_collection", {"running", "watching", "checking", "armed"}, "failed",
                                  "error", "Text analysis was interrupted by an app restart."));
    ORVI_CHECK(repair_state_value(conn, "last_post_read_status", {"running", "watching", "checking", "armed"},
                                  "stopped", "reason", "app_restarted"));
    ORVI_CHECK(repair_state_value(conn, "last_outcome", {"running"}, "failed", "modelError",
                                  "Wörterbuchprüfung wurde unterbrochen. Eine erneute Prüfung muss ausdrücklich "
                                  "gestartet werden."));
    return {};
}

}  // namespace

bool AudioInFlight::covers(const std::string& file_name) const {
    if (names.count(file_name) > 0) return true;
    // ".{name}.tmp", the temporary file of a store in flight.
    if (file_name.size() > 5 && file_name.front() == '.' && file_name.ends_with(".tmp")) {
        return names.count(file_name.substr(1, file_name.size() - 5)) > 0;
    }
    return false;
}

DatabaseState::DatabaseState(std::filesystem::path folder, Connection conn)
    : DatabaseState(std::move(folder), std::move(conn), nullptr) {}

DatabaseState::DatabaseState(std::filesystem::path folder, Connection conn, std::unique_ptr<WalCheckpointer> checkpoints)
    : app_data_folder(std::move(folder)),
      audio_folder(app_data_folder / "audio"),
      checkpointer(std::move(checkpoints)),
      connection(std::move(conn), kPoisonedDatabaseText),
      action_cache(ActionDictionaryCache{}) {}

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(const std::filesystem::path& file) {
    ORVI_TRY(auto own, Connection::open(file, 5000));
    // The connection learns the file's journal mode on its first read; a checkpoint before it
    // would find no log.
    ORVI_TRY(auto mode, own.prepare("PRAGMA journal_mode"));
    ORVI_TRY(bool row, mode.step());
    if (!row) return fail("The journal mode of the database could not be read.");
    ORVI_TRY(auto name, mode.text(0));
    if (name != "wal") return fail("The database is not in write-ahead log mode.");
    mode = Statement();
    return std::unique_ptr<WalCheckpointer>(new WalCheckpointer(std::move(own)));
}

WalCheckpointer::WalCheckpointer(Connection own) : own_(std::move(own)) {
    thread_ = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

Status WalCheckpointer::attach(Connection& connection) {
    ORVI_CHECK(connection.exec("PRAGMA wal_autocheckpoint=0;"));
    connection.observe_wal(this);
    return {};
}

void WalCheckpointer::wal_committed(int log_pages) {
    if (log_pages < kWalCheckpointPages) return;
    {
        std::lock_guard lock(mutex_);
        due_ = true;
    }
    wake_.notify_one();
}

bool WalCheckpointer::busy() {
    std::lock_guard lock(mutex_);
    return due_ || running_;
}

void WalCheckpointer::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return due_ || stopping_; });
        if (stopping_) return;
        due_ = false;
        running_ = true;
        lock.unlock();
        // A failed checkpoint leaves the log as it is; the next commit past the mark tries again.
        Status done;
        {
            std::lock_guard checkpointing(checkpointing_);
            done = own_.checkpoint_passive();
        }
        if (done) {
            ++completed_;
        } else {
            diagnostics::log_event(diagnostics::LogCategory::Database, diagnostics::LogLevel::Warn, "database",
                                   "write-ahead log checkpoint failed",
                                   diagnostics::DatabaseFields{"wal_checkpoint", diagnostics::OperationStatus::failed(done.error())});
        }
        lock.lock();
        running_ = false;
    }
}

Result<DbGuard> lock_dictation_db(DatabaseState& state) { return state.connection.lock(); }

std::string now_rfc3339() { return time::rfc3339_utc(system_wall_clock().now()); }

std::int64_t unix_now_secs() {
    auto secs = time::unix_seconds(system_wall_clock().now());
    return secs < 0 ? 0 : secs;
}

namespace {

// The database file exists and is its user's alone before SQLite opens it: SQLite gives the
// -wal and -shm files it creates the database file's mode, so they are private too without
// touching the process's umask. Files of an earlier start are made private as well.
// Answers whether the file is new in this start (missing or empty until now). An empty file
// holds nothing and is made anew, so that its creation time is this start's: the database
// begins now, whenever the emptied file was first made.
Result<bool> prepare_private_database_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
        fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        struct stat existing {};
        if (fd >= 0 && ::fstat(fd, &existing) == 0 && S_ISREG(existing.st_mode) && existing.st_size == 0) {
            ::close(fd);
            fd = -1;
            if (::unlink(file.c_str()) != 0) return fail(files::os_error_text(errno));
            fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        }
    }
    if (fd < 0) return fail(files::os_error_text(errno));
    struct stat info {};
    const bool stated = ::fstat(fd, &info) == 0;
    const int err = stated ? (::fchmod(fd, 0600) == 0 ? 0 : errno) : errno;
    ::close(fd);
    if (err != 0) return fail(files::os_error_text(err));
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::string companion = file.string() + suffix;
        struct stat companion_info {};
        if (::lstat(companion.c_str(), &companion_info) == 0 && S_ISREG(companion_info.st_mode) &&
            (companion_info.st_mode & 07777) != 0600) {
            ignore_result(::chmod(companion.c_str(), 0600),
                          "the companion file was created with owner-only rights already");
        }
    }
    return info.st_size == 0;
}

// The database file's creation time; where the file system keeps none, a file new in this
// start begins now and an older one is taken to predate every recording.
std::optional<std::int64_t> database_birth_ns(const std::filesystem::path& file, bool new_file) {
    struct statx info {};
    if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) == 0 &&
        (info.stx_mask & STATX_BTIME) != 0) {
        return static_cast<std::int64_t>(info.stx_btime.tv_sec) * 1'000'000'000 + info.stx_btime.tv_nsec;
    }
    if (new_file) return time::unix_millis(system_wall_clock().now()) * 1'000'000;
    return std::nullopt;
}

bool folder_holds_files(const std::filesystem::path& folder) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec)) return true;
    }
    return false;
}

}  // namespace

Result<std::shared_ptr<DatabaseState>> open_dictation_database(const std::filesystem::path& app_data_folder) {
    ORVI_CHECK(files::create_folders(app_data_folder));
    ORVI_CHECK(files::create_folders(app_data_folder / "audio"));
    ORVI_TRY(bool new_file, prepare_private_database_file(app_data_folder / kDatabaseFileName));
    ORVI_TRY(auto conn, Connection::open(app_data_folder / kDatabaseFileName, 5000));
    ORVI_CHECK(conn.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
                         "PRAGMA busy_timeout=5000;"));
    // The feed and search indexes of a large history stay in memory between pages (16 MiB at most).
    ORVI_CHECK(conn.exec("PRAGMA cache_size=-16384;"));
    ORVI_CHECK(migrate_history_schema(conn));
    ORVI_CHECK(conn.exec("CREATE INDEX IF NOT EXISTS dictations_created_at ON dictations(created_at DESC);"));
    // The feed's order without a sort, and the created_at of search matches without the wide row.
    ORVI_CHECK(conn.exec("CREATE INDEX IF NOT EXISTS dictations_feed_order ON dictations(created_at);"
                         "CREATE INDEX IF NOT EXISTS dictations_doc_created ON dictations(doc_id,created_at);"));
    // An overview run the last session left open is recorded as aborted; the lock itself never
    // survives a restart. A repair that fails is logged and never keeps the history closed.
    if (auto aborted = abort_interrupted_overview(conn, now_rfc3339()); !aborted) {
        diagnostics::log_event(diagnostics::LogCategory::Database, diagnostics::LogLevel::Warn, "database",
                               "interrupted overview not recorded",
                               diagnostics::DatabaseFields{"overview_abort",
                                                           diagnostics::OperationStatus::failed(aborted.error())});
    }
    ORVI_CHECK(start_up_repairs(conn));
    diagnostics::log_event(diagnostics::LogCategory::Database, diagnostics::LogLevel::Info, "database",
                           "database opened", diagnostics::DatabaseFields{"open", diagnostics::OperationStatus::ok()});
    ORVI_CHECK(conn.exec(kTempObjects));
    // Searches test the prefix of their last word with these; without them they read it from the
    // index, as slowly as FTS5 does that.
    if (auto added = sqlite::add_full_text_functions(conn); !added) {
        diagnostics::log_event(diagnostics::LogCategory::Database, diagnostics::LogLevel::Warn, "database",
                               "full-text functions not registered",
                               diagnostics::DatabaseFields{"search_functions",
                                                           diagnostics::OperationStatus::failed(added.error())});
    }
    // Without the second connection the connection checkpoints its log itself, as SQLite does.
    std::unique_ptr<WalCheckpointer> checkpointer;
    if (auto started = WalCheckpointer::start(app_data_folder / kDatabaseFileName); started) {
        checkpointer = std::move(started).value();
        if (!checkpointer->attach(conn)) checkpointer.reset();
    }
    auto state = std::make_shared<DatabaseState>(app_data_folder, std::move(conn), std::move(checkpointer));
    state->born_ns = database_birth_ns(app_data_folder / kDatabaseFileName, new_file);
    // A database made in this start beside stored recordings means the index was lost, not
    // that the recordings are orphans: the sweeps keep them for the user to recover.
    if (new_file && folder_holds_files(state->audio_folder)) {
        diagnostics::log_event(diagnostics::LogCategory::Database, diagnostics::LogLevel::Warn, "database",
                               "new database beside existing recordings; they are kept",
                               diagnostics::DatabaseFields{"audio_sweep", diagnostics::OperationStatus::ok()});
    }
    ignore_result(collect_unreferenced_audio(*state), "unreferenced audio is swept again at the next start");
    return state;
}

}  // namespace orvi::database
