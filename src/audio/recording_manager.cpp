/*
 * Records from a microphone through a detached worker thread that owns the open stream. Device
 * callbacks put samples tagged with a generation number into a ring, and the worker drains it
 * about every 2 ms into the recording's meter and processing chain. The manager starts, pauses,
 * stops and cancels by changing the shared capture state and the generation that callbacks see.
 * Where both locks are needed, the manager's is taken before the capture's. A stop marks the
 * recording, waits with no lock held until it is finalised, then locks again to take it out.
 */
#include "audio/detail/recording_manager.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "audio/detail/mic_mix.hpp"
#include "audio/detail/signals.hpp"
#include "audio/detail/wav.hpp"
#include "base/ignore_result.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "diagnostics/diagnostics.hpp"
#include "shell/shell.hpp"

namespace orvi::audio {

using namespace std::chrono_literals;
using platform::CaptureError;
using platform::SampleFormat;
using namespace orvi::diagnostics;

namespace {

// A missing name and a blank one both give an empty string, which the callers treat as a request
// for the default microphone.
std::string trimmed(const std::optional<std::string>& text) { return text ? unicode::trim_white_space(*text) : std::string(); }

// Turns WorkerCells::progress into words for the errors of start_microphone_worker. The worker
// stores 0 to 3, and 0 takes the default text.
const char* phase_text(int phase) {
    switch (phase) {
        case 1: return "building the input stream";
        case 2: return "starting the input stream";
        case 3: return "publishing the input stream";
        default: return "querying the device configuration";
    }
}

// The running stream with what its callbacks share. Member order: the stream goes first.
struct OpenedStream {
    std::shared_ptr<CaptureCells> cells;
    std::shared_ptr<CaptureRing> ring;
    std::shared_ptr<StreamErrorQueue> errors;
    // The stream's data callback keeps a raw pointer to this object, so it has to outlive the
    // stream.
    std::unique_ptr<CallbackState> callback;
    SharedCaptureState capture;
    std::unique_ptr<platform::CaptureStream> stream;

    // Closes the stream while the callback state, ring and cells still exist, whatever order the
    // members are declared in.
    ~OpenedStream() { stream.reset(); }
};

// Shared by the thread that asks for a microphone and the worker that opens it. The worker writes
// progress; the waiting side reads it for its error text and sets cancel when it gives up.
struct WorkerCells {
    std::atomic<int> progress{0};
    std::atomic<bool> cancel{false};
};

}  // namespace

// Ends a worker's service loop. The flag stays set, so a stop that comes before the worker first
// waits is still seen.
struct StopChannel {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    void stop() {
        {
            std::lock_guard<std::mutex> lk(mutex);
            stopped = true;
        }
        wake.notify_all();
    }
    // Answers true when the worker is to end.
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(mutex);
        // The predicate is checked under the mutex before sleeping and after each wake-up, so a
        // spurious wake-up does not end the worker. A false answer means that the time ran out,
        // and the caller uses that as its service tick.
        return wake.wait_for(lk, limit, [this] { return stopped; });
    }
};

MicrophoneWorkerHandle::MicrophoneWorkerHandle(std::shared_ptr<StopChannel> stop, std::string device_name,
                                               SharedCaptureState capture)
    : stop_(std::move(stop)), device_name_(std::move(device_name)), capture_(std::move(capture)) {}
// Owning the handle keeps the worker running. Destruction signals without joining, so it does not
// wait for the device; the stream closes on the worker's own thread as that returns.
MicrophoneWorkerHandle::~MicrophoneWorkerHandle() { stop_->stop(); }

// Logs one recording event. With no error it is information; an error is a warning for "cancelled"
// and an error for every other status.
void log_recording_event(const std::string& status, const std::string& id, std::chrono::duration<double> elapsed,
                         const std::string& note, const std::optional<std::string>& error) {
    const LogLevel level = !error ? LogLevel::Info : (status == "cancelled" ? LogLevel::Warn : LogLevel::Error);
    std::string message = note.empty() ? fmt::format("recording {}: {}", status, id)
                                       : fmt::format("recording {}: {} {}", status, id, note);
    PlatformCallFields fields;
    const double ms = std::floor(elapsed.count() * 1000.0);
    // Converting a double outside the integer's range is undefined, so both ends are handled
    // first: negative and NaN times become 0, huge ones the maximum. 0.0129 seconds is logged as
    // 12 ms.
    fields.duration_ms = ms <= 0 || std::isnan(ms) ? 0
                         : ms >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                        : static_cast<std::uint64_t>(ms);
    fields.name = "recording_" + status;
    fields.status = error ? OperationStatus::failed(*error) : OperationStatus::ok();
    log_event(LogCategory::PlatformCall, level, "audio.capture", std::move(message), std::move(fields));
}

// A named microphone that is not found is an error, with no fallback to the default, so a
// recording does not silently use another device. Only a missing or blank name selects the
// default.
Result<std::shared_ptr<platform::CaptureDevice>> select_input_device(platform::CaptureHost& host,
                                                                     const std::optional<std::string>& microphone) {
    if (!trimmed(microphone).empty()) {
        auto devices = host.input_devices();
        if (!devices.ok())
            return fail(fmt::format("Could not enumerate microphones: {}", platform::describe_capture_error(devices.error())));
        for (const auto& device : devices.value()) {
            auto name = device->name();
            // A device whose name cannot be read is skipped rather than ending the search. When
            // two devices share a name, the first one listed wins.
            if (name.ok() && name.value() == *microphone) return device;
        }
        return fail(fmt::format("Microphone '{}' is unavailable.", *microphone));
    }
    auto device = host.default_input_device();
    if (!device) return fail("No microphone is available.");
    return device;
}

namespace {

// Builds the shared capture state, then the stream, then starts it. On every failure return the
// local OpenedStream is destroyed, which closes a stream that was already built.
Result<std::unique_ptr<OpenedStream>> open_input_stream(platform::CaptureDevice& device,
                                                        const platform::InputDeviceConfig& config, WorkerCells& cells,
                                                        std::optional<std::uint64_t> silence_limit,
                                                        const MonotonicClock& monotonic, const WallClock& wall) {
    if (cells.cancel.load()) return fail("Microphone opening was cancelled.");
    cells.progress.store(1);
    const std::uint32_t rate = config.sample_rate;
    auto opened = std::make_unique<OpenedStream>();
    opened->cells = std::make_shared<CaptureCells>();
    // A device reporting a rate of 0 still gets a ring size of at least 1.
    opened->ring = std::make_shared<CaptureRing>(std::max<std::uint32_t>(rate, 1));
    // Room for one error is enough, because the first one ends the worker.
    opened->errors = std::make_shared<StreamErrorQueue>(1);
    CaptureState state;
    state.silence_limit = silence_limit;
    state.monotonic = &monotonic;
    state.wall = &wall;
    state.next_level_tick = monotonic.now();
    state.capture_rate = rate;
    state.ring = opened->ring;
    state.cells = opened->cells;
    // The worker and the manager's handle share this state, and its lock guards the recording, the
    // meter and the failure text. Device callbacks get the ring and the atomic cells instead.
    opened->capture = std::make_shared<Poisonable<CaptureState>>(std::move(state));
    opened->callback.reset(new CallbackState{*opened->ring, *opened->cells, ChannelMixer(config.channels, rate)});

    // The object lives on the heap behind a unique_ptr, so this address stays valid when the
    // OpenedStream is handed from owner to owner.
    CallbackState* callback = opened->callback.get();
    platform::CaptureDataCallback on_data;
    // The device delivers untyped memory, so the cast in each closure has to agree with the format
    // that the stream is built with below.
    switch (config.format) {
        case SampleFormat::F32:
            on_data = [callback](const void* data, std::size_t count) {
                capture_callback_f32(*callback, {static_cast<const float*>(data), count});
            };
            break;
        case SampleFormat::I16:
            on_data = [callback](const void* data, std::size_t count) {
                capture_callback_i16(*callback, {static_cast<const std::int16_t*>(data), count});
            };
            break;
        case SampleFormat::U16:
            on_data = [callback](const void* data, std::size_t count) {
                capture_callback_u16(*callback, {static_cast<const std::uint16_t*>(data), count});
            };
            break;
        default:
            return fail(fmt::format("Unsupported microphone sample format: {}", platform::sample_format_name(config.format)));
    }
    // Held weakly, so an error reported after the OpenedStream is gone finds no queue and does
    // nothing.
    std::weak_ptr<StreamErrorQueue> errors = opened->errors;
    auto on_error = [errors](const CaptureError& error) {
        // push_stream_error: a second text while one is queued is dropped.
        if (auto queue = errors.lock())
            ignore_result(queue->push(platform::describe_capture_error(error)),
                          "a second error while one is queued is dropped");
    };
    auto built = device.build_input_stream(config, std::move(on_data), std::move(on_error));
    if (!built.ok())
        return fail(fmt::format("Could not start microphone capture: {}", platform::describe_capture_error(built.error())));
    opened->stream = std::move(built).value();
    // Building the stream can outlast the caller's patience. Checking again here keeps an
    // abandoned stream from being started.
    if (cells.cancel.load()) return fail("Microphone opening was cancelled.");
    cells.progress.store(2);
    auto played = opened->stream->play();
    if (!played.ok())
        return fail(fmt::format("Could not play microphone stream: {}", platform::describe_capture_error(played.error())));
    return opened;
}

// What a reset manager lets go of; released once the manager lock is given up.
struct ReleasedWorker {
    std::unique_ptr<AudioSuppressionGuard> suppression;
    std::unique_ptr<MicrophoneWorkerHandle> worker;  // released first
};

ReleasedWorker reap_failed_microphone_worker(RecordingManager::Inner& inner);

struct WorkerReply {
    SharedCaptureState capture;
    MicrophoneStreamInfo info;
};

// Everything the detached thread needs, moved into it, because the function that starts it may
// return first. The two clocks are plain pointers and have to outlive the worker.
struct WorkerArgs {
    std::shared_ptr<std::promise<Result<WorkerReply>>> reply;
    std::shared_ptr<StopChannel> stop;
    std::shared_ptr<RecordingEvents> events;
    std::shared_ptr<platform::CaptureHost> host;
    RecordingConfig config;
    std::optional<MicrophoneStreamInfo> previous;
    std::shared_ptr<WorkerCells> cells;
    // Weak, so a running worker does not keep its manager alive.
    std::weak_ptr<RecordingManager> manager;
    std::optional<std::uint64_t> silence_limit_ms;
    const MonotonicClock* monotonic = nullptr;
    const WallClock* wall = nullptr;
};

// Multiplies before dividing to keep precision: 1500 ms at 44100 Hz is 66150 samples.
std::optional<std::uint64_t> silence_samples(const WorkerArgs& args, std::uint32_t rate) {
    if (!args.silence_limit_ms) return std::nullopt;
    return *args.silence_limit_ms * rate / 1000;
}

constexpr const char* kOverflowText =
    "Audio capture could not keep up. The recording was stopped to avoid missing words.";

// The checks of one service pass, under the capture lock. Answers a failure text, or nothing.
std::optional<std::string> service_checks(OpenedStream& opened, CaptureState& capture,
                                          std::optional<LevelsMessage>& levels,
                                          std::optional<std::string>& route_lost) {
    // The order of the checks decides which cause is reported: a failure already recorded comes
    // first, then a stream error, then lost samples.
    if (capture.failure) return *capture.failure;  // a finalisation found lost samples
    if (auto error = opened.errors->pop()) return fmt::format("Microphone stream failed: {}", *error);
    // Samples dropped once the recording is finalised (or while there is none) cost it nothing.
    if (opened.cells->overflow.exchange(false) && capture.recording && !capture.recording->finished)
        return std::string(kOverflowText);
    // Draining before stop_capture lets the trailing-silence test below see the newest audio.
    if (auto drained = drain_capture_ring(capture); !drained.ok()) return drained.error();
    if (auto stopped = stop_capture(capture); !stopped.ok()) return stopped.error();
    const auto now = capture.monotonic->now();
    if (capture.recording && !capture.recording->finished && now >= capture.next_level_tick) {
        // Counted from now rather than from the missed tick, so a late pass does not cause a burst
        // of messages.
        capture.next_level_tick = now + 20ms;
        CaptureRecording& rec = *capture.recording;
        LevelsMessage message;
        message.id = rec.id;
        if (!rec.paused) {
            for (std::size_t i = 0; i < 16; ++i) message.levels[i] = rec.meter.bands[i];
            message.level = rec.meter.peak;
        }
        // The duration comes from the meter's sample count, not from a clock: 24000 samples at
        // 48000 Hz show as 500 ms.
        message.durationMs = rounded_duration_ms(rec.meter.samples_seen, capture.capture_rate);
        message.paused = rec.paused;
        // Each message therefore carries the peak since the one before it.
        rec.meter.peak = 0.0f;
        levels = message;
    }
    if (capture.silence_limit && capture.recording) {
        CaptureRecording& rec = *capture.recording;
        // Watches for an unbroken run of zero samples, which at a limit of 1500 ms and 48000 Hz
        // means 72000 in a row. A recording that is paused or already stopping is left alone, and
        // watchdog_fired limits the route report to one per recording.
        if (!rec.finished && !rec.paused && !rec.stop_deadline && !rec.watchdog_fired &&
            rec.meter.zero_run >= *capture.silence_limit) {
            // Silence from the very start means that the device gave nothing, which is a failure.
            // Silence after real audio is reported as a lost route instead, and the samples
            // recorded so far are kept.
            if (!rec.meter.real_audio) return std::string("Microphone delivers no signal (digital silence).");
            rec.watchdog_fired = true;
            route_lost = rec.id;
        }
    }
    return std::nullopt;
}

// The failure text with what record_device_error found out: whether this was the first failure and
// which live recording it ended.
struct PassFailure {
    std::string text;
    DeviceErrorOutcome outcome;
};

// One service pass. A failure is recorded in the capture state in the same hold of its lock in
// which it is found, so a stop cannot finalise the recording between the two.
std::optional<PassFailure> service_pass(OpenedStream& opened, std::optional<LevelsMessage>& levels,
                                        std::optional<std::string>& route_lost) {
    auto locked = opened.capture->lock();
    // If the state cannot be locked, the outcome carries no recording id, so the worker ends
    // without an on_failed event.
    if (!locked.ok()) return PassFailure{locked.error(), {}};
    CaptureState& capture = *locked.value();
    auto failure = service_checks(opened, capture, levels, route_lost);
    if (!failure) return std::nullopt;
    return PassFailure{*failure, record_device_error(capture, *failure)};
}

// Body of the worker thread: opens a stream, answers the waiting caller, then services the stream
// until it is stopped or fails. Each return before the loop answers the reply first, since the
// caller is blocked on it.
void run_microphone_worker(WorkerArgs args) {
    args.cells->progress.store(0);
    std::unique_ptr<OpenedStream> opened;
    MicrophoneStreamInfo info;
    // Tries the device and configuration of the last successful open first, which avoids listing
    // and querying devices again.
    if (args.previous) {
        const std::string requested = trimmed(args.config.microphone);
        bool match = false;
        if (!requested.empty()) {
            match = requested == trimmed(args.previous->requested_microphone);
        } else if (trimmed(args.previous->requested_microphone).empty()) {
            // With no microphone named, the remembered device is reused only while the system
            // default still has the same name; a changed default leads to a new selection below.
            auto current = args.host->default_input_device();
            auto name = current ? current->name() : platform::CaptureResult<std::string>(fail(CaptureError{}));
            match = name.ok() && name.value() == args.previous->device_name;
        }
        if (match) {
            auto reopened = open_input_stream(*args.previous->device, args.previous->config, *args.cells,
                                              silence_samples(args, args.previous->config.sample_rate),
                                              *args.monotonic, *args.wall);
            // A failed reopening is not reported. The code goes on to a full selection, as the
            // remembered device may be gone.
            if (reopened.ok()) {
                opened = std::move(reopened).value();
                info = *args.previous;
            }
        }
    }
    if (!opened) {
        if (args.cells->cancel.load()) {
            args.reply->set_value(fail("Microphone opening was cancelled."));
            return;
        }
        auto device = select_input_device(*args.host, args.config.microphone);
        if (!device.ok()) {
            args.reply->set_value(fail(device.error()));
            return;
        }
        // An unreadable name is tolerated and stored as empty, while a missing configuration ends
        // the attempt.
        auto name = device.value()->name();
        auto config = device.value()->default_input_config();
        if (!config.ok()) {
            args.reply->set_value(fail(fmt::format("Could not open the microphone configuration: {}",
                                                   platform::describe_capture_error(config.error()))));
            return;
        }
        auto fresh = open_input_stream(*device.value(), config.value(), *args.cells,
                                       silence_samples(args, config.value().sample_rate), *args.monotonic,
                                       *args.wall);
        if (!fresh.ok()) {
            args.reply->set_value(fail(fresh.error()));
            return;
        }
        opened = std::move(fresh).value();
        info = MicrophoneStreamInfo{name.ok() ? name.value() : std::string(), args.config.microphone, config.value(),
                                    device.value()};
    }
    args.cells->progress.store(3);
    // Last chance to notice that the caller gave up. Returning here destroys the stream, so it is
    // not left running without an owner.
    if (args.cells->cancel.load()) {
        args.reply->set_value(fail("Microphone opening was cancelled."));
        return;
    }
    // From here on the manager can reach the capture state through its handle, and changes to it
    // need the capture lock.
    args.reply->set_value(WorkerReply{opened->capture, info});
    args.reply.reset();

    std::optional<PassFailure> failure;
    // The wait is both the stop signal and the 2 ms pause between passes.
    while (!args.stop->wait(2ms)) {
        std::optional<LevelsMessage> levels;
        std::optional<std::string> route_lost;
        failure = service_pass(*opened, levels, route_lost);
        if (failure) break;
        // Events are sent after service_pass has released the capture lock. They run on the worker
        // thread, so a handler that waited here for stop_recording would hold up the thread that
        // finalises an adaptive tail.
        if (levels && args.events) args.events->on_levels(*levels);
        if (route_lost) {
            log_event(LogCategory::PlatformCall, LogLevel::Info, "audio.route",
                      "1500 ms of digital silence after real audio; stopping",
                      PlatformCallFields{0, "route_lost", OperationStatus::ok()});
            if (args.events) args.events->on_route_lost(*route_lost);
        }
    }
    if (!failure) return;  // stopped normally; the stream closes here

    // The failure is recorded; reset the manager if this is still its worker (not while a
    // finished recording waits for its stop's hand-over, which releases the worker itself).
    ReleasedWorker released;
    if (auto manager = args.manager.lock()) {
        auto inner = manager->inner().lock();
        // Comparing capture states shows whether the manager still holds this worker; by now it
        // may have dropped it or opened another.
        if (inner.ok() && inner.value()->worker && inner.value()->worker->capture() == opened->capture)
            released = reap_failed_microphone_worker(*inner.value());
    }
    // The manager lock ended with the block above. Letting go here ends the suppression of other
    // audio and closes the stream before the failure event is sent.
    released = {};
    opened.reset();
    const DeviceErrorOutcome& outcome = failure->outcome;
    // Sent only for the first failure and only if it ended a live recording. A failure with no
    // recording under way is logged without an event.
    if (outcome.first && outcome.id && args.events) args.events->on_failed(*outcome.id, failure->text);
}

struct StartedWorker {
    std::unique_ptr<MicrophoneWorkerHandle> handle;
    MicrophoneStreamInfo info;
};

// Starts the worker and waits for its answer up to open_limit. The thread is detached so that a
// device call that hangs cannot hold the caller any longer than that.
Result<StartedWorker> start_microphone_worker(const ManagerOptions& options, const RecordingConfig& config,
                                              std::optional<MicrophoneStreamInfo> previous,
                                              std::weak_ptr<RecordingManager> manager) {
    WorkerArgs args;
    args.reply = std::make_shared<std::promise<Result<WorkerReply>>>();
    auto reply = args.reply->get_future();
    args.stop = std::make_shared<StopChannel>();
    args.events = options.events;
    args.host = options.host;
    args.config = config;
    args.previous = std::move(previous);
    args.cells = std::make_shared<WorkerCells>();
    args.manager = std::move(manager);
    args.silence_limit_ms = static_cast<std::uint64_t>(options.silence_limit.count());
    args.monotonic = options.monotonic;
    args.wall = options.wall;
    // Kept here because args is moved into the thread, and the timeout path still has to reach
    // both.
    auto cells = args.cells;
    auto stop = args.stop;
    try {
        std::thread(run_microphone_worker, std::move(args)).detach();
    } catch (const std::system_error& error) {
        return fail(std::string(error.what()));
    }
    if (reply.wait_for(options.open_limit) != std::future_status::ready) {
        // The two signals cover different stages: cancel is read between the steps of opening, and
        // stop ends the service loop if the worker got that far just as the wait ran out.
        cells->cancel.store(true);
        stop->stop();
        return fail(fmt::format("Timed out while opening the microphone ({}).", phase_text(cells->progress.load())));
    }
    Result<WorkerReply> answer = fail(std::string());
    try {
        answer = reply.get();
    } catch (const std::future_error&) {
        return fail(fmt::format("Microphone worker exited while {}.", phase_text(cells->progress.load())));
    }
    if (!answer.ok()) return fail(answer.error());
    WorkerReply value = std::move(answer).value();
    // Braced initialisation runs left to right, so the device name is copied before info is moved.
    return StartedWorker{std::make_unique<MicrophoneWorkerHandle>(stop, value.info.device_name, value.capture),
                         std::move(value.info)};
}

// Under the manager lock at the start of every operation. A worker whose capture state holds a
// finished recording is left to the stop that takes that recording out.
ReleasedWorker reap_failed_microphone_worker(RecordingManager::Inner& inner) {
    if (!inner.worker) return {};
    // A capture state that cannot be locked counts as failed, so the manager does not stay tied to
    // a worker it can no longer use.
    bool failed = true;
    if (auto locked = inner.worker->capture()->lock(); locked.ok()) {
        const CaptureState& capture = *locked.value();
        failed = capture.failure && !(capture.recording && capture.recording->finished);
    }
    if (!failed) return {};
    inner.active.reset();
    // Forgetting the stream makes the next start select a device anew instead of reopening the one
    // that failed.
    inner.stream_info.reset();
    return ReleasedWorker{std::move(inner.suppression), std::move(inner.worker)};
}

// Keeps the eight newest results, with the oldest at the front. Storing an id again replaces its
// result and moves it to the back; a ninth id pushes out the front one.
void remember(RecordingManager::Inner& inner, const std::string& id, FinishedRecording finished) {
    inner.finished_results.insert_or_assign(id, std::move(finished));
    std::erase(inner.finished_order, id);
    inner.finished_order.push_back(id);
    while (inner.finished_order.size() > 8) {
        inner.finished_results.erase(inner.finished_order.front());
        inner.finished_order.pop_front();
    }
}

}  // namespace

// Moves queued samples into the current recording and discards the others. The capture lock must
// be held. The count is taken once, so a callback that keeps pushing cannot make the loop endless.
Status drain_capture_ring(CaptureState& capture) {
    const std::size_t count = capture.ring->available();
    for (std::size_t n = 0; n < count; ++n) {
        auto entry = capture.ring->pop();
        if (!entry) break;
        if (!capture.recording || capture.recording->finished) continue;
        CaptureRecording& rec = *capture.recording;
        // The generation tells when a sample was captured. Samples from before a stop request
        // carry rec.generation; those after it carry next_generation and are accepted only while
        // the tail budget lasts. At 48000 Hz the adaptive budget is 14400 samples.
        bool accept = entry->generation == rec.generation;
        if (!accept && rec.mode == CaptureRecording::Mode::Stopping && entry->generation == rec.next_generation &&
            rec.tail_budget > 0) {
            --rec.tail_budget;
            accept = true;
        }
        if (!accept) continue;
        // Set once, by the first accepted sample. The lower limit of 0 covers a wall clock that
        // was set back after the trigger.
        if (rec.triggered_at_ms && !rec.first_sample_latency_ms)
            rec.first_sample_latency_ms =
                std::max<std::int64_t>(time::unix_millis(capture.wall->now()) - *rec.triggered_at_ms, 0);
        ORVI_CHECK(meter_sample(rec.meter, entry->sample));
    }
    return {};
}

// Finalises a recording whose stop was requested, and does nothing otherwise. The worker calls it
// on every pass and stop_and_finish calls it once, both under the capture lock, so it may return
// early and be tried again.
Status stop_capture(CaptureState& capture) {
    if (!capture.recording || capture.recording->finished || !capture.recording->stop_deadline) return {};
    CaptureRecording& rec = *capture.recording;
    const auto silence = chain_trailing_silence(rec.meter.chain);
    const auto now = capture.monotonic->now();
    // An adaptive stop ends at the deadline, or sooner once the chain reports 300 ms of trailing
    // silence. Without the adaptive tail this line is passed at once.
    if (rec.adaptive_stop_tail && now < *rec.stop_deadline && !(silence && *silence >= 300ms)) return {};
    // Cleared before the busy flag is read, so that a callback already running is waited for
    // below.
    capture.cells->generation.exchange(0);
    // A budget for the capture callback's thread, so it is kept on the steady clock.
    const auto limit = std::chrono::steady_clock::now() + 100ms;
    while (capture.cells->callback_busy.load()) {
        // Giving up leaves the recording unfinished with its deadline still set, so the worker's
        // next pass tries again.
        if (std::chrono::steady_clock::now() >= limit) return {};
        std::this_thread::yield();
    }
    // No sample of the recording can be dropped from here on; one dropped before leaves a gap.
    if (capture.cells->overflow.exchange(false)) {
        ignore_result(record_device_error(capture, kOverflowText), "the overflow is returned as the failure right below");
        return fail(kOverflowText);
    }
    // Collects what the last callback pushed; without this drain the end of the recording would
    // stay in the ring.
    ORVI_CHECK(drain_capture_ring(capture));
    if (!capture.recording) return fail("No recording is active.");
    // The meter's remaining block has to go through the chain before finished is set, because a
    // finished recording accepts no more samples.
    Status outcome = push_chain_samples(capture.recording->meter.chain, capture.recording->meter.block, true);
    if (outcome.ok()) {
        capture.recording->meter.block.clear();
        capture.recording->finished = true;
    }
    if (capture.recording->stop_waiter) {
        // Taken out of the recording before it is answered. A promise accepts one answer, and
        // record_device_error would otherwise find it here and set it again.
        auto waiter = std::move(*capture.recording->stop_waiter);
        capture.recording->stop_waiter.reset();
        waiter.set_value(outcome);
    }
    return outcome;
}

// Records a failure and drops the live recording, under the capture lock. The first text is kept:
// later failures neither replace it nor write another log entry, and a waiting stop is given that
// first text.
DeviceErrorOutcome record_device_error(CaptureState& capture, const std::string& error) {
    DeviceErrorOutcome outcome;
    // A finished recording has every sample it will get: the failure is not its.
    const bool live = capture.recording && !capture.recording->finished;
    if (live) outcome.id = capture.recording->id;
    if (!capture.failure) {
        outcome.first = true;
        log_recording_event("device_error", outcome.id.value_or("-"), std::chrono::duration<double>(0), "", error);
        capture.failure = error;
    }
    capture.cells->generation.exchange(0);
    if (live) {
        if (capture.recording->stop_waiter) {
            // Answered before the recording is destroyed, so the stop gets the real cause instead
            // of a broken promise.
            capture.recording->stop_waiter->set_value(fail(*capture.failure));
            capture.recording->stop_waiter.reset();
        }
        capture.recording.reset();
    }
    return outcome;
}

RecordingManager::RecordingManager(ManagerOptions options, RecordingConfig initial)
    : options_(std::move(options)), inner_(Inner{}) {
    auto locked = inner_.lock();
    // Stored settings go through normalisation here and in apply_config, so config() reports them
    // in valid form.
    locked.value()->config = normalize_recording_config(std::move(initial));
    locked.value()->transcription.mockDelayMs = kDefaultMockDelayMs;
}

// The manager has to be owned by a shared_ptr, because begin_capture passes weak_from_this to the
// worker, and the worker uses it to reset the manager after a failure.
std::shared_ptr<RecordingManager> RecordingManager::create(ManagerOptions options, RecordingConfig initial) {
    return std::shared_ptr<RecordingManager>(new RecordingManager(std::move(options), std::move(initial)));
}

// Starts a recording on the open worker, or opens one first. The manager lock is held throughout,
// so other operations can wait as long as open_limit while a device opens.
Status RecordingManager::begin_capture(BeginCapture request) {
    ORVI_TRY(auto inner, inner_.lock());
    reap_failed_microphone_worker(*inner);
    request.recording.config = normalize_recording_config(std::move(request.recording.config));
    if (!inner->worker) {
        ORVI_TRY(auto started, start_microphone_worker(options_, request.recording.config, inner->stream_info,
                                                       weak_from_this()));
        inner->worker = std::move(started.handle);
        inner->stream_info = std::move(started.info);
    }
    // Declared outside the block so that the handle is destroyed after the capture lock is
    // released, not while it is held.
    std::unique_ptr<MicrophoneWorkerHandle> dropped;
    {
        auto locked = inner->worker->capture()->lock();
        if (!locked.ok()) return fail(locked.error());
        CaptureState& capture = *locked.value();
        // The worker can fail between the check above and this lock. Clearing the worker and
        // stream_info makes the next attempt open a device from scratch.
        if (capture.failure) {
            std::string text = std::move(*capture.failure);
            capture.failure.reset();
            inner->stream_info.reset();
            dropped = std::move(inner->worker);
            return fail(text);
        }
        // Clears out samples left from before this recording.
        ORVI_CHECK(drain_capture_ring(capture));
        // Samples dropped before this recording belonged to none.
        capture.cells->overflow.exchange(false);
        // Each recording gets a number not used before on this capture state, so late samples from
        // an earlier one cannot match it.
        ++capture.generation_counter;
        // Published before the chain is built, so speech during that work already counts. Those
        // samples wait in the ring, because the worker cannot drain it while this capture lock is
        // held.
        capture.cells->generation.exchange(capture.generation_counter);
        auto chain = build_processing_chain(capture.capture_rate, request.recording.config, options_.make_suppressor);
        if (!chain.ok()) {
            capture.cells->generation.exchange(0);
            return fail(chain.error());
        }
        chain->journal = std::move(request.journal);
        CaptureRecording rec(request.recording.id, LevelMeter(capture.capture_rate, std::move(chain).value()));
        rec.generation = capture.generation_counter;
        rec.adaptive_stop_tail = request.recording.config.adaptiveStopTail;
        rec.triggered_at_ms = request.triggered_at_ms;
        capture.recording.reset();
        capture.recording.emplace(std::move(rec));
        capture.cells->generation.exchange(capture.recording->generation);
    }
    // The manager takes over the recording and the suppression only after the capture has started.
    // On the failure returns above they are destroyed with the request.
    inner->active = std::move(request.recording);
    inner->suppression = std::move(request.suppression);
    return {};
}

// Adds timing and a log entry to stop_and_finish. The measured time includes the adaptive tail and
// the final processing.
Result<PreparedRecording> RecordingManager::stop_recording(const std::string& id) {
    const MonoTime requested = options_.monotonic->now();
    Result<PreparedRecording> result = stop_and_finish(id);
    const std::chrono::duration<double> elapsed = options_.monotonic->now() - requested;
    if (!result.ok()) {
        log_recording_event("stop_failed", id, elapsed, "", result.error());
    } else {
        const PreparedRecording& done = result.value();
        const std::string first_sample =
            done.first_sample_latency_ms ? std::to_string(*done.first_sample_latency_ms) : std::string("-");
        log_recording_event("stopped", id, elapsed,
                            fmt::format("audio_ms={} audio_bytes={} first_sample_ms={}", done.duration_ms,
                                        done.archive.bytes ? done.archive.bytes->size() : 0, first_sample),
                            std::nullopt);
    }
    return result;
}

// Works in three steps: request the stop under both locks, wait without them, then lock again and
// take the finished recording out. The state is checked again after the wait, since it may have
// changed.
Result<PreparedRecording> RecordingManager::stop_and_finish(const std::string& id) {
    std::future<Status> done;
    {
        ORVI_TRY(auto inner, inner_.lock());
        reap_failed_microphone_worker(*inner);
        if (!inner->worker) return fail(kMicrophoneUnavailableText);
        ORVI_TRY(auto capture, inner->worker->capture()->lock());
        ORVI_CHECK(drain_capture_ring(*capture));
        if (!capture->recording) return fail(kNoActiveRecordingText);
        if (capture->recording->id != id) return fail(kRecordingIdMismatchText);
        // A deadline that is already set means that another stop is under way, so a second caller
        // is turned away and the first one's waiter is kept.
        if (capture->recording->stop_deadline) return fail(kRecordingStoppingText);
        CaptureRecording& rec = *capture->recording;
        std::promise<Status> waiter;
        done = waiter.get_future();
        // A new number for the audio after the request lets drain_capture_ring count the tail
        // against its budget, while earlier samples still in the ring are accepted in full.
        rec.next_generation = ++capture->generation_counter;
        const auto now = options_.monotonic->now();
        rec.stop_requested_at = now;
        if (rec.adaptive_stop_tail) {
            rec.stop_deadline = now + 300ms;
            rec.tail_budget = static_cast<std::uint64_t>(capture->capture_rate) * 300 / 1000;
        } else {
            // With a deadline of now and no budget, the stop_capture call below can finalise the
            // recording before the locks are released.
            rec.stop_deadline = now;
            rec.tail_budget = 0;
        }
        rec.mode = CaptureRecording::Mode::Stopping;
        // In place before the stop_capture call below, so the answer arrives the same way whether
        // this thread or the worker finalises the recording.
        rec.stop_waiter = std::move(waiter);
        capture->cells->generation.exchange(rec.next_generation);
        ORVI_CHECK(drain_capture_ring(*capture));
        ORVI_CHECK(stop_capture(*capture));
    }
    // A cancel during the tail drops the waiter; a worker that never finalises must not hang
    // the stop either.
    Status outcome = fail("The recording was cancelled or the microphone failed.");
    try {
        // Both locks are free here, because the worker needs the capture lock to finish the tail
        // and a cancel needs both. A broken promise leaves the general text set above.
        if (done.wait_for(10s) == std::future_status::ready) outcome = done.get();
    } catch (const std::future_error&) {
    }
    if (!outcome.ok()) return fail(outcome.error());
    // Runs with no lock held, when the audio is complete but has not yet been taken out of the
    // capture state.
    if (options_.before_handover) options_.before_handover(id);

    // finish_recording
    std::unique_ptr<MicrophoneWorkerHandle> worker;
    // Declared outside the locked block, like the worker above, so both are released after the
    // manager lock.
    std::unique_ptr<AudioSuppressionGuard> suppression;
    Result<PreparedRecording> result = fail(std::string());
    {
        ORVI_TRY(auto inner, inner_.lock());
        if (!inner->worker) return fail("Microphone is unavailable.");
        std::optional<CaptureRecording> rec;
        std::uint32_t rate = 0;
        {
            ORVI_TRY(auto capture, inner->worker->capture()->lock());
            if (!capture->recording || capture->recording->id != id || !capture->recording->finished)
                return fail("The recording was cancelled before completion.");
            // Once the recording is moved out, the capture lock can go and the worker can continue
            // while the archive is made.
            rec = std::move(capture->recording);
            capture->recording.reset();
            rate = capture->capture_rate;
        }
        const std::uint64_t ms = rounded_duration_ms(rec->meter.samples_seen, rate);
        // The journal stays until the dictation's run has ended (the program removes it).
        if (rec->meter.chain.journal)
            ignore_result(rec->meter.chain.journal->keep(), "a journal that cannot be kept is removed with the run");
        auto archive = finish_processing_chain(std::move(rec->meter.chain));
        if (!archive.ok()) {
            // A failed archive still ends the recording completely: the active entry, the
            // remembered stream, the worker and the suppression are all let go.
            inner->active.reset();
            inner->stream_info.reset();
            worker = std::move(inner->worker);
            suppression = std::move(inner->suppression);
            result = fail(archive.error());
        } else if (!inner->active) {
            result = fail("No recording is active.");
        } else {
            PreparedRecording prepared;
            prepared.recording = std::move(*inner->active);
            inner->active.reset();
            prepared.stop_requested_at = rec->stop_requested_at;
            prepared.finished_at = options_.monotonic->now();
            prepared.first_sample_latency_ms = rec->first_sample_latency_ms;
            prepared.duration_ms = ms;
            // Copied for the caller here; the statement below moves the original into the
            // remembered results, so this line has to come first.
            prepared.archive = archive.value();
            remember(*inner, id,
                     FinishedRecording{prepared.finished_at, prepared.stop_requested_at, std::move(archive).value(), ms,
                                       16000});
            // begin_capture normalised the settings to a prebuffer of 0, so the worker leaves with
            // the result, and the microphone stays open until its receiver drops it.
            if (prepared.recording.config.prebufferMs == 0) prepared.worker = std::move(inner->worker);
            prepared.suppression = std::move(inner->suppression);
            result = std::move(prepared);
        }
    }
    return result;
}

Result<RecordingConfig> RecordingManager::cancel_recording(const std::string& id) {
    const MonoTime requested = options_.monotonic->now();
    Result<RecordingConfig> result = cancel_capture(id, false);
    log_recording_event("cancelled", id, options_.monotonic->now() - requested, "",
                        result.ok() ? std::nullopt : std::optional<std::string>(result.error()));
    return result;
}

// Ends the recording the way a cancel does, but asks the journal to keep its file. A failure here
// is logged as an error, where a failed cancel is a warning.
Result<RecordingConfig> RecordingManager::end_keeping_journal(const std::string& id) {
    const MonoTime requested = options_.monotonic->now();
    Result<RecordingConfig> result = cancel_capture(id, true);
    log_recording_event("kept_at_exit", id, options_.monotonic->now() - requested, "",
                        result.ok() ? std::nullopt : std::optional<std::string>(result.error()));
    return result;
}

// Shared by cancelling and by ending with the journal kept. It returns the settings of the
// recording that ended.
Result<RecordingConfig> RecordingManager::cancel_capture(const std::string& id, bool keep_journal) {
    std::unique_ptr<MicrophoneWorkerHandle> worker;
    std::unique_ptr<AudioSuppressionGuard> suppression;
    RecordingConfig config;
    {
        ORVI_TRY(auto inner, inner_.lock());
        reap_failed_microphone_worker(*inner);
        if (!inner->worker) return fail(kNoActiveRecordingText);
        {
            ORVI_TRY(auto capture, inner->worker->capture()->lock());
            if (!capture->recording || capture->recording->id != id) return fail(kRecordingIdMismatchText);
            capture->cells->generation.exchange(0);
            // Under the capture's lock no write to the journal is under way.
            if (keep_journal && capture->recording->meter.chain.journal)
                ignore_result(capture->recording->meter.chain.journal->keep(), "the path is the recording's own");
            // Also destroys the promise of a stop that is waiting, which wakes that stop at once
            // with its cancelled text.
            capture->recording.reset();
        }
        if (!inner->active) return fail(kNoActiveRecordingText);
        config = std::move(inner->active->config);
        inner->active.reset();
        // Moved into locals so that both are released after the manager lock.
        suppression = std::move(inner->suppression);
        if (config.prebufferMs == 0) worker = std::move(inner->worker);
    }
    // The microphone closes and other audio comes back before the caller's cancel cue.
    worker.reset();
    suppression.reset();
    return config;
}

// Pauses by publishing generation 0, which matches no recording. Samples captured before the pause
// keep their number and are still accepted, and the device stays open, so resuming only has to
// publish the number again.
Status RecordingManager::set_paused(const std::string& id, bool paused) {
    ORVI_TRY(auto inner, inner_.lock());
    reap_failed_microphone_worker(*inner);
    if (!inner->worker) return fail(kNoActiveRecordingText);
    ORVI_TRY(auto capture, inner->worker->capture()->lock());
    if (!capture->recording) return fail(kNoActiveRecordingText);
    if (capture->recording->id != id) return fail(kRecordingIdMismatchText);
    CaptureRecording& rec = *capture->recording;
    rec.paused = paused;
    // Restarts the silence count on both changes, so zeros from before a pause do not add to those
    // after it.
    rec.meter.zero_run = 0;
    if (paused) {
        rec.meter.peak = 0.0f;
        rec.meter.analysis.clear();
        rec.meter.bands.fill(0.0f);
        capture->cells->generation.exchange(0);
    } else {
        capture->cells->generation.exchange(rec.generation);
    }
    return {};
}

// Converts samples to whole milliseconds: 100 samples at 44100 Hz are 2.27 ms and give 2. A rate
// of 0 gives NaN for no samples, which becomes 0, and infinity otherwise, which becomes the
// maximum.
std::uint64_t rounded_duration_ms(std::uint64_t samples, std::uint32_t rate) {
    const double ms = std::round(static_cast<double>(samples) / static_cast<double>(rate) * 1000.0);
    if (std::isnan(ms) || ms <= 0) return 0;
    // As a double this constant is 2 to the power of 64, the first value that no longer fits.
    if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

Status RecordingManager::apply_config(RecordingConfig config) {
    // Declared before the lock, so it is destroyed after it; locals go in reverse order.
    std::unique_ptr<MicrophoneWorkerHandle> worker;
    ORVI_TRY(auto inner, inner_.lock());
    reap_failed_microphone_worker(*inner);
    config = normalize_recording_config(std::move(config));
    // During a recording the open microphone is left alone and only the stored settings change.
    // When idle, the worker is let go, so the next recording opens with the new settings.
    if (!inner->active) {
        const auto wanted = trimmed(config.microphone);
        // The remembered stream survives a change of other settings, which keeps the quick
        // reopening available for the same microphone.
        if (inner->stream_info && wanted != trimmed(inner->config.microphone)) inner->stream_info.reset();
        worker = std::move(inner->worker);
    }
    inner->config = std::move(config);
    return {};
}

Status RecordingManager::set_transcription_settings(settings_state::TranscriptionRuntimeSettings settings) {
    ORVI_TRY(auto inner, inner_.lock());
    inner->transcription = settings;
    return {};
}

Result<settings_state::TranscriptionRuntimeSettings> RecordingManager::transcription_settings() {
    ORVI_TRY(auto inner, inner_.lock());
    return inner->transcription;
}

// Looks for a failed worker first, so a recording that ended with its device is not reported as
// active.
Result<std::optional<std::string>> RecordingManager::active_recording_id() {
    ORVI_TRY(auto inner, inner_.lock());
    reap_failed_microphone_worker(*inner);
    if (!inner->active) return std::optional<std::string>();
    return std::optional<std::string>(inner->active->id);
}

// Falls back to default settings when the lock cannot be taken, since this call has no way to
// report an error.
RecordingConfig RecordingManager::config() {
    auto inner = inner_.lock();
    return inner.ok() ? inner.value()->config : RecordingConfig{};
}

Status RecordingManager::remember_finished_recording(const std::string& id, FinishedRecording finished) {
    ORVI_TRY(auto inner, inner_.lock());
    remember(*inner, id, std::move(finished));
    return {};
}

// Gives no value for an unknown id, for one pushed out by newer results, and when the lock cannot
// be taken.
std::optional<std::uint64_t> RecordingManager::finished_duration_ms(const std::string& id) {
    auto inner = inner_.lock();
    if (!inner.ok()) return std::nullopt;
    auto found = inner.value()->finished_results.find(id);
    if (found == inner.value()->finished_results.end()) return std::nullopt;
    return found->second.duration_ms;
}

std::vector<std::string> RecordingManager::finished_ids() {
    auto inner = inner_.lock();
    if (!inner.ok()) return {};
    return {inner.value()->finished_order.begin(), inner.value()->finished_order.end()};
}

// Does not look for failures, so a failed worker counts until it is released.
bool RecordingManager::has_worker() {
    auto inner = inner_.lock();
    return inner.ok() && inner.value()->worker != nullptr;
}

// Carries the recorded duration under the key elapsedMs, and leaves out the id and the overall
// level that recording_level_payload includes.
OrderedJson pill_levels_payload(const LevelsMessage& message) {
    OrderedJson out;
    out["levels"] = message.levels;
    out["paused"] = message.paused;
    out["elapsedMs"] = message.durationMs;
    return out;
}

OrderedJson recording_level_payload(const LevelsMessage& message) {
    OrderedJson out;
    out["id"] = message.id;
    out["level"] = message.level;
    out["paused"] = message.paused;
    out["levels"] = message.levels;
    out["durationMs"] = message.durationMs;
    return out;
}

ShellRecordingEvents::ShellRecordingEvents(shell::Shell& shell,
                                           std::function<void(const std::string&, const std::string&)> on_failed,
                                           std::function<void(const std::string&)> on_route_lost)
    : shell_(shell), failed_(std::move(on_failed)), route_lost_(std::move(on_route_lost)) {}

// Each visible window gets the payload for its kind. Hidden windows and windows of other kinds are
// skipped, so no message is built for them.
void ShellRecordingEvents::on_levels(const LevelsMessage& message) {
    for (const auto& window : shell_.windows()) {
        if (!window.visible) continue;
        const shell::WindowKind kind = shell::window_kind(window.label);
        if (kind == shell::WindowKind::Status)
            shell_.emit(shell::EventTarget::one(window.label), "pill:levels", pill_levels_payload(message));
        else if (kind == shell::WindowKind::Application)
            shell_.emit(shell::EventTarget::one(window.label), "recording:level", recording_level_payload(message));
    }
}

void ShellRecordingEvents::on_failed(const std::string& id, const std::string& message) {
    // Calling an empty std::function throws, and this runs on the worker thread, where an uncaught
    // exception would end the program.
    if (failed_) failed_(id, message);
}

void ShellRecordingEvents::on_route_lost(const std::string& id) {
    if (route_lost_) route_lost_(id);
}

// Connects a manager to the shell's windows and the given callbacks. Options not set here keep the
// defaults of ManagerOptions.
std::shared_ptr<RecordingManager> new_shell_recording_manager(
    shell::Shell& shell, std::shared_ptr<platform::CaptureHost> host,
    std::function<void(const std::string&, const std::string&)> on_failed,
    std::function<void(const std::string&)> on_route_lost, std::function<void(const std::string& id)> before_handover) {
    ManagerOptions options;
    options.host = std::move(host);
    options.before_handover = std::move(before_handover);
    // A failed device ends the run of the recording; a lost route stops it.
    options.events = std::make_shared<ShellRecordingEvents>(shell, std::move(on_failed), std::move(on_route_lost));
    return RecordingManager::create(std::move(options), default_recording_options());
}

// Makes a capture host that plays a WAV file as its microphone. It returns null when nothing can
// be decoded or the sample rate is 0.
std::shared_ptr<platform::CaptureHost> simulated_microphone_host(const std::string& wav_path) {
    std::ifstream in(wav_path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto decoded = decode_wav_bytes(bytes);
    if (!decoded || decoded->sample_rate == 0) return nullptr;
    platform::SimulatedMicrophone mic;
    mic.name = "Simulated microphone (" + std::filesystem::path(wav_path).filename().string() + ")";
    mic.config = {decoded->sample_rate, 1, platform::SampleFormat::F32};
    const std::size_t limit = static_cast<std::size_t>(decoded->sample_rate) * 600;
    // Repeats the clip in whole copies within 600 seconds of audio. A 7-second clip at 16000 Hz
    // has 112000 samples, so 85 copies fit under the limit of 9600000.
    while (mic.audio.size() + decoded->samples.size() <= limit) {
        mic.audio.insert(mic.audio.end(), decoded->samples.begin(), decoded->samples.end());
    }
    return std::make_shared<platform::SimulatedCaptureHost>(std::vector<platform::SimulatedMicrophone>{std::move(mic)});
}

}  // namespace orvi::audio
