// Other programs' audio, as the recording's suppression sees it: the default playback
// device's mute switch and the media players' sessions (play, pause, status).
// On this platform the playback device is PulseAudio's default sink (through pactl) and the
// media sessions are the MPRIS players on the session bus. `SimulatedAudioSessions` keeps
// both in memory for tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orvi::platform {

class EndpointVolume {
public:
    virtual ~EndpointVolume() = default;
    virtual Result<bool> muted() = 0;
    virtual Status set_muted(bool muted) = 0;
};

// Which step of reaching the playback device's volume failed.
struct EndpointError {
    enum class Step { Enumerator, Endpoint, Volume } step = Step::Enumerator;
    std::string text;
};

class MediaSession {
public:
    virtual ~MediaSession() = default;
    virtual Result<bool> is_playing() = 0;
    // Answers whether the session accepted.
    virtual Result<bool> try_pause() = 0;
    virtual Result<bool> try_play() = 0;
};
using MediaSessionRef = std::shared_ptr<MediaSession>;

class MediaSessionManager {
public:
    virtual ~MediaSessionManager() = default;
    virtual Result<std::vector<MediaSessionRef>> sessions() = 0;
    // The current session, or none.
    virtual Result<MediaSessionRef> current_session() = 0;
};

struct ManagerError {
    bool request_failed = true;  // the request could not be made (else: no result)
    std::string text;
};

class AudioSessions {
public:
    virtual ~AudioSessions() = default;
    virtual Result<std::shared_ptr<EndpointVolume>, EndpointError> default_render_volume() = 0;
    virtual Result<std::shared_ptr<MediaSessionManager>, ManagerError> session_manager() = 0;
};

// pactl and the session bus's MPRIS players.
std::unique_ptr<AudioSessions> open_desktop_audio_sessions();

}  // namespace orvi::platform
