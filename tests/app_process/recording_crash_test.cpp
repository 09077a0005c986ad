// The program as a real process killed while it records, right after the stop or while the
// service transcribes: the next start turns the recording into a failed dictation with its audio,
// offered for a retry; a normal stop or a cancel leaves no journal behind. Dictations stopped on a
// full disk survive a kill and reach the history once there is room. The microphone is a WAV
// file played in real time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/detail/pipeline/encode.hpp"
#include "audio/detail/recording_config.hpp"
#include "audio/detail/wav.hpp"
#include "settings_state/detail/settings_document.hpp"
#include "shell_headless/support.hpp"
#include "support/private_bus.hpp"
#include "support/scripted_peer.hpp"
#include "support/small_disk.hpp"
#include "support/speech_like_audio.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace orvi::test::recording_crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// A private home whose microphone plays speech-like audio.
struct Home {
    orvi::testing::TempDir root;

    Home() {
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        fs::create_directories(root / "web");
        std::ofstream(root / "web" / "index.html") << "<html></html>";
        std::ofstream(root / "web" / "pill.html") << "<html></html>";
        const auto audio = orvi::testing::speech_like_audio(16000 * 20);
        const auto wav = audio::encode_wav_pcm16(audio, 16000);
        std::ofstream(root / "mic.wav", std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());
    }
    fs::path app_data() const { return root / "data" / "de.orvi.typing"; }
    fs::path journals() const { return app_data() / "audio" / "recording"; }

    std::vector<fs::path> journal_files() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(journals(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            out.push_back(it->path());
        return out;
    }

    pid_t start(const fs::path& out, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> env{"HOME=" + root.path().string(),
                                     "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                     "XDG_STATE_HOME=" + (root / "state").string(),
                                     "XDG_DATA_HOME=" + (root / "data").string(),
                                     "XDG_CONFIG_HOME=" + (root / "config").string(),
                                     "ORVI_WEB_ROOT=" + (root / "web").string(),
                                     "ORVI_SIMULATED_MICROPHONE=" + (root / "mic.wav").string(),
                                     "PATH=/usr/bin:/bin"};
        if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
        env.insert(env.end(), extra.begin(), extra.end());
        std::string path = orvi::testing::paths::program;
        std::vector<char*> a{path.data(), nullptr};
        std::vector<char*> e;
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // What the program says on its error stream (a sanitizer's report) is kept for a failure.
        posix_spawn_file_actions_addopen(&actions, 2, (root / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = 0;
        posix_spawn(&pid, path.c_str(), &actions, nullptr, a.data(), e.data());
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
};

// The program's credential store for a signed-in run: gnome-keyring's secret service, unlocked,
// on a private session bus.
struct Keyring {
    orvi::testing::KeyringBus bus{false};
    std::optional<orvi::testing::Spawned> daemon;

    explicit Keyring(const fs::path& home) {
        if (!bus.up()) return;
        // The password on standard input creates the login keyring and leaves it unlocked.
        daemon.emplace(std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                                "XDG_DATA_HOME=" + (home / "data").string(),
                                                "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                                "DBUS_SESSION_BUS_ADDRESS=" + bus.address()},
                       (bus.dir() / "keyring.log").string(), std::string("password"));
    }
    bool up() const { return daemon && eventually([&] { return bus.has_owner("org.freedesktop.secrets"); }, 20s); }
    std::string log() const { return read_text(bus.dir() / "keyring.log"); }
};

// One run of the program, driven through its application window's command channel.
class Program {
public:
    explicit Program(const Home& home, const std::vector<std::string>& env = {}) : out_(home.root / "out.txt") {
        pid_ = home.start(out_, env);
        std::string line;
        const bool listed = eventually([&] {
            const std::string text = read_text(out_);
            const auto at = text.find("window chat-1 http://127.0.0.1:");
            if (at == std::string::npos) return false;
            const auto end = text.find('\n', at);
            if (end == std::string::npos) return false;
            line = text.substr(at, end - at);
            return true;
        });
        if (!listed) {
            ADD_FAILURE() << "the program listed no application window: " << read_text(out_);
            return;
        }
        const auto port_at = line.find("127.0.0.1:") + 10;
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(port_at)));
        const std::string token = line.substr(line.find("#orvi-token=") + 12);
        const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
        auto ec = ws_.connect(port_, {token, origin, ""});
        if (ec) {
            ADD_FAILURE() << "command channel: " << ec.message();
            return;
        }
        const json hello = ws_.read();
        connected_ = hello.value("type", "") == "hello";
        EXPECT_TRUE(connected_) << hello.dump();
    }
    ~Program() {
        if (pid_ > 0) kill_now();
    }
    bool connected() const { return connected_; }

    std::uint64_t send(const std::string& cmd, const json& args) {
        const std::uint64_t id = ++next_id_;
        ws_.send(json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}});
        return id;
    }
    // The reply to call `id` ({ok, value|error}); events in between are passed over.
    json reply(std::uint64_t id) {
        for (int i = 0; i < 10000; ++i) {
            json message = ws_.read();
            if (message.is_null()) return message;
            if (message.value("type", "") == "reply" && message.value("id", 0ull) == id) return message;
        }
        return nullptr;
    }
    json call(const std::string& cmd, const json& args) { return reply(send(cmd, args)); }

    void kill_now() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // SIGTERM: the orderly exit; killed when it has not ended within 20 s.
    void quit_now() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20s);
        EXPECT_TRUE(ended) << "the program did not end on SIGTERM";
        if (ended) {
            pid_ = -1;
        } else {
            kill_now();
        }
    }

    // Ends the program with `signal` (an orderly exit); killed when it has not ended within 20 s.
    // Answers its exit status.
    int end_with(int signal) {
        ::kill(pid_, signal);
        int status = 0;
        const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20s);
        EXPECT_TRUE(ended) << "the program did not end on signal " << signal;
        if (!ended) {
            kill_now();
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The history's entries.
    json dictations() {
        const json page = call("list_dictations", {{"query", nullptr}, {"limit", 100}, {"offset", 0}});
        return page.value("ok", false) ? page["value"]["dictations"] : json::array();
    }
    json entry(const std::string& id) {
        for (const json& d : dictations())
            if (d["dictation"].value("id", "") == id) return d;
        return nullptr;
    }

private:
    fs::path out_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    shell::test::WsClient ws_;
    std::uint64_t next_id_ = 0;
    bool connected_ = false;
};

// Every sample is kept (no silence cut), so the archive's length is the time spoken.
std::string start_recording(Program& program) {
    audio::RecordingConfig config;
    config.mode = "toggle";
    config.cutSilence = false;
    config.soundEnabled = false;
    const json recording = json::parse(audio::recording_config_to_json(config).dump());
    const json started = program.call("start_recording", {{"request", {{"slot", "transcription"}, {"recording", recording}}}});
    EXPECT_TRUE(started.value("ok", false)) << started.dump();
    return started.value("ok", false) ? started["value"].value("id", "") : std::string();
}

double rms(const std::vector<float>& samples) {
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST(RecordingCrash, AKilledRecordingBecomesAFailedDictationWithItsAudio) {
    struct Case {
        const char* name;
        std::chrono::milliseconds speak;             // from the start to the kill (or the stop)
        std::optional<std::chrono::milliseconds> after_stop;  // the kill this long after the stop
    };
    const std::vector<Case> cases{
        {"while recording, early", 1500ms, std::nullopt},
        {"while recording, later", 3500ms, std::nullopt},
        {"at the stop", 2500ms, 0ms},
        {"120 ms after the stop", 2500ms, 120ms},
        {"250 ms after the stop", 2500ms, 250ms},
    };
    Home home;
    std::optional<std::string> left_behind;
    std::chrono::milliseconds spoken{0};
    bool pending = false;
    for (std::size_t n = 0; n <= cases.size(); ++n) {
        Program program(home);
        ASSERT_TRUE(program.connected());
        if (left_behind) {
            SCOPED_TRACE(cases[n - 1].name);
            json found;
            ASSERT_TRUE(eventually([&] {
                found = program.entry(*left_behind);
                return found.is_object() && (!pending || found["errorMessage"].is_string());
            })) << "no failed dictation for " << *left_behind << ": " << program.dictations().dump();
            // A run that ended before the kill keeps its own outcome; otherwise the interruption
            // is the dictation's failure, and the audio is there for a retry.
            if (pending) {
                EXPECT_EQ(found.value("retryAction", ""), "transcribe") << found.dump();
                EXPECT_TRUE(found["errorMessage"].is_string()) << found.dump();
            }
            EXPECT_GT(found.value("audioSize", 0), 0) << found.dump();

            const std::string path = found["dictation"].value("audio_path", "");
            ASSERT_FALSE(path.empty()) << found.dump();
            const std::string bytes = read_text(home.app_data() / path);
            struct stat st {};
            ASSERT_EQ(::stat((home.app_data() / path).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            auto decoded = audio::decode_opus_archive(
                std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
            ASSERT_TRUE(decoded.ok()) << decoded.error();
            const auto wanted = static_cast<std::size_t>((spoken - 1000ms).count() * 16);
            EXPECT_GE(decoded->size(), wanted) << "spoken " << spoken.count() << " ms";
            std::printf("[ kill ] %s: spoken %lld ms, kept %zu ms, %s\n", cases[n - 1].name,
                        static_cast<long long>(spoken.count()), decoded->size() / 16,
                        pending ? "recovered from the journal" : "stored by the stop, its run had ended");
            EXPECT_GT(rms(*decoded), 0.01);
            EXPECT_TRUE(eventually([&] { return home.journal_files().empty(); }, 20s));
        }
        if (n == cases.size()) break;

        const Case& c = cases[n];
        SCOPED_TRACE(c.name);
        const std::string id = start_recording(program);
        ASSERT_FALSE(id.empty());
        const auto began = Clock::now();
        std::this_thread::sleep_for(c.speak);  // the user speaks
        if (c.after_stop) {
            program.send("stop_recording", {{"recordingId", id}});
            spoken = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
            std::this_thread::sleep_for(*c.after_stop);
        } else {
            spoken = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        }
        program.kill_now();
        // Until the dictation's run has ended, its audio is on disk.
        pending = !home.journal_files().empty();
        if (!c.after_stop) {
            EXPECT_TRUE(pending) << "no journal of the killed recording";
        }
        left_behind = id;
    }
}

// Signed in against a vendor service that holds the upload: a kill while the dictation is being
// transcribed leaves it, at the next start, as a failed dictation with its audio for a retry.
TEST(RecordingCrash, AKillWhileTheServiceTranscribesLeavesTheDictationForARetry) {
    if (!orvi::testing::have_tool("gnome-keyring-daemon") || !orvi::testing::have_tool("dbus-daemon")) {
        GTEST_SKIP() << "dbus-daemon and gnome-keyring are needed (scripts/setup.sh installs them)";
    }
    Home home;
    Keyring keyring(home.root.path());
    ASSERT_TRUE(keyring.up()) << keyring.log();
    std::atomic<bool> hold{true};
    std::mutex mutex;
    std::vector<std::string> routes;
    http::testing::ScriptedPeer vendor([&](http::testing::ServerConnection& c, const http::testing::ServerRequest& r, int) {
        const std::string route = r.method + " " + r.target.substr(0, r.target.find('?'));
        {
            std::lock_guard lock(mutex);
            routes.push_back(route);
        }
        auto reply = [&](const std::string& status, const std::string& body) {
            c.send("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
        };
        if (route == "POST /v1/auth/refresh") {
            // {"sub":"u-1"} as the token's payload.
            reply("200 OK", R"({"access_token":"e30.eyJzdWIiOiJ1LTEifQ.sig","expires_in":3600})");
        } else if (route == "GET /v1/catalog") {
            reply("200 OK", R"({"version":3,"providers":[{"id":"orvi","name":"Orvi","kind":"managed"}],)"
                            R"("models":[{"id":"direct","provider":"orvi","vendor":"v","name":"Direct","kind":"asr"}],)"
                            R"("transcription":{"idempotency":1}})");
        } else if (route == "POST /v1/transcribe") {
            // Held while the first program runs; the one after the kill gets a failure.
            for (int i = 0; i < 1200 && hold.load(); ++i) std::this_thread::sleep_for(50ms);
            reply("502 Bad Gateway", "{}");
        } else {
            reply("404 Not Found", "{}");
        }
    });
    // A test that ends early lets a held upload go before the peer waits for it.
    struct Release {
        std::atomic<bool>& hold;
        ~Release() { hold = false; }
    } release{hold};
    auto uploads = [&] {
        std::lock_guard lock(mutex);
        return std::count(routes.begin(), routes.end(), "POST /v1/transcribe");
    };
    const std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus.address(),
                                       "ORVI_SERVICE_BASE_URL=" + vendor.address("/v1")};
    std::string id;
    std::chrono::milliseconds spoken{0};
    {
        Program program(home, env);
        ASSERT_TRUE(program.connected());
        // The settings as the front end writes them at its first start.
        const json settings = program.call(
            "typing_settings_reset", {{"value", json::parse(settings_state::default_typing_settings("de").dump())}});
        ASSERT_TRUE(settings.value("ok", false)) << settings.dump();
        const json stored = program.call(
            "set_auth_session", {{"value", json{{"email", "ada@example.test"}, {"refresh_token", "r-1"}, {"sub", "u-1"}}.dump()}});
        ASSERT_TRUE(stored.value("ok", false)) << stored.dump();
        const json refreshed = program.call("auth_refresh", {{"force", true}});
        ASSERT_TRUE(refreshed.value("ok", false) && refreshed["value"].value("ok", false)) << refreshed.dump();
        id = start_recording(program);
        ASSERT_FALSE(id.empty());
        const auto began = Clock::now();
        std::this_thread::sleep_for(2500ms);  // the user speaks
        const json done = program.call("stop_recording", {{"recordingId", id}});
        spoken = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        ASSERT_TRUE(done.value("ok", false)) << done.dump();
        ASSERT_TRUE(eventually([&] { return uploads() == 1; })) << "the recording was never uploaded: " << [&] {
            std::lock_guard lock(mutex);
            std::string seen;
            for (const auto& r : routes) seen += r + "; ";
            return seen;
        }();
        std::this_thread::sleep_for(300ms);  // the service is at work
        EXPECT_FALSE(home.journal_files().empty()) << "the run is under way: its audio is kept";
        program.kill_now();
    }
    hold = false;
    Program program(home, env);
    ASSERT_TRUE(program.connected());
    json found;
    ASSERT_TRUE(eventually([&] {
        found = program.entry(id);
        return found.is_object() && found.value("retryAction", "") == "transcribe";
    })) << "no dictation to retry for " << id << ": " << program.dictations().dump();
    EXPECT_EQ(found["dictation"].value("error_code", ""), "interrupted") << found.dump();
    const fs::path file = home.app_data() / found["dictation"].value("audio_path", "");
    const std::string bytes = read_text(file);
    auto decoded =
        audio::decode_opus_archive(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_GE(decoded->size(), static_cast<std::size_t>((spoken - 1000ms).count() * 16)) << "spoken " << spoken.count() << " ms";
    EXPECT_GT(rms(*decoded), 0.01);
    // The retry sends the recording again.
    const json retried = program.call("owner_intent", {{"intent", {{"kind", "appRetry"}, {"dictationId", id}}}});
    EXPECT_TRUE(retried.value("ok", false)) << retried.dump();
    EXPECT_TRUE(eventually([&] { return uploads() == 2; }, 30s)) << "the retry uploaded nothing";
    EXPECT_TRUE(eventually([&] { return home.journal_files().empty(); }, 20s));
    std::printf("[ kill ] during the transcription: spoken %lld ms, kept %zu ms\n", static_cast<long long>(spoken.count()),
                decoded->size() / 16);
}

TEST(RecordingCrash, AStopOrACancelLeavesNoJournal) {
    Home home;
    std::string stopped;
    {
        Program program(home);
        ASSERT_TRUE(program.connected());
        stopped = start_recording(program);
        ASSERT_FALSE(stopped.empty());
        // The journal grows while the user speaks.
        ASSERT_TRUE(eventually([&] {
            auto files = home.journal_files();
            return files.size() == 1 && fs::file_size(files[0]) > 16000 * 4;
        }));
        const json done = program.call("stop_recording", {{"recordingId", stopped}});
        ASSERT_TRUE(done.value("ok", false)) << done.dump();
        EXPECT_TRUE(program.entry(stopped).is_object());
        // Kept until the dictation's run has ended (here: no service to reach).
        EXPECT_TRUE(eventually([&] { return home.journal_files().empty(); }));

        const std::string cancelled = start_recording(program);
        ASSERT_FALSE(cancelled.empty());
        ASSERT_TRUE(eventually([&] { return home.journal_files().size() == 1; }));
        std::this_thread::sleep_for(1000ms);  // the user speaks
        const json gone = program.call("cancel_recording", {{"recordingId", cancelled}});
        ASSERT_TRUE(gone.value("ok", false)) << gone.dump();
        EXPECT_TRUE(home.journal_files().empty());
        program.kill_now();
    }
    // The next start finds nothing to recover: the stopped dictation is the only one.
    Program program(home);
    ASSERT_TRUE(program.connected());
    std::this_thread::sleep_for(1000ms);  // time for a recovery that must not happen
    const json all = program.dictations();
    ASSERT_EQ(all.size(), 1u) << all.dump();
    EXPECT_EQ(all[0]["dictation"].value("id", ""), stopped);
}

// The decoded length of a stored dictation's audio, in ms (0 when it cannot be read).
std::size_t stored_audio_ms(const Home& home, const json& entry) {
    const std::string path = entry["dictation"].value("audio_path", "");
    if (path.empty()) return 0;
    const std::string bytes = read_text(home.app_data() / path);
    auto decoded =
        audio::decode_opus_archive(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return decoded.ok() ? decoded->size() / 16 : 0;
}

// The roaming folder (history database, audio, journals) on a small disk that the user fills up
// after the start.
struct FullDiskHome : Home {
    orvi::testing::SmallDisk disk{app_data(), 8 * 1024 * 1024};
    fs::path reserve() const { return app_data() / "audio" / "recording-reserve" / "next.reserve"; }
    // Full as at the stop; shortly after the start the program holds space for its journals.
    void fill() {
        (void)eventually([&] { return fs::exists(reserve()); }, 20s);
        disk.fill();
    }
    std::string record(Program& program, std::chrono::milliseconds speak, std::chrono::milliseconds& spoken) {
        const std::string id = start_recording(program);
        const auto began = Clock::now();
        std::this_thread::sleep_for(speak);
        const json done = program.call("stop_recording", {{"recordingId", id}});
        spoken = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        EXPECT_TRUE(done.value("ok", false)) << done.dump();
        return id;
    }
};

// Two dictations stopped on a full disk are kept out of the history; the earlier one answers a
// retry from the application window with "disk_full"; after a kill or a quit and space given back
// the next start stores both with their audio, marked for a retry, and a retry takes one up.
TEST(RecordingCrash, DictationsStoppedOnAFullDiskSurviveAKillOrAQuitAndAreStoredAtTheNextStart) {
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "kill");
        FullDiskHome home;
        if (!home.disk.mounted()) GTEST_SKIP() << home.disk.why();
        std::string first, second;
        std::chrono::milliseconds first_spoken{0}, second_spoken{0};
        {
            Program program(home);
            ASSERT_TRUE(program.connected());
            // Full at each stop: the space a kept journal gives back is taken again.
            home.fill();
            first = home.record(program, 2500ms, first_spoken);
            home.fill();
            second = home.record(program, 1500ms, second_spoken);
            ASSERT_FALSE(first.empty());
            ASSERT_FALSE(second.empty());
            EXPECT_TRUE(program.entry(first).is_null()) << "the full disk keeps it out of the history";
            home.fill();
            const json retried =
                program.call("owner_intent", {{"intent", {{"kind", "appRetry"}, {"dictationId", first}}}});
            EXPECT_FALSE(retried.value("ok", true)) << retried.dump();
            EXPECT_EQ(retried.value("error", json()), "disk_full") << retried.dump();
            if (quit) {
                program.quit_now();
            } else {
                program.kill_now();
            }
        }
        home.disk.free_up();
        Program program(home);
        ASSERT_TRUE(program.connected());
        for (const auto& [id, spoken] : {std::pair{first, first_spoken}, std::pair{second, second_spoken}}) {
            SCOPED_TRACE(id);
            json found;
            ASSERT_TRUE(eventually([&] {
                found = program.entry(id);
                return found.is_object() && found.value("retryAction", "") == "transcribe";
            })) << program.dictations().dump();
            EXPECT_EQ(found["dictation"].value("error_code", ""), "disk_full") << found.dump();
            EXPECT_GE(stored_audio_ms(home, found), static_cast<std::size_t>((spoken - 1000ms).count()))
                << "spoken " << spoken.count() << " ms";
        }
        EXPECT_TRUE(eventually([&] { return home.journal_files().empty(); }, 20s));
        const json retried = program.call("owner_intent", {{"intent", {{"kind", "appRetry"}, {"dictationId", first}}}});
        EXPECT_TRUE(retried.value("ok", false)) << retried.dump();
    }
}

// Without a restart: once the user frees space, the kept dictation reaches the history by itself.
TEST(RecordingCrash, ADictationStoppedOnAFullDiskIsStoredByItselfOnceThereIsRoom) {
    FullDiskHome home;
    if (!home.disk.mounted()) GTEST_SKIP() << home.disk.why();
    Program program(home);
    ASSERT_TRUE(program.connected());
    home.fill();
    std::chrono::milliseconds spoken{0};
    const std::string id = home.record(program, 1500ms, spoken);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(program.entry(id).is_null());
    home.disk.free_up();
    json found;
    ASSERT_TRUE(eventually(
        [&] {
            found = program.entry(id);
            return found.is_object();
        },
        30s))
        << "never stored: " << program.dictations().dump();
    EXPECT_EQ(found["dictation"].value("error_code", ""), "disk_full") << found.dump();
    EXPECT_EQ(found.value("retryAction", ""), "transcribe") << found.dump();
    EXPECT_GE(stored_audio_ms(home, found), static_cast<std::size_t>((spoken - 1000ms).count()));
    EXPECT_TRUE(eventually([&] { return home.journal_files().empty(); }, 20s));
}

// Two dictations stopped on a full disk, then retries while it is still full: from the history
// for each of them and from the pill for the one it shows. The program keeps running, each retry
// answers "disk_full" or proceeds, and the pill shows the "disk_full" code. Once the user frees
// space both reach the history by themselves.
TEST(RecordingCrash, RetriesOfTwoDictationsStoppedOnAFullDiskKeepTheProgramRunningAndBothAreStored) {
    FullDiskHome home;
    if (!home.disk.mounted()) GTEST_SKIP() << home.disk.why();
    Program program(home);
    ASSERT_TRUE(program.connected());
    // The settings as the front end writes them at its first start: a retried run goes on to the
    // service (signed out here) and records its failure in the history.
    const json settings = program.call("typing_settings_reset",
                                       {{"value", json::parse(settings_state::default_typing_settings("de").dump())}});
    ASSERT_TRUE(settings.value("ok", false)) << settings.dump();
    // Nearly full at each stop: the first reaches the history, the second waits for room.
    constexpr std::uint64_t kLeft = 200 * 1024;
    std::chrono::milliseconds first_spoken{0}, second_spoken{0};
    (void)eventually([&] { return fs::exists(home.reserve()); }, 20s);
    home.disk.fill(kLeft);
    const std::string first = home.record(program, 3000ms, first_spoken);
    home.disk.fill(kLeft);
    const std::string second = home.record(program, 3000ms, second_spoken);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(eventually([&] { return program.entry(first).is_object(); }, 20s)) << program.dictations().dump();
    EXPECT_TRUE(program.entry(second).is_null()) << "the full disk keeps it out of the history";
    // The program tries to store the waiting one every few seconds meanwhile.
    std::this_thread::sleep_for(12s);

    home.disk.fill();
    const auto proceeds_or_disk_full = [](const json& reply) {
        return reply.value("ok", false) || reply.value("error", json()) == "disk_full";
    };
    const auto shown_when_ready = [&] {
        json shown;
        EXPECT_TRUE(eventually(
            [&] {
                shown = program.call("get_owner_state", json::object());
                return shown.is_object() && shown["value"].value("phase", "") == "ready";
            },
            20s))
            << shown.dump();
        return shown.is_object() ? shown["value"] : json();
    };
    // The pill's retry of the dictation it shows.
    const json before = shown_when_ready();
    EXPECT_EQ(before.value("dictationId", ""), second) << before.dump();
    EXPECT_EQ(before.value("retryAction", ""), "transcribe") << before.dump();
    {
        const json retried = program.call("owner_intent", {{"intent", {{"kind", "retry"}}}});
        ASSERT_TRUE(retried.is_object()) << "the program ended at the retry: " << read_text(home.root / "stderr.txt");
        EXPECT_TRUE(proceeds_or_disk_full(retried)) << retried.dump();
        const json after = shown_when_ready();
        EXPECT_EQ(after.value("error", json()), "disk_full") << after.dump();
    }
    // The history's retries, of the waiting one and of the stored one.
    for (const std::string& id : {second, first, second}) {
        SCOPED_TRACE("history retry of " + id);
        const json retried = program.call("owner_intent", {{"intent", {{"kind", "appRetry"}, {"dictationId", id}}}});
        ASSERT_TRUE(retried.is_object()) << "the program ended at the retry: " << read_text(home.root / "stderr.txt");
        EXPECT_TRUE(proceeds_or_disk_full(retried)) << retried.dump();
        shown_when_ready();
    }

    home.disk.free_up();
    for (const auto& [id, spoken] : {std::pair{first, first_spoken}, std::pair{second, second_spoken}}) {
        SCOPED_TRACE(id);
        json found;
        EXPECT_TRUE(eventually(
            [&] {
                found = program.entry(id);
                return found.is_object();
            },
            30s))
            << "never stored without a restart: " << program.dictations().dump();
        if (!found.is_object()) continue;
        EXPECT_GE(stored_audio_ms(home, found), static_cast<std::size_t>((spoken - 1000ms).count()))
            << "spoken " << spoken.count() << " ms";
    }
    EXPECT_TRUE(eventually([&] { return home.journal_files().empty(); }, 20s));
    ASSERT_TRUE(program.call("get_owner_state", json::object()).value("ok", false))
        << read_text(home.root / "stderr.txt");
}

// A logout or a shutdown right after the user spoke (SIGTERM at any moment of the stop) or while
// they speak (SIGTERM, SIGINT, SIGHUP) loses nothing that a kill would keep: the next start has
// the dictation in the history with its audio, offered for a retry unless its run had ended
// before the signal (here: signed out, it ends at once).
TEST(RecordingCrash, AnOrderlyExitAfterAStopOrWhileRecordingKeepsTheDictation) {
    constexpr int kTries = 50;
    Home home;
    std::mt19937 random(20261231);
    struct Try {
        std::string id;
        std::string when;
        std::chrono::milliseconds spoken{0};
        bool journal_left = false;  // the exit left the recording's journal for the next start
    };
    std::optional<Try> previous;
    int kept = 0;
    std::vector<std::string> lost;
    for (int n = 0; n <= kTries; ++n) {
        Program program(home);
        ASSERT_TRUE(program.connected());
        if (previous) {
            json found;
            const bool there = eventually(
                [&] {
                    found = program.entry(previous->id);
                    return found.is_object() &&
                           (!previous->journal_left || found.value("retryAction", "") == "transcribe");
                },
                20s);
            const std::size_t audio_ms = there ? stored_audio_ms(home, found) : 0;
            if (there && audio_ms + 1000 >= static_cast<std::size_t>(previous->spoken.count())) {
                ++kept;
            } else {
                lost.push_back(previous->when + ": " +
                               (there ? "audio " + std::to_string(audio_ms) + " ms" : found.dump()));
            }
        }
        if (n == kTries) {
            EXPECT_TRUE(eventually([&] { return home.journal_files().empty(); }, 20s));
            program.kill_now();
            break;
        }
        const std::string id = start_recording(program);
        ASSERT_FALSE(id.empty());
        const auto began = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1200 + random() % 600));  // the user speaks
        Try t{id, "", {}};
        int signal = SIGTERM;
        if (n % 5 == 4) {
            // While recording, by each of the exit signals in turn.
            signal = std::array{SIGTERM, SIGINT, SIGHUP}[(n / 5) % 3];
            t.when = std::string("while recording, ") + strsignal(signal);
            t.spoken = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        } else {
            program.send("stop_recording", {{"recordingId", id}});
            t.spoken = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
            const auto after = std::chrono::milliseconds(random() % 350);
            std::this_thread::sleep_for(after);
            t.when = "SIGTERM " + std::to_string(after.count()) + " ms after the stop";
        }
        EXPECT_EQ(program.end_with(signal), 0) << t.when;
        t.journal_left = !home.journal_files().empty();
        previous = t;
    }
    std::printf("[ exit ] %d of %d dictations kept across an orderly exit\n", kept, kTries);
    EXPECT_EQ(kept, kTries);
    for (const auto& what : lost) ADD_FAILURE() << "lost: " << what;
}

}  // namespace
}  // namespace orvi::test::recording_crash
