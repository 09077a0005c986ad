// The recording manager over the simulated microphone: start, levels, stop with the tail,
// device errors and the finished-results store.
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio_fixture.hpp"
#include "audio/detail/pipeline/encode.hpp"
#include "audio/detail/recording_manager.hpp"
#include "audio/detail/wav.hpp"
#include "support/eventually.hpp"

namespace orvi::audio {
namespace {

using namespace std::chrono_literals;
using platform::CaptureError;
using platform::SampleFormat;
using platform::SimulatedCaptureHost;
using platform::SimulatedMicrophone;
using orvi::testing::eventually;

// Runs a RecordingManager against simulated microphones and checks it from two sides: the results
// its calls return and the events it sends to RecordedEvents. Most tests describe a microphone,
// wrap it in a host, create the manager, begin a capture under an id and then poll until the
// expected event or state arrives. The handlers and the polling test share the recorded lists, so
// both take the mutex. The id given to the start is the one that stop, pause and cancel must name.
// Device selection and the store of finished recordings are also checked by direct calls, without
// waiting for events.
struct RecordedEvents final : RecordingEvents {
    // A test must not hold this while it waits for a further event: the handler that would deliver
    // it blocks on the same lock.
    std::mutex mutex;
    std::vector<LevelsMessage> levels;
    // Recording id and message, one entry for each call, so the size shows how often a failure was
    // reported.
    std::vector<std::pair<std::string, std::string>> failed;
    std::vector<std::string> route_lost;
    void on_levels(const LevelsMessage& m) override {
        std::lock_guard<std::mutex> lk(mutex);
        levels.push_back(m);
    }
    void on_failed(const std::string& id, const std::string& message) override {
        std::lock_guard<std::mutex> lk(mutex);
        failed.emplace_back(id, message);
    }
    void on_route_lost(const std::string& id) override {
        std::lock_guard<std::mutex> lk(mutex);
        route_lost.push_back(id);
    }
};

// Both the manager and the recordings it starts get this normalised config; a test that needs
// another microphone changes its own copy.
RecordingConfig options() {
    RecordingConfig c;
    c.accelerator = "Ctrl+Space";
    c.mode = "toggle";
    return normalize_recording_config(c);
}

BeginCapture begin(const std::string& id, RecordingConfig config = options()) {
    BeginCapture b;
    b.recording.id = id;
    b.recording.config = std::move(config);
    b.triggered_at_ms = 0;
    return b;
}

// An empty result means that the tool or the decoding failed. The rate is written only on success,
// so a caller must check for empty samples before dividing by it.
std::vector<float> espeak_speech(std::uint32_t& rate) {
    orvi::testing::TempDir dir;
    const auto path = dir.path() / "speech.wav";
    auto run = testing::run_tool("espeak-ng -w '" + path.string() + "' 'testing the microphone one two three'");
    if (run.exit_code != 0) return {};
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto decoded = decode_wav_bytes(bytes);
    if (!decoded.ok()) return {};
    rate = decoded.value().sample_rate;
    return decoded.value().samples;
}

// Leaves the time limits of ManagerOptions at their defaults; tests that need a short silence or
// opening limit fill in the options themselves. The host handed out through host_out is the one
// the manager uses, not a copy.
std::shared_ptr<RecordingManager> manager_for(std::vector<SimulatedMicrophone> mics, std::shared_ptr<RecordedEvents> events,
                                              std::shared_ptr<SimulatedCaptureHost>* host_out = nullptr) {
    auto host = std::make_shared<SimulatedCaptureHost>(std::move(mics));
    if (host_out) *host_out = host;
    ManagerOptions o;
    o.host = host;
    o.events = events;
    return RecordingManager::create(o, options());
}

TEST(RecordingManager, SpeechGoesThroughStartLevelsStopAndFinish) {
    if (!testing::have_tool("espeak-ng")) GTEST_SKIP() << "espeak-ng missing";
    std::uint32_t rate = 0;
    auto speech = espeak_speech(rate);
    ASSERT_FALSE(speech.empty());
    SimulatedMicrophone mic;
    // The microphone runs at the speech file's own rate, while the prepared recording must come
    // out at 16000 Hz whatever that rate is.
    mic.config = {rate, 1, SampleFormat::I16};
    mic.audio = speech;
    mic.speed = 1.0;  // see RealAudioThenSilenceStopsOnceAsRouteLost
    auto events = std::make_shared<RecordedEvents>();
    auto manager = manager_for({mic}, events);

    ASSERT_TRUE(manager->begin_capture(begin("recording-1")).ok());
    EXPECT_EQ(manager->active_recording_id().value(), std::optional<std::string>("recording-1"));
    // Multiplying first keeps the milliseconds: 33075 samples at 22050 Hz give 1500, where
    // dividing first would give 1000.
    const auto audio_ms = speech.size() * 1000 / rate;
    // The simulated microphone plays all of the speech and some silence after it.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lk(events->mutex);
        return !events->levels.empty() && events->levels.back().durationMs >= audio_ms + 100;
    })) << (events->failed.empty() ? std::string("no failure") : events->failed[0].second);
    auto prepared = manager->stop_recording("recording-1");
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_EQ(prepared.value().recording.id, "recording-1");
    EXPECT_EQ(prepared.value().sample_rate, 16000u);
    EXPECT_TRUE(prepared.value().worker);  // released by the caller: the microphone closes
    // Allows a fifth to be missing: for 1500 ms of speech the recording must last at least 1200
    // ms.
    EXPECT_GE(prepared.value().duration_ms, audio_ms * 8 / 10);
    // The archive reads back with the archive reader.
    auto decoded = decode_opus_archive(*prepared.value().archive.bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_GT(decoded.value().size(), 16000u / 2);
    // Stopping also stores the duration under the id, so it can still be asked for when no
    // recording is active any more.
    EXPECT_EQ(manager->finished_duration_ms("recording-1"), prepared.value().duration_ms);
    EXPECT_EQ(manager->active_recording_id().value(), std::nullopt);

    // Declared after the manager, so it is released before the manager is destroyed and a handler
    // waiting for it can go on.
    std::lock_guard<std::mutex> lk(events->mutex);
    ASSERT_GT(events->levels.size(), 5u);
    // The last messages cover the silence after the speech, so the maximum over all of them is
    // tested instead of the latest level.
    double loudest = 0;
    for (const auto& m : events->levels) loudest = std::max(loudest, m.level);
    EXPECT_GT(loudest, 0.05);
    EXPECT_GE(events->levels.back().durationMs, events->levels.front().durationMs);
    EXPECT_TRUE(events->failed.empty());
}

TEST(RecordingManager, DeviceLossFailsTheRecordingOnceAndResetsTheManager) {
    SimulatedMicrophone mic;
    mic.config = {16000, 2, SampleFormat::F32};
    mic.audio = testing::sine(440, 16000, 32000 * 2, 0.3);
    mic.speed = 4.0;
    // 4000 frames are 250 ms of audio at 16000 Hz, which pass in about 63 ms at four times real
    // time.
    mic.lost_after_frames = 4000;
    // The two errors have different texts, so the message checked at the end also proves that the
    // first one was reported.
    mic.loss_errors = {CaptureError{CaptureError::Kind::DeviceNotAvailable, {}},
                       CaptureError{CaptureError::Kind::Backend, "second"}};
    auto events = std::make_shared<RecordedEvents>();
    auto manager = manager_for({mic}, events);
    ASSERT_TRUE(manager->begin_capture(begin("recording-2")).ok());
    // Locks for one look at a time, which lets the handler add entries between polls. It serves
    // the wait for the first failure and the 100 ms wait in which a second must not appear.
    const auto failed_count = [&] {
        std::lock_guard<std::mutex> lk(events->mutex);
        return events->failed.size();
    };
    ASSERT_TRUE(eventually([&] { return failed_count() > 0; }));
    // The second loss error must not fail the recording again.
    EXPECT_FALSE(eventually([&] { return failed_count() > 1; }, 100ms));
    // The failure event may come before the worker has ended, so its end is polled for and not
    // expected at once.
    EXPECT_TRUE(eventually([&] { return !manager->has_worker(); }));
    EXPECT_EQ(manager->active_recording_id().value(), std::nullopt);
    // A failed recording leaves nothing to stop: even its own id is refused.
    EXPECT_EQ(manager->stop_recording("recording-2").error(), "Microphone is unavailable.");
    std::lock_guard<std::mutex> lk(events->mutex);
    ASSERT_EQ(events->failed.size(), 1u);
    EXPECT_EQ(events->failed[0].first, "recording-2");
    EXPECT_EQ(events->failed[0].second,
              "Microphone stream failed: The requested device is no longer available. For example, it has been "
              "unplugged.");
}

TEST(RecordingManager, OpeningFailuresAreTheStartsError) {
    struct Case {
        std::string name;
        // Breaks one thing on an otherwise default microphone, so the error text can be traced to
        // a single step of the opening.
        std::function<void(SimulatedMicrophone&)> setup;
        // Without a value the default device is opened; a value is looked up by name.
        std::optional<std::string> microphone;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"i32", [](SimulatedMicrophone& m) { m.config.format = SampleFormat::I32; }, std::nullopt,
         "Unsupported microphone sample format: I32"},
        {"config", [](SimulatedMicrophone& m) { m.config_error = CaptureError{CaptureError::Kind::DeviceNotAvailable, {}}; },
         std::nullopt,
         "Could not open the microphone configuration: The requested device is no longer available. For example, it "
         "has been unplugged."},
        {"build", [](SimulatedMicrophone& m) { m.build_error = CaptureError{CaptureError::Kind::Backend, "busy"}; },
         std::nullopt, "Could not start microphone capture: A backend-specific error has occurred: busy"},
        {"play", [](SimulatedMicrophone& m) { m.play_error = CaptureError{CaptureError::Kind::InvalidArgument, {}}; },
         std::nullopt,
         "Could not play microphone stream: The requested device does not support this capability (invalid argument)"},
        // Blanks are part of the name; the failure quotes them.
        {"blanks", [](SimulatedMicrophone&) {}, std::string(" Simulated microphone "),
         "Microphone ' Simulated microphone ' is unavailable."},
        {"slow", [](SimulatedMicrophone& m) { m.build_delay = 700ms; }, std::nullopt,
         "Timed out while opening the microphone (building the input stream)."},
    };
    // Keeps the host of the slow case alive after the loop has destroyed its manager, so its count
    // of built streams can still be read.
    std::shared_ptr<SimulatedCaptureHost> slow_host;
    for (const auto& c : cases) {
        SimulatedMicrophone mic;
        c.setup(mic);
        auto host = std::make_shared<SimulatedCaptureHost>(std::vector<SimulatedMicrophone>{mic});
        if (c.name == "slow") slow_host = host;
        ManagerOptions o;
        o.host = host;
        o.events = std::make_shared<RecordedEvents>();
        // Shorter than the 700 ms build delay of the slow case, so there the start gives up while
        // the stream is still being built. The other cases must fail with their own error before
        // this limit.
        o.open_limit = 300ms;
        auto manager = RecordingManager::create(o, options());
        auto config = options();
        config.microphone = c.microphone;
        auto started = manager->begin_capture(begin("r", config));
        ASSERT_FALSE(started.ok()) << c.name;
        EXPECT_EQ(started.error(), c.error) << c.name;
        // Checked without polling: a failed start must leave the manager without a worker by the
        // time it returns, even when the opening has timed out.
        EXPECT_FALSE(manager->has_worker()) << c.name;
    }
    // The slow worker gives up on its own once its stream is built.
    ASSERT_TRUE(slow_host);
    EXPECT_TRUE(eventually([&] { return slow_host->streams_built() == 1; }));
}

TEST(RecordingManager, DeviceSelectionByNameOrDefault) {
    SimulatedMicrophone a;
    a.name = "Desk";
    SimulatedMicrophone b;
    b.name = "Headset";
    SimulatedCaptureHost host({a, b});
    EXPECT_EQ(select_input_device(host, std::string("Headset")).value()->name().value(), "Headset");
    // A name of blanks only counts as no name and gives the default, here the first microphone.
    // Blanks around a real name are kept, as the opening failures above show.
    EXPECT_EQ(select_input_device(host, std::string("   ")).value()->name().value(), "Desk");
    // From here on listing the devices fails, and a lookup by name reports that error instead of
    // calling the name unavailable.
    host.fail_enumeration(CaptureError{CaptureError::Kind::Backend, "gone"});
    EXPECT_EQ(select_input_device(host, std::string("Desk")).error(),
              "Could not enumerate microphones: A backend-specific error has occurred: gone");
    // No microphones and no default device: this has its own message, distinct from a named
    // microphone that is not found.
    SimulatedCaptureHost none({}, std::nullopt);
    EXPECT_EQ(select_input_device(none, std::nullopt).error(), "No microphone is available.");
}

TEST(RecordingManager, NoSignalFailsAndPausedLevelsCarryZeros) {
    SimulatedMicrophone silent;
    silent.config = {16000, 1, SampleFormat::F32};
    // Real time and a second of silence: the pause below must come before the limit, and at
    // four times real time a sanitised run on a busy machine sometimes reached it first.
    silent.speed = 1.0;
    auto events = std::make_shared<RecordedEvents>();
    ManagerOptions o;
    o.host = std::make_shared<SimulatedCaptureHost>(std::vector<SimulatedMicrophone>{silent});
    o.events = events;
    o.silence_limit = 1s;
    auto manager = RecordingManager::create(o, options());
    ASSERT_TRUE(manager->begin_capture(begin("quiet")).ok());
    ASSERT_TRUE(manager->set_paused("quiet", true).ok());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lk(events->mutex);
        return !events->levels.empty() && events->levels.back().paused;
    }));
    {
        // A fresh lock may see a later message than the wait did, but that one is paused as well,
        // since nothing has resumed the recording. The block ends the lock before the next wait,
        // which needs the handlers to run.
        std::lock_guard<std::mutex> lk(events->mutex);
        ASSERT_FALSE(events->levels.empty());
        const auto& last = events->levels.back();
        EXPECT_TRUE(last.paused);
        EXPECT_EQ(last.level, 0.0);
        for (double v : last.levels) EXPECT_EQ(v, 0.0);
    }
    // Once resumed, the microphone still delivers only zeros, so the silence limit runs out and
    // the recording fails.
    ASSERT_TRUE(manager->set_paused("quiet", false).ok());
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lk(events->mutex);
        return !events->failed.empty();
    }));
    std::lock_guard<std::mutex> lk(events->mutex);
    ASSERT_EQ(events->failed.size(), 1u);
    EXPECT_EQ(events->failed[0].second, "Microphone delivers no signal (digital silence).");
}

TEST(RecordingManager, RealAudioThenSilenceStopsOnceAsRouteLost) {
    SimulatedMicrophone mic;
    mic.config = {16000, 1, SampleFormat::F32};
    // 1600 samples are 100 ms of tone. With the 200 ms silence limit the route is reported lost
    // about 300 ms after the start. Because real audio was heard first, this is not the failure
    // that a microphone silent from the start gives.
    mic.audio = testing::sine(300, 16000, 1600, 0.3);
    // Real time: faster playback outruns a sanitised worker on a busy machine, and the recording
    // then rightly fails as one that could not keep up.
    mic.speed = 1.0;
    auto events = std::make_shared<RecordedEvents>();
    ManagerOptions o;
    o.host = std::make_shared<SimulatedCaptureHost>(std::vector<SimulatedMicrophone>{mic});
    o.events = events;
    o.silence_limit = 200ms;
    auto manager = RecordingManager::create(o, options());
    ASSERT_TRUE(manager->begin_capture(begin("route")).ok());
    const auto route_lost_count = [&] {
        std::lock_guard<std::mutex> lk(events->mutex);
        return events->route_lost.size();
    };
    ASSERT_TRUE(eventually([&] { return route_lost_count() > 0; }));
    // More silence must not report the route again.
    EXPECT_FALSE(eventually([&] { return route_lost_count() > 1; }, 200ms));
    {
        std::lock_guard<std::mutex> lk(events->mutex);
        EXPECT_EQ(events->route_lost, std::vector<std::string>{"route"});
        EXPECT_TRUE(events->failed.empty());
    }
    // A lost route does not end the recording by itself: what was captured can still be stopped
    // and prepared, but only once.
    auto prepared = manager->stop_recording("route");
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_EQ(manager->stop_recording("route").error(), "Microphone is unavailable.");
}

// Only the duration is set; it serves as a mark that tells one stored entry from another.
FinishedRecording finished_after(std::uint64_t ms) {
    FinishedRecording f;
    f.duration_ms = ms;
    return f;
}

TEST(RecordingManager, CancelDiscardsAndTheFinishedStoreKeepsEight) {
    SimulatedMicrophone mic;
    mic.config = {16000, 1, SampleFormat::F32};
    mic.audio = testing::sine(300, 16000, 16000, 0.3);
    auto manager = manager_for({mic}, std::make_shared<RecordedEvents>());
    ASSERT_TRUE(manager->begin_capture(begin("c")).ok());
    // A cancel with another id is refused and leaves the running recording alone, which is why the
    // next one succeeds.
    EXPECT_FALSE(manager->cancel_recording("other").ok());
    ASSERT_TRUE(manager->cancel_recording("c").ok());
    // Unlike after a device loss there is no polling: the worker must be gone when the cancel
    // returns.
    EXPECT_FALSE(manager->has_worker());
    EXPECT_EQ(manager->stop_recording("c").error(), "Microphone is unavailable.");

    // Nine entries go into a store of eight, so the oldest, id0, is pushed out and id1 to id8
    // remain.
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(manager->remember_finished_recording("id" + std::to_string(i), finished_after(1)).ok());
    // An id that is already stored is not added twice: id1 takes the new duration and moves from
    // the oldest place to the newest, and no other entry is dropped.
    ASSERT_TRUE(manager->remember_finished_recording("id1", finished_after(77)).ok());
    const std::vector<std::string> want = {"id2", "id3", "id4", "id5", "id6", "id7", "id8", "id1"};
    EXPECT_EQ(manager->finished_ids(), want);
    EXPECT_EQ(manager->finished_duration_ms("id1"), 77u);
    EXPECT_EQ(manager->finished_duration_ms("id0"), std::nullopt);
}

}  // namespace
}  // namespace orvi::audio
