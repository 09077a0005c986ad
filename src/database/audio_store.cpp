// Audio file store: relative paths ("audio/<name>.ogg|.wav") and their safe resolution, the
// store of a new dictation with its audio, the reload of stored audio, and deleting all audio.
//
// Identical bytes: `audio_files.sha256` is the primary key, so one file row per content. A
// store whose bytes are already stored under another path reuses that row and file (the
// dictation's `audio_path` names the shared file); the sweep keeps a file while any dictation
// refers to it. A store keeps its file name in `AudioInFlight` from before the file is written
// until the dictation row is in, so a sweep running meanwhile leaves the file alone.
#include <fstream>
#include <system_error>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "database/detail/audio_write.hpp"
#include "database/detail/history.hpp"

namespace orvi::database {

namespace fs = std::filesystem;

namespace {

bool allowed_name_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
           c == '_';
}

// The stored file row with these bytes, if any: its relative path.
Result<std::optional<std::string>> path_of_hash(DatabaseState& state, const std::string& hash) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto stmt, db->prepare("SELECT relative_path FROM audio_files WHERE sha256=?1"));
    stmt.bind(1, hash);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return std::optional<std::string>();
    return stmt.optional_text(0);
}

}  // namespace

Status write_via_temporary(const fs::path& folder, const std::string& name, std::string_view bytes) {
    const fs::path temporary = folder / ("." + name + ".tmp");
    if (Status written = files::write_file(temporary, bytes); !written) {
        // A half-written temporary (a full disk) would keep the space taken.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return written;
    }
    std::error_code ec;
    fs::rename(temporary, folder / name, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return fail(files::os_error_text(ec));
    }
    return {};
}

Status for_each_regular_file(const fs::path& folder, const std::function<Status(const fs::path&)>& visit) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(files::os_error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(files::os_error_text(ec));
        std::error_code status_ec;
        auto status = it->symlink_status(status_ec);
        if (status_ec) {
            if (status_ec == std::errc::no_such_file_or_directory) continue;
            return fail(files::os_error_text(status_ec));
        }
        if (!fs::is_regular_file(status)) continue;
        ORVI_CHECK(visit(it->path()));
    }
    if (ec) return fail(files::os_error_text(ec));
    return {};
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

Result<std::string> validate_audio_relative_path(std::string_view p) {
    if (p.size() < 10 || !p.starts_with("audio/") || !(p.ends_with(".wav") || p.ends_with(".ogg")))
        return fail(kInvalidAudioPathText);
    for (unsigned char c : p.substr(6)) {
        if (!allowed_name_byte(c)) return fail(kInvalidAudioPathText);
    }
    return std::string(p.substr(6));
}

Result<fs::path> resolve_audio_path(const DatabaseState& state, std::string_view relative_path) {
    ORVI_TRY(auto name, validate_audio_relative_path(relative_path));
    fs::path candidate = state.audio_folder / name;
    std::error_code ec;
    fs::path folder = fs::canonical(state.audio_folder, ec);
    if (ec) return fail(files::os_error_text(ec));
    if (!candidate.has_parent_path()) return fail(kInvalidAudioPathText);
    fs::path parent = fs::canonical(candidate.parent_path(), ec);
    if (ec) return fail(files::os_error_text(ec));
    if (parent != folder) return fail("Audio path escapes the audio directory.");
    return candidate;
}

std::string audio_format_of(std::string_view bytes) { return bytes.starts_with("OggS") ? "ogg" : "wav"; }

Result<Dictation> store_audio_file(DatabaseState& state, const Dictation& record,
                                   const std::optional<std::string>& bytes) {
    ORVI_CHECK(dictionary::validate_dictation_id(record.id));
    Dictation copy = record;
    std::optional<InFlightName> in_flight;
    std::optional<fs::path> newly_written;
    if (bytes) {
        const std::string format = audio_format_of(*bytes);
        const std::string hash = digest::sha256_hex(*bytes);
        std::string name = copy.id + "." + format;
        // The same bytes stored before: share that file instead of a second row for one hash.
        ORVI_TRY(auto shared, path_of_hash(state, hash));
        if (shared && validate_audio_relative_path(*shared)) name = shared->substr(6);
        in_flight.emplace(state.audio_in_flight, name);
        const fs::path final_path = state.audio_folder / name;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(final_path, ec))) {
            ORVI_CHECK(write_via_temporary(state.audio_folder, name, *bytes));
            if (!shared) newly_written = final_path;
        }
        const std::string relative = "audio/" + name;
        {
            ORVI_TRY(auto db, lock_dictation_db(state));
            ORVI_TRY(auto stmt, db->prepare("INSERT INTO audio_files(sha256,relative_path,duration_ms,size,format,"
                                            "created_at) VALUES(?1,?2,?3,?4,?6,?5) ON CONFLICT(relative_path) DO UPDATE "
                                            "SET sha256=excluded.sha256,duration_ms=excluded.duration_ms,"
                                            "size=excluded.size,format=excluded.format"));
            stmt.bind(1, hash).bind(2, relative).bind(3, std::max<std::int64_t>(copy.duration_ms_raw, 0));
            stmt.bind(4, static_cast<std::int64_t>(bytes->size())).bind(5, unix_now_secs()).bind(6, format);
            ORVI_CHECK(stmt.run());
        }
        copy.audio_path = relative;
    } else if (copy.audio_path) {
        ORVI_CHECK(validate_audio_relative_path(*copy.audio_path));
    }
    if (auto inserted = insert_dictation_in_transaction(state, copy); !inserted) {
        if (newly_written) {
            std::error_code ignored;
            fs::remove(*newly_written, ignored);
        }
        return fail(std::move(inserted).error());
    }
    return copy;
}

Result<std::optional<StoredAudio>> load_dictation_audio_info(DatabaseState& state, std::string_view id) {
    using Out = std::optional<StoredAudio>;
    ORVI_CHECK(dictionary::validate_dictation_id(id));
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto stmt, db->prepare("SELECT audio_path,audio_sample_rate,duration_ms_raw,cut_ranges_json FROM "
                                    "dictations WHERE id=?1"));
    stmt.bind(1, id);
    ORVI_TRY(bool row, stmt.step());
    if (!row || stmt.is_null(0)) return Out();
    ORVI_TRY(auto path, stmt.text(0));
    ORVI_TRY(auto rate, stmt.int64(1));
    if (rate < 0 || rate > 4294967295LL) return fail("Integer " + std::to_string(rate) + " out of range at index 1");
    StoredAudio out;
    out.path = path;
    out.sample_rate = static_cast<std::uint32_t>(rate);
    ORVI_TRY(out.duration_ms_raw, stmt.int64(2));
    ORVI_TRY(out.cut_ranges_json, stmt.text(3));
    ORVI_TRY(auto full, resolve_audio_path(state, path));
    ORVI_TRY(out.bytes, files::read_file(full));
    return Out(std::move(out));
}

Result<bool> delete_all_audio_files(DatabaseState& state) {
    bool any = false;
    {
        ORVI_TRY(auto db, lock_dictation_db(state));
        ORVI_TRY(auto tx, Transaction::begin(*db));
        ORVI_CHECK(db->exec("UPDATE dictations SET audio_path=NULL"));
        any = db->changes() > 0;
        ORVI_CHECK(db->exec("DELETE FROM audio_files"));
        ORVI_CHECK(db->exec("DELETE FROM lab_trimmed_audio"));
        ORVI_CHECK(tx.commit());
    }
    if (!path_exists(state.audio_folder)) return any;
    ORVI_CHECK(for_each_regular_file(state.audio_folder, [](const fs::path& file) -> Status {
        std::error_code ignored;
        fs::remove(file, ignored);
        return {};
    }));
    return any;
}

}  // namespace orvi::database
