// The road of one dictation through the assembled program: the shortcut's start records the
// simulated microphone, a second start is refused, the shortcut's stop stores the dictation
// with its Ogg/Opus audio and the cloud run from a loopback vendor peer commits its text; a
// cancel during the recording leaves no dictation; a microphone gone digitally silent stops the
// recording as the user would, and one that fails ends it with `recording:error`.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "../insertion_x11/desktop_session.hpp"
#include "assembly.hpp"
#include "../local_models/tiny_packages.hpp"
#include "../shell_headless/support.hpp"
#include "../transport/vendor_peer.hpp"
#include "account/detail/account.hpp"
#include "base/digest.hpp"
#include "base/files.hpp"
#include "app/detail/app_state.hpp"
#include "audio/detail/import_preview.hpp"
#include "audio/detail/signals.hpp"
#include "app/detail/application.hpp"
#include "credentials/credential_store.hpp"
#include "database/detail/database.hpp"
#include "database/detail/history.hpp"
#include "dictation_flow/detail/flow_reset.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "dictation_flow/detail/service_memory.hpp"
#include "diagnostics/detail/diagnostics_log.hpp"
#include "dictation_flow/detail/local_worker.hpp"
#include "local_models/detail/catalog.hpp"
#include "local_models/detail/manager.hpp"
#include "platform/detail/environment.hpp"
#include "platform/detail/known_folders.hpp"
#include "platform/detail/process.hpp"
#include "platform/detail/random.hpp"
#include "platform/detail/simulated_desktop.hpp"
#include "platform/detail/x11_desktop.hpp"
#include "commands/detail/delivery_commands.hpp"
#include "program/detail/delivery_setup.hpp"
#include "program/detail/flow_host.hpp"
#include "commands/detail/recording_commands.hpp"
#include "program/detail/run.hpp"
#include "settings_state/detail/settings_document.hpp"
#include "settings_state/detail/settings_state.hpp"
#include "commands/detail/dispatcher.hpp"
#include "support/espeak_speech.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/fake_shell.hpp"
#include "support/small_disk.hpp"
#include "support/speech_like_audio.hpp"
#include "support/temp_dir.hpp"
#include "transport/detail/transcribe_records.hpp"

namespace orvi::test {
namespace {

using namespace std::chrono_literals;
using transport::testing::ServerConnection;
using transport::testing::ServerRequest;
using transport::testing::VendorPeer;

// The program's account with the connection fixed.
struct OnlineAs final : dictation_flow::AccountAccess {
    OnlineAs(std::shared_ptr<dictation_flow::AccountAccess> account, bool online)
        : account(std::move(account)), connected(online) {}
    std::uint64_t account_epoch() const override { return account->account_epoch(); }
    bool online() const override { return connected; }
    credentials::SessionPresence session_presence() const override { return account->session_presence(); }
    std::shared_ptr<dictation_flow::AccountAccess> account;
    bool connected;
};

std::string request_id_of(const ServerRequest& request) {
    const auto type = request.headers.find("content-type");
    if (type == request.headers.end()) return "";
    const auto parts = transport::testing::parse_form(type->second, request.body);
    auto metadata = json::parse(parts.empty() ? "" : parts[0].body);
    return metadata.ok() && metadata->contains("request_id") ? (*metadata)["request_id"].get<std::string>() : "";
}

// The text actions' connection prewarm of a recording start: answered and not counted.
bool answered_prewarm(ServerConnection& c, const ServerRequest& r) {
    if (r.method != "GET" || !r.target.ends_with("/capabilities")) return false;
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
    return true;
}

std::vector<ServerRequest> uploads(const std::vector<ServerRequest>& requests) {
    std::vector<ServerRequest> out;
    for (const auto& r : requests) {
        if (r.method == "POST") out.push_back(r);
    }
    return out;
}

// As after a prewarm moments ago: the recording start asks the service nothing of its own.
void remember_warm_service(const std::string& endpoint) {
    transport::remember_verified_origin(endpoint);
    transport::remember_warm_origin(endpoint);
}

void send_result(ServerConnection& c, const ServerRequest& r, const std::string& text) {
    const Json result = {{"text", text},      {"recipe_id", "r1"}, {"slot", "transcription"}, {"credits_used", 1.0},
                         {"total_ms", 100},   {"stages", Json::array()}, {"request_id", request_id_of(r)}};
    c.send(transport::testing::stream_head() + "event: stage\ndata: {\"kind\":\"asr\",\"ms\":5}\n\n" +
           "event: result\ndata: " + json::compact(result) + "\n\n");
}

// The program with a simulated microphone playing speech, against a vendor peer.
struct Road : Assembly {
    std::shared_ptr<platform::SimulatedCaptureHost> microphones;
    std::optional<platform::InsertionDesktop> desktop;

    Road() : Assembly(4545) {
        platform::SimulatedMicrophone mic;
        mic.config = {48000, 1, platform::SampleFormat::F32};
        mic.audio = orvi::testing::speech_like_audio(48000 * 8);
        // Twice real time: faster playback can outrun the capture worker of a loaded machine,
        // and the recording then fails as one that could not keep up.
        mic.speed = 2.0;
        microphones = std::make_shared<platform::SimulatedCaptureHost>(std::vector<platform::SimulatedMicrophone>{mic});
    }

    // Runs the program; `drive_it` runs on a thread of its own once set-up is done.
    int run(std::function<void(app::Application&)> drive_it) {
        capture_host = microphones;
        insertion_desktop = desktop;
        return drive(std::move(drive_it));
    }
};

// The typing settings as the front end saves them on its first start, with `patch` merged in.
void settings_saved(app::Application& app, const Json& patch = Json::object()) {
    auto state = app.try_state<settings_state::SettingsState>();
    ASSERT_TRUE(state);
    Json document = settings_state::default_typing_settings("de");
    document.merge_patch(patch);
    auto saved = state->reset_typing_settings(document);
    ASSERT_TRUE(saved.ok()) << saved.error();
}

// {"sub":"u1"} as the token's payload: the account key of the transcription job.
const std::string kToken = "e30.eyJzdWIiOiJ1MSJ9.sig";

// A signed-in account whose access token is cached.
void signed_in(app::Application& app) {
    settings_saved(app);
    auto credentials = app.try_state<credentials::CredentialStore>();
    credentials->set_session_presence(credentials::SessionPresence::Present);
    auto account = app.try_state<app::AppState>()->account;
    auto slot = account->token_cache.lock_blocking();
    ASSERT_TRUE(slot.ok());
    **slot = account::CachedToken{account->mono_now() + 1h, credentials->account_epoch(),
                                  account::RefreshOutcome{true, false, kToken, 3600}};
}

std::string phase_of(app::Application& app) {
    auto& flow = app.state<dictation_flow::State>();
    auto guard = dictation_flow::lock_flow(flow);
    if (!guard) return "poisoned";
    const std::string* phase = dictation_flow::text_member((*guard)->current.state, "phase");
    return phase ? *phase : "";
}

// Waits until the dictation's row has its text and the flow is back at "ready"; false after 30 s.
bool stored_once_ready(app::Application& app, const std::string& id, std::optional<database::DictationDetail>& stored) {
    auto database = app.try_state<database::DatabaseState>();
    return orvi::testing::eventually(
        [&] {
            auto detail = database::load_dictation_detail(*database, id);
            if (!detail.ok() || !*detail || (*detail)->dictation.text.empty()) return false;
            stored = **detail;
            return phase_of(app) == "ready";
        },
        30s);
}

struct EnvVar {
    EnvVar(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~EnvVar() { ::unsetenv(name_); }
    const char* name_;
};

// The program's service is `peer`'s for the life of this object; `warm`: already reached and
// verified, as after an earlier dictation.
struct PeerService {
    explicit PeerService(const VendorPeer& peer, bool warm = true)
        : endpoint(peer.url()),
          base("ORVI_SERVICE_BASE_URL", endpoint.substr(0, endpoint.size() - std::string("/transcribe").size())) {
        if (warm) remember_warm_service(endpoint);
    }
    std::string endpoint;
    EnvVar base;
};

TEST(DictationRoad, AShortcutRecordingBecomesADictationWithACommittedCloudRun) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest& r, int) {
        if (!answered_prewarm(c, r)) send_result(c, r, "Hallo aus dem Test");
    });
    PeerService service(peer);
    Road road;
    std::string id;
    Result<std::string> second = fail("not run");
    std::optional<database::DictationDetail> stored;
    std::string phase, text;
    std::optional<std::string> integrity;
    std::filesystem::path audio_file;
    const int code = road.run([&](app::Application& app) {
        signed_in(app);
        // Dictionary terms go to the recogniser as preferred spellings; archived ones do not.
        {
            auto dictionary_db = app.try_state<database::DatabaseState>();
            ASSERT_TRUE(dictionary_db);
            auto db = database::lock_dictation_db(*dictionary_db);
            ASSERT_TRUE(db.ok());
            ASSERT_TRUE((*db)->exec("INSERT INTO dict_terms(term_key,term,origin,created_at,archived_at) VALUES"
                                    "('florbin','Florbin','manual','t',NULL),('alt','Alt','manual','t','t')").ok());
        }
        auto recordings = app.try_state<recording_session::RecordingSession>();
        ASSERT_TRUE(recordings);
        auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        ASSERT_TRUE(started.ok()) << started.error();
        id = *started;
        EXPECT_EQ(phase_of(app), "recording");
        second = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        std::this_thread::sleep_for(1s);  // two seconds of speech at twice real time
        recordings->stop_recording_session(id, app.platform().monotonic_clock.now());
        auto database = app.try_state<database::DatabaseState>();
        const bool committed = stored_once_ready(app, id, stored);
        EXPECT_TRUE(committed);
        if (!committed) {
            auto guard = dictation_flow::lock_flow(app.state<dictation_flow::State>());
            if (guard) ADD_FAILURE() << "flow state: " << (*guard)->current.state.dump();
            auto detail = database::load_dictation_detail(*database, id);
            if (detail.ok() && *detail) ADD_FAILURE() << "row: " << json::compact(json::to_free(database::serialize_detail(**detail)));
        }
        if (stored && stored->dictation.audio_path) audio_file = database->app_data_folder / *stored->dictation.audio_path;
        auto guard = dictation_flow::lock_flow(app.state<dictation_flow::State>());
        if (guard) text = (*guard)->current.state.value("text", "");
        auto db = database::lock_dictation_db(*database);
        if (db) {
            auto stmt = (*db)->prepare("PRAGMA integrity_check");
            if (stmt.ok() && stmt->step().value_or(false)) integrity = stmt->text(0).value_or("");
        }
    });
    ASSERT_EQ(code, 0) << road.output;
    EXPECT_EQ(second.error(), "A recording is already active.");
    ASSERT_TRUE(stored) << road.output;
    EXPECT_EQ(stored->dictation.text, "Hallo aus dem Test");
    ASSERT_TRUE(stored->dictation.audio_path);
    EXPECT_TRUE(stored->dictation.audio_path->ends_with(".ogg")) << *stored->dictation.audio_path;
    std::size_t cloud_runs = 0;
    for (const auto& run : stored->runs) cloud_runs += run.recognition_source == "cloud" ? 1 : 0;
    EXPECT_EQ(cloud_runs, 1u);
    EXPECT_EQ(text, "Hallo aus dem Test");
    EXPECT_EQ(integrity, "ok");
    const auto requests = uploads(peer.requests());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + kToken);
    const auto parts = transport::testing::parse_form(requests[0].headers.at("content-type"), requests[0].body);
    ASSERT_FALSE(parts.empty());
    auto metadata = json::parse(parts[0].body);
    ASSERT_TRUE(metadata.ok());
    EXPECT_EQ((*metadata)["vocabulary"], Json::array({"Florbin"})) << parts[0].body;
    std::ifstream audio(audio_file, std::ios::binary);
    std::string magic(4, '\0');
    audio.read(magic.data(), 4);
    EXPECT_EQ(magic, "OggS") << audio_file;
}

// A lab mock run calls the transcription directly: no account and an open cloud block do not
// refuse it. Its start is logged and refreshes the text actions' dictionary snapshot.
// The desktop's windows, counting how often the window in front is asked for.
class CountedWindows final : public platform::DesktopWindows {
public:
    explicit CountedWindows(std::shared_ptr<platform::SimulatedDesktop> desktop) : d_(std::move(desktop)) {}
    int front_reads() const { return reads_.load(); }
    std::optional<platform::NativeWindow> foreground_window() const override {
        ++reads_;
        return d_->foreground_window();
    }
    Owner owner_of(platform::NativeWindow w) const override { return d_->owner_of(w); }
    std::optional<platform::NativeWindow> focus_window() const override { return d_->focus_window(); }
    std::optional<platform::NativeWindow> top_level_of(platform::NativeWindow w) const override {
        return d_->top_level_of(w);
    }
    bool exists(platform::NativeWindow w) const override { return d_->exists(w); }
    bool visible(platform::NativeWindow w) const override { return d_->visible(w); }
    bool minimized(platform::NativeWindow w) const override { return d_->minimized(w); }
    std::optional<std::string> class_name(platform::NativeWindow w) const override { return d_->class_name(w); }
    platform::WindowKind kind(platform::NativeWindow w) const override { return d_->kind(w); }
    bool activate(platform::NativeWindow w) override { return d_->activate(w); }
    std::optional<std::filesystem::path> process_image(std::uint32_t p) const override { return d_->process_image(p); }
    platform::Elevation process_elevation(std::uint32_t p) const override { return d_->process_elevation(p); }
    Status watch_foreground(std::function<void(platform::NativeWindow)> changed) override {
        return d_->watch_foreground(std::move(changed));
    }
    bool stop_watching(std::uint32_t timeout_ms) override { return d_->stop_watching(timeout_ms); }

private:
    std::shared_ptr<platform::SimulatedDesktop> d_;
    mutable std::atomic<int> reads_{0};
};

// The target of a dictation is the window in front when the user stops it: one the user switches
// to while the audio's last moments are still recorded is not taken.
TEST(DictationRoad, TheTargetIsTheWindowInFrontAtTheStopNotOneSwitchedToDuringTheTail) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest& r, int) {
        if (!answered_prewarm(c, r)) send_result(c, r, "Hallo aus dem Test");
    });
    PeerService service(peer);
    Road road;
    auto desktop = std::make_shared<platform::SimulatedDesktop>(4545);
    for (auto [id, pid, name] : {std::tuple{77, 9001, "gedit"}, std::tuple{78, 9002, "xterm"}}) {
        platform::SimulatedWindow w;
        w.id = static_cast<platform::NativeWindow>(id);
        w.process_id = static_cast<std::uint32_t>(pid);
        w.class_name = name;
        w.image = std::filesystem::path("/usr/bin") / name;
        desktop->add_window(w);
    }
    desktop->focus(77);
    auto windows = std::make_shared<CountedWindows>(desktop);
    road.desktop = platform::InsertionDesktop{windows, desktop, desktop, true, false, ""};
    std::atomic<int> reads_at_stop{-1};
    std::atomic<bool> probed_during_tail{false};
    // The audio is finished, not yet handed over: the user has switched to the terminal.
    road.before_recording_handover = [&](const std::string&) {
        probed_during_tail = orvi::testing::eventually(
            [&] { return reads_at_stop.load() >= 0 && windows->front_reads() > reads_at_stop.load(); }, 5s);
        desktop->focus(78);
    };
    Result<dictation_flow::StoppedRecording> stopped = fail("not run");
    Json remembered;
    std::optional<database::DictationDetail> stored;
    const int code = road.run([&](app::Application& app) {
        signed_in(app);
        auto recordings = app.try_state<recording_session::RecordingSession>();
        ASSERT_TRUE(recordings);
        auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        ASSERT_TRUE(started.ok()) << started.error();
        std::this_thread::sleep_for(500ms);
        reads_at_stop = windows->front_reads();
        stopped = app.runtime()->block_on(recordings->stop_session(*started, app.platform().monotonic_clock.now()));
        auto targets = app.state<app::AppState>().insertion.lock();
        if (targets.ok() && (*targets)->contains(*started)) remembered = (**targets)[*started];
        EXPECT_TRUE(stored_once_ready(app, *started, stored));
    });
    ASSERT_EQ(code, 0) << road.output;
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_TRUE(probed_during_tail) << "the window in front was read only after the audio was finished";
    EXPECT_EQ(stopped->target_app, std::optional<std::string>("gedit"));
    EXPECT_EQ(remembered.value("window", std::uint64_t{0}), 77u) << remembered.dump();
}

TEST(DictationRoad, AMockRunSignedOutInTheCloudBlockIsTranscribed) {
    Road road;
    std::string id;
    Result<std::string> second = fail("not run");
    std::optional<database::DictationDetail> stored;
    bool snapshot_refreshed = false;
    Json flow_state;
    const int code = road.run([&](app::Application& app) {
        settings_saved(app, {{"lab", {{"mockTranscription", true}, {"mockTranscriptionDelayMs", 0}}}});
        app.try_state<credentials::CredentialStore>()->set_session_presence(credentials::SessionPresence::Absent);
        {
            auto guard = dictation_flow::lock_flow(app.state<dictation_flow::State>());
            ASSERT_TRUE(guard);
            dictation_flow::remember_service_failure(**guard, "no_credits");
        }
        auto database = app.try_state<database::DatabaseState>();
        ASSERT_TRUE(database);
        {
            auto db = database::lock_dictation_db(*database);
            ASSERT_TRUE(db.ok());
            ASSERT_TRUE((*db)
                            ->exec("INSERT INTO dict_terms(term_key,term,origin,created_at) VALUES"
                                   "('quabbel','Quabbel','manual','t')")
                            .ok());
        }
        auto recordings = app.try_state<recording_session::RecordingSession>();
        ASSERT_TRUE(recordings);
        auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        ASSERT_TRUE(started.ok()) << started.error();
        id = *started;
        second = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        snapshot_refreshed = orvi::testing::eventually([&] {
            auto cache = database->action_cache.lock();
            return cache && (*cache)->snapshot && (*cache)->snapshot->get()->size() == 1 &&
                   (*cache)->snapshot->get()->at(0).entry.term == "Quabbel";
        });
        std::this_thread::sleep_for(500ms);
        recordings->stop_recording_session(id, app.platform().monotonic_clock.now());
        EXPECT_TRUE(stored_once_ready(app, id, stored));
        auto guard = dictation_flow::lock_flow(app.state<dictation_flow::State>());
        if (guard) flow_state = (*guard)->current.state;
    });
    ASSERT_EQ(code, 0) << road.output;
    ASSERT_TRUE(stored) << flow_state.dump();
    EXPECT_EQ(stored->dictation.text, transport::kMockTranscriptionText);
    EXPECT_TRUE(snapshot_refreshed);

    // The start's records: the recording's and the microphone's, for the start and the refusal.
    std::vector<std::string> starts;
    auto log = diagnostics::installed_diagnostics_log();
    ASSERT_TRUE(log);
    diagnostics::flush_diagnostics_log();
    for (const auto& line : diagnostics::read_log_lines(log->log_path()).value_or(std::vector<std::string>{})) {
        const Json r = Json::parse(line, nullptr, false);
        const std::string message = r.value("message", "");
        const Json fields = r.value("fields", Json::object());
        if (message == "recording started: " + id + " slot=transcription sample_rate=48000" ||
            message == "recording start_failed: -" || fields.value("name", "") == "microphone_open") {
            starts.push_back(r.value("level", "") + " " + message + " " + fields["status"].dump());
        }
    }
    const std::string refused = R"({"error":"A recording is already active."})";
    ASSERT_GE(starts.size(), 4u);
    const std::vector<std::string> last(starts.end() - 4, starts.end());
    EXPECT_EQ(last, (std::vector<std::string>{
                        "info recording started: " + id + " slot=transcription sample_rate=48000 \"ok\"",
                        "info microphone opened and recording started \"ok\"",
                        "error recording start_failed: - " + refused, "error microphone could not start " + refused}));
    EXPECT_EQ(second.error(), "A recording is already active.");
}

TEST(DictationRoad, TheRecordingStartPrewarmsAConnectionNotVerifiedLately) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest& r, int) {
        if (answered_prewarm(c, r)) return;
        if (r.target.ends_with("/catalog")) {
            c.send(transport::testing::http_reply(200, "OK", {"Content-Type: application/json"},
                                                  R"({"transcription":{"idempotency":1}})"));
            return;
        }
        send_result(c, r, "Hallo nach dem Vorwärmen");
    });
    PeerService service(peer, /*warm=*/false);
    Road road;
    bool prewarmed_while_recording = false;
    bool committed = false;
    const int code = road.run([&](app::Application& app) {
        signed_in(app);
        auto recordings = app.try_state<recording_session::RecordingSession>();
        ASSERT_TRUE(recordings);
        auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        ASSERT_TRUE(started.ok()) << started.error();
        prewarmed_while_recording = orvi::testing::eventually([&] { return transport::warm_origin().has_value(); }, 10s) &&
                                    phase_of(app) == "recording";
        std::this_thread::sleep_for(1s);  // two seconds of speech at twice real time
        recordings->stop_recording_session(*started, app.platform().monotonic_clock.now());
        committed = orvi::testing::eventually(
            [&] {
                auto guard = dictation_flow::lock_flow(app.state<dictation_flow::State>());
                return guard && (*guard)->current.state.value("text", "") == "Hallo nach dem Vorwärmen";
            },
            30s);
    });
    ASSERT_EQ(code, 0) << road.output;
    EXPECT_TRUE(prewarmed_while_recording);
    EXPECT_TRUE(committed);
    // The text actions' own prewarm of the recording start is not the connection's.
    std::vector<ServerRequest> requests;
    for (const auto& r : peer.requests()) {
        if (!r.target.ends_with("/capabilities")) requests.push_back(r);
    }
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_TRUE(requests[0].target.ends_with("/catalog")) << requests[0].target;
    EXPECT_TRUE(requests[1].target.ends_with("/transcribe")) << requests[1].target;
}

// Counts the audio suppressions a recording takes and gives back.
struct SuppressionCount {
    std::atomic<int> taken{0};
    std::atomic<int> released{0};
    struct Guard final : audio::AudioSuppressionGuard {
        explicit Guard(SuppressionCount& c) : count(c) { ++count.taken; }
        ~Guard() override { ++count.released; }
        SuppressionCount& count;
    };
    void install(recording_session::RecordingSession& recordings) {
        recordings.suppress_audio = [this](audio::AudioWhileRecording) -> std::unique_ptr<audio::AudioSuppressionGuard> {
            return std::make_unique<Guard>(*this);
        };
    }
};

// A vendor peer that holds the transcription's answer until the test lets it go ("zu spaet"
// then); `reached` once an upload waits on it.
struct HeldAnswer {
    std::mutex mutex;
    std::condition_variable cv;
    bool reached = false;
    bool released = false;

    void hold(ServerConnection& c, const ServerRequest& r, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        reached = true;
        cv.notify_all();
        cv.wait_for(lock, limit, [&] { return released; });
        lock.unlock();
        send_result(c, r, "zu spaet");
    }
    bool wait_reached(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return reached; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
    }
};

// Where the pill's cancel meets the cloud run: before the peer answers (the upload has reached
// it and waits for the reply) or after the stream has begun.
enum class CancelPoint { Upload, Stream };

class CancelDuringTheRun : public ::testing::TestWithParam<CancelPoint> {};

TEST_P(CancelDuringTheRun, LeavesNoTextNoCloudRunAndReleasesTheSuppressionOnce) {
    const CancelPoint point = GetParam();
    HeldAnswer held;
    VendorPeer peer([&](ServerConnection& c, const ServerRequest& r, int) {
        if (answered_prewarm(c, r)) return;
        if (point == CancelPoint::Stream) {
            c.send(transport::testing::stream_head() + "event: stage\ndata: {\"kind\":\"asr\",\"ms\":5}\n\n");
        }
        held.hold(c, r, 20s);
    });
    PeerService service(peer);
    Road road;
    SuppressionCount suppression;
    std::string id;
    Status reset = fail("not run");
    std::optional<database::DictationDetail> stored;
    std::string phase;
    const int code = road.run([&](app::Application& app) {
        signed_in(app);
        auto recordings = app.try_state<recording_session::RecordingSession>();
        ASSERT_TRUE(recordings);
        suppression.install(*recordings);
        auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        ASSERT_TRUE(started.ok()) << started.error();
        id = *started;
        std::this_thread::sleep_for(400ms);
        recordings->stop_recording_session(id, app.platform().monotonic_clock.now());
        ASSERT_TRUE(held.wait_reached(30s));
        // The pill's cancel: the flow goes back to "ready" and the run is cancelled.
        reset = dictation_flow::reset_flow_blocking(*app.try_state<program::ProgramFlowHost>());
        held.release();
        auto database = app.try_state<database::DatabaseState>();
        // The failed-run record or nothing: the run ends without committing the late text.
        std::this_thread::sleep_for(1s);
        auto detail = database::load_dictation_detail(*database, id);
        if (detail.ok() && *detail) stored = **detail;
        phase = phase_of(app);
    });
    ASSERT_EQ(code, 0) << road.output;
    EXPECT_TRUE(reset.ok()) << reset.error();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->dictation.text, "");
    for (const auto& run : stored->runs) EXPECT_NE(run.recognition_source, "cloud") << run.text;
    EXPECT_EQ(phase, "ready");
    EXPECT_EQ(suppression.taken.load(), 1);
    EXPECT_EQ(suppression.released.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(DictationRoad, CancelDuringTheRun, ::testing::Values(CancelPoint::Upload, CancelPoint::Stream),
                         [](const ::testing::TestParamInfo<CancelPoint>& info) {
                             return info.param == CancelPoint::Upload ? std::string("Upload") : std::string("Stream");
                         });

// Quitting in the middle of a dictation: the exit path ends the recording or the run, the
// other programs' audio comes back once, and the next start finds nothing half-written: a
// recording the quit cut short comes back, as after a crash, as a failed dictation to retry.
enum class QuitPoint { Recording, Transcribing };

class QuitDuringADictation : public ::testing::TestWithParam<QuitPoint> {};

TEST_P(QuitDuringADictation, GivesTheAudioBackAndLeavesNothingHalfWritten) {
    const QuitPoint point = GetParam();
    HeldAnswer held;
    VendorPeer peer([&](ServerConnection& c, const ServerRequest& r, int) {
        if (answered_prewarm(c, r)) return;
        // Held past the program's end: the exit must not wait for the service.
        held.hold(c, r, 30s);
    });
    PeerService service(peer);
    Road road;
    SuppressionCount suppression;
    std::string id;
    const int code = road.run([&](app::Application& app) {
        signed_in(app);
        auto recordings = app.try_state<recording_session::RecordingSession>();
        ASSERT_TRUE(recordings);
        suppression.install(*recordings);
        auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        ASSERT_TRUE(started.ok()) << started.error();
        id = *started;
        std::this_thread::sleep_for(400ms);
        if (point == QuitPoint::Transcribing) {
            recordings->stop_recording_session(id, app.platform().monotonic_clock.now());
            ASSERT_TRUE(held.wait_reached(30s));
        }
        // The program quits when this returns.
    });
    held.release();
    ASSERT_EQ(code, 0) << road.output;
    EXPECT_EQ(suppression.taken.load(), 1);
    EXPECT_EQ(suppression.released.load(), 1);

    std::optional<database::DictationDetail> stored;
    std::string phase;
    ASSERT_EQ(road.run([&](app::Application& app) {
        auto database = app.try_state<database::DatabaseState>();
        // The start recovers what the quit kept on the blocking pool.
        for (int i = 0; i < 400; ++i) {
            auto detail = database::load_dictation_detail(*database, id);
            ASSERT_TRUE(detail.ok()) << detail.error();
            if (*detail) stored = **detail;
            if (point == QuitPoint::Transcribing || (stored && stored->dictation.error_code)) break;
            std::this_thread::sleep_for(50ms);
        }
        phase = phase_of(app);
    }),
              0)
        << road.output;
    EXPECT_EQ(phase, "ready");
    if (point == QuitPoint::Recording) {
        ASSERT_TRUE(stored) << "the recording the quit cut short is lost";
        EXPECT_EQ(stored->dictation.error_code.value_or(""), "recording_interrupted");
        EXPECT_EQ(stored->dictation.text, "");
    } else {
        // The recording is kept for a retry; the late answer reached nothing.
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->dictation.text, "");
        for (const auto& run : stored->runs) EXPECT_NE(run.recognition_source, "cloud") << run.text;
    }
}

INSTANTIATE_TEST_SUITE_P(DictationRoad, QuitDuringADictation, ::testing::Values(QuitPoint::Recording, QuitPoint::Transcribing),
                         [](const ::testing::TestParamInfo<QuitPoint>& info) {
                             return info.param == QuitPoint::Recording ? std::string("Recording")
                                                                       : std::string("Transcribing");
                         });

TEST(DictationRoad, ACancelDuringTheRecordingLeavesNoDictation) {
    Road road;
    std::string id;
    std::optional<bool> exists;
    std::string phase;
    Status cancelled = fail("not run");
    SuppressionCount suppression;
    int released_after_cancel = -1;
    const int code = road.run([&](app::Application& app) {
        auto recordings = app.try_state<recording_session::RecordingSession>();
        ASSERT_TRUE(recordings);
        suppression.install(*recordings);
        auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        ASSERT_TRUE(started.ok()) << started.error();
        id = *started;
        std::this_thread::sleep_for(200ms);
        cancelled = recordings->cancel_session(id);
        released_after_cancel = suppression.released.load();
        phase = phase_of(app);
        auto database = app.try_state<database::DatabaseState>();
        auto detail = database::load_dictation_detail(*database, id);
        if (detail.ok()) exists = detail->has_value();
        // The microphone is free for the next recording; the flow's reset (the pill's cancel,
        // Escape, signing out) ends that one.
        auto next = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        EXPECT_TRUE(next.ok()) << next.error();
        auto manager = app.try_state<audio::RecordingManager>();
        EXPECT_EQ(manager->active_recording_id().value_or(std::nullopt), next.ok() ? std::optional<std::string>(*next) : std::nullopt);
        EXPECT_TRUE(dictation_flow::reset_flow_blocking(*app.try_state<program::ProgramFlowHost>()).ok());
        EXPECT_EQ(manager->active_recording_id().value_or(std::string("unreadable")), std::nullopt);
        EXPECT_EQ(phase_of(app), "ready");
    });
    ASSERT_EQ(code, 0) << road.output;
    EXPECT_TRUE(cancelled.ok()) << cancelled.error();
    EXPECT_EQ(phase, "ready");
    EXPECT_EQ(exists, false);
    // The cancel gives the first recording's suppression back at once; the next recording's
    // goes with the reset.
    EXPECT_EQ(released_after_cancel, 1);
    EXPECT_EQ(suppression.taken.load(), 2);
    EXPECT_EQ(suppression.released.load(), 2);
}

// The shortcut without any microphone: the start fails with the recorder's reason, and the pill
// shows it (its error action opens the recording settings, see the pill page) and closes by
// itself.
TEST(DictationRoad, AShortcutWithoutAMicrophoneShowsTheReasonInThePill) {
    Road road;
    road.microphones = std::make_shared<platform::SimulatedCaptureHost>(std::vector<platform::SimulatedMicrophone>{});
    Result<std::string> started = fail("not run");
    std::optional<Json> shown;
    bool visible = false;
    bool closed = false;
    const int code = road.run([&](app::Application& app) {
        settings_saved(app);
        auto recordings = app.try_state<recording_session::RecordingSession>();
        ASSERT_TRUE(recordings);
        auto state = app.try_state<app::AppState>();
        const auto pill_state = [&]() -> std::optional<Json> {
            auto latest = state->latest_pill_state.lock();
            return latest ? **latest : std::nullopt;
        };
        const auto pill_visible = [&] {
            auto window = app.shell().window("pill");
            return window && window->visible;
        };
        started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        shown = pill_state();
        visible = pill_visible();
        closed = orvi::testing::eventually([&] { return !pill_visible(); }, 20s);
    });
    EXPECT_EQ(code, 0);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "No microphone is available.");
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->value("phase", ""), "error");
    EXPECT_EQ(shown->value("error", ""), "recording:No microphone is available.");
    EXPECT_EQ(shown->value("retryAction", ""), "none");
    EXPECT_EQ(shown->value("showsPill", false), true);
    EXPECT_TRUE(visible) << "the pill is shown";
    EXPECT_TRUE(closed) << "and closes by itself";
}

std::string origin_of(app::Application& app) {
    auto& flow = app.state<dictation_flow::State>();
    auto guard = dictation_flow::lock_flow(flow);
    if (!guard) return "poisoned";
    const std::string* origin = dictation_flow::text_member((*guard)->current.state, "origin");
    return origin ? *origin : "";
}

// While the application window reports its practice step on the screen, the shortcut's
// recording is a practice run in the dictation state, as the card reads it; once the step ends,
// the next one is the shortcut's again. The pill cannot report it.
TEST(RecordingCommands, TheShortcutRecordsForThePracticeStepWhileItShows) {
    Road road;
    std::vector<std::string> origins;
    std::vector<std::pair<bool, Json>> answers;
    const int code = road.run([&](app::Application& app) {
        settings_saved(app);
        commands::Dispatcher dispatcher(commands::recording_commands(),
                                        commands::CommandContext{app.shell(), app.platform(), app.runtime()});
        auto showing = [&](bool shown, const std::string& label) {
            auto reply = std::make_shared<orvi::testing::CapturedReply>();
            dispatcher.dispatch(
                shell::Invocation{"set_practice_step_showing", Json{{"showing", shown}}, label, reply->make()});
            EXPECT_TRUE(orvi::testing::eventually([&] { return reply->answered; }, 30s));
            answers.emplace_back(reply->ok, json::to_free(reply->value));
        };
        auto recordings = app.try_state<recording_session::RecordingSession>();
        ASSERT_TRUE(recordings);
        auto shortcut_run = [&] {
            auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
            ASSERT_TRUE(started.ok()) << started.error();
            origins.push_back(origin_of(app));
            EXPECT_TRUE(dictation_flow::reset_flow_blocking(*app.try_state<program::ProgramFlowHost>()).ok());
        };
        shell::WindowSpec window;
        window.label = "chat-1";
        window.visible = true;
        ASSERT_TRUE(app.shell().create_window(window).ok());
        showing(true, "pill");
        shortcut_run();
        showing(true, "chat-1");
        shortcut_run();
        showing(false, "chat-1");
        shortcut_run();
    });
    ASSERT_EQ(code, 0) << road.output;
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_FALSE(answers[0].first) << "the pill shows no practice step";
    EXPECT_EQ(answers[1], std::make_pair(true, Json()));
    EXPECT_EQ(answers[2], std::make_pair(true, Json()));
    EXPECT_EQ(origins, (std::vector<std::string>{"shortcut", "practice", "shortcut"}));
}

TEST(RecordingCommands, StartStopCancelAndDevicesThroughTheDispatcher) {
    Road road;
    platform::SimulatedMicrophone twin;
    // Speech for longer than the test runs: digital silence after it would stop a recording.
    twin.audio = orvi::testing::speech_like_audio(48000 * 10);
    platform::SimulatedMicrophone other = twin;
    other.name = "USB headset";
    platform::SimulatedMicrophone unnamed = twin;
    unnamed.name = std::nullopt;
    road.microphones = std::make_shared<platform::SimulatedCaptureHost>(
        std::vector<platform::SimulatedMicrophone>{twin, twin, other, unnamed});
    std::vector<std::pair<std::string, std::pair<bool, Json>>> answers;
    const int code = road.run([&](app::Application& app) {
        commands::Dispatcher dispatcher(commands::recording_commands(),
                                        commands::CommandContext{app.shell(), app.platform(), app.runtime()});
        auto ask = [&](const std::string& cmd, Json args, const std::string& label) {
            auto reply = std::make_shared<orvi::testing::CapturedReply>();
            dispatcher.dispatch(shell::Invocation{cmd, std::move(args), label, reply->make()});
            EXPECT_TRUE(orvi::testing::eventually([&] { return reply->answered; }, 30s)) << cmd;
            answers.emplace_back(cmd + "@" + label, std::make_pair(reply->ok, json::to_free(reply->value)));
            return json::to_free(reply->value);
        };
        ask("list_microphones", Json::object(), "chat-1");
        ask("microphone_available", Json::object(), "pill");
        const Json started = ask("start_recording", Json{{"request", {{"slot", "other"}, {"language", "de"}}}}, "chat-1");
        const std::string id = started.value("id", "");
        ask("start_recording", Json{{"request", {{"slot", "transcription"}}}}, "chat-1");
        ask("start_recording", Json{{"request", Json::object()}}, "chat-1");
        ask("set_recording_paused", Json{{"recordingId", id}, {"paused", true}}, "pill");
        ask("stop_recording", Json{{"recordingId", "   "}}, "chat-1");
        ask("cancel_recording", Json{{"recordingId", id}}, "pill");
        ask("cancel_recording", Json{{"recordingId", id}}, "pill");
        // 9..: the pill's view of the recording and the controller's transcription switches.
        auto again = ask("start_recording", Json{{"request", {{"slot", "transcription"}, {"recipeId", "r7"}}}}, "chat-1");
        std::this_thread::sleep_for(300ms);
        ask("recording_state", Json::object(), "pill");
        ask("recording_state", Json::object(), "chat-1");
        ask("set_recording_paused", Json{{"recordingId", "recording-other"}, {"paused", true}}, "pill");
        ask("set_recording_paused", Json{{"recordingId", again.value("id", "")}, {"paused", true}}, "pill");
        ask("recording_state", Json::object(), "pill");
        ask("cancel_recording", Json{{"recordingId", again.value("id", "")}}, "pill");
        ask("recording_state", Json::object(), "pill");
        ask("recording_transcription_defaults", Json::object(), "main");
        ask("recording_transcription_defaults", Json::object(), "pill");
    });
    ASSERT_EQ(code, 0) << road.output;
    ASSERT_EQ(answers.size(), 19u);
    EXPECT_EQ(answers[0].second.second, Json::parse(R"([{"id":"Simulated microphone","label":"Simulated microphone"},)"
                                                    R"({"id":"USB headset","label":"USB headset"}])"));
    EXPECT_EQ(answers[1].second.second, true);
    ASSERT_TRUE(answers[2].second.first) << answers[2].second.second;
    const Json& started = answers[2].second.second;
    EXPECT_EQ(started["slot"], "transcription");
    EXPECT_EQ(started["language"], "de");
    EXPECT_EQ(started["audioSampleRate"], 48000);
    EXPECT_FALSE(started.contains("languages"));
    EXPECT_EQ(answers[3].second, std::make_pair(false, Json("A recording is already active.")));
    EXPECT_EQ(answers[4].second, std::make_pair(false, Json("missing field `slot`")));
    EXPECT_EQ(answers[5].second, std::make_pair(true, Json(true)));
    EXPECT_EQ(answers[6].second, std::make_pair(false, Json("Recording id must not be empty.")));
    EXPECT_EQ(answers[7].second, std::make_pair(true, Json()));
    EXPECT_EQ(answers[8].second, std::make_pair(false, Json("No recording is active.")));

    const Json& again = answers[9].second.second;
    const Json& state = answers[10].second.second;
    ASSERT_TRUE(answers[10].second.first) << state;
    ASSERT_TRUE(state.is_object()) << state;
    EXPECT_EQ(state["id"], again["id"]);
    EXPECT_EQ(state["slot"], "transcription");
    EXPECT_EQ(state["recipeId"], "r7");
    EXPECT_EQ(state["language"], nullptr);
    EXPECT_EQ(state["audioSampleRate"], 48000);
    EXPECT_GT(state["durationMs"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(state.size(), 7u);
    EXPECT_FALSE(answers[11].second.first) << "recording_state is the pill's alone";
    EXPECT_EQ(answers[12].second, std::make_pair(false, Json("The recording id does not match the active recording.")));
    EXPECT_EQ(answers[13].second, std::make_pair(true, Json(true)));
    EXPECT_EQ(answers[14].second.second["level"], 0.0) << "a paused recording shows no level";
    EXPECT_EQ(answers[16].second, std::make_pair(true, Json()));
    EXPECT_EQ(answers[17].second, std::make_pair(true, Json::parse(R"({"artificialError":false,"keepTrimmedAudio":false,)"
                                                                   R"("mockDelayMs":1200,"mockTranscription":false})")));
    EXPECT_FALSE(answers[18].second.first) << "the switches are the controller's alone";
}

// The recording options of a start request, with these sound settings.
Json options_with_sounds(bool enabled, const std::string& style, unsigned volume) {
    return {{"accelerator", "Ctrl+Space"}, {"mode", "toggle"},         {"prebufferMs", 0},
            {"cutSilence", true},          {"silenceSensitivity", 50}, {"minimumPauseMs", 1000},
            {"soundEnabled", enabled},     {"soundStyle", style},      {"soundVolume", volume}};
}

// Start, stop and cancel each play their cue once, with the sound settings the recording started
// with (normalised: an unknown style is "clean", the volume at most 100); the shortcut's start
// takes the manager's options and the flow's reset cancels with its cue; sounds off play nothing.
TEST(RecordingCues, StartStopAndCancelPlayTheirCueWithTheRecordingsSoundSettings) {
    Road road;
    auto sounds = std::make_shared<platform::SimulatedSoundPlayer>();
    road.sound_player = sounds;
    std::vector<std::pair<std::string, bool>> answers;
    std::vector<std::size_t> heard;
    const int code = road.run([&](app::Application& app) {
        commands::Dispatcher dispatcher(commands::recording_commands(),
                                        commands::CommandContext{app.shell(), app.platform(), app.runtime()});
        auto ask = [&](const std::string& cmd, Json args, const std::string& label) {
            auto reply = std::make_shared<orvi::testing::CapturedReply>();
            dispatcher.dispatch(shell::Invocation{cmd, std::move(args), label, reply->make()});
            EXPECT_TRUE(orvi::testing::eventually([&] { return reply->answered; }, 30s)) << cmd;
            answers.emplace_back(cmd, reply->ok);
            return json::to_free(reply->value);
        };
        auto start = [&](const Json& options) {
            return ask("start_recording", Json{{"request", {{"slot", "transcription"}, {"recording", options}}}}, "chat-1")
                .value("id", "");
        };
        // The cues play on threads of their own: how many have arrived once `count` did (or 10 s).
        auto wait_for = [&](std::size_t count) {
            (void)orvi::testing::eventually([&] { return sounds->played().size() >= count; }, 10s);
            heard.push_back(sounds->played().size());
        };
        const std::string first = start(options_with_sounds(true, "chime", 140));
        wait_for(1);
        ask("cancel_recording", Json{{"recordingId", first}}, "pill");
        wait_for(2);
        const std::string silent = start(options_with_sounds(false, "beep", 100));
        ask("cancel_recording", Json{{"recordingId", silent}}, "pill");
        const std::string quiet = start(options_with_sounds(true, "beep", 0));
        ask("cancel_recording", Json{{"recordingId", quiet}}, "pill");
        auto recordings = app.try_state<recording_session::RecordingSession>();
        ASSERT_TRUE(recordings);
        auto shortcut = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        EXPECT_TRUE(shortcut.ok()) << shortcut.error();
        wait_for(3);
        EXPECT_TRUE(dictation_flow::reset_flow_blocking(*app.try_state<program::ProgramFlowHost>()).ok());
        wait_for(4);
        const std::string stopped = start(options_with_sounds(true, "water", 40));
        wait_for(5);
        std::this_thread::sleep_for(300ms);
        ask("stop_recording", Json{{"recordingId", stopped}}, "chat-1");
        wait_for(6);
        // Nothing more arrives: the silent recordings' cues and a second cue of any step.
        std::this_thread::sleep_for(1s);
        heard.push_back(sounds->played().size());
    });
    ASSERT_EQ(code, 0) << road.output;
    for (const auto& [cmd, ok] : answers) EXPECT_TRUE(ok) << cmd;
    EXPECT_EQ(heard, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 6}));
    auto sound = [](audio::SignalCue cue, const std::string& style, std::uint8_t volume) {
        auto bytes = audio::signal_sound(cue, style, volume);
        EXPECT_TRUE(bytes.ok()) << bytes.error();
        return bytes.value_or({});
    };
    const auto played = sounds->played();
    ASSERT_EQ(played.size(), 6u);
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> expected = {
        {"command start, unknown style", sound(audio::SignalCue::Start, "clean", 100)},
        {"command cancel", sound(audio::SignalCue::Cancel, "clean", 100)},
        {"shortcut start, the manager's options", sound(audio::SignalCue::Start, "clean", 60)},
        {"the flow's reset", sound(audio::SignalCue::Cancel, "clean", 60)},
        {"command start", sound(audio::SignalCue::Start, "water", 40)},
        {"command stop", sound(audio::SignalCue::Stop, "water", 40)},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(played[i] == expected[i].second) << expected[i].first;
}

// A local worker that answers at once with its text, after reporting its model prepared.
struct ScriptedLocalWorker final : dictation_flow::LocalWorker {
    std::string text = "Hallo vom lokalen Modell";
    std::atomic<int> calls{0};
    std::atomic<std::uint64_t> samples{0};
    // Runs while the recording is recognised, after its stop.
    std::function<void()> while_recognising;
    runtime::Task<dictation_flow::LocalOutcome> recognise(dictation_flow::LocalRecognitionJob job) override {
        ++calls;
        if (while_recognising) while_recognising();
        samples = job.audio.samples;
        job.prepared.fire();
        transport::TranscribeResponse response;
        response.text = text;
        response.recipe_id = "local:parakeet-tdt-0.6b-v3";
        response.slot = Slot::Transcription;
        co_return response;
    }
};

// The main window's page: every event it receives, read on a thread of its own.
struct MainWindowPage {
    std::mutex mutex;
    std::vector<Json> events;
    std::thread reader;
    std::atomic<bool> done{false};
    shell::test::WsClient client;

    bool open(app::Application& app) {
        auto info = app.shell().window("main");
        if (!info) return false;
        const std::string& address = info->address;
        const auto port_at = address.find("127.0.0.1:") + 10;
        const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(port_at)));
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        if (client.connect(port, {shell::test::token_of(*info), origin, ""})) return false;
        reader = std::thread([this] {
            while (!done) {
                nlohmann::json message = client.read_or_end();
                if (message.is_null()) return;
                std::lock_guard lock(mutex);
                events.push_back(message);
            }
        });
        return true;
    }
    std::vector<Json> named(const std::string& event) {
        std::lock_guard lock(mutex);
        std::vector<Json> out;
        for (const Json& e : events) {
            if (e.value("event", "") == event) out.push_back(e.value("payload", Json()));
        }
        return out;
    }
    void close() {
        done = true;
        if (reader.joinable()) reader.join();
    }
};

// One shortcut dictation whose cloud fails at once while a scripted local model answers, run
// against `road`'s desktop; `after` runs once the run has delivered, before the program ends.
struct LocalRoad {
    std::shared_ptr<ScriptedLocalWorker> worker = std::make_shared<ScriptedLocalWorker>();
    MainWindowPage page;
    std::string id;
    std::optional<database::DictationDetail> stored;
    Json final_state;
    bool settled = false;
    int code = -1;

    // The vendor's answer; by default a failure at once.
    std::function<void(ServerConnection&, const ServerRequest&)> cloud = [](ServerConnection& c, const ServerRequest&) {
        c.send(transport::testing::stream_head() +
               "event: error\ndata: {\"code\":\"rate_limited\",\"message\":\"busy\",\"retryable\":false}\n\n");
    };
    Json settings = Json{{"insert", {{"alwaysCopyToClipboard", false}}}};
    bool cloud_fails = true;
    // Runs once the program is up, before the recording.
    std::function<void(app::Application&)> before = [](app::Application&) {};
    std::size_t cloud_requests = 0;

    void run(Road& road, const std::function<void(app::Application&)>& after) {
        VendorPeer peer([this](ServerConnection& c, const ServerRequest& r, int) {
            if (!answered_prewarm(c, r)) cloud(c, r);
        });
        PeerService service(peer);
        code = road.run([&](app::Application& app) {
            signed_in(app);
            // The user's clipboard is given back after the paste.
            settings_saved(app, settings);
            before(app);
            ASSERT_TRUE(page.open(app));
            auto recordings = app.try_state<recording_session::RecordingSession>();
            ASSERT_TRUE(recordings);
            recordings->flow_services().selected_local_model = [] { return Result<std::optional<std::uint8_t>>(std::uint8_t{2}); };
            recordings->flow_services().account = std::make_shared<OnlineAs>(recordings->flow_services().account, true);
            recordings->local_worker = worker;
            auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
            ASSERT_TRUE(started.ok()) << started.error();
            id = *started;
            std::this_thread::sleep_for(1s);
            recordings->stop_recording_session(id, app.platform().monotonic_clock.now());
            settled = orvi::testing::eventually(
                [&] {
                    auto guard = dictation_flow::lock_flow(app.state<dictation_flow::State>());
                    if (!guard) return false;
                    const Json& state = (*guard)->current.state;
                    final_state = state;
                    return state.value("phase", "") == "ready" && state.contains("delivery") &&
                           state["delivery"].is_object() && state.value("localFallbackStatus", "") == "local";
                },
                30s);
            after(app);
            auto detail = database::load_dictation_detail(*app.try_state<database::DatabaseState>(), id);
            if (detail.ok() && *detail) stored = **detail;
            const std::size_t announced = cloud_fails ? 1 : 2;
            orvi::testing::eventually([&] { return page.named("transcribe:done").size() >= announced; }, 10s);
            page.close();
        });
        page.close();
        cloud_requests = uploads(peer.requests()).size();
    }

    // What every desktop shows of the run: the state, the stored local run and the events.
    void expect_delivered_locally() {
        ASSERT_TRUE(settled) << final_state.dump();
        EXPECT_EQ(worker->calls.load(), 1);
        EXPECT_GT(worker->samples.load(), 0u) << "the worker gets the recording";
        EXPECT_EQ(final_state.value("text", ""), worker->text);
        EXPECT_EQ(final_state.value("recognitionSource", ""), "local");
        EXPECT_EQ(final_state["delivery"].value("id", ""), id);
        EXPECT_NE(final_state["delivery"].value("state", ""), "notInserted") << final_state.dump();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->dictation.text, worker->text);
        const database::DictationRun* local_run = nullptr;
        for (const auto& run : stored->runs) {
            if (run.recognition_source == "local") local_run = &run;
            if (cloud_fails) {
                EXPECT_NE(run.recognition_source, "cloud") << "the failed cloud leaves no run with text";
            }
        }
        ASSERT_NE(local_run, nullptr);
        EXPECT_EQ(local_run->recipe_name, "parakeet-tdt-0.6b-v3");
        EXPECT_EQ(local_run->text, worker->text);
        EXPECT_EQ(stored->selected_run_id, std::optional<std::string>(local_run->id));

        // The local result's announcement; a cloud result that follows has its own.
        const auto done = page.named("transcribe:done");
        ASSERT_EQ(done.size(), cloud_fails ? 1u : 2u);
        EXPECT_EQ(done[0].value("dictationId", ""), id);
        EXPECT_EQ(done[0]["response"].value("text", ""), worker->text);
        const auto states = page.named("dictation:state");
        ASSERT_GE(states.size(), 3u);
        // States are sent after the flow's lock is released, so two publishers may reach the
        // page out of order; each carries its own revision and the page keeps the newest.
        std::set<std::uint64_t> revisions;
        std::uint64_t newest = 0;
        Json kept;
        bool showed_ready = false;
        for (const Json& state : states) {
            const std::uint64_t revision = state.value("revision", std::uint64_t{0});
            EXPECT_GT(revision, 0u);
            EXPECT_TRUE(revisions.insert(revision).second) << "each published state carries its own revision";
            if (revision > newest) {
                newest = revision;
                kept = state;
            }
            showed_ready = showed_ready || (state.value("phase", "") == "ready" && state.value("text", "") == worker->text);
        }
        EXPECT_TRUE(showed_ready);
        EXPECT_EQ(kept.value("text", ""), worker->text) << kept.dump();
    }
};

// A desktop with an editor (77, "Notiz: ") in front.
std::shared_ptr<platform::SimulatedDesktop> editor_desktop() {
    auto desktop = std::make_shared<platform::SimulatedDesktop>(4545);
    platform::SimulatedWindow editor;
    editor.id = 77;
    editor.process_id = 9001;
    editor.class_name = "gedit";
    editor.field = "Notiz: ";
    desktop->add_window(editor);
    desktop->focus(77);
    return desktop;
}

TEST(DictationDelivery, ALocalResultIsInsertedIntoTheFieldInFront) {
    Road road;
    auto desktop = editor_desktop();
    desktop->set_clipboard({{platform::kUtf8TextFormat, "vorher kopiert", {}, 8}}, 9001);
    road.desktop = platform::InsertionDesktop{desktop, desktop, desktop, true, false, ""};
    LocalRoad local;
    std::string field;
    local.run(road, [&](app::Application&) {
        // The clipboard comes back once the paste is confirmed or given up.
        orvi::testing::eventually([&] { return desktop->clipboard_formats().size() == 1 &&
                                               desktop->clipboard_formats()[0].data == "vorher kopiert"; },
                                  10s);
        field = desktop->field_text(77);
    });
    ASSERT_EQ(local.code, 0) << road.output;
    local.expect_delivered_locally();
    EXPECT_EQ(field, "Notiz: Hallo vom lokalen Modell");
    const auto formats = desktop->clipboard_formats();
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].data, "vorher kopiert") << "the user's clipboard is given back";
}

// The automatic delivery goes to the window in front when the text goes out: a user who moved
// to another window while the recording was recognised gets the text there, and the window in
// front at the stop is left as it was (here with the foreground tracker stopped).
TEST(DictationDelivery, TheTextGoesToTheWindowInFrontWhenItIsInserted) {
    Road road;
    auto desktop = editor_desktop();
    platform::SimulatedWindow terminal;
    terminal.id = 78;
    terminal.process_id = 9002;
    terminal.class_name = "xterm";
    terminal.field = "$ ";
    desktop->add_window(terminal);
    desktop->focus(77);
    road.desktop = platform::InsertionDesktop{desktop, desktop, desktop, true, false, ""};
    LocalRoad local;
    local.before = [](app::Application& app) {
        auto service = app.try_state<insertion::InsertionService>();
        ASSERT_TRUE(service && service->stop_foreground_tracking().ok());
        ASSERT_FALSE(service->foreground_tracking_active());
    };
    local.worker->while_recognising = [desktop] { desktop->focus(78); };
    std::string editor_text, terminal_text;
    local.run(road, [&](app::Application&) {
        orvi::testing::eventually([&] { return desktop->field_text(78) != "$ "; }, 10s);
        editor_text = desktop->field_text(77);
        terminal_text = desktop->field_text(78);
    });
    ASSERT_EQ(local.code, 0) << road.output;
    EXPECT_EQ(terminal_text, "$ Hallo vom lokalen Modell");
    EXPECT_EQ(editor_text, "Notiz: ") << "nothing goes to the window the user left";
}

// Local first (the lab switch): the cloud call waits until the local text is committed, then
// runs; its different text becomes a further, preferred run while the delivered text stays.
TEST(DictationDelivery, LocalFirstReleasesTheCloudAfterTheLocalCommit) {
    Road road;
    auto desktop = std::make_shared<platform::SimulatedDesktop>(4545);
    platform::SimulatedWindow editor;
    editor.id = 77;
    editor.process_id = 9001;
    desktop->add_window(editor);
    desktop->focus(77);
    road.desktop = platform::InsertionDesktop{desktop, desktop, desktop, true, false, ""};
    LocalRoad local;
    local.settings["lab"] = Json{{"forceLocalFirst", true}};
    local.cloud_fails = false;
    std::atomic<bool> local_committed_first{false};
    std::function<bool()> local_stored;
    local.before = [&](app::Application& app) {
        auto database = app.try_state<database::DatabaseState>();
        local_stored = [database, &local] {
            auto detail = database::load_dictation_detail(*database, local.id);
            if (!detail.ok() || !*detail) return false;
            for (const auto& run : (*detail)->runs) {
                if (run.recognition_source == "local") return true;
            }
            return false;
        };
    };
    local.cloud = [&](ServerConnection& c, const ServerRequest& r) {
        local_committed_first = local_stored && local_stored();
        send_result(c, r, "Hallo von der Cloud mit mehr Worten");
    };
    std::optional<database::DictationDetail> later;
    local.run(road, [&](app::Application& app) {
        auto database = app.try_state<database::DatabaseState>();
        orvi::testing::eventually(
            [&] {
                auto detail = database::load_dictation_detail(*database, local.id);
                if (!detail.ok() || !*detail) return false;
                for (const auto& run : (*detail)->runs) {
                    if (run.recognition_source == "cloud") return true;
                }
                return false;
            },
            20s);
        auto detail = database::load_dictation_detail(*database, local.id);
        if (detail.ok() && *detail) later = **detail;
    });
    ASSERT_EQ(local.code, 0) << road.output;
    local.expect_delivered_locally();
    EXPECT_EQ(desktop->field_text(77), "Hallo vom lokalen Modell");
    EXPECT_EQ(local.cloud_requests, 1u);
    EXPECT_TRUE(local_committed_first.load()) << "the cloud request came before the local run was stored";
    ASSERT_TRUE(later);
    std::size_t cloud_runs = 0;
    for (const auto& run : later->runs) cloud_runs += run.recognition_source == "cloud" ? 1 : 0;
    EXPECT_EQ(cloud_runs, 1u);
    EXPECT_EQ(later->dictation.text, "Hallo vom lokalen Modell") << "the delivered text stays";
    EXPECT_NE(later->preferred_run_id, later->selected_run_id) << "the cloud run is preferred, the local one selected";
}

// The same run on a real X server: the text is pasted into a GTK text field in front, and the
// clipboard another client offered is there again afterwards.
TEST(DictationDelivery, OnX11TheTextReachesAGtkFieldAndTheClipboardComesBack) {
    test::Xvfb xvfb;
    if (xvfb.display.empty()) GTEST_SKIP() << "Xvfb could not start on this machine";
    test::Child wm({"openbox", "--sm-disable"}, xvfb.display);
    ASSERT_TRUE(wm.started()) << "openbox could not start";
    test::Child field({"/usr/bin/python3", test::source_dir() + "/gtk_field.py"}, xvfb.display);
    ASSERT_TRUE(field.started());
    ASSERT_EQ(field.line(), std::optional<std::string>("ready"));
    platform::InsertionDesktop desktop = platform::open_insertion_desktop(xvfb.display);
    ASSERT_TRUE(desktop.unavailable_reason.empty()) << desktop.unavailable_reason;
    ASSERT_TRUE(orvi::testing::eventually(
        [&] {
            auto front = desktop.windows->foreground_window();
            return front && desktop.windows->class_name(*front) == std::optional<std::string>("OrviField");
        },
        20s))
        << "the field did not come to the front";
    auto user = platform::open_x11_clipboard(xvfb.display);
    ASSERT_TRUE(user) << user.error();
    ASSERT_TRUE((*user)->write({{platform::kUtf8TextFormat, "the user's own clipboard", {}, 8}}));
    auto xclip = [&] {
        return orvi::testing::run_tool("DISPLAY=" + xvfb.display + " timeout 10 xclip -selection clipboard -o -t UTF8_STRING",
                                       orvi::testing::Streams::StdoutOnly)
            .output;
    };
    Road road;
    road.desktop = desktop;
    LocalRoad local;
    std::string text;
    std::string clipboard;
    local.run(road, [&](app::Application&) {
        orvi::testing::eventually([&] {
            field.say("text");
            auto line = field.line();
            text = line ? Json::parse(*line).get<std::string>() : "";
            return text == local.worker->text;
        }, 20s);
        orvi::testing::eventually([&] { return (clipboard = xclip()) == "the user's own clipboard"; }, 15s);
    });
    ASSERT_EQ(local.code, 0) << road.output;
    local.expect_delivered_locally();
    EXPECT_EQ(text, "Hallo vom lokalen Modell");
    EXPECT_EQ(clipboard, "the user's own clipboard");
}


// The local route with the real engine: a tiny Whisper installed as the verified package of
// the selected model is activated as soon as the offline recording starts, the stop hands that
// activation to the recognition job, and the engine's text from the spoken sentence is
// committed as the local run and pasted into the field in front.
TEST(DictationLocalRoute, AnOfflineDictationIsRecognisedByTheInstalledModelAndInserted) {
    std::vector<float> audio = orvi::testing::espeak_speech("Guten Morgen, wie geht es dir?", "de", 48000);
    if (audio.empty()) GTEST_SKIP() << "espeak-ng and sox are needed for speech";
    // Quiet speech-like sound after the sentence keeps the recording from digital silence.
    for (float x : orvi::testing::speech_like_audio(48000 * 30)) audio.push_back(0.05f * x);
    Road road;
    platform::SimulatedMicrophone mic;
    mic.config = {48000, 1, platform::SampleFormat::F32};
    mic.audio = std::move(audio);
    mic.speed = 2.0;
    road.microphones = std::make_shared<platform::SimulatedCaptureHost>(std::vector<platform::SimulatedMicrophone>{mic});
    auto desktop = std::make_shared<platform::SimulatedDesktop>(4545);
    platform::SimulatedWindow editor;
    editor.id = 77;
    editor.process_id = 9001;
    editor.field = "Notiz: ";
    editor.image = std::filesystem::path("/opt/notizen/notizen.exe");
    desktop->add_window(editor);
    desktop->focus(77);
    road.desktop = platform::InsertionDesktop{desktop, desktop, desktop, true, false, ""};

    constexpr auto kModel = local_models::LocalModelId::WhisperLargeV3;
    // A short context: the route is under test, not how long a window's decoding takes.
    const std::string& bytes = local_models::testing::tiny_whisper_bytes(24);
    ASSERT_FALSE(bytes.empty()) << "the tiny model could not be written";
    local_models::override_catalog_file(kModel, "model.gguf", bytes.size(), digest::sha256_hex(bytes));
    auto local_folder = platform::app_folder(road.folders, platform::KnownFolder::LocalAppData);
    ASSERT_TRUE(local_folder.ok());
    const auto package = local_models::package_file_path(*local_folder / "local-models", local_models::spec_of(kModel));
    std::filesystem::create_directories(package.parent_path());
    ASSERT_TRUE(files::write_file(package, bytes).ok());

    VendorPeer peer([](ServerConnection& c, const ServerRequest&, int) {
        c.send(transport::testing::stream_head() +
               "event: error\ndata: {\"code\":\"rate_limited\",\"message\":\"busy\",\"retryable\":false}\n\n");
    });
    PeerService service(peer);
    MainWindowPage page;
    std::string id;
    bool mark_set = false, loaded_while_recording = false, settled = false;
    Json final_state;
    std::optional<database::DictationDetail> stored;
    std::optional<local_models::ModelState> after;
    const int code = road.run([&](app::Application& app) {
        signed_in(app);
        settings_saved(app, Json{{"insert", {{"alwaysCopyToClipboard", false}}}});
        ASSERT_TRUE(page.open(app));
        auto manager = app.try_state<local_models::LocalModelManager>();
        ASSERT_TRUE(manager);
        auto selected = local_models::local_models_select(*manager, "whisper-large-v3");
        ASSERT_TRUE(selected.ok()) << selected.error();
        {
            auto guard = dictation_flow::lock_flow(app.state<dictation_flow::State>());
            mark_set = guard.ok() && (*guard)->model_ready_mark.ready;
        }
        auto model_state = [&] {
            auto guard = manager->state().lock();
            return guard.ok() ? std::optional<local_models::ModelState>(**guard) : std::nullopt;
        };
        auto recordings = app.try_state<recording_session::RecordingSession>();
        ASSERT_TRUE(recordings);
        recordings->flow_services().account = std::make_shared<OnlineAs>(recordings->flow_services().account, false);
        auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        ASSERT_TRUE(started.ok()) << started.error();
        id = *started;
        std::this_thread::sleep_for(1s);
        loaded_while_recording = orvi::testing::eventually(
            [&] {
                auto state = model_state();
                return state && state->loaded_id() == std::optional(kModel) && phase_of(app) == "recording";
            },
            20s);
        recordings->stop_recording_session(id, app.platform().monotonic_clock.now());
        settled = orvi::testing::eventually(
            [&] {
                auto guard = dictation_flow::lock_flow(app.state<dictation_flow::State>());
                if (!guard) return false;
                final_state = (*guard)->current.state;
                return final_state.value("phase", "") == "ready" && final_state.contains("delivery") &&
                       final_state["delivery"].is_object() && final_state.value("localFallbackStatus", "") == "local";
            },
            60s);
        orvi::testing::eventually([&] { return !page.named("transcribe:done").empty(); }, 10s);
        auto detail = database::load_dictation_detail(*app.try_state<database::DatabaseState>(), id);
        if (detail.ok() && *detail) stored = **detail;
        orvi::testing::eventually([&] { auto s = model_state(); return s && s->active_jobs == 0; }, 10s);
        after = model_state();
        page.close();
    });
    page.close();
    local_models::restore_catalog();
    ASSERT_EQ(code, 0) << road.output;
    EXPECT_TRUE(mark_set) << "the selection marks the model ready for the account";
    EXPECT_TRUE(loaded_while_recording) << "the recording's start loads the selected model";
    ASSERT_TRUE(settled) << final_state.dump();
    const std::string text = final_state.value("text", "");
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(final_state.value("recognitionSource", ""), "local");
    EXPECT_EQ(desktop->field_text(77), "Notiz: " + text);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->dictation.text, text);
    EXPECT_EQ(stored->dictation.target_app, std::optional<std::string>("notizen")) << "the stop captured the target";
    const database::DictationRun* local_run = nullptr;
    for (const auto& run : stored->runs) {
        if (run.recognition_source == "local") local_run = &run;
    }
    ASSERT_NE(local_run, nullptr);
    EXPECT_EQ(local_run->recipe_name, "whisper-large-v3");
    EXPECT_EQ(local_run->text, text);
    const auto done = page.named("transcribe:done");
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done[0].value("dictationId", ""), id);
    EXPECT_EQ(done[0]["response"].value("text", ""), text);
    EXPECT_EQ(done[0]["response"].value("recipe_id", ""), "local:whisper-large-v3");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->active_jobs, 0u) << "the job's lease is given back";
    EXPECT_EQ(after->loaded_id(), std::optional(kModel)) << "the model stays loaded for the idle time";
}


// An audio file the application window previewed runs like a stopped recording: the import
// answers the stored recording, and its run commits the cloud's text. While another dictation
// records, an import is refused and the preview stays. The file's run belongs to the
// application window, even after a shortcut recording: its text is offered there and nothing is
// typed into the editor in front. A refused import leaves the flow at "ready".
std::string id_of(const Json& reply) { return reply.value("id", ""); }

// Opens the application window `label` (hidden), as the window worker does.
void open_app_window(app::Application& app, const std::string& label) {
    bool opened = false;
    ASSERT_TRUE(app.shell()
                    .run_on_main_thread(
                        [&] {
                            shell::WindowSpec spec;
                            spec.label = label;
                            spec.url = "index.html";
                            spec.visible = false;
                            opened = app.shell().create_window(spec).ok();
                        },
                        5000ms)
                    .ok());
    ASSERT_TRUE(opened);
}

// Two seconds of speech previewed by `window` as the preview `id`.
void store_preview(app::Application& app, const std::string& window, const std::string& id) {
    audio::ImportPreview p;
    p.samples = orvi::testing::speech_like_audio(16000 * 2);
    p.sample_rate = 16000;
    p.id = id;
    p.path = "/home/user/notiz.wav";
    p.created = app.platform().monotonic_clock.now();
    p.account_epoch = app.try_state<credentials::CredentialStore>()->account_epoch();
    auto store = app.try_state<app::AppState>()->audio_previews.lock();
    (*store)->pending[window] = id;
    ASSERT_TRUE(audio::store_import_preview(**store, window, std::move(p)).ok());
}

Json current_state(app::Application& app) {
    auto guard = dictation_flow::lock_flow(app.state<dictation_flow::State>());
    return guard ? (*guard)->current.state : Json();
}

TEST(DictationImport, AnImportedFileIsTranscribedAsAStoppedRecording) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest& r, int) {
        if (!answered_prewarm(c, r)) send_result(c, r, "Hallo aus der Datei");
    });
    PeerService service(peer);
    Road road;
    auto desktop = editor_desktop();
    road.desktop = platform::InsertionDesktop{desktop, desktop, desktop, true, false, ""};
    std::vector<std::pair<bool, Json>> answers;
    std::optional<database::DictationDetail> stored;
    std::string phase;
    Json imported_state;
    Json refused_state;
    Json closed_state;
    bool kept_preview = false;
    std::string field;
    const int code = road.run([&](app::Application& app) {
        signed_in(app);
        open_app_window(app, "chat-1");
        auto app_state = app.try_state<app::AppState>();
        auto preview = [&](const std::string& window, const std::string& id) { store_preview(app, window, id); };
        commands::Dispatcher dispatcher(commands::recording_commands(),
                                        commands::CommandContext{app.shell(), app.platform(), app.runtime()});
        auto ask = [&](Json request, const std::string& label) {
            auto reply = std::make_shared<orvi::testing::CapturedReply>();
            dispatcher.dispatch(shell::Invocation{"import_audio_file", Json{{"request", std::move(request)}}, label, reply->make()});
            EXPECT_TRUE(orvi::testing::eventually([&] { return reply->answered; }, 30s));
            answers.emplace_back(reply->ok, json::to_free(reply->value));
            return json::to_free(reply->value);
        };
        const Json request = {{"previewId", "p-1"}, {"path", "/home/user/notiz.wav"}, {"slot", "transcription"}};
        preview("chat-1", "p-1");
        // 0: while a recording runs.
        auto recordings = app.try_state<recording_session::RecordingSession>();
        auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        ASSERT_TRUE(started.ok()) << started.error();
        ask(request, "chat-1");
        ASSERT_TRUE(recordings->cancel_session(*started).ok());
        // 1: the pill may not import; 2: the import.
        ask(request, "pill");
        const Json reply = ask(request, "chat-1");
        const std::string id = reply.value("id", "");
        stored_once_ready(app, id, stored);
        phase = phase_of(app);
        auto state_now = [&] { return current_state(app); };
        imported_state = state_now();
        field = desktop->field_text(77);
        // 3: the preview is used up.
        ask(request, "chat-1");
        refused_state = state_now();
        // 4: a window that has closed (or never opened) gets no run, and its preview stays.
        preview("chat-9", "p-9");
        ask(Json{{"previewId", "p-9"}, {"path", "/home/user/notiz.wav"}, {"slot", "transcription"}}, "chat-9");
        closed_state = state_now();
        auto store = app_state->audio_previews.lock();
        ASSERT_TRUE(store);
        kept_preview = (*store)->previews.count("chat-9") == 1;
    });
    ASSERT_EQ(code, 0) << road.output;
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0], std::make_pair(false, Json{{"code", "internal"}, {"message", "Recording is busy"}}));
    EXPECT_FALSE(answers[1].first);
    EXPECT_EQ(answers[1].second.value("code", ""), "internal");
    ASSERT_TRUE(answers[2].first) << answers[2].second.dump();
    const Json& imported = answers[2].second;
    EXPECT_EQ(imported.value("id", "").rfind("file-4545-", 0), 0u) << imported.dump();
    EXPECT_EQ(imported.value("slot", ""), "transcription");
    EXPECT_EQ(imported.value("durationMsRaw", 0), 2000);
    ASSERT_TRUE(stored) << "the import's run committed no text";
    EXPECT_EQ(stored->dictation.text, "Hallo aus der Datei");
    EXPECT_EQ(stored->dictation.source_file, std::optional<std::string>("notiz.wav"));
    EXPECT_EQ(phase, "ready");
    EXPECT_EQ(imported_state.value("origin", ""), "app");
    EXPECT_EQ(imported_state.value("dictationId", ""), id_of(imported));
    EXPECT_TRUE(imported_state["insertedAt"].is_null()) << imported_state.dump();
    EXPECT_EQ(stored->dictation.insert_result, "none") << "an import is offered, not inserted";
    EXPECT_EQ(field, "Notiz: ") << "nothing was typed into the window in front";
    EXPECT_EQ(answers[3], std::make_pair(false, Json{{"code", "import_preview_expired"},
                                                     {"message", "Select the file again to review this import."}}));
    EXPECT_EQ(refused_state.value("phase", ""), "ready") << refused_state.dump();
    EXPECT_EQ(refused_state.value("dictationId", ""), id_of(imported)) << "the last dictation stays shown";
    EXPECT_EQ(refused_state["sourceFile"], "notiz.wav");
    EXPECT_EQ(answers[4], std::make_pair(false, Json{{"code", "internal"}, {"message", "Window unavailable"}}));
    for (const char* key : {"run", "phase", "dictationId", "stageStep"}) {
        EXPECT_EQ(closed_state[key], refused_state[key]) << key << ": no run was opened for the closed window";
    }
    EXPECT_TRUE(kept_preview);
}

// The application window's intent "appImportFile" answers null once its run is open: a failed
// import is shown in that run's state (not answered), a successful one is transcribed in it, and
// a window that has closed gets "Window unavailable" without a run.
TEST(DictationImport, TheWindowsIntentShowsAFailedImportInTheFilesOwnRun) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest& r, int) {
        if (!answered_prewarm(c, r)) send_result(c, r, "Hallo aus der Absicht");
    });
    PeerService service(peer);
    Road road;
    std::vector<std::pair<bool, Json>> answers;
    Json before, failed, closed;
    std::optional<database::DictationDetail> stored;
    Json imported;
    const int code = road.run([&](app::Application& app) {
        signed_in(app);
        open_app_window(app, "chat-1");
        commands::Dispatcher dispatcher(commands::delivery_commands(),
                                        commands::CommandContext{app.shell(), app.platform(), app.runtime()});
        auto import = [&](const std::string& preview_id, const std::string& label) {
            const Json intent = {{"kind", "appImportFile"},
                                 {"request", {{"previewId", preview_id}, {"path", "/home/user/notiz.wav"}, {"slot", "transcription"}}}};
            auto reply = std::make_shared<orvi::testing::CapturedReply>();
            dispatcher.dispatch(shell::Invocation{"owner_intent", Json{{"intent", intent}}, label, reply->make()});
            EXPECT_TRUE(orvi::testing::eventually([&] { return reply->answered; }, 30s));
            answers.emplace_back(reply->ok, json::to_free(reply->value));
        };
        before = current_state(app);
        // 0: no preview of that id: the run opens and ends with the import's failure.
        import("p-none", "chat-1");
        failed = current_state(app);
        // 1: a closed window.
        store_preview(app, "chat-9", "p-9");
        import("p-9", "chat-9");
        closed = current_state(app);
        // 2: the previewed file.
        store_preview(app, "chat-1", "p-1");
        import("p-1", "chat-1");
        ASSERT_TRUE(orvi::testing::eventually([&] { return current_state(app).value("text", "") != ""; }, 30s))
            << current_state(app).dump();
        imported = current_state(app);
        stored_once_ready(app, imported.value("dictationId", ""), stored);
    });
    ASSERT_EQ(code, 0) << road.output;
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], std::make_pair(true, Json())) << "the failure is shown in the state";
    EXPECT_EQ(failed.value("error", ""), "import_preview_expired") << failed.dump();
    EXPECT_EQ(failed.value("phase", ""), "ready");
    EXPECT_EQ(failed.value("origin", ""), "app");
    EXPECT_GT(failed.value("run", 0), before.value("run", 0)) << "the failure belongs to the file's own run";
    EXPECT_EQ(answers[1], std::make_pair(false, Json("Window unavailable")));
    for (const char* key : {"run", "phase", "error", "stageStep"}) {
        EXPECT_EQ(closed[key], failed[key]) << key << ": no run was opened for the closed window";
    }
    EXPECT_EQ(answers[2], std::make_pair(true, Json()));
    EXPECT_EQ(imported.value("text", ""), "Hallo aus der Absicht");
    EXPECT_EQ(imported.value("origin", ""), "app");
    EXPECT_EQ(imported.value("sourceFile", ""), "notiz.wav");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->dictation.text, "Hallo aus der Absicht");
}


// A failed dictation is retried as often as the user asks, and after a restart: each retry
// uploads the recording once more, from memory or from its stored file; once the file is gone a
// retry says so without an upload.
TEST(DictationRoad, RetryUploadsTheRecordingEachTimeAndAfterARestart) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest& r, int) {
        if (answered_prewarm(c, r)) return;
        c.send("HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    });
    PeerService service(peer);
    Road road;
    std::string id;
    std::vector<Json> ends;  // the state after each failed run
    auto failed_after = [&](app::Application& app, std::size_t upload_count) {
        const bool ended = orvi::testing::eventually(
            [&] {
                const Json state = current_state(app);
                return uploads(peer.requests()).size() >= upload_count && state.value("phase", "") == "ready" &&
                       !state.value("error", "").empty();
            },
            30s);
        ends.push_back(current_state(app));
        EXPECT_TRUE(ended) << "run " << upload_count << ": " << ends.back().dump();
    };
    auto intent = [&](app::Application& app, const Json& value, const std::string& label) {
        commands::Dispatcher dispatcher(commands::delivery_commands(),
                                        commands::CommandContext{app.shell(), app.platform(), app.runtime()});
        auto reply = std::make_shared<orvi::testing::CapturedReply>();
        dispatcher.dispatch(shell::Invocation{"owner_intent", Json{{"intent", value}}, label, reply->make()});
        EXPECT_TRUE(orvi::testing::eventually([&] { return reply->answered; }, 30s));
        EXPECT_TRUE(reply->ok) << json::compact(reply->value);
    };
    int code = road.run([&](app::Application& app) {
        signed_in(app);
        auto recordings = app.try_state<recording_session::RecordingSession>();
        ASSERT_TRUE(recordings);
        auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        ASSERT_TRUE(started.ok()) << started.error();
        id = *started;
        std::this_thread::sleep_for(1s);
        recordings->stop_recording_session(id, app.platform().monotonic_clock.now());
        failed_after(app, 1);
        for (std::size_t retry = 1; retry <= 4; ++retry) {
            intent(app, Json{{"kind", "retry"}}, "pill");
            failed_after(app, 1 + retry);
        }
    });
    ASSERT_EQ(code, 0) << road.output;
    code = road.run([&](app::Application& app) {
        signed_in(app);
        open_app_window(app, "chat-1");
        intent(app, Json{{"kind", "appRetry"}, {"dictationId", id}}, "chat-1");
        failed_after(app, 6);
    });
    ASSERT_EQ(code, 0) << road.output;
    // The recording's file is gone: the retry says so and offers no further retry.
    const auto audio_folder = road.folder / "RoamingAppData" / "de.orvi.typing" / "audio";
    ASSERT_TRUE(std::filesystem::exists(audio_folder / (id + ".ogg")));
    std::filesystem::remove(audio_folder / (id + ".ogg"));
    Json gone;
    code = road.run([&](app::Application& app) {
        signed_in(app);
        open_app_window(app, "chat-1");
        intent(app, Json{{"kind", "appRetry"}, {"dictationId", id}}, "chat-1");
        EXPECT_TRUE(orvi::testing::eventually(
            [&] {
                gone = current_state(app);
                return gone.value("phase", "") == "ready" && !gone.value("error", "").empty();
            },
            30s));
    });
    ASSERT_EQ(code, 0) << road.output;
    EXPECT_EQ(gone.value("error", ""), "audio_unavailable") << gone.dump();
    EXPECT_EQ(gone.value("retryAction", ""), "none");
    EXPECT_EQ(gone.value("dictationId", ""), id);
    const auto sent = uploads(peer.requests());
    ASSERT_EQ(sent.size(), 6u) << "one upload per run";
    std::optional<std::string> audio;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("upload " + std::to_string(i));
        const auto parts = transport::testing::parse_form(sent[i].headers.at("content-type"), sent[i].body);
        ASSERT_GE(parts.size(), 2u);
        auto metadata = json::parse(parts[0].body);
        ASSERT_TRUE(metadata.ok());
        EXPECT_EQ((*metadata).value("request_group_id", ""), "dictation." + id) << parts[0].body;
        EXPECT_FALSE((*metadata).value("request_id", "").empty()) << parts[0].body;
        EXPECT_TRUE(parts[1].body.starts_with("OggS"));
        if (!audio) audio = parts[1].body;
        EXPECT_EQ(parts[1].body, *audio) << "the same recording every time";
    }
    for (const Json& end : ends) EXPECT_EQ(end.value("dictationId", ""), id) << end.dump();
}

// A disk that is full at the stop: the dictation stays in memory and the pill offers a retry; a
// retry while the disk is still full changes nothing, one after space was freed stores the
// recording and transcribes it. Nothing is uploaded before the dictation is stored.
TEST(DictationRoad, ARecordingStoppedOnAFullDiskIsStoredAndTranscribedOnRetry) {
    {
        orvi::testing::TempDir probe;
        orvi::testing::SmallDisk disk(probe.path() / "disk", 64 * 1024);
        if (!disk.mounted()) GTEST_SKIP() << disk.why();
    }
    VendorPeer peer([](ServerConnection& c, const ServerRequest& r, int) {
        if (!answered_prewarm(c, r)) send_result(c, r, "Hallo aus dem Test");
    });
    PeerService service(peer);
    Road road;
    std::string id;
    Json full_state, still_full_state;
    bool still_full_refused = false;
    bool row_while_full = true;
    std::optional<database::DictationDetail> stored;
    std::string audio_magic;
    auto retry = [&](app::Application& app) {
        commands::Dispatcher dispatcher(commands::delivery_commands(),
                                        commands::CommandContext{app.shell(), app.platform(), app.runtime()});
        auto reply = std::make_shared<orvi::testing::CapturedReply>();
        dispatcher.dispatch(shell::Invocation{"owner_intent", Json{{"intent", Json{{"kind", "retry"}}}}, "pill", reply->make()});
        EXPECT_TRUE(orvi::testing::eventually([&] { return reply->answered; }, 30s));
        return reply->ok;
    };
    const int code = road.run([&](app::Application& app) {
        signed_in(app);
        auto database = app.try_state<database::DatabaseState>();
        ASSERT_TRUE(database);
        orvi::testing::SmallDisk disk(database->audio_folder, 256 * 1024);
        ASSERT_TRUE(disk.mounted()) << disk.why();
        disk.fill();
        auto recordings = app.try_state<recording_session::RecordingSession>();
        auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        ASSERT_TRUE(started.ok()) << started.error();
        id = *started;
        std::this_thread::sleep_for(500ms);
        recordings->stop_recording_session(id, app.platform().monotonic_clock.now());
        EXPECT_TRUE(orvi::testing::eventually(
            [&] {
                full_state = current_state(app);
                return full_state.value("phase", "") == "ready" && !full_state.value("error", "").empty();
            },
            30s));
        auto detail = database::load_dictation_detail(*database, id);
        row_while_full = !detail.ok() || detail->has_value();

        still_full_refused = !retry(app);
        still_full_state = current_state(app);

        disk.free_up();
        EXPECT_TRUE(retry(app));
        EXPECT_TRUE(stored_once_ready(app, id, stored));
        if (stored && stored->dictation.audio_path) {
            auto bytes = files::read_file(database->app_data_folder / *stored->dictation.audio_path);
            if (bytes) audio_magic = bytes->substr(0, 4);
        }
    });
    ASSERT_EQ(code, 0) << road.output;
    EXPECT_EQ(full_state.value("error", ""), "disk_full") << full_state.dump();
    EXPECT_EQ(full_state.value("retryAction", ""), "transcribe");
    EXPECT_EQ(full_state.value("dictationId", ""), id);
    EXPECT_FALSE(row_while_full);
    EXPECT_TRUE(still_full_refused);
    EXPECT_EQ(still_full_state.value("error", ""), "disk_full");
    EXPECT_EQ(still_full_state.value("phase", ""), "ready");
    ASSERT_TRUE(stored) << road.output;
    EXPECT_EQ(stored->dictation.text, "Hallo aus dem Test");
    EXPECT_EQ(audio_magic, "OggS");
    EXPECT_EQ(uploads(peer.requests()).size(), 1u);
}

// The state a window asks for when it starts: while recording, the time recorded so far.
TEST(DictationState, WhileRecordingTheStateCarriesTheElapsedTime) {
    Road road;
    Json recording, after;
    const int code = road.run([&](app::Application& app) {
        auto recordings = app.try_state<recording_session::RecordingSession>();
        auto manager = app.try_state<audio::RecordingManager>();
        auto& flow = app.state<dictation_flow::State>();
        auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        ASSERT_TRUE(started.ok()) << started.error();
        std::this_thread::sleep_for(500ms);
        auto state = commands::dictation_state_with_elapsed(flow, *manager);
        ASSERT_TRUE(state.ok()) << state.error();
        recording = *state;
        ASSERT_TRUE(recordings->cancel_session(*started).ok());
        auto ready = commands::dictation_state_with_elapsed(flow, *manager);
        ASSERT_TRUE(ready.ok());
        after = *ready;
        auto guard = dictation_flow::lock_flow(flow);
        ASSERT_TRUE(guard.ok());
        EXPECT_EQ((*guard)->current.state.value("elapsedMs", -1), 0) << "the stored state is never changed";
    });
    ASSERT_EQ(code, 0) << road.output;
    EXPECT_EQ(recording.value("phase", ""), "recording");
    // 500 ms at twice real time.
    EXPECT_GE(recording.value("elapsedMs", 0), 800) << recording.dump();
    EXPECT_EQ(after.value("phase", ""), "ready");
    EXPECT_EQ(after.value("elapsedMs", -1), 0);
}

// A microphone with one second of speech, played at twice its pace, then only exact zeros.
std::shared_ptr<platform::SimulatedCaptureHost> speech_then_silence() {
    platform::SimulatedMicrophone mic;
    mic.config = {48000, 1, platform::SampleFormat::F32};
    mic.audio = orvi::testing::speech_like_audio(48000);
    mic.speed = 2.0;
    return std::make_shared<platform::SimulatedCaptureHost>(std::vector<platform::SimulatedMicrophone>{mic});
}

// The microphone gives a second of speech and then only exact zeros, as when its route is
// lost: the recording stops by itself and goes on to the service like one the user stopped.
TEST(DictationRoad, DigitalSilenceAfterSpeechStopsTheRecordingAndItIsTranscribed) {
    VendorPeer peer([](ServerConnection& c, const ServerRequest& r, int) {
        if (!answered_prewarm(c, r)) send_result(c, r, "Bis zur Stille");
    });
    PeerService service(peer);
    Road road;
    road.microphones = speech_then_silence();
    MainWindowPage controller;
    std::string id;
    std::optional<database::DictationDetail> stored;
    Json flow_state;
    bool still_active = true;
    const int code = road.run([&](app::Application& app) {
        signed_in(app);
        ASSERT_TRUE(controller.open(app));
        auto recordings = app.try_state<recording_session::RecordingSession>();
        ASSERT_TRUE(recordings);
        auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        ASSERT_TRUE(started.ok()) << started.error();
        id = *started;
        // No stop is sent: the silence alone ends the recording.
        EXPECT_TRUE(stored_once_ready(app, id, stored));
        still_active = recordings->recording_state_snapshot().has_value();
        auto guard = dictation_flow::lock_flow(app.state<dictation_flow::State>());
        if (guard) flow_state = (*guard)->current.state;
    });
    controller.close();
    ASSERT_EQ(code, 0) << road.output;
    ASSERT_TRUE(stored) << flow_state.dump();
    EXPECT_EQ(stored->dictation.text, "Bis zur Stille");
    // The second of speech and the 1.5 s of silence that stopped it are kept; the recording takes
    // its samples from its start, which on a busy machine may come a few blocks into the speech.
    EXPECT_GE(stored->dictation.duration_ms_raw, 2400);
    EXPECT_EQ(uploads(peer.requests()).size(), 1u);
    EXPECT_FALSE(still_active);
    const Json error = flow_state.value("error", Json());
    EXPECT_TRUE(error.is_null() || error == "") << flow_state.dump();
    EXPECT_TRUE(controller.named("recording:error").empty());
}

// The microphone goes away half a second in: the run returns to ready showing the failure, and
// the controller window hears `recording:error` once.
TEST(DictationRoad, ALostMicrophoneFailsTheRecordingAndTellsTheControllerWindow) {
    Road road;
    platform::SimulatedMicrophone mic;
    mic.config = {48000, 1, platform::SampleFormat::F32};
    mic.audio = orvi::testing::speech_like_audio(48000 * 4);
    mic.lost_after_frames = 24000;
    road.microphones = std::make_shared<platform::SimulatedCaptureHost>(std::vector<platform::SimulatedMicrophone>{mic});
    MainWindowPage controller;
    std::string id;
    std::vector<Json> errors;
    Json flow_state;
    const int code = road.run([&](app::Application& app) {
        settings_saved(app);
        ASSERT_TRUE(controller.open(app));
        auto recordings = app.try_state<recording_session::RecordingSession>();
        ASSERT_TRUE(recordings);
        auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        ASSERT_TRUE(started.ok()) << started.error();
        id = *started;
        EXPECT_TRUE(orvi::testing::eventually([&] { return !controller.named("recording:error").empty(); }, 20s));
        EXPECT_TRUE(orvi::testing::eventually([&] { return phase_of(app) == "ready"; }, 10s));
        errors = controller.named("recording:error");
        auto guard = dictation_flow::lock_flow(app.state<dictation_flow::State>());
        if (guard) flow_state = (*guard)->current.state;
    });
    controller.close();
    ASSERT_EQ(code, 0) << road.output;
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].value("id", ""), id);
    const std::string message = errors[0].value("message", "");
    EXPECT_TRUE(message.starts_with("Microphone stream failed: ")) << message;
    EXPECT_EQ(flow_state.value("dictationId", ""), id);
    EXPECT_EQ(flow_state.value("error", ""), "recording:" + message) << flow_state.dump();
}

// The silence's stop and the user's stop come together: the recording lock is held while both
// queue for it, in either order. The recording stops once with all its audio, one run sends it
// and commits its text, and the later stop finds no recording and changes nothing.
TEST(DictationRoad, TheSilenceStopAndTheUsersStopTogetherStopAndDeliverOnce) {
    struct Case {
        const char* name;
        bool silence_first;
    };
    for (const Case& c : {Case{"the silence's stop queued first", true}, Case{"the user's stop queued first", false}}) {
        SCOPED_TRACE(c.name);
        VendorPeer peer([](ServerConnection& conn, const ServerRequest& r, int) {
            if (!answered_prewarm(conn, r)) send_result(conn, r, "Zweimal gestoppt");
        });
        PeerService service(peer);
        Road road;
        road.microphones = speech_then_silence();
        MainWindowPage controller;
        std::string id;
        std::optional<database::DictationDetail> stored;
        auto reply = std::make_shared<orvi::testing::CapturedReply>();
        Json flow_state;
        const int code = road.run([&](app::Application& app) {
            signed_in(app);
            ASSERT_TRUE(controller.open(app));
            commands::Dispatcher dispatcher(commands::recording_commands(),
                                            commands::CommandContext{app.shell(), app.platform(), app.runtime()});
            auto recordings = app.try_state<recording_session::RecordingSession>();
            ASSERT_TRUE(recordings);
            auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
            ASSERT_TRUE(started.ok()) << started.error();
            id = *started;
            auto& lock = recordings->recording_lock();
            {
                auto held = lock.lock_blocking();
                ASSERT_TRUE(held.ok()) << held.error();
                auto user_stop = [&] {
                    dispatcher.dispatch(shell::Invocation{"stop_recording", Json{{"recordingId", id}}, "chat-1", reply->make()});
                };
                if (!c.silence_first) user_stop();
                // The silence's stop waits for the lock once the watchdog has seen 1.5 s of zeros.
                ASSERT_TRUE(orvi::testing::eventually([&] { return lock.waiting() >= (c.silence_first ? 1u : 2u); }, 30s));
                if (c.silence_first) {
                    user_stop();
                    ASSERT_TRUE(orvi::testing::eventually([&] { return lock.waiting() >= 2u; }, 30s));
                }
                EXPECT_EQ(lock.waiting(), 2u);
            }
            EXPECT_TRUE(orvi::testing::eventually([&] { return reply->answered.load(); }, 30s));
            EXPECT_TRUE(stored_once_ready(app, id, stored));
            auto guard = dictation_flow::lock_flow(app.state<dictation_flow::State>());
            if (guard) flow_state = (*guard)->current.state;
        });
        controller.close();
        ASSERT_EQ(code, 0) << road.output;
        ASSERT_TRUE(stored) << flow_state.dump();
        EXPECT_EQ(stored->dictation.text, "Zweimal gestoppt");
        // The speech (from the recording's start) and the 1.5 s of silence are in the one recording.
        EXPECT_GE(stored->dictation.duration_ms_raw, 2400);
        EXPECT_EQ(uploads(peer.requests()).size(), 1u);
        EXPECT_EQ(controller.named("recording:stopped").size(), 1u);
        EXPECT_TRUE(controller.named("recording:error").empty());
        const Json error = flow_state.value("error", Json());
        EXPECT_TRUE(error.is_null() || error == "") << flow_state.dump();
        EXPECT_EQ(flow_state.value("dictationId", ""), id);
        // The user's stop is the one that stopped it, or it finds the recording already stopped.
        ASSERT_TRUE(reply->answered.load());
        const Json answer = json::to_free(reply->value);
        if (c.silence_first) {
            EXPECT_FALSE(reply->ok) << answer;
            EXPECT_EQ(answer, "Microphone is unavailable.");
        } else {
            ASSERT_TRUE(reply->ok) << answer;
            EXPECT_EQ(answer.value("id", ""), id);
        }
    }
}

}  // namespace
}  // namespace orvi::test
