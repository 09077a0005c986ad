// The dictation and history commands as a page meets them: through the headless shell's
// command channel of the assembled program, over a simulated desktop with an editor in front.
// Each answers the windows its gate admits and refuses the others with the gate's text; bad
// arguments get the argument reader's text; an insertion never holds up the other windows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "../shell_headless/support.hpp"
#include "assembly.hpp"
#include "program/detail/delivery_setup.hpp"
#include "recording_session/detail/session.hpp"
#include "app/detail/application.hpp"
#include "database/detail/database.hpp"
#include "database/detail/history.hpp"
#include "diagnostics/detail/diagnostics_log.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "dictation_flow/detail/stage_trace.hpp"
#include "platform/detail/environment.hpp"
#include "platform/detail/known_folders.hpp"
#include "platform/detail/process.hpp"
#include "platform/detail/random.hpp"
#include "platform/detail/simulated_desktop.hpp"
#include "platform/detail/x11_desktop.hpp"
#include "program/detail/run.hpp"
#include "settings_state/detail/settings_document.hpp"
#include "settings_state/detail/settings_state.hpp"
#include "support/eventually.hpp"
#include "support/speech_like_audio.hpp"
#include "support/temp_dir.hpp"

namespace orvi::test {
namespace {

using namespace std::chrono_literals;
// The one window id shared by the constructor and the tests: it is what focus, update_window and
// field_text are called with, so a change made here reaches every place that names the editor.
constexpr platform::NativeWindow kEditor = 77;

// One window's page on the command channel; replies are matched to their invocation.
class Page {
public:
    // Has to succeed before send or call is used. The label is the window name the gates judge,
    // and it comes back in their refusal text.
    bool open(app::Application& app, const std::string& label) { return connect_page(app, client_, label); }
    // Sends without waiting, so that a test can do other work while the command runs. The id is
    // raised before use: the first invocation carries 1, and 0, the default reply() reads from a
    // message without an id, matches none. A second send before reply() gives up the first answer,
    // because reply() looks for the latest id alone.
    void send(const std::string& command, const nlohmann::json& args) {
        client_.send(nlohmann::json{{"type", "invoke"}, {"id", ++id_}, {"cmd", command}, {"args", args}});
    }
    // The reply to the last invocation sent (events on the way are skipped).
    nlohmann::json reply() {
        // At most 200 messages are looked at, so a steady stream of events cannot keep the test
        // here for ever. Both this limit and a null read end in a null reply, on which nlohmann's
        // value() throws instead of giving its default.
        for (int i = 0; i < 200; ++i) {
            nlohmann::json message = client_.read();
            if (message.is_null()) return message;
            // A reply to an older invocation fails the id check and is dropped: with id_ at 4, a
            // late reply 3 is passed over and the loop reads on.
            if (message.value("type", "") == "reply" && message.value("id", 0) == id_) return message;
            if (message.contains("event")) events.push_back(message);
        }
        return nullptr;
    }
    // Send and wait in one step. Page has one id_ and one client_, so calls on the same page run
    // one after another; overlapping commands need send() or a second page.
    nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
        send(command, args);
        return reply();
    }

    // The events that arrived while waiting for replies.
    std::vector<nlohmann::json> events;
    // Gives the payloads in order of arrival, without their envelope; an event without a payload
    // yields null, so the count still equals the number of events.
    std::vector<nlohmann::json> named(const std::string& event) const {
        std::vector<nlohmann::json> out;
        for (const auto& e : events) {
            if (e.value("event", "") == event) out.push_back(e.value("payload", nlohmann::json()));
        }
        return out;
    }

private:
    shell::test::WsClient client_;
    int id_ = 0;
};

// The assembled program with an editor in front on a simulated desktop.
struct Program : Assembly {
    // Held through shared pointers by both the test and the program's setup, so the tests can
    // change the desktop while the program runs and still read the played sounds after run() has
    // returned.
    std::shared_ptr<platform::SimulatedDesktop> desktop = std::make_shared<platform::SimulatedDesktop>(4242);
    std::shared_ptr<platform::SimulatedSoundPlayer> sounds = std::make_shared<platform::SimulatedSoundPlayer>();

    // Everything here must be in place before run() starts the program. The editor's field and
    // selection are the source of later expectations: detect_context reports " gewählt", and the
    // field read after an insertion begins with "Notiz: ".
    Program() {
        platform::SimulatedWindow editor;
        editor.id = kEditor;
        editor.process_id = 9001;
        editor.class_name = "gedit";
        editor.field = "Notiz: ";
        editor.selection = " gewählt";
        desktop->add_window(editor);
        desktop->focus(kEditor);
        // One object fills all three desktop roles, so what a test changes through `desktop`, such
        // as taking the field away, is what the insertion finds.
        insertion_desktop = platform::InsertionDesktop{desktop, desktop, desktop, true, false, ""};
        sound_player = sounds;
    }
    // Returns the program's exit code. An ASSERT inside drive_it leaves the lambda alone, not the
    // test, so the checks after run() still execute on whatever was gathered until then.
    int run(std::function<void(app::Application&)> drive_it) { return drive(std::move(drive_it)); }
};

// A full row as save_dictation takes it. The insert_result starts as "none", so any other value
// read back later shows that a delivery wrote its outcome. The text is also what a replacement
// must repeat exactly.
nlohmann::json dictation_record(const std::string& id, const std::string& text) {
    return {{"id", id},          {"created_at", "2026-12-01T10:00:00+00:00"}, {"updated_at", "2026-12-01T10:00:00+00:00"},
            {"text", text},      {"text_original", text},  {"slot", "transcription"},   {"recipe_id", "direct"},
            {"recipe_name", "D"}, {"language", "de"},       {"duration_ms_raw", 2000},   {"duration_ms_sent", 1500},
            {"credits_used", 1},  {"total_ms", 300},        {"stages_json", "[]"},       {"audio_sample_rate", 16000},
            {"cut_ranges_json", "[]"}, {"insert_result", "none"}};
}

// Reads the stored outcome past the command channel. No value means that the lock, the statement
// or the row was not to be had; a NULL column gives an empty string instead.
std::optional<std::string> text_of_insert_result(database::DatabaseState& database) {
    auto db = database::lock_dictation_db(database);
    if (!db) return std::nullopt;
    auto stmt = (*db)->prepare("SELECT insert_result FROM dictations WHERE id='rec-1'");
    if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
    return stmt->text(0).value_or("");
}

// Unlike text_of_insert_result, a NULL column also gives no value here, so that "nothing
// confirmed" can be told from a confirmed empty text.
std::optional<std::string> text_of_confirmed(database::DatabaseState& database) {
    auto db = database::lock_dictation_db(database);
    if (!db) return std::nullopt;
    auto stmt = (*db)->prepare("SELECT confirmed_insert_text FROM dictations WHERE id='rec-1'");
    if (!stmt || !stmt->step().value_or(false) || stmt->is_null(0)) return std::nullopt;
    return stmt->text(0).value_or("");
}

// Must match the gate's German text character for character. The checks compare JSON dumps, so the
// expected string is wrapped in a json value and dumped as well.
std::string refusal(const std::string& label, const std::string& gate) {
    return "Fenster-Gate: " + label + " darf diesen Command nicht aufrufen (" + gate + ")";
}

// All calls go through one running program, and their replies are judged after it has ended. The
// order matters: the save comes before everything that needs rec-1, the trace is opened before the
// insertion, and the delete comes last, after the stored result has been read.
TEST(CommandsChannel, HistoryContextAndInsertionCommandsAsThePagesMeetThem) {
    Program program;
    std::vector<std::pair<std::string, nlohmann::json>> replies;
    std::string field_after;
    bool pill_answered_during_insert = false;
    std::vector<nlohmann::json> pass_requests_main, pass_requests_pill;
    std::optional<std::string> stored_result;
    std::string data_path;
    const int code = program.run([&](app::Application& app) {
        auto state = app.try_state<settings_state::SettingsState>();
        ASSERT_TRUE(state);
        ASSERT_TRUE(state->reset_typing_settings(settings_state::default_typing_settings("de")).ok());
        Page main, pill;
        ASSERT_TRUE(main.open(app, "main"));
        ASSERT_TRUE(pill.open(app, "pill"));
        auto note = [&](const std::string& name, nlohmann::json reply) { replies.emplace_back(name, std::move(reply)); };

        note("save", main.call("save_dictation", {{"dictation", dictation_record("rec-1", "Hallo Welt")}}));
        // The stored text is "Hallo Welt", so the one hit expected for "hallo" also shows that the
        // search ignores case.
        note("list", main.call("list_dictations", {{"query", "hallo"}, {"limit", 50}, {"offset", 0}}));
        note("list from the pill", pill.call("list_dictations", nlohmann::json::object()));
        // A number sent as text: "50" is not converted to 50 but refused by the argument reader,
        // which names both the argument and the command.
        note("list with a text limit", main.call("list_dictations", {{"limit", "50"}}));
        note("rename", main.call("rename_dictation", {{"id", "rec-1"}, {"title", " Gruß "}}));
        note("stats", main.call("stats_overviews"));
        note("export", main.call("export_lab_data", {{"from", nullptr}, {"to", nullptr}}));
        note("pick", main.call("pick_audio_file"));
        note("capabilities from the pill", pill.call("insert_capabilities"));
        note("app data path", main.call("get_app_data_path"));
        note("app data path from the pill", pill.call("get_app_data_path"));
        data_path = app.state<database::DatabaseState>().app_data_folder.string();
        note("pill state", pill.call("get_pill_state"));
        note("pill state from main", main.call("get_pill_state"));
        note("owner state from the pill", pill.call("get_owner_state"));
        // With no arguments the selected text counts as context, and its leading space is kept.
        // The next call switches that off and gets kind "none", although the selection is still
        // there.
        note("context", main.call("detect_context", nlohmann::json::object()));
        note("context off", main.call("detect_context", {{"useSelectedText", false}}));
        note("clipboard from the pill", pill.call("read_clipboard_text"));
        // Two spaces, not an empty string: the id counts as empty when it holds nothing but
        // blanks.
        note("blank recording id", main.call("insert_dictation", {{"request", {{"recordingId", "  "}, {"text", "x"}}}}));
        // The request's keys are camelCase, the method's values are not, so pasteCtrlV is an
        // unknown variant even though recordingId beside it is read.
        note("camelCase method",
             main.call("insert_dictation", {{"request", {{"recordingId", "rec-1"}, {"text", "x"}, {"method", "pasteCtrlV"}}}}));

        // The stop of the recording opened its trace; the insertion closes it with its record.
        const MonoTime stopped = app.platform().monotonic_clock.now();
        // The entry must exist before the insertion adds its own marks to it. The times give a
        // result that can be checked: finishing at +5 ms after a stop requested at +1 ms makes the
        // "audio_finalize: 4 ms" expected below. The 640 returns as audioBytes, and gedit in the
        // message.
        dictation_flow::stage_trace_registry().open_timing_entry(dictation_flow::TimingEntryOpening{
            "rec-1", Slot::Transcription, stopped, stopped + 5ms, 2000, 640, "gedit"});
        dictation_flow::stage_trace_registry().record_timing_mark("rec-1", "audioStopRequested", stopped + 1ms);
        // The insertion waits a little before it sends keys; meanwhile the pill is answered.
        main.send("insert_dictation", {{"request", {{"recordingId", "rec-1"}, {"text", "Hallo Welt"}, {"delayMs", 600}}}});
        const auto sent = std::chrono::steady_clock::now();
        // The pill asks on its own connection while main's insertion is still in its delay, so
        // main's awaited id is untouched and main.reply() below still finds the insertion's
        // answer.
        const nlohmann::json during = pill.call("pending_dictation_edits");
        // The 500 ms limit lies below the insertion's 600 ms delay. Had the insertion blocked the
        // thread that delivers commands, the pill's answer would have come after the delay and
        // missed the limit.
        pill_answered_during_insert = during.value("ok", false) && std::chrono::steady_clock::now() - sent < 500ms;
        note("insert", main.reply());
        field_after = program.desktop->field_text(kEditor);
        auto database = app.try_state<database::DatabaseState>();
        // Read before the delete at the end removes the row.
        stored_result = text_of_insert_result(*database);
        note("learning pass", main.call("dict_request_pass", {{"forceModel", true}}));
        // This call also reads past the pass request event if it came after the previous reply, so
        // main.named() finds it.
        note("after the pass", main.call("pending_dictation_edits"));
        pass_requests_main = main.named("dictionary-pass-request");
        // The pill has to read once more before its events are judged; without this call an empty
        // list would prove nothing.
        note("hide from the pill", pill.call("hide_pill"));
        pass_requests_pill = pill.named("dictionary-pass-request");
        note("delete", main.call("delete_dictation", {{"id", "rec-1"}}));
    });
    ASSERT_EQ(code, 0) << program.output;
    // Building the map keeps the first of two equal names, so each note() needs its own. A name
    // looked up below but not noted is added as null, and reading from it throws.
    std::map<std::string, nlohmann::json> r(replies.begin(), replies.end());
    // The trace's record: one line of the diagnostics log.
    std::optional<nlohmann::json> total;
    {
        // The process-wide log: it stays in the folder of the first program this process ran.
        auto log = diagnostics::installed_diagnostics_log();
        ASSERT_TRUE(log);
        // Records still waiting have to be in the file before it is read back.
        diagnostics::flush_diagnostics_log(*log);
        auto lines = diagnostics::read_log_lines(log->log_path());
        ASSERT_TRUE(lines.ok());
        for (const std::string& line : *lines) {
            // With exceptions off, a line that is not JSON is marked as discarded and skipped. The
            // last match wins, which matters because the log may hold totals of programs that ran
            // earlier in this process.
            auto record = nlohmann::json::parse(line, nullptr, false);
            if (!record.is_discarded() && record.value("message", "").starts_with("dictation total: ")) total = record;
        }
    }
    ASSERT_TRUE(total) << "no dictation total record";
    EXPECT_NE(total->value("message", "").find("audio_finalize: 4 ms"), std::string::npos) << total->dump();
    EXPECT_NE(total->value("message", "").find("into gedit) -> "), std::string::npos) << total->dump();
    const nlohmann::json& fields = (*total)["fields"];
    EXPECT_EQ(fields.value("recordingId", ""), "rec-1");
    EXPECT_EQ(fields.value("audioBytes", 0), 640);
    std::vector<std::string> phases;
    for (const auto& phase : fields["phases"]) phases.push_back(phase.value("name", ""));
    // The test set the first mark itself; the other two come from the insertion, so this also
    // checks that it found the entry opened under rec-1.
    EXPECT_EQ(phases, (std::vector<std::string>{"audioStopRequested", "insertStarted", "insertFinished"}));
    EXPECT_EQ(fields["status"], "ok");
    // Checks ok before handing out the value. That is needed because several commands answer with
    // null, which a missing value would look like too.
    auto value = [&](const std::string& name) {
        EXPECT_TRUE(r[name].value("ok", false)) << name << ": " << r[name].dump();
        return r[name].value("value", nlohmann::json());
    };
    // A reply without "ok" counts as a success here and so fails the check. The error is returned
    // as dumped JSON, so a plain text keeps its quotes, as in the blank recording id's
    // expectation.
    auto error = [&](const std::string& name) {
        EXPECT_FALSE(r[name].value("ok", true)) << name << ": " << r[name].dump();
        return r[name].value("error", nlohmann::json()).dump();
    };
    EXPECT_EQ(value("save"), nullptr);
    EXPECT_EQ(value("list")["dictations"].size(), 1u);
    EXPECT_EQ(error("list from the pill"), nlohmann::json(refusal("pill", "AppOnly")).dump());
    EXPECT_NE(error("list with a text limit").find("invalid args `limit` for command `list_dictations`"), std::string::npos);
    EXPECT_EQ(value("rename"), true);
    EXPECT_EQ(value("stats")["all"]["count"], 1);
    EXPECT_EQ(value("export"), nullptr) << "this shell has no dialogs: no path";
    EXPECT_EQ(value("pick"), nullptr);
    EXPECT_EQ(error("capabilities from the pill"), nlohmann::json(refusal("pill", "AppOnly")).dump());
    EXPECT_EQ(value("app data path"), data_path);
    EXPECT_FALSE(data_path.empty());
    EXPECT_EQ(error("app data path from the pill"), nlohmann::json(refusal("pill", "AppOnly")).dump());
    EXPECT_TRUE(r["pill state"].value("ok", false));
    EXPECT_EQ(error("pill state from main"), nlohmann::json(refusal("main", "PillOnly")).dump());
    EXPECT_EQ(value("owner state from the pill").value("phase", ""), "ready");
    EXPECT_EQ(value("context"), (nlohmann::json{{"kind", "text"}, {"text", " gewählt"}}));
    EXPECT_EQ(value("context off"), (nlohmann::json{{"kind", "none"}}));
    EXPECT_EQ(error("clipboard from the pill"), nlohmann::json(refusal("pill", "ControllerOnly")).dump());
    EXPECT_EQ(error("blank recording id"), "\"Recording id must not be empty.\"");
    EXPECT_NE(error("camelCase method").find("unknown variant `pasteCtrlV`"), std::string::npos);
    const nlohmann::json inserted = value("insert");
    // Either outcome means that the text was sent. The stored result must then be the same one the
    // page was told.
    EXPECT_TRUE(inserted.value("result", "") == "inserted" || inserted.value("result", "") == "dispatched") << inserted.dump();
    EXPECT_EQ(field_after, "Notiz: Hallo Welt");
    EXPECT_EQ(stored_result, inserted.value("result", ""));
    EXPECT_TRUE(pill_answered_during_insert) << "the insertion held up the delivering thread";
    // The cue may come after the reply, so it is waited for rather than counted at once.
    EXPECT_TRUE(orvi::testing::eventually([&] { return program.sounds->played().size() == 1; }, 5s))
        << "the insertion cue plays once";
    EXPECT_EQ(value("learning pass"), nullptr);
    // The request named forceModel alone; the payload carries all three switches, with the others
    // at false. Comparing the whole list also rules out a second event.
    EXPECT_EQ(pass_requests_main,
              std::vector<nlohmann::json>{(nlohmann::json{{"allHistory", false}, {"forceModel", true}, {"overview", false}})});
    EXPECT_TRUE(pass_requests_pill.empty()) << "the pass request goes to the controller only";
    EXPECT_EQ(value("hide from the pill"), nullptr);
    EXPECT_EQ(value("delete"), true);
}

}  // namespace
}  // namespace orvi::test

namespace orvi::test {
namespace {

// A replacement acts only for the delivery's current owner and only on the stored text; what an
// insertion that does not reach a field leaves is recorded as such and plays no cue.
TEST(CommandsChannel, ReplacementNeedsTheOwnerAndTheStoredText) {
    Program program;
    // Without a selection the field is just "Notiz: ", the text expected again after the
    // replacement that leaves it untouched.
    program.desktop->update_window(kEditor, [](platform::SimulatedWindow& w) { w.selection.clear(); });
    std::map<std::string, nlohmann::json> r;
    std::string field_after;
    std::optional<std::string> confirmed;
    const int code = program.run([&](app::Application& app) {
        ASSERT_TRUE(app.try_state<settings_state::SettingsState>()->reset_typing_settings(
            settings_state::default_typing_settings("de")).ok());
        Page main, pill;
        ASSERT_TRUE(main.open(app, "main"));
        ASSERT_TRUE(pill.open(app, "pill"));
        main.call("save_dictation", {{"dictation", dictation_record("rec-1", "neuer Text")}});
        {
            auto& flow = app.state<dictation_flow::State>();
            // The guard lives for this block alone: the replace commands below consult
            // delivery_owners and must find the flow unlocked. The epoch is taken from the guard
            // itself, so the planted owner belongs to the current account and differs from the
            // requests in generation or text at most.
            auto guard = dictation_flow::lock_flow(flow).value();
            guard->delivery_owners["rec-1"] =
                Json{{"generation", 5}, {"run", nullptr}, {"accountEpoch", guard->account_epoch()}, {"deliveryOwnerRun", nullptr}};
        }
        auto replace = [&](nlohmann::json request) { return pill.call("replace_dictation", {{"request", request}}); };
        // Three near misses against generation 5 and the stored "neuer Text": no generation,
        // generation 4, and a text one letter short. Each must end as cancelled.
        r["no generation"] = replace({{"recordingId", "rec-1"}, {"text", "neuer Text"}});
        r["other generation"] = replace({{"recordingId", "rec-1"}, {"text", "neuer Text"}, {"actionGeneration", 4}});
        r["other text"] = replace({{"recordingId", "rec-1"}, {"text", "neuer Tex"}, {"actionGeneration", 5}});
        // One millisecond over the limit of 60000. This request also lacks a generation and has
        // the wrong text, yet the answer names the delay, so the limit is checked before
        // ownership.
        r["long delay"] = replace({{"recordingId", "rec-1"}, {"text", "x"}, {"delayMs", 60001}});
        // A blank text is not refused as an argument; it gets as far as the comparison with the
        // stored text and is cancelled there, like the other mismatches.
        r["blank text passes"] = replace({{"recordingId", "rec-1"}, {"text", " "}, {"actionGeneration", 5}});
        r["owner"] = replace({{"recordingId", "rec-1"}, {"text", "neuer Text"}, {"actionGeneration", 5}, {"clipboard", "keep"}});
        // Field, confirmed text and stored result are read here because the insertion below writes
        // its own outcome to the same row.
        field_after = program.desktop->field_text(kEditor);
        confirmed = text_of_confirmed(*app.try_state<database::DatabaseState>());
        r["stored after the replacement"] = text_of_insert_result(*app.try_state<database::DatabaseState>()).value_or("");
        // Takes the field away while the program runs, so that the next insertion has nowhere to
        // put its text. It is a plain insertion from main and needs no generation.
        program.desktop->update_window(kEditor, [](platform::SimulatedWindow& w) { w.has_field = false; });
        r["no field"] = main.call("insert_dictation", {{"request", {{"recordingId", "rec-1"}, {"text", "neuer Text"}}}});
        r["stored"] = text_of_insert_result(*app.try_state<database::DatabaseState>()).value_or("");
    });
    ASSERT_EQ(code, 0) << program.output;
    for (const char* name : {"no generation", "other generation", "other text", "blank text passes"}) {
        // The whole reply is compared, so the error must be the bare word. The id is copied from
        // the reply itself and is therefore not under test.
        EXPECT_EQ(r[name], (nlohmann::json{{"type", "reply"}, {"id", r[name].value("id", 0)}, {"ok", false}, {"error", "cancelled"}}))
            << name;
    }
    EXPECT_EQ(r["long delay"].value("error", ""), "Insert delay must be at most 60000 milliseconds.");
    // The owner's replacement goes ahead; finding the text inserted before needs the field
    // observer, which this desktop lacks, so the new text is left on the clipboard.
    ASSERT_TRUE(r["owner"].value("ok", false)) << r["owner"].dump();
    EXPECT_EQ(r["owner"]["value"].value("result", ""), "clipboard_only") << r["owner"].dump();
    EXPECT_EQ(r["stored after the replacement"], "clipboard_only");
    EXPECT_EQ(field_after, "Notiz: ");
    EXPECT_EQ(confirmed, std::nullopt);
    ASSERT_TRUE(r["no field"].value("ok", false)) << r["no field"].dump();
    const std::string result = r["no field"]["value"].value("result", "");
    // Which outcome a missing field leads to is left open; what is fixed is that it is not
    // "inserted", that the row holds the same word, and that the cue follows from it.
    EXPECT_NE(result, "inserted") << r["no field"].dump();
    EXPECT_EQ(r["stored"], result);
    // A cue that must not come cannot be waited for, so a late one gets 100 ms to show up before
    // the count.
    std::this_thread::sleep_for(100ms);
    // The owner's replacement ended as clipboard_only and adds no cue, so a single cue can come
    // only from the insertion without a field, and only if that was dispatched.
    const std::size_t cues = result == "dispatched" ? 1 : 0;
    EXPECT_EQ(program.sounds->played().size(), cues) << "the cue plays only for text that was sent: " << result;
}

// A replacement holds the recording lock and the delivery lock for its whole length: a recording
// started meanwhile waits until the replacement has answered, and no delivery runs beside it.
TEST(CommandsChannel, ARecordingStartWaitsForAReplacementInProgress) {
    Program program;
    platform::SimulatedMicrophone mic;
    mic.config = {48000, 1, platform::SampleFormat::F32};
    // Four seconds of mono sound at 48000 samples a second, 192000 samples. The start has to
    // succeed once the locks are free, so a microphone must be there before the program runs.
    mic.audio = orvi::testing::speech_like_audio(48000 * 4);
    program.capture_host =
        std::make_shared<platform::SimulatedCaptureHost>(std::vector<platform::SimulatedMicrophone>{mic});
    bool recording_lock_held = false, delivery_lock_held = false, start_waited = false;
    nlohmann::json replaced;
    // Starts as a failure, so that a lambda that returns early shows "not run" in the last check
    // instead of passing.
    Result<dictation_flow::StartedRecording> started = fail("not run");
    const int code = program.run([&](app::Application& app) {
        ASSERT_TRUE(app.try_state<settings_state::SettingsState>()
                        ->reset_typing_settings(settings_state::default_typing_settings("de"))
                        .ok());
        Page main, pill;
        ASSERT_TRUE(main.open(app, "main"));
        ASSERT_TRUE(pill.open(app, "pill"));
        main.call("save_dictation", {{"dictation", dictation_record("rec-1", "neuer Text")}});
        {
            auto guard = dictation_flow::lock_flow(app.state<dictation_flow::State>()).value();
            guard->delivery_owners["rec-1"] = Json{{"generation", 5},
                                                   {"run", nullptr},
                                                   {"accountEpoch", guard->account_epoch()},
                                                   {"deliveryOwnerRun", nullptr}};
        }
        auto session = app.try_state<recording_session::RecordingSession>();
        auto deliveries = app.try_state<delivery::DeliveryContext>();
        ASSERT_TRUE(session && deliveries);
        // The replacement waits 1.5 s before its input goes out.
        pill.send("replace_dictation",
                  {{"request",
                    {{"recordingId", "rec-1"}, {"text", "neuer Text"}, {"actionGeneration", 5}, {"delayMs", 1500}}}});
        // The delivery lock is taken just after the recording lock, so each is awaited on its own.
        recording_lock_held = orvi::testing::eventually([&] { return !session->recording_lock().try_lock().ok(); }, 1s);
        delivery_lock_held = orvi::testing::eventually([&] { return !deliveries->delivery_lock->try_lock().ok(); }, 1s);
        // The start blocks until the locks are free, so it needs its own thread; on this one, the
        // test could not go on to time it and read the pill's reply.
        auto start = std::async(std::launch::async, [&] {
            return session->start_session(recording_session::StartRecordingRequest{}, Origin::App);
        });
        // A timeout means the start is still waiting. The 400 ms must end well inside the
        // replacement's 1.5 s, including the time spent awaiting the two locks; a shorter delay or
        // a longer wait would make this check fail.
        start_waited = start.wait_for(400ms) == std::future_status::timeout;
        replaced = pill.reply();
        started = start.get();
        if (started) {
            // Ends the recording that did start, so none is left running when the program closes.
            ASSERT_TRUE(session->cancel_session(started->id).ok());
        }
    });
    ASSERT_EQ(code, 0) << program.output;
    EXPECT_TRUE(recording_lock_held) << "the replacement runs without the recording lock";
    EXPECT_TRUE(delivery_lock_held) << "the replacement runs without the delivery lock";
    EXPECT_TRUE(start_waited) << "the start went ahead during the replacement";
    EXPECT_TRUE(replaced.value("ok", false)) << replaced.dump();
    EXPECT_TRUE(started.ok()) << started.error();
}

// A replacement that put its text into the target ends with the completion cue; one that did
// not plays none.
TEST(CommandsChannel, AReplacementThatReachedTheTargetPlaysTheCompletionCue) {
    // Hands each outcome straight to the step that records it, without pages or a desktop
    // delivery, so all four results can be produced at will.
    Program program;
    std::vector<std::size_t> cues;
    const int code = program.run([&](app::Application& app) {
        const delivery::ExpectedState expected{};
        for (const char* result : {"failed", "clipboard_only", "inserted", "dispatched"}) {
            dictation_flow::DeliveryOutcome outcome;
            outcome.result = insertion::insert_result_of(result);
            ASSERT_TRUE(program::inserter(app).record_replacement_outcome("rec-1", outcome, expected, "neu", false).ok())
                << result;
            // Waits for the count to rise above the last one noted. For the outcomes without a cue
            // this runs the full 300 ms, and its result is ignored on purpose: the count noted
            // next is what is judged.
            orvi::testing::eventually([&] { return program.sounds->played().size() > (cues.empty() ? 0 : cues.back()); }, 300ms);
            cues.push_back(program.sounds->played().size());
        }
    });
    ASSERT_EQ(code, 0) << program.output;
    // Running totals, not cues per outcome: "failed" and "clipboard_only" leave the count at 0,
    // "inserted" raises it to 1 and "dispatched" to 2.
    EXPECT_EQ(cues, (std::vector<std::size_t>{0, 0, 1, 2}));
}

}  // namespace
}  // namespace orvi::test
