// Background maintenance: history retention, 30-day audio retention, the dictionary prune,
// the sweep of unreferenced audio and the compaction of the file. Each step takes the
// connection itself and releases it before the next; the first failing step ends the run.
#include <sys/stat.h>

#include <limits>
#include <set>

#include "base/files.hpp"
#include "database/detail/audio_write.hpp"
#include "database/detail/history.hpp"
#include "diagnostics/diagnostics.hpp"

namespace orvi::database {

namespace fs = std::filesystem;

namespace {

// 30 times 86 400 seconds. The queries compare with a strict "less than", so audio exactly 30 days
// old is still kept.
constexpr std::int64_t kAudioRetentionSecs = 2'592'000;

Result<std::set<std::string>> read_text_set(Connection& conn, const char* sql) {
    ORVI_TRY(auto stmt, conn.prepare(sql));
    std::set<std::string> out;
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        if (auto text = stmt.text(0)) out.insert(std::move(text).value());
    }
    return out;
}

// A file no row names that is older than the database (or stamped in the same instant) was
// never known to it: the index it belonged to was lost, and the file stays. A file that cannot
// be looked at stays as well.
bool predates_database(const DatabaseState& state, const fs::path& file) {
    // With no known birth time no file counts as older, so this rule holds nothing back in the
    // sweep.
    if (!state.born_ns) return false;
    struct stat info {};
    // lstat looks at a symbolic link itself, not at its target, so the link's own time decides.
    if (::lstat(file.c_str(), &info) != 0) return true;
    // Seconds are scaled to nanoseconds to match born_ns: 5 s and 7 ns become 5 000 000 007.
    const std::int64_t modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return modified <= *state.born_ns;
}

Result<bool> history_retention(DatabaseState& state, std::uint64_t days, bool protect) {
    const std::int64_t cutoff = retention_cutoff_secs(days);
    ORVI_TRY(auto db, lock_dictation_db(state));
    if (protect) {
        // One overdue dictation that was not exported stops the whole step: with ten due and nine
        // exported, none is deleted and the result is false.
        ORVI_TRY(auto count, db->prepare("SELECT COUNT(*) FROM dictations d WHERE d.last_activity_at < ?1 AND NOT EXISTS "
                                         "(SELECT 1 FROM lab_exported_dictations e WHERE e.dictation_id=d.id)"));
        count.bind(1, cutoff);
        ORVI_TRY(bool row, count.step());
        if (row) {
            ORVI_TRY(auto n, count.int64(0));
            if (n > 0) return false;
        }
    }
    ORVI_TRY(auto tx, Transaction::begin(*db));
    std::vector<std::string> ids;
    {
        ORVI_TRY(auto select, db->prepare("SELECT id FROM dictations WHERE last_activity_at < ?1"));
        select.bind(1, cutoff);
        while (true) {
            ORVI_TRY(bool row, select.step());
            if (!row) break;
            if (auto id = select.text(0)) ids.push_back(std::move(id).value());
        }
    }
    ORVI_TRY(auto del, db->prepare("DELETE FROM dictations WHERE id=?1"));
    for (const auto& id : ids) {
        del.reset();
        del.bind(1, id);
        ORVI_CHECK(del.run());
    }
    ORVI_CHECK(tx.commit());
    return !ids.empty();
}

Result<bool> audio_retention(DatabaseState& state) {
    const std::int64_t cutoff = unix_now_secs() - kAudioRetentionSecs;
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto tx, Transaction::begin(*db));
    // The age comes from the audio's own row, then from the dictation's creation time, and last
    // from 0, which counts as long expired. Only the reference is cleared here; the file itself
    // goes in collect_unreferenced_audio.
    ORVI_TRY(auto detach, db->prepare("UPDATE dictations SET audio_path=NULL WHERE audio_path IS NOT NULL AND "
                                      "COALESCE((SELECT created_at FROM audio_files WHERE "
                                      "relative_path=dictations.audio_path), CAST(strftime('%s', dictations.created_at) "
                                      "AS INTEGER), 0) < ?1"));
    detach.bind(1, cutoff);
    ORVI_CHECK(detach.run());
    // Read before the next statement runs, because changes() then reports that one instead.
    bool changed = db->changes() > 0;
    ORVI_TRY(auto trimmed, db->prepare("DELETE FROM lab_trimmed_audio WHERE dictation_id IN (SELECT id FROM dictations "
                                       "WHERE CAST(strftime('%s', created_at) AS INTEGER) < ?1)"));
    trimmed.bind(1, cutoff);
    ORVI_CHECK(trimmed.run());
    changed = changed || db->changes() > 0;
    ORVI_CHECK(tx.commit());
    return changed;
}

}  // namespace

std::int64_t retention_cutoff_secs(std::uint64_t days) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t d = days > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(days);
    // Both steps saturate instead of overflowing. 7 days give 604 800 seconds; a day count too
    // large to multiply gives the largest span, and so a cutoff far before 1970 that no ordinary
    // timestamp falls below.
    const std::int64_t span = d > kMax / 86400 ? kMax : d * 86400;
    return unix_now_secs() - span;
}

Status collect_unreferenced_audio(DatabaseState& state) {
    // Held for the whole sweep: a store neither registers nor finishes in between.
    std::lock_guard<std::mutex> in_flight(state.audio_in_flight.mutex);
    std::set<std::string> referenced, registered;
    {
        // The connection is held only while both sets are read, so other database work can go on
        // during the walk through the folder. The in-flight mutex is taken first; code that took
        // the two in the opposite order could deadlock with this sweep.
        ORVI_TRY(auto db, lock_dictation_db(state));
        ORVI_TRY(referenced, read_text_set(*db, "SELECT audio_path FROM dictations WHERE audio_path IS NOT NULL UNION "
                                                "SELECT relative_path FROM lab_trimmed_audio"));
        ORVI_TRY(registered, read_text_set(*db, "SELECT relative_path FROM audio_files"));
    }
    ORVI_CHECK(for_each_regular_file(state.audio_folder, [&](const fs::path& file) -> Status {
        const std::string name = file.filename().string();
        if (referenced.count("audio/" + name) > 0 || state.audio_in_flight.covers(name)) return {};
        // Age protects only files without an audio_files row. A registered file that nothing
        // refers to is removed however old it is.
        if (registered.count("audio/" + name) == 0 && predates_database(state, file)) return {};
        std::error_code ec;
        fs::remove(file, ec);
        // A file that vanished in the meantime is already in the wanted state; any other error
        // ends the sweep before a registry row is touched.
        if (ec && ec != std::errc::no_such_file_or_directory) return fail(files::os_error_text(ec));
        return {};
    }));
    ORVI_TRY(auto db, lock_dictation_db(state));
    // Rows go after their files. If the run stops in between, a row without a file remains and the
    // next sweep can delete it; the other way round, a leftover file would have lost its
    // registration and could be kept by the age rule.
    ORVI_TRY(auto del, db->prepare("DELETE FROM audio_files WHERE relative_path=?1"));
    for (const auto& path : registered) {
        if (referenced.count(path) > 0) continue;
        // Removes the six characters of "audio/", since the in-flight list is asked by bare file
        // name: "audio/a.wav" becomes "a.wav".
        if (path.starts_with("audio/") && state.audio_in_flight.covers(path.substr(6))) continue;
        del.reset();
        del.bind(1, path);
        ORVI_CHECK(del.run());
    }
    return {};
}

Result<bool> vacuum_if_fragmented(DatabaseState& state) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto free_pages, db->query_int64("PRAGMA freelist_count"));
    bool vacuumed = false;
    if (free_pages > 0) {
        // SQLite refuses VACUUM inside a transaction, so none may be opened around this call. A
        // single free page is enough to trigger it.
        ORVI_CHECK(db->exec("VACUUM;"));
        vacuumed = true;
    }
    std::unique_lock<std::mutex> alone;
    // The pause lasts until the function returns, so the background checkpointer does not run
    // alongside this checkpoint. The checkpoint is made even without a VACUUM, to write the log
    // back and cut its file to zero length.
    if (state.checkpointer) alone = state.checkpointer->pause();
    ORVI_TRY(auto checkpoint, db->prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    ORVI_CHECK(checkpoint.run());
    return vacuumed;
}

// The order matters: the first steps drop rows and references, the sweep then finds the files they
// left behind, and the compaction comes last to reclaim the pages all of them freed. Without
// retention_days no history is deleted.
Result<bool> run_background_maintenance(DatabaseState& state, std::optional<std::uint64_t> retention_days,
                                        bool protect_unexported_lab, const DictionaryPrune& prune) {
    bool removed = false;
    if (retention_days) { ORVI_TRY(removed, history_retention(state, *retention_days, protect_unexported_lab)); }
    ORVI_TRY(bool audio_changed, audio_retention(state));
    std::int64_t pruned = 0;
    if (prune) { ORVI_TRY(pruned, prune(state)); }
    ORVI_CHECK(collect_unreferenced_audio(state));
    ORVI_CHECK(vacuum_if_fragmented(state));
    diagnostics::log_event(diagnostics::LogCategory::Database, diagnostics::LogLevel::Info, "database",
                           std::string("maintenance removed=") + (removed ? "true" : "false"),
                           diagnostics::DatabaseFields{"maintenance", diagnostics::OperationStatus::ok()});
    // Reports changes to history, audio references or the dictionary; swept files and a VACUUM
    // alone do not make it true.
    return removed || audio_changed || pruned > 0;
}

}  // namespace orvi::database
