/*
 * Silences other audio for the length of a recording and puts it back afterwards. Starting a
 * suppression creates a slot shared by a detached worker thread and the handle that the recording
 * keeps. The worker mutes the default device or pauses playing sessions and leaves in the slot a
 * record of what it changed; dropping the handle takes that record out and reverses it. If the
 * handle goes first, the worker reverses its own change as soon as it finishes. The recording
 * therefore never waits for the platform's audio calls to begin.
 */
#include "desktop/detail/audio_suppression.hpp"

#include <thread>

#include <fmt/core.h>

#include "audio/audio.hpp"
#include "base/ignore_result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "platform/platform.hpp"

namespace orvi::desktop {

using diagnostics::LogLevel;
using diagnostics::OperationStatus;

// Adapts the diagnostics log to the sink type of the context, so the muting and pausing code does
// not depend on where its records go.
SuppressionLog diagnostics_suppression_log() {
    return [](SuppressionLogRecord record) {
        diagnostics::log_event(diagnostics::LogCategory::PlatformCall, record.level, "audio", std::move(record.message),
                               std::move(record.fields));
    };
}

namespace {

// The prefix tells which of the three steps towards the volume control failed. The last return
// covers a value outside the enumeration.
std::string endpoint_error_text(const platform::EndpointError& error) {
    switch (error.step) {
        case platform::EndpointError::Step::Enumerator: return "Failed to create MMDeviceEnumerator: " + error.text;
        case platform::EndpointError::Step::Endpoint: return "Failed to get default audio endpoint: " + error.text;
        case platform::EndpointError::Step::Volume: return "Failed to activate IAudioEndpointVolume: " + error.text;
    }
    return error.text;
}

// Created at the start of an operation, so each record carries the time since then, platform calls
// included. It refers to the context and must not outlive it.
struct Logger {
    const SuppressionContext& context;
    MonoTime started;
    const char* name;

    void operator()(LogLevel level, std::string message, OperationStatus status = OperationStatus::ok()) const {
        if (!context.log) return;
        std::uint64_t ms = 0;
        if (context.clock) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(context.clock->now() - started).count();
            // A negative difference would turn into a huge number in the unsigned field, so it is
            // held at 0: -5 gives 0, 12 gives 12. Without a clock the duration is 0 as well.
            ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
        }
        context.log({level, std::move(message), diagnostics::PlatformCallFields{ms, name, std::move(status)}});
    }
};

MonoTime now_of(const SuppressionContext& context) { return context.clock ? context.clock->now() : MonoTime(); }

// An empty result means nothing was changed and nothing needs undoing. A failure at any step is
// logged as a warning and ends that way, so the recording goes on with the other audio still
// playing.
std::optional<AudioSuppression> mute(const SuppressionContext& context) {
    Logger log{context, now_of(context), "audio_suppression_mute"};
    auto failed = [&](const std::string& text) {
        log(LogLevel::Warn, "could not mute master audio: " + text, OperationStatus::failed(text));
        return std::nullopt;
    };
    auto volume = context.audio->default_render_volume();
    if (!volume) return failed(endpoint_error_text(volume.error()));
    auto muted = volume.value()->muted();
    if (!muted) return failed("Failed to query endpoint mute state: " + muted.error());
    // The user had muted the device already. The result says it was not done here, which keeps the
    // restore from unmuting it later.
    if (muted.value()) {
        log(LogLevel::Info, "master volume already muted; keeping state");
        return AudioSuppression{AudioSuppression::Kind::Muted, {}, false};
    }
    if (auto set = volume.value()->set_muted(true); !set) return failed("Failed to mute audio endpoint: " + set.error());
    log(LogLevel::Info, "master volume muted for recording");
    return AudioSuppression{AudioSuppression::Kind::Muted, {}, true};
}

// True only if the session was playing and reported that it paused. Sessions that were idle or
// could not be asked stay out of the list, so the restore does not start something the user had
// stopped.
bool pause_if_playing(const platform::MediaSessionRef& session) {
    if (!session) return false;
    auto playing = session->is_playing();
    if (!playing || !playing.value()) return false;
    auto paused = session->try_pause();
    return paused && paused.value();
}

std::optional<AudioSuppression> pause(const SuppressionContext& context) {
    Logger log{context, now_of(context), "audio_suppression_pause"};
    auto manager = context.audio->session_manager();
    if (!manager) {
        const std::string text = (manager.error().request_failed ? "SMTC RequestAsync failed: " : "Failed to get SMTC manager: ") +
                                 manager.error().text;
        log(LogLevel::Warn, "could not pause media playback: " + text, OperationStatus::failed(text));
        return std::nullopt;
    }
    // Collects the paused sessions for the restore. A failed listing is not an error here; it
    // leaves the list empty and leads to the fallback below.
    AudioSuppression result{AudioSuppression::Kind::PausedSessions, {}, false};
    if (auto sessions = manager.value()->sessions()) {
        for (auto& session : sessions.value()) {
            if (pause_if_playing(session)) result.sessions.push_back(session);
        }
    }
    // Asked only if the listing led to no pause, so a session that is already in the list is not
    // added twice.
    if (result.sessions.empty()) {
        if (auto current = manager.value()->current_session(); current && pause_if_playing(current.value())) {
            result.sessions.push_back(current.value());
        }
    }
    log(LogLevel::Info, fmt::format("media sessions paused for recording (count={})", result.sessions.size()));
    // Returned even with no sessions: the slot then holds an empty list, and the restore has
    // nothing to play.
    return result;
}

}  // namespace

std::optional<AudioSuppression> suppress_audio(AudioSuppressionMode mode, const SuppressionContext& context) {
    // Without audio access there is nothing to change, and the functions below use the pointer
    // unchecked.
    if (!context.audio) return std::nullopt;
    if (mode == AudioSuppressionMode::Mute) return mute(context);
    if (mode == AudioSuppressionMode::Pause) return pause(context);
    return std::nullopt;
}

void restore_audio_after_recording(AudioSuppression& suppression, const SuppressionContext& context) {
    // Leaves the caller's record in its default state, whose kind is Restored, so a second call
    // with the same object returns at once.
    AudioSuppression taken = std::exchange(suppression, AudioSuppression{});
    switch (taken.kind) {
        case AudioSuppression::Kind::Restored:
            return;
        case AudioSuppression::Kind::PausedSessions: {
            Logger log{context, now_of(context), "audio_suppression_resume"};
            for (auto& session : taken.sessions) {
                if (session)
                    ignore_result(session->try_play(),
                                  "the resume is logged per session; a player that is gone stays gone");
            }
            // The count is the number of sessions in the record, whether or not each one started
            // again.
            log(LogLevel::Info, fmt::format("media sessions resumed after recording (count={})", taken.sessions.size()));
            return;
        }
        case AudioSuppression::Kind::Muted: {
            // Muting found at the start belongs to the user and is left alone.
            if (!taken.muted_by_us || !context.audio) return;
            Logger log{context, now_of(context), "audio_suppression_unmute"};
            auto volume = context.audio->default_render_volume();
            std::string error;
            if (!volume) {
                error = endpoint_error_text(volume.error());
            } else if (auto set = volume.value()->set_muted(false); !set) {
                error = "Failed to unmute audio endpoint: " + set.error();
            }
            if (error.empty()) {
                log(LogLevel::Info, "master volume unmuted after recording");
            } else {
                log(LogLevel::Warn, "could not unmute master audio: " + error, OperationStatus::failed(error));
            }
            return;
        }
    }
}

// Settles the race between the worker's end and the handle's release. Each side reads and changes
// the state under one lock, so exactly one of them gets the record and undoes it.
class SuppressionSlot {
public:
    explicit SuppressionSlot(SuppressionContext context) : context_(std::move(context)) {}
    ~SuppressionSlot() {
        // Covers a slot whose handle was never made, for example when allocating it throws after
        // the thread has started. No lock is needed, since the last owner is going.
        if (held_) restore_audio_after_recording(*held_, context_);
    }

    // The worker's end: keeps the result, or undoes it when the recording is over.
    void worker_finished(std::optional<AudioSuppression> result) {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (state_ == State::Pending) {
                if (result) {
                    state_ = State::Held;
                    held_ = std::move(result);
                } else {
                    // The worker changed nothing, so a later release finds nothing to undo.
                    state_ = State::Released;
                }
                return;
            }
        }
        // Reached only when the release came first. The lock's scope has ended, so slow platform
        // calls do not block the other side.
        if (result) restore_audio_after_recording(*result, context_);
    }

    void release() {
        std::optional<AudioSuppression> held;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (state_ == State::Held) held = std::move(held_);
            // Moving from an optional leaves it engaged. Without this reset the destructor would
            // see a record still marked as muted here and unmute a second time.
            held_.reset();
            state_ = State::Released;
        }
        if (held) restore_audio_after_recording(*held, context_);
    }

    // Read by the worker without the lock, which works because the context is not changed after
    // construction.
    const SuppressionContext& context() const { return context_; }

private:
    enum class State { Pending, Released, Held };
    SuppressionContext context_;
    std::mutex mutex_;
    State state_ = State::Pending;
    std::optional<AudioSuppression> held_;
};

// Undoes the change on the thread that drops the handle if the worker is done; otherwise it just
// marks the slot released.
AudioSuppressionHandle::~AudioSuppressionHandle() {
    if (slot_) slot_->release();
}

// The worker shares ownership of the slot, so it may outlive the handle. The context's clock is a
// plain pointer and must outlive the worker too.
std::unique_ptr<AudioSuppressionHandle> start_audio_suppression(AudioSuppressionMode mode, SuppressionContext context) {
    if (mode == AudioSuppressionMode::Off) return nullptr;
    auto slot = std::make_shared<SuppressionSlot>(std::move(context));
    try {
        std::thread([slot, mode] {
            platform::set_current_thread_name("audio-suppression");
            slot->worker_finished(suppress_audio(mode, slot->context()));
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::make_unique<AudioSuppressionHandle>(std::move(slot));
}

namespace {

// Other audio is muted or paused while a recording runs; the guard undoes it once.
struct SuppressionGuard final : audio::AudioSuppressionGuard {
    explicit SuppressionGuard(std::unique_ptr<AudioSuppressionHandle> handle) : handle(std::move(handle)) {}
    std::unique_ptr<AudioSuppressionHandle> handle;
};

}  // namespace

// The clock is captured by reference and must outlive the returned function and any worker it
// starts; the sessions are shared.
RecordingSuppression recording_suppression(std::shared_ptr<platform::AudioSessions> sessions,
                                           const MonotonicClock& clock) {
    return [sessions, &clock](audio::AudioWhileRecording mode) -> std::unique_ptr<audio::AudioSuppressionGuard> {
        // A mode other than mute or pause counts as off, and no thread is started for it.
        const auto wanted = mode == audio::AudioWhileRecording::Mute    ? AudioSuppressionMode::Mute
                            : mode == audio::AudioWhileRecording::Pause ? AudioSuppressionMode::Pause
                                                                        : AudioSuppressionMode::Off;
        if (wanted == AudioSuppressionMode::Off || !sessions) return nullptr;
        auto handle = start_audio_suppression(wanted, {sessions, &clock, diagnostics_suppression_log()});
        if (!handle) return nullptr;
        return std::make_unique<SuppressionGuard>(std::move(handle));
    };
}

}  // namespace orvi::desktop
