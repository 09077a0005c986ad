/*
 * Polls the free room of one folder's disk on its own thread and passes a notice to the notifier
 * when a reading opens a full-disk episode. The constructor starts the loop, and the destructor
 * wakes and joins it. The mutex guards only the stop flag and the notice count; the options are
 * complete before the thread starts and stay unchanged after.
 */
#include "desktop/detail/disk_full_notice.hpp"

#include "app/app.hpp"
#include "diagnostics/diagnostics.hpp"
#include "platform/platform.hpp"
#include "settings_state/settings_state.hpp"
#include "shell/shell.hpp"

namespace orvi::desktop {

DiskFullNoticeText disk_full_notice_text(std::string_view language, const std::filesystem::path& folder) {
    // Setting bit 0x20 folds ASCII capitals, so "DE" and "de-AT" choose German, while "den" fails
    // on its third character. The size tests keep the indexing in range for an empty or one-letter
    // language.
    const bool german = language.size() >= 2 && (language[0] | 0x20) == 'd' && (language[1] | 0x20) == 'e' &&
                        (language.size() == 2 || language[2] == '-' || language[2] == '_');
    const std::string where = folder.string();
    if (german) {
        return {"Speicher voll",
                "Orvi Daruza kann auf dem Datenträger mit seinen Daten (" + where +
                    ") nichts mehr speichern: Er ist voll. Schaffe dort Platz, etwa indem du nicht mehr benötigte "
                    "Dateien löschst. Ein Diktat, das du inzwischen machst, bleibt erhalten und kann danach erneut "
                    "transkribiert werden."};
    }
    return {"Disk full",
            "Orvi Daruza cannot save anything on the disk that holds its data (" + where +
                "): it is full. Free up space there, for example by deleting files you no longer need. A dictation "
                "you make meanwhile is kept and can be transcribed again once there is room."};
}

DiskFullWatch::DiskFullWatch(Options options) : options_(std::move(options)) {
    // Must be settled before the thread starts, since the loop calls it without a null check.
    if (!options_.room) options_.room = shell::disk_room_bytes;
    thread_ = std::thread([this] {
        platform::set_current_thread_name("orvi-disk-watch");
        watch();
    });
}

DiskFullWatch::~DiskFullWatch() {
    {
        // The flag changes under the mutex so that the loop cannot test it, miss the notification
        // and sleep another period.
        std::lock_guard<std::mutex> lk(mutex_);
        stopping_ = true;
    }
    stop_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

int DiskFullWatch::notices() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return notices_;
}

void DiskFullWatch::watch() {
    shell::DiskEpisodes episodes;
    while (true) {
        // A failed reading is skipped and leaves the episode state as it was.
        if (auto room = options_.room(options_.folder); room && episodes.reading(*room)) {
            const DiskFullNoticeText text =
                disk_full_notice_text(options_.language ? options_.language() : std::string(), options_.folder);
            diagnostics::log_event(diagnostics::LogCategory::Window, diagnostics::LogLevel::Warn, "disk",
                                   "the disk of the data folder is full (" + std::to_string(*room) + " bytes free)",
                                   diagnostics::WindowFields{"disk-full", "app"});
            Status shown = options_.notifier
                               ? options_.notifier->show(
                                     platform::Notification{platform::kAppIdentifier, text.title, text.body, {}})
                               : fail("no notifier");
            if (!shown) {
                diagnostics::log_event(diagnostics::LogCategory::Window, diagnostics::LogLevel::Error, "disk",
                                       "the notice of the full disk could not be shown: " + shown.error(),
                                       diagnostics::WindowFields{"disk-full", "app"});
            }
            // Released at the end of this block, before the wait below locks the same
            // non-recursive mutex.
            std::lock_guard<std::mutex> lk(mutex_);
            ++notices_;
        }
        std::unique_lock<std::mutex> lk(mutex_);
        // The predicate is tested before sleeping, so a stop requested during a slow notice ends
        // the loop without another period.
        if (stop_changed_.wait_for(lk, options_.period, [this] { return stopping_; })) return;
    }
}

DiskFullWatch::Options disk_full_watch_options(const app::Application& app, const std::filesystem::path& folder,
                                               platform::Notifier& notifier) {
    DiskFullWatch::Options options;
    options.folder = folder;
    options.notifier = &notifier;
    // Runs on the watch's thread when a notice is due, so the application must outlive the watch.
    // Missing settings, a failed load and a value that is not a string all give an empty string,
    // which selects English.
    options.language = [handle = &app]() -> std::string {
        auto settings = handle->try_state<settings_state::SettingsState>(Presence::Optional);
        auto document = settings ? settings->load_typing_settings() : Result<Json>(fail("no settings"));
        if (!document) return {};
        const Json* language = json::pointer(*document, "/general/language");
        return language && language->is_string() ? language->get<std::string>() : std::string();
    };
    return options;
}

}  // namespace orvi::desktop
