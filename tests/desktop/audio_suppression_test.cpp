#include "desktop/detail/audio_suppression.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace orvi::desktop {
namespace {

using namespace std::chrono_literals;
using platform::MediaSessionRef;

struct FakeSession final : platform::MediaSession {
    explicit FakeSession(bool playing_, bool closed_ = false) : playing(playing_), closed(closed_) {}
    Result<bool> is_playing() override { return playing; }
    Result<bool> try_pause() override {
        ++pauses;
        playing = false;
        return true;
    }
    Result<bool> try_play() override {
        ++plays;
        if (closed) return fail("session closed");
        playing = true;
        return true;
    }
    std::atomic<bool> playing;
    bool closed;
    std::atomic<int> pauses{0};
    std::atomic<int> plays{0};
};

struct FakeVolume final : platform::EndpointVolume {
    Result<bool> muted() override { return is_muted; }
    Status set_muted(bool m) override {
        if (set_error) return fail(*set_error);
        is_muted = m;
        return {};
    }
    bool is_muted = false;
    std::optional<std::string> set_error;
};

struct FakeAudio final : platform::AudioSessions, platform::MediaSessionManager {
    Result<std::shared_ptr<platform::EndpointVolume>, platform::EndpointError> default_render_volume() override {
        if (endpoint_error) return fail(*endpoint_error);
        return std::shared_ptr<platform::EndpointVolume>(volume);
    }
    Result<std::shared_ptr<platform::MediaSessionManager>, platform::ManagerError> session_manager() override {
        std::unique_lock<std::mutex> lk(mutex);
        cv.wait(lk, [&] { return !hold_manager; });
        if (manager_error) return fail(*manager_error);
        return std::shared_ptr<platform::MediaSessionManager>(self, this);
    }
    Result<std::vector<MediaSessionRef>> sessions() override { return list; }
    Result<MediaSessionRef> current_session() override { return current; }

    void let_manager_answer() {
        {
            std::lock_guard<std::mutex> lk(mutex);
            hold_manager = false;
        }
        cv.notify_all();
    }

    std::shared_ptr<FakeVolume> volume = std::make_shared<FakeVolume>();
    std::optional<platform::EndpointError> endpoint_error;
    std::optional<platform::ManagerError> manager_error;
    std::vector<MediaSessionRef> list;
    MediaSessionRef current;
    std::shared_ptr<void> self = std::make_shared<int>(0);
    std::mutex mutex;
    std::condition_variable cv;
    bool hold_manager = false;
};

class SuppressionTest : public ::testing::Test {
protected:
    SuppressionContext context() {
        return SuppressionContext{audio, &clock.monotonic(), [this](SuppressionLogRecord r) {
                                      std::lock_guard<std::mutex> lk(log_mutex);
                                      log.push_back(r.fields.name + ": " + r.message);
                                  }};
    }
    std::vector<std::string> logged() {
        std::lock_guard<std::mutex> lk(log_mutex);
        return log;
    }
    // Runs a recording with the worker finished before its end.
    void record(AudioSuppressionMode mode) {
        auto result = suppress_audio(mode, context());
        if (result) restore_audio_after_recording(*result, context());
    }

    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    ManualClock clock;
    std::mutex log_mutex;
    std::vector<std::string> log;
};

TEST_F(SuppressionTest, MuteIsUndoneOnlyWhenWeMuted) {
    record(AudioSuppressionMode::Mute);
    EXPECT_FALSE(audio->volume->is_muted);
    audio->volume->is_muted = true;
    record(AudioSuppressionMode::Mute);
    EXPECT_TRUE(audio->volume->is_muted);  // muted before: stays muted, no unmute record
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "audio_suppression_mute: master volume muted for recording",
                            "audio_suppression_unmute: master volume unmuted after recording",
                            "audio_suppression_mute: master volume already muted; keeping state",
                        }));
}

TEST_F(SuppressionTest, MuteFailuresAreLoggedAndLeaveNothingToUndo) {
    audio->endpoint_error = platform::EndpointError{platform::EndpointError::Step::Endpoint, "no device"};
    record(AudioSuppressionMode::Mute);
    audio->endpoint_error.reset();
    audio->volume->set_error = "denied";
    record(AudioSuppressionMode::Mute);
    EXPECT_EQ(logged(),
              (std::vector<std::string>{
                  "audio_suppression_mute: could not mute master audio: Failed to get default audio endpoint: no device",
                  "audio_suppression_mute: could not mute master audio: Failed to mute audio endpoint: denied"}));
}

TEST_F(SuppressionTest, PausesPlayingSessionsAndResumesEveryOneItPaused) {
    auto a = std::make_shared<FakeSession>(true);
    auto b = std::make_shared<FakeSession>(true, /*closed=*/true);
    auto idle = std::make_shared<FakeSession>(false);
    audio->list = {a, idle, b};
    record(AudioSuppressionMode::Pause);
    EXPECT_EQ(a->pauses, 1);
    EXPECT_EQ(b->pauses, 1);
    EXPECT_EQ(idle->pauses, 0);
    EXPECT_EQ(a->plays, 1);
    EXPECT_EQ(b->plays, 1);  // asked even though it was closed meanwhile
    EXPECT_EQ(idle->plays, 0);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "audio_suppression_pause: media sessions paused for recording (count=2)",
                            "audio_suppression_resume: media sessions resumed after recording (count=2)"}));
}

TEST_F(SuppressionTest, FallsBackToTheCurrentSessionAndCountsZeroWithoutAny) {
    auto current = std::make_shared<FakeSession>(true);
    audio->list = {std::make_shared<FakeSession>(false)};
    audio->current = current;
    record(AudioSuppressionMode::Pause);
    EXPECT_EQ(current->pauses, 1);
    EXPECT_EQ(current->plays, 1);
    audio->list.clear();
    audio->current = nullptr;
    log.clear();
    record(AudioSuppressionMode::Pause);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "audio_suppression_pause: media sessions paused for recording (count=0)",
                            "audio_suppression_resume: media sessions resumed after recording (count=0)"}));
    audio->manager_error = platform::ManagerError{false, "no result"};
    log.clear();
    record(AudioSuppressionMode::Pause);
    EXPECT_EQ(logged(), (std::vector<std::string>{"audio_suppression_pause: could not pause media playback: Failed to "
                                                  "get SMTC manager: no result"}));
}

TEST_F(SuppressionTest, TheLastSideUndoesWhicheverEndsFirst) {
    EXPECT_EQ(start_audio_suppression(AudioSuppressionMode::Off, context()), nullptr);

    // The recording ends while the worker still waits for the session manager.
    auto session = std::make_shared<FakeSession>(true);
    audio->list = {session};
    audio->hold_manager = true;
    auto handle = start_audio_suppression(AudioSuppressionMode::Pause, context());
    ASSERT_NE(handle, nullptr);
    handle.reset();
    audio->let_manager_answer();
    ASSERT_TRUE(orvi::testing::eventually([&] { return session->plays != 0; }));
    EXPECT_EQ(session->pauses, 1);
    EXPECT_EQ(session->plays, 1);

    // The worker finishes first; the end of the recording undoes it, once.
    auto second = std::make_shared<FakeSession>(true);
    audio->list = {second};
    handle = start_audio_suppression(AudioSuppressionMode::Pause, context());
    ASSERT_TRUE(orvi::testing::eventually([&] { return second->pauses != 0; }));
    // Nothing undoes the pause while the recording lasts.
    EXPECT_FALSE(orvi::testing::eventually([&] { return second->plays != 0; }, 50ms));
    handle.reset();
    ASSERT_TRUE(orvi::testing::eventually([&] { return second->plays != 0; }));
    EXPECT_FALSE(orvi::testing::eventually([&] { return second->plays > 1; }, 50ms));
    EXPECT_EQ(second->plays, 1);
}

}  // namespace
}  // namespace orvi::desktop
