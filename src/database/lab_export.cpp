// Lab evaluation export: one ZIP with samples.csv, manifest.json and the audio files of the
// selected dictations, then the export marks; and the trimmed lab copy of a dictation's audio.
#include <zip.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>

#include <fmt/format.h>

#include "base/files.hpp"
#include "database/detail/audio_write.hpp"
#include "database/detail/history.hpp"

namespace orvi::database {

namespace fs = std::filesystem;

namespace {

// Writes a ZIP of the dictations in a time range and afterwards marks them as exported. The list
// is read first, each item is then filled with its detail, and the CSV, the manifest and the audio
// are handed to the ZIP writer, which produces the archive when it is closed. Marks follow only a
// successful close, so a failed export does not make dictations look saved to the retention count.
// Storing a trimmed copy is a separate entry point, whose rows supply the trimmed paths that the
// export picks up.
constexpr const char* kCsvHeader =
    "sample_id,source,audio_file,duration_seconds,recorded_at,original_transcript,corrected_transcript,notes,"
    "recipe_id,recipe_name,slot,credits_used,total_ms,duration_sent_seconds,stages_json\n";

// Filled in two steps: the list query sets the first three members, and detail stays empty until
// the loading loop of the export has run.
struct ExportItem {
    std::string id;
    std::optional<std::string> reference_text;
    std::optional<std::string> trimmed_path;
    DictationDetail detail;
};

// Quotes a value only if it holds a comma, a quote or a line break, and doubles the quotes inside.
// For example, a "b" becomes "a ""b""", while plain text is returned unchanged.
std::string csv_field(std::string_view value) {
    if (value.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Milliseconds as seconds with exactly three decimals, without floating-point rounding.
std::string seconds_text(std::int64_t ms) {
    const bool negative = ms < 0;
    // Negating as unsigned keeps the smallest 64-bit value from overflowing. The sign is printed
    // separately because the quotient alone would lose it: -500 gives 0 and 500, hence "-0.500",
    // and 1042 gives "1.042".
    const unsigned long long abs = negative ? 0ULL - static_cast<unsigned long long>(ms) : static_cast<unsigned long long>(ms);
    return fmt::format("{}{}.{:03}", negative ? "-" : "", abs / 1000, abs % 1000);
}

std::string csv_line(const ExportItem& item) {
    const Dictation& d = item.detail.dictation;
    // The order must match kCsvHeader column by column, 15 in both, because nothing checks it.
    // Missing audio and reference texts become empty fields, and the notes column is left blank.
    const std::vector<std::string> fields = {
        d.id,
        "orvi-typing",
        d.audio_path.value_or(""),
        seconds_text(d.duration_ms_raw),
        d.created_at,
        d.text_original,
        item.reference_text.value_or(""),
        "",
        d.recipe_id,
        d.recipe_name,
        d.slot,
        fmt::format("{:.6f}", d.credits_used),
        std::to_string(d.total_ms),
        seconds_text(d.duration_ms_sent),
        d.stages_json,
    };
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += ',';
        line += csv_field(fields[i]);
    }
    line += '\n';
    return line;
}

// Prefers the stored response. If it is absent or does not parse, an object with the main values
// is built from the run's own columns, so a damaged record does not stop the export.
Json raw_response_of(const DictationRun& run) {
    if (run.raw_response_json) {
        if (auto parsed = json::parse(*run.raw_response_json)) return std::move(parsed).value();
    }
    Json built = Json::object();
    built["text"] = run.text_original;
    built["recipe_id"] = run.recipe_id;
    built["slot"] = run.slot;
    // JSON has no NaN or infinity, so such a value is written as null.
    built["credits_used"] = std::isfinite(run.credits_used) ? Json(run.credits_used) : Json();
    built["total_ms"] = run.total_ms;
    auto stages = json::parse(run.stages_json);
    built["stages"] = stages ? std::move(stages).value() : Json::array();
    return built;
}

// Builds the manifest's list in memory, in the order of the items. Missing references and trimmed
// files are written as null, so the keys are present in each entry.
Json write_lab_export_record(const std::vector<ExportItem>& items) {
    Json out = Json::array();
    for (const auto& item : items) {
        Json runs = Json::array();
        for (const auto& run : item.detail.runs) {
            runs.push_back(Json{{"run", json::to_free(serialize_dictation_run(run))}, {"raw_response", raw_response_of(run)}});
        }
        out.push_back(Json{{"dictation", json::to_free(serialize_dictation(item.detail.dictation))},
                           {"reference_text", item.reference_text ? Json(*item.reference_text) : Json()},
                           {"runs", std::move(runs)},
                           {"title", item.detail.summary.title},
                           {"trimmed_audio_file", item.trimmed_path ? Json(*item.trimmed_path) : Json()}});
    }
    return out;
}

// Copies the message, because the text belongs to the archive and is gone once that is closed or
// discarded.
std::string zip_error_text(zip_t* archive) { return zip_strerror(archive); }

// The archive being written; buffers stay alive until it is closed.
class ZipWriter {
public:
    // Existing content at the path is dropped. When opening fails there is no archive to ask for a
    // message, so the text comes from a temporary error object, which must be released after the
    // text is copied.
    static Result<ZipWriter> open(const fs::path& path) {
        int error = 0;
        zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!archive) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, error);
            std::string text = zip_error_strerror(&ze);
            zip_error_fini(&ze);
            return fail(std::move(text));
        }
        return ZipWriter(archive);
    }
    // The source is left with a null archive so that its destructor does not discard the one that
    // moved. Moving a deque keeps its elements in place, so pointers already given to libzip stay
    // valid.
    ZipWriter(ZipWriter&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)), buffers_(std::move(other.buffers_)) {}
    // An export that returns early ends here, and the entries added so far are dropped without
    // being written.
    ~ZipWriter() {
        if (archive_) zip_discard(archive_);
    }

    Status add(const std::string& name, std::string bytes, bool deflate) {
        // libzip reads the bytes when the archive is closed and, with the last argument 0 below,
        // does not take over the memory. A deque keeps its elements in place as it grows; a vector
        // could move short strings and leave libzip with a dead pointer. All content therefore
        // stays in memory until the end.
        buffers_.push_back(std::move(bytes));
        const std::string& data = buffers_.back();
        zip_source_t* source = zip_source_buffer(archive_, data.data(), data.size(), 0);
        if (!source) return fail(zip_error_text(archive_));
        // With the overwrite flag, a name added twice replaces the earlier entry instead of
        // failing.
        zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // The archive owns the source only after a successful add, so on failure it has to be
            // freed here.
            zip_source_free(source);
            return fail(zip_error_text(archive_));
        }
        auto i = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive_, i, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, deflate ? 6 : 0) != 0)
            return fail(zip_error_text(archive_));
        // 1980-01-01 00:00:00, the earliest date of the format (DOS date 0x0021, time 0).
        if (zip_file_set_dostime(archive_, i, 0, 0x21, 0) != 0) return fail(zip_error_text(archive_));
        return {};
    }

    // Compression and writing happen here, so a full disk shows up now and not in add. The pointer
    // is taken out first, so the destructor cannot release the archive again. A failed zip_close
    // leaves the archive open, hence the discard after its message is read. No entry may be added
    // after this call.
    Status close() {
        zip_t* archive = std::exchange(archive_, nullptr);
        if (zip_close(archive) != 0) {
            std::string text = zip_error_text(archive);
            zip_discard(archive);
            return fail(std::move(text));
        }
        return {};
    }

private:
    explicit ZipWriter(zip_t* archive) : archive_(archive) {}
    zip_t* archive_;
    std::deque<std::string> buffers_;
};

}  // namespace

Result<LabExportResult> export_lab_archive(DatabaseState& state, const fs::path& destination,
                                           const std::optional<std::string>& from,
                                           const std::optional<std::string>& to) {
    std::vector<ExportItem> items;
    {
        ORVI_TRY(auto db, lock_dictation_db(state));
        // Both limits are inclusive, and a missing one is bound as NULL and excludes nothing. The
        // LEFT JOIN keeps dictations without a trimmed copy. This order is also that of the CSV
        // and the manifest.
        ORVI_TRY(auto stmt, db->prepare("SELECT d.id,d.reference_text,l.relative_path FROM dictations d LEFT JOIN "
                                        "lab_trimmed_audio l ON l.dictation_id=d.id WHERE (?1 IS NULL OR d.created_at >= "
                                        "?1) AND (?2 IS NULL OR d.created_at <= ?2) ORDER BY d.created_at"));
        stmt.bind(1, from).bind(2, to);
        while (true) {
            ORVI_TRY(bool row, stmt.step());
            if (!row) break;
            ExportItem item;
            ORVI_TRY(item.id, stmt.text(0));
            ORVI_TRY(item.reference_text, stmt.optional_text(1));
            ORVI_TRY(item.trimmed_path, stmt.optional_text(2));
            items.push_back(std::move(item));
        }
    }
    for (auto& item : items) {
        ORVI_TRY(auto detail, load_dictation_detail(state, item.id));
        // The list's database handle is gone by now, so a dictation can be deleted between the two
        // reads. The export then fails rather than leaving it out silently.
        if (!detail) return fail("Dictation disappeared during export.");
        item.detail = std::move(*detail);
    }
    // Created private first: the archive writer keeps the mode of the file it replaces.
    ORVI_CHECK(files::write_file(destination, ""));
    ORVI_TRY(auto zip, ZipWriter::open(destination));
    std::string csv = kCsvHeader;
    for (const auto& item : items) csv += csv_line(item);
    ORVI_CHECK(zip.add("samples.csv", std::move(csv), true));
    Json manifest = {{"format", "orvi-typing-eval"},
                     {"version", 1},
                     {"exported_at", now_rfc3339()},
                     {"dictations", write_lab_export_record(items)}};
    ORVI_CHECK(zip.add("manifest.json", json::pretty(manifest), true));
    // Entries are named by the stored relative path, the same text as in the CSV and the manifest,
    // so a reader can look files up by it. A file that cannot be read fails the whole export.
    // Audio is stored uncompressed.
    for (const auto& item : items) {
        for (const auto& path : {item.detail.dictation.audio_path, item.trimmed_path}) {
            if (!path) continue;
            ORVI_TRY(auto full, resolve_audio_path(state, *path));
            ORVI_TRY(auto bytes, files::read_file(full));
            ORVI_CHECK(zip.add(*path, std::move(bytes), false));
        }
    }
    ORVI_CHECK(zip.close());
    // One time is shared by all marks and last_export_at; the manifest has its own, taken before
    // the archive was written.
    const std::string exported_at = now_rfc3339();
    {
        ORVI_TRY(auto db, lock_dictation_db(state));
        ORVI_TRY(auto tx, Transaction::begin(*db));
        ORVI_TRY(auto mark, db->prepare("INSERT INTO lab_exported_dictations(dictation_id,exported_at) VALUES(?1,?2) ON "
                                        "CONFLICT(dictation_id) DO UPDATE SET exported_at=excluded.exported_at"));
        for (const auto& item : items) {
            // SQLite refuses new bindings on a statement that has run and was not reset.
            mark.reset();
            mark.bind(1, item.id).bind(2, exported_at);
            ORVI_CHECK(mark.run());
        }
        // Also written when the range held no dictation: the count is then 0, but the export time
        // still moves.
        ORVI_TRY(auto last, db->prepare("INSERT INTO lab_state(key,value) VALUES('last_export_at',?1) ON CONFLICT(key) DO "
                                        "UPDATE SET value=excluded.value"));
        last.bind(1, exported_at);
        ORVI_CHECK(last.run());
        ORVI_CHECK(tx.commit());
    }
    return LabExportResult{destination.string(), static_cast<std::int64_t>(items.size())};
}

// The id becomes part of a file name, so it is validated first. The file is written before its
// row, so a failure in between leaves a file without a row and never a row that names a missing
// file.
Status store_trimmed_audio(std::string_view id, DatabaseState& state, std::string_view bytes) {
    ORVI_CHECK(dictionary::validate_dictation_id(id));
    // The ending comes from the bytes themselves. If a later copy has another format it gets a new
    // name, and the upsert points the row to it.
    const std::string name = std::string(id) + ".trimmed." + audio_format_of(bytes);
    // Kept out of the sweep until its row is written.
    InFlightName in_flight(state.audio_in_flight, name);
    ORVI_CHECK(write_via_temporary(state.audio_folder, name, bytes));
    ORVI_TRY(auto db, lock_dictation_db(state));
    ORVI_TRY(auto stmt, db->prepare("INSERT INTO lab_trimmed_audio(dictation_id,relative_path) VALUES(?1,?2) ON "
                                    "CONFLICT(dictation_id) DO UPDATE SET relative_path=excluded.relative_path"));
    // The row holds the path with its "audio/" prefix, while the file was written under the bare
    // name inside the audio folder.
    stmt.bind(1, id).bind(2, "audio/" + name);
    return stmt.run();
}

}  // namespace orvi::database
