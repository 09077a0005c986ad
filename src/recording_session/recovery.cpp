// The journals of recordings: opened at a recording's start, and at the next start the ones a
// killed process left behind turned into failed dictations with their audio.
#include <sys/stat.h>

#include <system_error>

#include "audio/pipeline/encode.hpp"
#include "audio/pipeline/journal.hpp"
#include "base/files.hpp"
#include "base/ignore_result.hpp"
#include "database/database.hpp"
#include "database/history.hpp"
#include "diagnostics/diagnostics_log.hpp"
#include "dictionary/dictionary.hpp"
#include "recording_session/session.hpp"

namespace orvi::recording_session {

namespace fs = std::filesystem;

namespace {

using diagnostics::LogCategory;
using diagnostics::LogLevel;
using diagnostics::OperationStatus;
using diagnostics::PlatformCallFields;

constexpr const char* kInterruptedCode = "recording_interrupted";
constexpr const char* kInterruptedMessage =
    "The program ended while this dictation was being recorded. Its audio was kept: retry to transcribe it.";

fs::path journal_folder(const database::DatabaseState& database) { return database.audio_folder / "recording"; }

void log_journal(LogLevel level, std::string message, const char* name, const Status& status) {
    diagnostics::log_event(LogCategory::PlatformCall, level, "audio.journal", std::move(message),
                           PlatformCallFields{0, name, OperationStatus::from(status)});
}

std::optional<std::string> text_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// When the journal was last written: about when its process ended.
std::optional<WallTime> last_written(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return WallTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

std::unique_ptr<audio::RecordingJournal> RecordingSession::open_journal(const dictation_flow::StartedRecording& started,
                                                                        const audio::RecordingConfig& config,
                                                                        bool save_audio) {
    if (!save_audio) return nullptr;
    auto database = app_.try_state<database::DatabaseState>(Presence::Optional);
    if (!database) return nullptr;
    const fs::path folder = journal_folder(*database);
    if (Status made = files::create_folders(folder); !made) {
        log_journal(LogLevel::Warn, "recording journal folder could not be made", "journal_open", made);
        return nullptr;
    }
    Json header = Json::object();
    header["id"] = started.id;
    header["startedAt"] = started.started_at;
    header["slot"] = started.slot;
    header["recipeId"] = started.recipe_id ? Json(*started.recipe_id) : Json();
    header["language"] = started.language ? Json(*started.language) : Json();
    if (started.languages) header["languages"] = *started.languages;
    header["targetApp"] = started.target_app ? Json(*started.target_app) : Json();
    header["speedFactor"] = audio::normalize_recording_config(config).speedFactor;
    auto journal = audio::RecordingJournal::create(folder / (started.id + audio::kJournalExtension), header);
    if (!journal) {
        log_journal(LogLevel::Warn, "recording journal could not be made", "journal_open", fail(journal.error()));
        return nullptr;
    }
    return std::move(journal).value();
}

void RecordingSession::forget_journal(const std::string& recording_id) {
    auto database = app_.try_state<database::DatabaseState>(Presence::Optional);
    if (!database || !dictionary::validate_dictation_id(recording_id)) return;
    std::error_code ignored;
    fs::remove(journal_folder(*database) / (recording_id + audio::kJournalExtension), ignored);
}

Status RecordingSession::recover_journal(database::DatabaseState& database, const fs::path& path) {
    ORVI_TRY(auto contents, audio::read_recording_journal(path));
    const Json& header = contents.header;
    const std::optional<std::string> id = text_member(header, "id");
    if (!id || !dictionary::validate_dictation_id(*id) || *id + audio::kJournalExtension != path.filename().string())
        return fail(audio::kJournalDamagedText);

    ORVI_TRY(auto existing, database::load_dictation_detail(database, *id));
    bool stored_now = false;
    if (!existing) {
        if (contents.samples.size() < audio::kOpusFrame) return {};  // nothing was said
        dictation_flow::StoppedRecording stopped;
        stopped.id = *id;
        if (auto slot = text_member(header, "slot")) stopped.slot = *slot;
        stopped.recipe_id = text_member(header, "recipeId");
        stopped.language = text_member(header, "language");
        stopped.target_app = text_member(header, "targetApp");
        double speed = 1.0;
        if (auto it = header.find("speedFactor"); it != header.end() && it->is_number()) speed = it->get<double>();
        audio::RecordingConfig tempo;
        tempo.speedFactor = speed;
        speed = audio::normalize_recording_config(tempo).speedFactor;
        // The journal holds the audio after the tempo change; the raw length is the spoken one.
        stopped.duration_ms_raw = static_cast<std::int64_t>(
            static_cast<double>(audio::rounded_duration_ms(contents.samples.size(), audio::kArchiveRate)) * speed);

        ORVI_TRY(auto encoder, audio::new_opus_stream_encoder(speed));
        ORVI_CHECK(audio::push_opus_samples(*encoder, contents.samples, true));
        ORVI_TRY(auto archive, audio::finish_opus_stream(std::move(encoder)));
        const std::string bytes(archive.bytes->begin(), archive.bytes->end());

        const WallTime at = last_written(path).value_or(services_.wall->now());
        const database::Dictation row =
            dictation_flow::stopped_dictation_row(stopped, audio::kArchiveRate, time::rfc3339_utc(at));
        ORVI_TRY(auto stored, services_.store_audio(row, bytes));
        ignore_result(stored, "the stored row is loaded again right below");
        ORVI_TRY(existing, database::load_dictation_detail(database, *id));
        if (!existing) return fail("The recovered dictation was not stored.");
        stored_now = true;
    }
    // A dictation stored before the process ended but never recognised (no text, no failure)
    // takes the interruption as its failed run too, so it is offered for a retry.
    const auto blank = [](const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; };
    const auto unset = [](const std::optional<std::string>& code) { return !code || code->empty(); };
    bool nothing_came = blank(existing->dictation.text) && unset(existing->dictation.error_code);
    for (const auto& run : existing->runs) nothing_came = nothing_came && blank(run.text) && unset(run.error_code);
    if (stored_now || nothing_came) {
        ORVI_CHECK(sink_->save_transcription_run(database, *id, kInterruptedCode, kInterruptedMessage));
        sink_->emit_dictations_changed(*id);
    }
    return {};
}

Result<std::size_t> RecordingSession::recover_interrupted_recordings() {
    auto database = app_.try_state<database::DatabaseState>(Presence::Optional);
    if (!database) return std::size_t{0};
    std::size_t recovered = 0;
    for (const fs::path& journal : audio::list_recording_journals(journal_folder(*database))) {
        // Journals written since this process began are its own recordings'.
        const auto written = last_written(journal);
        if (!written || *written >= began_) continue;
        Status done = recover_journal(*database, journal);
        log_journal(done ? LogLevel::Info : LogLevel::Warn,
                    done ? "interrupted recording recovered" : "interrupted recording could not be recovered",
                    "journal_recover", done);
        // A journal that cannot be read now never will be; a database failure may pass.
        if (done || done.error() == audio::kJournalDamagedText) {
            std::error_code ignored;
            fs::remove(journal, ignored);
        }
        if (done) ++recovered;
    }
    return recovered;
}

void RecordingSession::recover_interrupted_recordings_later() {
    runtime::Runtime* rt = app_.runtime();
    if (rt == nullptr) {
        ignore_result(recover_interrupted_recordings(), "each journal logs its own recovery");
        return;
    }
    auto job = [self = shared_from_this()] {
        ignore_result(self->recover_interrupted_recordings(), "each journal logs its own recovery");
    };
    rt->spawn([](runtime::Runtime* rt, std::function<void()> job) -> runtime::Task<void> {
        ignore_result(co_await rt->spawn_blocking(std::move(job)), "the job reports its own outcome");
    }(rt, std::move(job)));
}

}  // namespace orvi::recording_session
