// The journals of recordings: opened at a recording's start (in the reserve that holds disk
// space for it), kept for a dictation whose stop found the disk full until it is stored, and at
// the next start the ones a killed process left behind turned into failed dictations with their
// audio.
//
//   <audio>/recording/<id>.journal           a recording, or a dictation whose run has not ended
//   <audio>/recording/<id>.unstored.journal  a dictation a full disk kept out of the history
//   <audio>/recording-reserve/next.reserve   the space the next journal starts in
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <mutex>
#include <system_error>

#include "audio/audio.hpp"
#include "base/files.hpp"
#include "base/ignore_result.hpp"
#include "database/database.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictionary/dictionary.hpp"
#include "recording_session/detail/session.hpp"
#include "runtime/timer.hpp"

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
constexpr const char* kUnstoredMessage =
    "The disk was full when this dictation ended. Its audio was kept: retry to transcribe it.";
constexpr const char* kUnstoredMark = ".unstored";
// The wait between two tries to store what a full disk kept out of the history.
constexpr std::chrono::milliseconds kUnstoredRetry{5000};
// Room a store needs beside the audio itself (the database's pages and journal).
constexpr std::uint64_t kStoreHeadroomBytes = 256 * 1024;

fs::path journal_folder(const database::DatabaseState& database) { return database.audio_folder / "recording"; }
fs::path journal_reserve(const database::DatabaseState& database) {
    return database.audio_folder / "recording-reserve" / "next.reserve";
}
fs::path journal_path(const database::DatabaseState& database, const std::string& id) {
    return journal_folder(database) / (id + audio::kJournalExtension);
}
fs::path unstored_journal_path(const database::DatabaseState& database, const std::string& id) {
    return journal_folder(database) / (id + kUnstoredMark + audio::kJournalExtension);
}

// Makes the reserve the next journal starts in, while the disk has room for it.
void make_reserve(const database::DatabaseState& database) {
    const fs::path reserve = journal_reserve(database);
    if (!files::create_folders(reserve.parent_path())) return;
    ignore_result(audio::make_journal_reserve(reserve), "without a reserve the next journal takes its own space");
}

// Bytes a new file in the audio folder can still take (none when the system does not say).
std::optional<std::uint64_t> free_bytes(const database::DatabaseState& database) {
    struct statvfs info {};
    if (::statvfs(database.audio_folder.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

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
    auto journal =
        audio::RecordingJournal::create(journal_path(*database, started.id), header, journal_reserve(*database));
    if (!journal) {
        log_journal(LogLevel::Warn, "recording journal could not be made", "journal_open", fail(journal.error()));
        return nullptr;
    }
    return std::move(journal).value();
}

void RecordingSession::forget_journal(const std::string& recording_id) {
    // A run the exit ended may have left its dictation without a result.
    if (exiting_) return;
    auto database = app_.try_state<database::DatabaseState>(Presence::Optional);
    if (!database || !dictionary::validate_dictation_id(recording_id)) return;
    std::error_code ignored;
    fs::remove(journal_path(*database, recording_id), ignored);
    fs::remove(unstored_journal_path(*database, recording_id), ignored);
    make_reserve(*database);
}

void RecordingSession::refill_journal_reserve() {
    if (auto database = app_.try_state<database::DatabaseState>(Presence::Optional)) make_reserve(*database);
}

void RecordingSession::unmark_unstored_journal(const std::string& recording_id) {
    auto database = app_.try_state<database::DatabaseState>(Presence::Optional);
    if (!database || !dictionary::validate_dictation_id(recording_id)) return;
    std::error_code ignored;
    fs::rename(unstored_journal_path(*database, recording_id), journal_path(*database, recording_id), ignored);
}

void RecordingSession::keep_unstored_journal(const std::string& recording_id, const std::optional<std::string>& audio,
                                             std::int64_t duration_ms_raw) {
    auto database = app_.try_state<database::DatabaseState>(Presence::Optional);
    if (!database || !dictionary::validate_dictation_id(recording_id)) return;
    const fs::path path = journal_path(*database, recording_id);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
        log_journal(LogLevel::Warn,
                    "the dictation the full disk kept from the history has no journal: it is in memory only",
                    "journal_keep", fail(audio ? "no journal" : "the recording keeps no audio"));
        return;
    }
    std::uint64_t recorded = 0;
    {
        std::lock_guard lock(audio_mutex_);
        if (auto it = stopped_audio_.find(recording_id); it != stopped_audio_.end()) recorded = it->second.samples;
    }
    const fs::path kept = unstored_journal_path(*database, recording_id);
    // The encoded audio is a small part of the samples: the journal takes that form, and the
    // space it frees holds the reserve for the next recording on this disk.
    Status moved = audio ? audio::move_journal_to_archive(path, kept, *audio, duration_ms_raw)
                         : fail("the recording keeps no audio");
    if (!moved) {
        // The samples end where the disk's space ran out: the encoded audio takes their place.
        auto count = audio::journal_sample_count(path);
        if (!count || *count < recorded) {
            Status whole = audio ? audio::rewrite_journal_with_archive(path, *audio, duration_ms_raw) : moved;
            if (!whole)
                log_journal(LogLevel::Warn,
                            "journal of a dictation the full disk kept from the history holds part of its audio",
                            "journal_keep", whole);
        }
        fs::rename(path, kept, ec);
        if (ec)
            log_journal(LogLevel::Warn, "journal of an unstored dictation could not be marked", "journal_keep",
                        fail(files::os_error_text(ec)));
    }
    make_reserve(*database);
}

Status RecordingSession::recover_journal(database::DatabaseState& database, const fs::path& path) {
    ORVI_TRY(auto contents, audio::read_recording_journal(path));
    const Json& header = contents.header;
    const std::optional<std::string> id = text_member(header, "id");
    if (!id || !dictionary::validate_dictation_id(*id)) return fail(audio::kJournalDamagedText);
    const std::string name = path.filename().string();
    const bool unstored = name == *id + kUnstoredMark + audio::kJournalExtension;
    if (!unstored && name != *id + audio::kJournalExtension) return fail(audio::kJournalDamagedText);

    ORVI_TRY(auto existing, database::load_dictation_detail(database, *id));
    bool stored_now = false;
    if (!existing) {
        if (!contents.archive && contents.samples.size() < audio::kOpusFrame) return {};  // nothing was said
        dictation_flow::StoppedRecording stopped;
        stopped.id = *id;
        if (auto slot = text_member(header, "slot")) stopped.slot = SlotName::parse(*slot);
        stopped.recipe_id = text_member(header, "recipeId");
        stopped.language = text_member(header, "language");
        stopped.target_app = text_member(header, "targetApp");
        double speed = 1.0;
        if (auto it = header.find("speedFactor"); it != header.end() && it->is_number()) speed = it->get<double>();
        audio::RecordingConfig tempo;
        tempo.speedFactor = speed;
        speed = audio::normalize_recording_config(tempo).speedFactor;
        std::string bytes;
        if (contents.archive) {
            // Rewritten at the stop with the encoded audio and the raw length.
            bytes = std::move(*contents.archive);
            if (auto it = header.find("durationMsRaw"); it != header.end() && it->is_number_integer())
                stopped.duration_ms_raw = it->get<std::int64_t>();
        } else {
            // The journal holds the audio after the tempo change; the raw length is the spoken one.
            stopped.duration_ms_raw = static_cast<std::int64_t>(
                static_cast<double>(audio::rounded_duration_ms(contents.samples.size(), audio::kArchiveRate)) * speed);
            ORVI_TRY(auto encoder, audio::new_opus_stream_encoder(speed));
            ORVI_CHECK(audio::push_opus_samples(*encoder, contents.samples, true));
            ORVI_TRY(auto archive, audio::finish_opus_stream(std::move(encoder)));
            bytes.assign(archive.bytes->begin(), archive.bytes->end());
        }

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
        // A dictation whose stop found the disk full was never interrupted: the full disk is its
        // failure, as the user was told.
        ORVI_CHECK(sink_->save_transcription_run(database, *id,
                                                 unstored ? dictation_flow::kDiskFullCode : kInterruptedCode,
                                                 unstored ? kUnstoredMessage : kInterruptedMessage));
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
    // What a process ended while it wrote a journal's archive form: the journal itself is still there.
    std::error_code ec;
    for (fs::directory_iterator it(journal_folder(*database), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const auto written = last_written(it->path());
        if (it->path().extension() == ".part" && written && *written < began_) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
    make_reserve(*database);
    return recovered;
}

bool RecordingSession::store_unstored_once() {
    auto database = app_.try_state<database::DatabaseState>(Presence::Optional);
    if (!database) return false;
    // A try on a disk that is still full would only fail again.
    const auto free = free_bytes(*database);
    const auto room_for = [&](std::uint64_t bytes) { return !free || *free >= bytes + kStoreHeadroomBytes; };
    if (services_.unstored && !services_.unstored->empty() && room_for(services_.unstored->audio_bytes())) {
        ignore_result(dictation_flow::store_unstored_dictations(services_, ""),
                      "dictations that still cannot be stored wait for the next pass");
    }
    bool waiting = services_.unstored && !services_.unstored->empty();
    // Journals an earlier process left that could not be stored at this start.
    std::vector<fs::path> left;
    for (const fs::path& journal : audio::list_recording_journals(journal_folder(*database))) {
        const auto written = last_written(journal);
        if (written && *written < began_) left.push_back(journal);
    }
    std::error_code ec;
    std::uint64_t left_bytes = 0;
    for (const fs::path& journal : left) left_bytes += fs::file_size(journal, ec);
    if (!left.empty() && room_for(left_bytes))
        ignore_result(recover_interrupted_recordings(), "each journal logs its own recovery");
    for (const fs::path& journal : left) waiting = waiting || fs::exists(journal, ec);
    return waiting;
}

void RecordingSession::store_unstored_later() {
    runtime::Runtime* rt = app_.runtime();
    if (rt == nullptr || storing_unstored_.exchange(true)) return;
    // The loop holds no reference of its own: each pass takes one on the blocking pool for as long
    // as it runs, so the session is never kept (nor let go) by a loop that waits.
    auto loop = [](std::weak_ptr<RecordingSession> weak, runtime::Runtime* rt) -> runtime::Task<void> {
        // Whether any still wait; none once the session is gone.
        const auto pass = [weak]() -> std::optional<bool> {
            auto self = weak.lock();
            if (!self) return std::nullopt;
            return self->store_unstored_once();
        };
        const auto release = [weak] {
            if (auto self = weak.lock()) self->storing_unstored_ = false;
        };
        const auto claim = [weak] {
            auto self = weak.lock();
            return self && !self->storing_unstored_.exchange(true);
        };
        for (;;) {
            co_await runtime::sleep_for(kUnstoredRetry);
            auto first = rt->spawn_blocking(pass);
            auto waiting = co_await std::move(first);
            if (!waiting || !*waiting) co_return;
            if (**waiting) continue;
            release();
            // A dictation kept while this pass ran finds the loop still marked as running.
            auto second = rt->spawn_blocking(pass);
            auto again = co_await std::move(second);
            if (!again || !*again || !**again || !claim()) co_return;
        }
    };
    rt->spawn(loop(weak_from_this(), rt));
}

Status RecordingSession::store_unstored_dictation(const std::string& id) {
    if (!services_.unstored || !services_.unstored->find(id)) return {};
    ignore_result(dictation_flow::store_unstored_dictations(services_, ""),
                  "whether this one was stored is asked below; the others wait for the next try");
    if (services_.unstored->find(id)) return fail(dictation_flow::kDiskFullCode);
    return {};
}

void RecordingSession::recover_interrupted_recordings_later() {
    runtime::Runtime* rt = app_.runtime();
    if (rt == nullptr) {
        ignore_result(recover_interrupted_recordings(), "each journal logs its own recovery");
        return;
    }
    auto job = [self = shared_from_this()] {
        ignore_result(self->recover_interrupted_recordings(), "each journal logs its own recovery");
        // Journals the disk had no room for at this start are tried again shortly.
        self->store_unstored_later();
    };
    rt->spawn([](runtime::Runtime* rt, std::function<void()> job) -> runtime::Task<void> {
        ignore_result(co_await rt->spawn_blocking(std::move(job)), "the job reports its own outcome");
    }(rt, std::move(job)));
}

}  // namespace orvi::recording_session
