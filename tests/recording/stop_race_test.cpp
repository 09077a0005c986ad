// A stop that meets a failing capture: over a microphone the test plays by hand (the test thread
// is the stream's thread), the stop and the worker's failure path are put in each order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "audio/audio_fixture.hpp"
#include "audio/detail/pipeline/encode.hpp"
#include "audio/detail/recording_manager.hpp"
#include "support/eventually.hpp"
#include "support/logged_records.hpp"

namespace orvi::audio {
namespace {

using namespace std::chrono_literals;
using orvi::testing::eventually;
using platform::CaptureError;
using platform::SampleFormat;

// Runs a RecordingManager over a microphone made of two stored callbacks. Opening the stream puts
// the manager's callbacks into Line, where play and lose_device call them, and destroying the
// stream clears them again. Three controls fix the order of events: the hook before the handover
// runs code inside a stop, Events can hold the worker in a level message, and the manual clock
// keeps a stop waiting for its tail. The worker acts on its own thread, so its effects are polled
// for rather than read at once.
constexpr std::uint32_t kRate = 16000;
const std::string kLostText =
    "Microphone stream failed: The requested device is no longer available. For example, it has been unplugged.";
const std::string kOverflowText = "Audio capture could not keep up. The recording was stopped to avoid missing words.";

// The stream's two callbacks, held while a stream is open.
struct Line {
    // Guards both callbacks and stays locked while they run, so closing the stream waits for a
    // call in progress. A callback must not close the stream on its own thread, because this mutex
    // cannot be locked twice by one thread.
    std::mutex mutex;
    platform::CaptureDataCallback on_data;
    platform::CaptureErrorCallback on_error;
    // The counters are atomic because the tests poll them without taking the mutex.
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};

    // Delivers the samples in blocks of at most 480, which is 30 ms at 16 kHz: 1000 samples go out
    // as 480, 480 and 40. It needs an open stream; without one the assertion fails the test and
    // returns from this helper alone.
    void play(const std::vector<float>& samples) {
        std::lock_guard<std::mutex> lk(mutex);
        ASSERT_TRUE(on_data);
        for (std::size_t at = 0; at < samples.size(); at += 480)
            on_data(samples.data() + at, std::min<std::size_t>(480, samples.size() - at));
    }
    // Returns as soon as the error callback has run. The worker's clean-up may come later, so
    // callers wait for the stream to close or for the worker to go.
    void lose_device() {
        std::lock_guard<std::mutex> lk(mutex);
        ASSERT_TRUE(on_error);
        // The error carries a kind but no detail text, so the wording in kLostText has to be
        // derived from the kind.
        on_error(CaptureError{CaptureError::Kind::DeviceNotAvailable, {}});
    }
};

class HandStream final : public platform::CaptureStream {
public:
    explicit HandStream(std::shared_ptr<Line> line) : line_(std::move(line)) {}
    ~HandStream() override {
        {
            std::lock_guard<std::mutex> lk(line_->mutex);
            // Clearing the callbacks lets go of whatever they captured, and a later play or
            // lose_device then fails its assertion instead of calling into a closed stream.
            line_->on_data = nullptr;
            line_->on_error = nullptr;
        }
        // Counted after the callbacks are cleared, so a test that sees the new count knows that
        // neither can be called any more.
        ++line_->closed;
    }
    Result<void, CaptureError> play() override { return {}; }

private:
    std::shared_ptr<Line> line_;
};

class HandDevice final : public platform::CaptureDevice {
public:
    explicit HandDevice(std::shared_ptr<Line> line) : line_(std::move(line)) {}
    platform::CaptureResult<std::string> name() const override { return std::string("Hand microphone"); }
    platform::CaptureResult<platform::InputDeviceConfig> default_input_config() const override {
        // Mono float at 16 kHz matches what play hands over, so sample counts turn directly into
        // time: 16000 samples are 1000 ms.
        return platform::InputDeviceConfig{kRate, 1, SampleFormat::F32};
    }
    platform::CaptureResult<std::unique_ptr<platform::CaptureStream>> build_input_stream(
        const platform::InputDeviceConfig&, platform::CaptureDataCallback on_data,
        platform::CaptureErrorCallback on_error) override {
        // There is room for one stream at a time. A second one would replace the callbacks, and
        // the first one's destructor would then clear the replacements, so a stream has to be
        // closed before the next is opened.
        std::lock_guard<std::mutex> lk(line_->mutex);
        line_->on_data = std::move(on_data);
        line_->on_error = std::move(on_error);
        ++line_->opened;
        return std::unique_ptr<platform::CaptureStream>(std::make_unique<HandStream>(line_));
    }

private:
    std::shared_ptr<Line> line_;
};

class HandHost final : public platform::CaptureHost {
public:
    // One device serves both as the list's only entry and as the default, so either way of
    // choosing a microphone leads to the same Line.
    explicit HandHost(std::shared_ptr<Line> line) : device_(std::make_shared<HandDevice>(std::move(line))) {}
    platform::CaptureResult<std::vector<std::shared_ptr<platform::CaptureDevice>>> input_devices() override {
        return std::vector<std::shared_ptr<platform::CaptureDevice>>{device_};
    }
    std::shared_ptr<platform::CaptureDevice> default_input_device() override { return device_; }

private:
    std::shared_ptr<platform::CaptureDevice> device_;
};

// Failures as the run sees them; while `park` is set the worker waits in its next level message.
struct Events final : RecordingEvents {
    // Guards the failure list and both parking flags, which the test and the worker's thread
    // share.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> failed;
    // The test sets this one and the worker answers through `parked`. Waiting for the answer
    // proves that the worker is held, while the request alone would not.
    bool park = false;
    bool parked = false;

    void on_levels(const LevelsMessage&) override {
        std::unique_lock<std::mutex> lk(mutex);
        if (!park) return;
        parked = true;
        changed.notify_all();
        // The wait gives up the mutex, so the test can take it and clear `park`. The predicate
        // ignores wake-ups that come while `park` is still set, and the time limit lets the worker
        // go on if a failed assertion leaves it set.
        changed.wait_for(lk, 30s, [this] { return !park; });
        parked = false;
    }
    void on_failed(const std::string& id, const std::string& message) override {
        std::lock_guard<std::mutex> lk(mutex);
        failed.emplace_back(id, message);
    }
    void on_route_lost(const std::string&) override {}
    // Hands out a copy made under the lock, so a caller can compare it while the worker may still
    // be adding to the list.
    std::vector<std::pair<std::string, std::string>> failures() {
        std::lock_guard<std::mutex> lk(mutex);
        return failed;
    }
};

struct Rig {
    std::shared_ptr<Line> line = std::make_shared<Line>();
    std::shared_ptr<Events> events = std::make_shared<Events>();
    // The manager's options hold a plain pointer into this clock, so it has to outlive every
    // worker that reads it.
    ManualClock clock;
    ManagerOptions options;
    std::shared_ptr<RecordingManager> manager;

    // The hook is wrapped so that it receives the rig and can reach the line and the events. The
    // wrapper captures `this`, so a rig has to stay at one address for as long as the manager may
    // call it.
    explicit Rig(std::function<void(Rig&, const std::string&)> before_handover = nullptr) {
        options.host = std::make_shared<HandHost>(line);
        options.events = events;
        options.monotonic = &clock.monotonic();
        if (before_handover)
            options.before_handover = [this, before_handover](const std::string& id) { before_handover(*this, id); };
        manager = RecordingManager::create(options, config(true));
    }
    // The workers read the clock until their stream is closed.
    ~Rig() {
        // Members are destroyed after this body has finished, so the clock still exists while the
        // loop below waits for the opened streams to be closed.
        manager.reset();
        EXPECT_TRUE(eventually([&] { return line->closed.load() == line->opened.load(); }));
    }

    static RecordingConfig config(bool adaptive_tail) {
        RecordingConfig c;
        c.accelerator = "Ctrl+Space";
        c.mode = "toggle";
        // With the tail on, a stop waits for a deadline on the manual clock. With it off, a stop
        // finishes although the clock never moves.
        c.adaptiveStopTail = adaptive_tail;
        return normalize_recording_config(c);
    }
    Status begin(const std::string& id, bool adaptive_tail) {
        BeginCapture b;
        b.recording.id = id;
        b.recording.config = config(adaptive_tail);
        return manager->begin_capture(std::move(b));
    }
    // Gives the running worker's capture state, or null if the manager's lock fails or there is no
    // worker. The manager's lock is released on return, so a caller can go on polling the capture
    // without holding up a stop.
    SharedCaptureState capture() {
        auto inner = manager->inner().lock();
        return inner.ok() && inner.value()->worker ? inner.value()->worker->capture() : nullptr;
    }
};

// The whole recording came back: every sample played before the stop.
void expect_every_sample(const Result<PreparedRecording>& prepared, std::size_t played) {
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    // The duration has to match the played count exactly, whereas the decoded length may fall
    // short by up to 480 samples, one played block. The count must be at least 480, or the
    // unsigned subtraction below would wrap to a huge number.
    EXPECT_EQ(prepared.value().duration_ms, rounded_duration_ms(played, kRate));
    auto decoded = decode_opus_archive(*prepared.value().archive.bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_GE(decoded.value().size(), played - 480);
}

TEST(RecordingStopRace, AFailureAfterTheFinalisationLeavesTheStoppedRecordingWhole) {
    // The stop has finalised; before it takes the recording out, the device goes and the worker
    // runs its failure path to the end.
    Rig rig([](Rig& r, const std::string&) {
        r.line->lose_device();
        // Waiting here keeps the stop inside its hook until the worker has closed the stream, so
        // the failure is certain to fall between the finalisation and the handover.
        ASSERT_TRUE(eventually([&] { return r.line->closed.load() == 1; }));
    });
    ASSERT_TRUE(rig.begin("kept", false).ok());
    const auto audio = testing::sine(300, kRate, kRate, 0.3);
    rig.line->play(audio);
    auto prepared = rig.manager->stop_recording("kept");
    expect_every_sample(prepared, audio.size());
    EXPECT_TRUE(rig.events->failures().empty()) << "the finished recording did not fail";
    // The duration can still be asked for by id after the recording has been handed over and the
    // worker is gone.
    EXPECT_EQ(rig.manager->finished_duration_ms("kept"), rounded_duration_ms(audio.size(), kRate));
    EXPECT_EQ(rig.manager->active_recording_id().value(), std::nullopt);
    EXPECT_FALSE(rig.manager->has_worker());
    EXPECT_EQ(rig.manager->stop_recording("kept").error(), "Microphone is unavailable.");

    // The next recording opens a fresh stream.
    ASSERT_TRUE(rig.begin("next", false).ok());
    // The failure closed the first stream, so the second recording cannot reuse it and has to open
    // another.
    EXPECT_EQ(rig.line->opened.load(), 2);
    rig.line->play(audio);
    expect_every_sample(rig.manager->stop_recording("next"), audio.size());
}

TEST(RecordingStopRace, AFailureWhileTheStopWaitsForItsTailIsTheStopsError) {
    Rig rig;
    ASSERT_TRUE(rig.begin("lost", true).ok());
    rig.line->play(testing::sine(300, kRate, kRate / 2, 0.3));
    // The clock stands still, so the tail's deadline never comes.
    std::optional<Result<PreparedRecording>> stopped;
    // The stop blocks, so it needs its own thread. `stopped` is written there and read after the
    // join, which makes the access ordered without a lock.
    std::thread stopper([&] { stopped = rig.manager->stop_recording("lost"); });
    const auto capture = rig.capture();
    ASSERT_TRUE(capture);
    // A deadline in the capture state shows that the stop has begun its wait. Losing the device
    // earlier could let the failure run first, and the stop would then find no recording to wait
    // for.
    ASSERT_TRUE(eventually([&] {
        auto locked = capture->lock();
        return locked.ok() && locked.value()->recording && locked.value()->recording->stop_deadline;
    }));
    rig.line->lose_device();
    stopper.join();
    ASSERT_TRUE(stopped && !stopped->ok());
    EXPECT_EQ(stopped->error(), kLostText);
    // The stop may return before the worker has reported, so the event is waited for. The list is
    // then compared whole, which also rules out a second report.
    EXPECT_TRUE(eventually([&] { return !rig.events->failures().empty(); }));
    EXPECT_EQ(rig.events->failures(), (std::vector<std::pair<std::string, std::string>>{{"lost", kLostText}}));
    EXPECT_TRUE(eventually([&] { return !rig.manager->has_worker(); }));
    EXPECT_EQ(rig.manager->active_recording_id().value(), std::nullopt);
}

TEST(RecordingStopRace, SamplesDroppedBeforeTheStopFailItRatherThanLeaveAGap) {
    Rig rig;
    ASSERT_TRUE(rig.begin("gap", false).ok());
    // Hold the worker in a level message so the ring is not emptied, then play more than it holds.
    {
        std::lock_guard<std::mutex> lk(rig.events->mutex);
        rig.events->park = true;
    }
    // The manual clock has to move for the next level message to fall due, and that message is
    // what parks the worker.
    rig.clock.advance(40ms);
    {
        std::unique_lock<std::mutex> lk(rig.events->mutex);
        ASSERT_TRUE(rig.events->changed.wait_for(lk, 10s, [&] { return rig.events->parked; }));
    }
    // This is 16960 samples, or 1060 ms, sent as 35 full blocks and one of 160. The parked worker
    // is waiting on the events' mutex, not the line's, so it does not block the playing.
    rig.line->play(testing::sine(300, kRate, kRate + 960, 0.3));
    // The worker is still parked here, so the stop has to find the dropped samples itself.
    auto stopped = rig.manager->stop_recording("gap");
    {
        std::lock_guard<std::mutex> lk(rig.events->mutex);
        // Released only after the stop has returned. An earlier release would let the worker meet
        // the overflow first and report it, and the order under test would be lost.
        rig.events->park = false;
    }
    rig.events->changed.notify_all();
    ASSERT_FALSE(stopped.ok()) << "a recording with lost samples was handed back";
    EXPECT_EQ(stopped.error(), kOverflowText);
    EXPECT_TRUE(eventually([&] { return !rig.manager->has_worker(); }));
    EXPECT_EQ(rig.manager->active_recording_id().value(), std::nullopt);
    // The stop reports it; the worker does not report it again.
    EXPECT_TRUE(rig.events->failures().empty());
}

// Turns results with different value types into one string, so stops and cancels fit the same
// table of expected answers.
template <class T>
std::string answer_of(const Result<T>& result) {
    return result.ok() ? std::string("ok") : result.error();
}

// The stop's and the cancel's answers while the recording records, while it is stopping (the
// clock stands still, so the stop waits for its tail) and once it is gone; each is logged.
TEST(RecordingStopRace, StopAndCancelAnswerByTheRecordingsState) {
    (void)orvi::testing::logged_records();  // installed before anything is logged
    Rig rig;
    ASSERT_TRUE(rig.begin("rec-a", true).ok());
    rig.line->play(testing::sine(300, kRate, kRate / 2, 0.3));
    const std::string mismatch = "The recording id does not match the active recording.";
    struct Case {
        const char* state;
        bool stop;  // else a cancel
        const char* id;
        std::string answer;
    };
    // The order matters: the loop starts the first stop on the change to \"stopping\" and joins it
    // on the change to \"gone\", so cases of one state must stay together, in this sequence.
    const Case cases[] = {
        {"recording", true, "rec-b", mismatch},
        {"recording", false, "rec-b", mismatch},
        {"stopping", true, "rec-a", "The recording is already stopping."},
        {"stopping", true, "rec-b", mismatch},
        {"stopping", false, "rec-b", mismatch},
        {"stopping", false, "rec-a", "ok"},  // a stopping recording can still be thrown away
        {"gone", true, "rec-a", "Microphone is unavailable."},
        {"gone", false, "rec-a", "No recording is active."},
    };
    std::optional<Result<PreparedRecording>> first_stop;
    std::thread stopper;
    std::string state = "recording";
    for (const Case& c : cases) {
        if (state == "recording" && std::string(c.state) == "stopping") {
            stopper = std::thread([&] { first_stop = rig.manager->stop_recording("rec-a"); });
            const auto capture = rig.capture();
            ASSERT_TRUE(capture);
            // Without this wait the next case could reach the manager before the first stop does,
            // and would itself become the stop that waits.
            ASSERT_TRUE(eventually([&] {
                auto locked = capture->lock();
                return locked.ok() && locked.value()->recording && locked.value()->recording->stop_deadline;
            }));
        }
        if (state == "stopping" && std::string(c.state) == "gone") {
            // The join can finish because the last \"stopping\" case cancelled rec-a, which ends
            // the first stop's wait with an error; the clock alone would never end it.
            stopper.join();
            ASSERT_TRUE(first_stop && !first_stop->ok());
            EXPECT_EQ(first_stop->error(), "The recording was cancelled or the microphone failed.");
        }
        state = c.state;
        const std::string answer =
            c.stop ? answer_of(rig.manager->stop_recording(c.id)) : answer_of(rig.manager->cancel_recording(c.id));
        EXPECT_EQ(answer, c.answer) << c.state << (c.stop ? " stop " : " cancel ") << c.id;
        // Checked in the first state alone: a stop or a cancel with the wrong id must leave the
        // running recording as it was.
        if (state == "recording") {
            EXPECT_EQ(rig.manager->active_recording_id().value(), "rec-a") << "it goes on";
        }
    }
    if (stopper.joinable()) stopper.join();

    // One record for each: its status and id, the failure's text as the error.
    std::vector<std::pair<std::string, Json>> logged;
    for (const Json& r : orvi::testing::logged_records_starting("recording ")) {
        const std::string message = r.value("message", "");
        // Other tests in the same process may log recordings too, so records are picked by this
        // test's two ids.
        if (message.find(": rec-a") != std::string::npos || message.find(": rec-b") != std::string::npos)
            logged.emplace_back(message + " [" + r.value("level", "") + "]", r["fields"]["status"]);
    }
    // The first stop's failure and the cancel that caused it are logged by two threads, in
    // either order: the records are compared as a set.
    std::vector<std::pair<std::string, Json>> want = {
        {"recording stop_failed: rec-b [error]", Json{{"error", mismatch}}},
        {"recording cancelled: rec-b [warn]", Json{{"error", mismatch}}},
        {"recording stop_failed: rec-a [error]", Json{{"error", "The recording is already stopping."}}},
        {"recording stop_failed: rec-b [error]", Json{{"error", mismatch}}},
        {"recording cancelled: rec-b [warn]", Json{{"error", mismatch}}},
        {"recording cancelled: rec-a [info]", "ok"},
        {"recording stop_failed: rec-a [error]",
         Json{{"error", "The recording was cancelled or the microphone failed."}}},
        {"recording stop_failed: rec-a [error]", Json{{"error", "Microphone is unavailable."}}},
        {"recording cancelled: rec-a [warn]", Json{{"error", "No recording is active."}}},
    };
    // Eight cases and the first stop make nine records. Two of the rec-b records occur twice, so
    // both lists are sorted and keep their duplicates, which a std::set would merge.
    std::sort(logged.begin(), logged.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(logged, want);
}

TEST(RecordingStopRace, AStoppedRecordingIsLoggedWithItsAudio) {
    (void)orvi::testing::logged_records();  // installed before anything is logged
    Rig rig;
    ASSERT_TRUE(rig.begin("rec-logged", false).ok());
    const auto audio = testing::sine(300, kRate, kRate, 0.3);
    rig.line->play(audio);
    auto prepared = rig.manager->stop_recording("rec-logged");
    // Checks the result before `prepared` is dereferenced for the expected log text below,
    // although a failed assertion in the helper does not end this test.
    expect_every_sample(prepared, audio.size());
    const auto records = orvi::testing::logged_records_starting("recording stopped: rec-logged");
    ASSERT_EQ(records.size(), 1u);
    // The byte count comes from the recording that was returned, so the log line has to describe
    // the same archive; 16000 samples at 16 kHz give the 1000 ms.
    EXPECT_EQ(records[0]["message"],
              fmt::format("recording stopped: rec-logged audio_ms=1000 audio_bytes={} first_sample_ms=-",
                          prepared->archive.bytes->size()));
    EXPECT_EQ(records[0]["level"], "info");
    EXPECT_EQ(records[0]["fields"]["name"], "recording_stopped");
    EXPECT_EQ(records[0]["fields"]["status"], "ok");
}

}  // namespace
}  // namespace orvi::audio
