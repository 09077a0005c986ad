/*
 * Turns a cue, a style and a volume into 16-bit WAV bytes and plays them without making the caller
 * wait. play_signal_sound asks signal_sound for the bytes, which either scales a chime rendered
 * once into a static table or synthesizes a beep at the wanted level, then hands them to a
 * detached thread that calls the player. Failures go to the notifier, and to the log if no notice
 * could be shown. The default settings come from a small JSON text, and a style preview takes the
 * same path as a real cue.
 */
#include "audio/detail/signals.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <system_error>
#include <thread>

#include "base/byte_order.hpp"
#include "base/json.hpp"
#include "diagnostics/diagnostics.hpp"

namespace orvi::audio {
namespace {

// embedded_signal_defaults looks these keys up by name and aborts the process if one is missing or
// has the wrong type, so change both together.
constexpr const char* kSignalDefaults = "{\r\n  \"soundEnabled\": true,\r\n  \"soundStyle\": \"clean\",\r\n  \"soundVolume\": 60\r\n}\r\n";
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Low byte first, as WAV requires, whatever the host's byte order: 0x1234 is written as 34 12.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}

// Builds the 44 bytes that precede the samples. The RIFF size leaves out its own first 8 bytes,
// hence 36 + data_bytes. Samples are fixed at 2 bytes, so stereo at 48000 Hz gives 192000 bytes
// per second and 4 bytes per frame.
std::vector<std::uint8_t> wav_header(std::uint16_t channels, std::uint32_t rate, std::uint32_t data_bytes) {
    std::vector<std::uint8_t> out;
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    put32(out, 36 + data_bytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(out, 16);
    put16(out, 1);
    put16(out, channels);
    put32(out, rate);
    put32(out, rate * channels * 2);
    put16(out, static_cast<std::uint16_t>(channels * 2));
    put16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put32(out, data_bytes);
    return out;
}

// The built-in cues: soft sine chimes ("clean") and falling or rising droplets ("water"),
// with a short attack and an exponential decay.
struct Note {
    // Pitch moves in a straight line from hz_from to hz_to over length_s; equal values hold a
    // steady tone. The cue table fills these fields by position, so their order matters.
    double start_s, hz_from, hz_to, length_s;
};

// Mixes the notes into two double buffers, so overlapping notes simply add up, and converts to 16
// bits only at the end. 0.40 seconds becomes 19200 frames, or 76800 data bytes.
std::vector<std::uint8_t> render_cue(double seconds, const std::vector<Note>& notes, double pan_spread) {
    const std::size_t frames = static_cast<std::size_t>(std::lround(seconds * 48000.0));
    std::vector<double> left(frames, 0.0), right(frames, 0.0);
    for (const auto& note : notes) {
        const std::size_t first = static_cast<std::size_t>(note.start_s * 48000.0);
        const std::size_t count = static_cast<std::size_t>(note.length_s * 48000.0);
        double phase = 0.0;
        // The second condition cuts off a note that would run past the end of the cue instead of
        // writing outside the buffers.
        for (std::size_t j = 0; j < count && first + j < frames; ++j) {
            const double t = static_cast<double>(j) / 48000.0;
            const double hz = note.hz_from + (note.hz_to - note.hz_from) * (t / note.length_s);
            // Phase is accumulated sample by sample, so the wave stays continuous while hz
            // changes.
            phase += kTwoPi * hz / 48000.0;
            const double attack = std::min(1.0, t / 0.004);
            // Fades the last 480 samples (10 ms) down to 1/480, because the exponential decay
            // alone never reaches zero and the note would end with a click.
            const double release = std::min(1.0, static_cast<double>(count - j) / 480.0);
            const double v = 0.32 * std::sin(phase) * attack * release * std::exp(-t * 7.0);
            left[first + j] += v * (1.0 - pan_spread);
            right[first + j] += v * (1.0 + pan_spread) * 0.9;
        }
    }
    std::vector<std::uint8_t> out = wav_header(2, 48000, static_cast<std::uint32_t>(frames * 4));
    for (std::size_t i = 0; i < frames; ++i) {
        for (double v : {left[i], right[i]})
            put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(std::lround(v * 32767.0), -32768L, 32767L))));
    }
    return out;
}

// Rendered on the first call and kept until the program exits. Each style takes four consecutive
// entries in the numeric order of SignalCue, so reordering either the enum or this table plays the
// wrong cue.
const std::array<std::vector<std::uint8_t>, 8>& embedded_cues() {
    static const std::array<std::vector<std::uint8_t>, 8> cues = {
        // clean
        render_cue(0.40, {{0.0, 660, 660, 0.18}, {0.09, 990, 990, 0.30}}, 0.05),
        render_cue(0.60, {{0.0, 990, 990, 0.25}, {0.12, 660, 660, 0.46}}, 0.05),
        render_cue(0.76, {{0.0, 784, 784, 0.2}, {0.1, 988, 988, 0.2}, {0.2, 1175, 1175, 0.54}}, 0.05),
        render_cue(0.52, {{0.0, 440, 440, 0.2}, {0.16, 330, 330, 0.34}}, 0.05),
        // water
        render_cue(0.44, {{0.0, 500, 1300, 0.12}, {0.14, 700, 1600, 0.28}}, 0.1),
        render_cue(0.72, {{0.0, 1400, 600, 0.16}, {0.2, 1100, 450, 0.5}}, 0.1),
        render_cue(0.56, {{0.0, 800, 1500, 0.1}, {0.12, 1000, 1900, 0.42}}, 0.1),
        render_cue(0.32, {{0.0, 900, 350, 0.3}}, 0.1),
    };
    return cues;
}

// Appends a tone that sinks to about 75% of its level, then gap_ms of silence. 40 ms gives 1764
// samples.
void append_tone(std::vector<float>& out, double hz, int duration_ms, int gap_ms, double factor) {
    const std::size_t n = static_cast<std::size_t>(duration_ms) * 44100 / 1000;
    // The closing fade lasts 132 samples, about 3 ms, or the whole tone if that is shorter.
    const std::size_t m = std::min<std::size_t>(n, 132);
    for (std::size_t j = 0; j < n; ++j) {
        double v = std::sin(kTwoPi * hz * static_cast<double>(j) / 44100.0) * 0.2 * factor *
                   (1.0 - 0.25 * static_cast<double>(j) / static_cast<double>(n));
        if (j >= n - m) v *= static_cast<double>(n - j) / static_cast<double>(m);
        out.push_back(static_cast<float>(v));
    }
    out.insert(out.end(), static_cast<std::size_t>(gap_ms) * 44100 / 1000, 0.0f);
}

void append_glide(std::vector<float>& out, double from, double to, double factor) {
    constexpr std::size_t n = 3087;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / n;
        const double f = from + (to - from) * t;
        // 2955 is n minus the 132 fade samples, so all three numbers must change together. n
        // itself is 70 ms at 44100 Hz.
        const double fade = i < 2955 ? 1.0 : static_cast<double>(n - i) / 132.0;
        out.push_back(static_cast<float>(std::sin(kTwoPi * f * static_cast<double>(i) / 44100.0) * 0.2 * factor *
                                         (1.0 - 0.25 * t) * fade));
    }
}

}  // namespace

// The span points into the static table, so it stays valid after the call. Water cues start at
// entry 4, after the four clean ones. An unknown style yields an empty span.
std::span<const std::uint8_t> embedded_signal_wav(const std::string& style, SignalCue cue) {
    const std::size_t index = static_cast<std::size_t>(cue);
    if (style == "clean") return embedded_cues()[index];
    if (style == "water") return embedded_cues()[4 + index];
    return {};
}

// Walks the RIFF chunks and scales the samples of the first usable data chunk inside its own copy
// of the file. Empty input, a truncated chunk, or a data chunk that comes before a valid fmt chunk
// ends in the error.
Result<std::vector<std::uint8_t>> scale_pcm16_wav(std::vector<std::uint8_t> wav, double factor) {
    const char* invalid = "The embedded sound is not a valid 16-bit PCM WAV.";
    if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 8, "WAVE", 4) != 0)
        return fail(invalid);
    bool usable = false;
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        const std::uint32_t length = read_le32(wav.data() + at + 4);
        // Subtracting from the size, which the loop condition keeps from going below zero, avoids
        // the overflow that adding an untested length could cause.
        if (length > wav.size() - at - 8) break;
        std::uint8_t* body = wav.data() + at + 8;
        if (std::memcmp(wav.data() + at, "fmt ", 4) == 0) {
            usable = length >= 16 && read_le16(body) == 1 && read_le16(body + 14) == 16;
        } else if (std::memcmp(wav.data() + at, "data", 4) == 0 && usable && length > 0 && length % 2 == 0) {
            for (std::uint32_t i = 0; i < length; i += 2) {
                const auto s = static_cast<std::int16_t>(read_le16(body + i));
                // Rounds to the nearest step and clamps, so a factor above 1 would saturate rather
                // than wrap around. With factor 0.6 a sample of 1000 becomes 600.
                const long v = std::clamp(std::lround(static_cast<double>(s) * factor), -32768L, 32767L);
                const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
                body[i] = static_cast<std::uint8_t>(u & 0xff);
                body[i + 1] = static_cast<std::uint8_t>(u >> 8);
            }
            return wav;
        }
        // Chunks are padded to an even length, and the pad byte is not counted in length: a 5-byte
        // chunk advances by 14.
        at += 8 + length + (length & 1);
    }
    return fail(invalid);
}

// Mono samples at 44100 Hz, the rate pcm_to_wav_bytes writes into its header. The volume is
// already applied through factor.
std::vector<float> synthesize_beep(SignalCue cue, double factor) {
    std::vector<float> out;
    switch (cue) {
        case SignalCue::Start: append_glide(out, 660, 880, factor); break;
        case SignalCue::Stop: append_glide(out, 880, 660, factor); break;
        case SignalCue::Inserted:
            append_tone(out, 880, 40, 15, factor);
            append_tone(out, 1175, 50, 15, factor);
            break;
        case SignalCue::Cancel:
            append_tone(out, 233, 45, 45, factor);
            append_tone(out, 233, 45, 45, factor);
            break;
    }
    return out;
}

std::vector<std::uint8_t> pcm_to_wav_bytes(std::span<const float> samples) {
    std::vector<std::uint8_t> out = wav_header(1, 44100, static_cast<std::uint32_t>(samples.size() * 2));
    for (float x : samples) {
        const double v = std::clamp(static_cast<double>(std::clamp(x, -1.0f, 1.0f)) * 32767.0, -32768.0, 32767.0);
        // Truncates toward zero, unlike the rounding used for the chimes: 0.5 becomes 16383.
        put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::trunc(v))));
    }
    return out;
}

Result<std::vector<std::uint8_t>> signal_sound(SignalCue cue, const std::string& style, std::uint8_t volume) {
    // Volume is a percentage capped at 100: 60 gives 0.6 and 250 gives 1.0, so cues are never
    // amplified.
    const double factor = std::min<int>(volume, 100) / 100.0;
    if (style == "clean" || style == "water") {
        const auto embedded = embedded_signal_wav(style, cue);
        return scale_pcm16_wav({embedded.begin(), embedded.end()}, factor);
    }
    if (style == "beep") return pcm_to_wav_bytes(synthesize_beep(cue, factor));
    return fail("Unknown sound style.");
}

void report_signal_error(const std::string& error, const SignalOutput& output) {
    // Starts out as a failure so that a missing notifier takes the same route to the log as a
    // notice that could not be shown.
    Status shown = fail("no notification service");
    if (output.notifier) shown = output.notifier->show(platform::Notification{{}, "Orvi Daruza · Audio", error, {}});
    if (shown.ok()) return;
    using namespace diagnostics;
    log_event(LogCategory::PlatformCall, LogLevel::Warn, "audio", error,
              PlatformCallFields{0, "signal", OperationStatus::failed(shown.error())});
}

void play_signal_sound(SignalCue cue, const RecordingConfig& options, const SignalOutput& output) {
    if (!options.soundEnabled || options.soundVolume == 0) return;
    auto sound = signal_sound(cue, options.soundStyle, options.soundVolume);
    if (!sound.ok()) {
        report_signal_error(sound.error(), output);
        return;
    }
    try {
        // The thread is detached and may outlive this call, so it owns the bytes and its own copy
        // of output instead of referring to the caller's.
        std::thread([bytes = std::move(sound).value(), output] {
            pthread_setname_np(pthread_self(), "orvi-signal");
            // A machine with no output device has no cues to hear (the capabilities say so): no
            // notice at every recording.
            if (output.player && !output.player->can_play()) return;
            // A null player skips the check above and counts as a failure, so it is reported,
            // while a player that cannot play stays silent.
            Status played = output.player ? output.player->play_wav(bytes) : fail("no player");
            if (!played.ok()) report_signal_error("Windows could not play the audio signal.", output);
        }).detach();
    } catch (const std::system_error& error) {
        report_signal_error(error.what(), output);
    }
}

SignalSettings embedded_signal_defaults() {
    // The last argument makes a syntax error return a discarded value instead of throwing. The
    // checks below rely on their order: each key must be known to exist before it is read from the
    // const object, and the range test protects the later cast to 8 bits.
    const auto parsed = Json::parse(kSignalDefaults, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("soundEnabled") ||
        !parsed.contains("soundStyle") || !parsed.contains("soundVolume") || !parsed["soundEnabled"].is_boolean() ||
        !parsed["soundStyle"].is_string() || !parsed["soundVolume"].is_number_unsigned() ||
        parsed["soundVolume"].get<unsigned>() > 255) {
        std::fprintf(stderr, "invalid embedded signal defaults\n");
        std::abort();
    }
    return SignalSettings{parsed["soundEnabled"].get<bool>(), parsed["soundStyle"].get<std::string>(),
                          static_cast<std::uint8_t>(parsed["soundVolume"].get<unsigned>())};
}

RecordingConfig default_recording_options() {
    const SignalSettings signals = embedded_signal_defaults();
    RecordingConfig c;
    c.accelerator = "CmdOrCtrl+Space";
    c.mode = "toggle";
    c.microphone.reset();
    c.prebufferMs = 0;
    c.cutSilence = true;
    c.speedFactor = 1.0;
    c.silenceSensitivity = 50;
    c.minimumPauseMs = 1000;
    c.adaptiveStopTail = true;
    c.audioWhileRecording = AudioWhileRecording::Pause;
    c.bluetoothMicrophone = false;
    // The sound fields are taken from the JSON defaults, so those values are kept in one place.
    c.soundEnabled = signals.soundEnabled;
    c.soundStyle = signals.soundStyle;
    c.soundVolume = signals.soundVolume;
    return c;
}

void preview_sound_style(const std::string& style, std::uint8_t volume, const SignalOutput& output) {
    RecordingConfig c = default_recording_options();
    c.soundStyle = style;
    c.soundVolume = volume;
    // Forced on so that a preview does not depend on the default setting. The other recording
    // options have no effect on playback, which reads only the three sound fields.
    c.soundEnabled = true;
    play_signal_sound(SignalCue::Start, normalize_recording_config(c), output);
}

}  // namespace orvi::audio
