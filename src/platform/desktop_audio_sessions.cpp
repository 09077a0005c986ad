// Other audio on this desktop: PulseAudio's default sink through pactl (run without a shell)
// and the MPRIS media players on the session bus.
#include <gio/gio.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "base/ignore_result.hpp"
#include "platform/detail/audio_sessions.hpp"
#include "platform/detail/process.hpp"

namespace orvi::platform {

namespace {

// Runs pactl with `args`; answers its standard output, or why it failed.
Result<std::string> run_pactl(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::string(std::strerror(errno)));
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return fail(std::string(std::strerror(errno)));
    }
    if (pid == 0) {
        ::dup2(out[1], 1);
        close_inherited_descriptors_in_child();
        std::vector<char*> argv{const_cast<char*>("pactl")};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp("pactl", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    std::array<char, 256> buffer{};
    ssize_t n;
    while ((n = ::read(out[0], buffer.data(), buffer.size())) > 0) text.append(buffer.data(), static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return fail(std::string("pactl did not finish"));
    if (WEXITSTATUS(status) == 127) return fail(std::string("pactl is not installed"));
    if (WEXITSTATUS(status) != 0) return fail("pactl failed with code " + std::to_string(WEXITSTATUS(status)));
    return text;
}

class PulseSinkVolume final : public EndpointVolume {
public:
    Result<bool> muted() override {
        ORVI_TRY(auto text, run_pactl({"get-sink-mute", "@DEFAULT_SINK@"}));
        // "Mute: yes" / "Mute: no"
        if (text.find("yes") != std::string::npos) return true;
        if (text.find("no") != std::string::npos) return false;
        return fail("unexpected answer: " + text);
    }
    Status set_muted(bool muted) override {
        ORVI_TRY(auto text, run_pactl({"set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"}));
        ignore_result(text, "pactl answers nothing worth reading to a mute");
        return {};
    }
};

constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";

std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "D-Bus call failed";
    g_clear_error(&error);
    return text;
}

class MprisPlayer final : public MediaSession {
public:
    MprisPlayer(GDBusConnection* bus, std::string name) : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), name_(std::move(name)) {}
    ~MprisPlayer() override { g_object_unref(bus_); }

    Result<bool> is_playing() override {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, name_.c_str(), kPlayerPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kPlayerInterface, "PlaybackStatus"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            1000, nullptr, &error);
        if (!reply) return fail(take_error(error));
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        bool playing = value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) &&
                       std::strcmp(g_variant_get_string(value, nullptr), "Playing") == 0;
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
        return playing;
    }
    Result<bool> try_pause() override { return call("Pause"); }
    Result<bool> try_play() override { return call("Play"); }

private:
    Result<bool> call(const char* method) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, name_.c_str(), kPlayerPath, kPlayerInterface, method,
                                                      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (!reply) return fail(take_error(error));
        g_variant_unref(reply);
        return true;
    }

    GDBusConnection* bus_;
    std::string name_;
};

class MprisManager final : public MediaSessionManager {
public:
    explicit MprisManager(GDBusConnection* bus) : bus_(bus) {}
    ~MprisManager() override { g_object_unref(bus_); }

    Result<std::vector<MediaSessionRef>> sessions() override {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ListNames", nullptr,
                                                      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                                                      &error);
        if (!reply) return fail(take_error(error));
        std::vector<MediaSessionRef> players;
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const gchar* name = nullptr;
        while (g_variant_iter_next(names, "&s", &name)) {
            if (g_str_has_prefix(name, "org.mpris.MediaPlayer2.")) players.push_back(std::make_shared<MprisPlayer>(bus_, name));
        }
        g_variant_iter_free(names);
        g_variant_unref(reply);
        return players;
    }
    // MPRIS has no notion of a current player beyond the list.
    Result<MediaSessionRef> current_session() override { return MediaSessionRef(); }

private:
    GDBusConnection* bus_;
};

class DesktopAudioSessions final : public AudioSessions {
public:
    Result<std::shared_ptr<EndpointVolume>, EndpointError> default_render_volume() override {
        return std::shared_ptr<EndpointVolume>(std::make_shared<PulseSinkVolume>());
    }
    Result<std::shared_ptr<MediaSessionManager>, ManagerError> session_manager() override {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) return fail(ManagerError{true, take_error(error)});
        return std::shared_ptr<MediaSessionManager>(std::make_shared<MprisManager>(bus));
    }
};

}  // namespace

std::unique_ptr<AudioSessions> open_desktop_audio_sessions() { return std::make_unique<DesktopAudioSessions>(); }

}  // namespace orvi::platform
