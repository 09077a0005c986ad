// The notice of a full disk: a watch over the disk that holds the user's data folder (the
// dictations, their audio, the settings and the web views' storage), read every few seconds
// on a thread of its own. When that disk fills up the user is told once, by a desktop
// notification, which reaches them even while no window can draw, what happened and what to
// do; the next notice comes only after the disk had room again and then filled once more
// (shell::DiskEpisodes). The pill and the application window tell of a dictation that could
// not be stored themselves ("disk_full").
//
// Threads: the watch's own thread reads the disk and shows the notice; the notifier takes the
// notice to the desktop's main thread. Stopping waits for the thread (at most one reading and
// one notice).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/platform.hpp"

namespace orvi::app {
class Application;
}

namespace orvi::desktop {

struct DiskFullNoticeText {
    std::string title;
    std::string body;
};

// The notice in the user's language ("de" German, anything else English), naming the folder.
DiskFullNoticeText disk_full_notice_text(std::string_view language, const std::filesystem::path& folder);

class DiskFullWatch {
public:
    struct Options {
        std::filesystem::path folder;
        std::chrono::milliseconds period{2000};
        // The user's language at the time of the notice.
        std::function<std::string()> language;
        platform::Notifier* notifier = nullptr;
        // The free room of the folder's disk; none when it cannot be read.
        std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> room;
    };
    explicit DiskFullWatch(Options options);
    ~DiskFullWatch();
    DiskFullWatch(const DiskFullWatch&) = delete;
    DiskFullWatch& operator=(const DiskFullWatch&) = delete;

    // The notices shown so far (one a full-disk episode).
    int notices() const;

private:
    void watch();

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable stop_changed_;
    bool stopping_ = false;
    int notices_ = 0;
    std::thread thread_;
};

// The program's watch over `folder`: notices through `notifier`, in the language the typing
// settings name when the notice comes (none readable: English).
DiskFullWatch::Options disk_full_watch_options(const app::Application& app, const std::filesystem::path& folder,
                                               platform::Notifier& notifier);

}  // namespace orvi::desktop
