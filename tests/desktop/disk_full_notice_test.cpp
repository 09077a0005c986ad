/*
 * Checks the text of the notice shown when the disk fills up and the watch that decides when to
 * show it. The text is checked as a plain function of language and folder. The watch runs for real
 * with a 1 ms period, fed from a scripted list of free-room readings, and its notices land in a
 * simulated notifier that is read after the watch is gone.
 */
#include "desktop/detail/disk_full_notice.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace orvi::desktop {
namespace {

using namespace std::chrono_literals;

TEST(DiskFullNotice, SpeaksTheUsersLanguageAndNamesTheDataFolder) {
    const std::filesystem::path folder = "/home/ada/.local/share/de.orvi.typing";
    struct Case {
        const char* language;
        const char* title;
        const char* what_to_do;
    };
    // Region suffix, separator and letter case do not matter, but the language part must match
    // whole: "DE_ch" is German, while "dev" merely starts with "de" and gets English.
    for (const Case& c :
         {Case{"de", "Speicher voll", "Schaffe dort Platz"}, Case{"de-AT", "Speicher voll", "Schaffe dort Platz"},
          Case{"DE_ch", "Speicher voll", "Schaffe dort Platz"}, Case{"en", "Disk full", "Free up space there"},
          Case{"fr", "Disk full", "Free up space there"}, Case{"", "Disk full", "Free up space there"},
          Case{"dev", "Disk full", "Free up space there"}}) {
        const DiskFullNoticeText text = disk_full_notice_text(c.language, folder);
        EXPECT_EQ(text.title, c.title) << c.language;
        EXPECT_NE(text.body.find(folder.string()), std::string::npos) << c.language << ": " << text.body;
        EXPECT_NE(text.body.find(c.what_to_do), std::string::npos) << c.language << ": " << text.body;
    }
}

// Readings of the free room, one a period; the last one repeats.
class Readings {
public:
    explicit Readings(std::deque<std::uint64_t> bytes) : bytes_(std::move(bytes)) {}
    std::optional<std::uint64_t> next() {
        std::lock_guard<std::mutex> lk(mutex_);
        // Needs a non-empty list, since front() on an empty deque is undefined.
        const std::uint64_t value = bytes_.front();
        if (bytes_.size() > 1) bytes_.pop_front();
        return value;
    }
    bool done() {
        std::lock_guard<std::mutex> lk(mutex_);
        // True once the last reading is at the front, which may be before the watch has taken it.
        return bytes_.size() == 1;
    }

private:
    std::mutex mutex_;
    std::deque<std::uint64_t> bytes_;
};

// A disk hovering between the two marks stays one episode; room again, then full, is a new one.
TEST(DiskFullNotice, TellsOnceAFullDiskEpisode) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    Readings readings({64 * MiB, MiB / 2, 0, 2 * MiB, MiB / 4, 3 * MiB, 5 * MiB, 64 * MiB, 100 * 1024, 0, 100 * 1024});
    platform::SimulatedNotifier notifier;
    {
        // The watch lives in this inner scope so that it is destroyed before the notifier and the
        // readings it refers to.
        DiskFullWatch::Options options;
        options.folder = "/data";
        options.period = 1ms;
        options.language = [] { return std::string("en"); };
        options.notifier = &notifier;
        options.room = [&](const std::filesystem::path&) { return readings.next(); };
        DiskFullWatch watch(std::move(options));
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!readings.done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(readings.done());
        // The watch may still be acting on the last readings; this pause also gives a wrong third
        // notice time to appear.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(watch.notices(), 2);
    }
    const auto shown = notifier.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Disk full");
    EXPECT_NE(shown[1].body.find("/data"), std::string::npos);
}

}  // namespace
}  // namespace orvi::desktop
