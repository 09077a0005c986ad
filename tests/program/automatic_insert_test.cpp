// The automatic delivery of a finished dictation in the assembled program, over a simulated
// desktop: it runs the insertion body of the `insert_dictation` command (the window in front
// decides the target; the recording's timing record, the history's insert result and the
// completion cue follow), under a guard that gives up while an account operation holds the
// session.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/detail/app_state.hpp"
#include "app/detail/application.hpp"
#include "assembly.hpp"
#include "audio/detail/recording_manager.hpp"
#include "audio/detail/signals.hpp"
#include "credentials/credential_store.hpp"
#include "database/detail/database.hpp"
#include "database/detail/history.hpp"
#include "delivery/detail/deliver.hpp"
#include "diagnostics/detail/diagnostics_log.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "dictation_flow/detail/stage_trace.hpp"
#include "insertion/detail/service.hpp"
#include "platform/detail/simulated_desktop.hpp"
#include "platform/detail/x11_desktop.hpp"
#include "program/detail/delivery_setup.hpp"
#include "settings_state/detail/settings_document.hpp"
#include "settings_state/detail/settings_state.hpp"
#include "support/eventually.hpp"

namespace orvi::test::automatic_insert {
namespace {

using namespace std::chrono_literals;
// Checks where a finished dictation's text goes, and what is recorded about it, by running the
// whole program over a simulated desktop. `Desk` builds that desktop and hands it to the program,
// and the helpers write the state a real recording would leave behind: a history row, a captured
// target and a current run in the flow state. The first test goes through the full delivery, once
// with the account session free and once with it held. The second calls the inserter directly,
// once for each kind of window in front. Both gather their observations on the driver thread and
// check them after the program has ended.
constexpr platform::NativeWindow kEditor = 77;
constexpr platform::NativeWindow kTerminal = 78;
constexpr platform::NativeWindow kOwnWindow = 90;
// Used three times: as the program's process id, as the id the simulated desktop is built with,
// and as the owner of `kOwnWindow`. The three must agree for that window to count as the program's
// own.
constexpr std::uint32_t kOwnProcess = 4242;

// The program over a desktop with an editor, a terminal and a window of the program itself.
struct Desk : Assembly {
    // The test and the program share this object, so the test can move the focus or read a field
    // while the program runs and still look at it afterwards.
    std::shared_ptr<platform::SimulatedDesktop> desktop = std::make_shared<platform::SimulatedDesktop>(kOwnProcess);
    std::shared_ptr<platform::SimulatedSoundPlayer> sounds = std::make_shared<platform::SimulatedSoundPlayer>();

    // Everything must be set here or at least before `drive`, which copies the desktop and the
    // sound player into the run options when it starts. The editor and terminal begin with some
    // text, so an insertion shows as an addition and a replaced field would be noticed.
    Desk() : Assembly(kOwnProcess) {
        add(kEditor, 9001, "gedit", "Notiz: ");
        add(kTerminal, 9002, "xterm", "$ ");
        add(kOwnWindow, kOwnProcess, "orvi-daruza", "");
        desktop->focus(kEditor);
        // One simulated desktop fills all three interface slots, so windows, input and clipboard
        // changes act on the same state.
        insertion_desktop = platform::InsertionDesktop{desktop, desktop, desktop, true, false, ""};
        sound_player = sounds;
    }
    void add(platform::NativeWindow id, std::uint32_t process, const std::string& name, const std::string& field) {
        platform::SimulatedWindow window;
        window.id = id;
        window.process_id = process;
        window.class_name = name;
        window.field = field;
        desktop->add_window(window);
    }
    // Replaces the whole text of the field, which lets a test undo the insertion of an earlier
    // case.
    void set_field(platform::NativeWindow id, const std::string& text) {
        desktop->update_window(id, [&](platform::SimulatedWindow& w) { w.field = text; });
    }
};

// Starts from the default typing settings for `de`. A failed assertion leaves only this helper,
// and the calling test body goes on.
void prepare(app::Application& app) {
    ASSERT_TRUE(app.try_state<settings_state::SettingsState>()
                    ->reset_typing_settings(settings_state::default_typing_settings("de"))
                    .ok());
}

// A stored dictation `id`, whose recording's stop captured the editor.
void stored_and_captured(app::Application& app, const std::string& id) {
    // Only the id, times and slot are set. No insert result is given, so a later value other than
    // the default was written by the insertion.
    database::Dictation d;
    d.id = id;
    d.created_at = d.updated_at = "2026-12-01T10:00:00+00:00";
    d.slot = "transcription";
    ASSERT_TRUE(database::insert_dictation_in_transaction(app.state<database::DatabaseState>(), d).ok());
    // The captured target is found by dictation id. It names the editor in every case, also where
    // another window is in front later, so text arriving elsewhere shows that the capture does not
    // decide the target.
    auto targets = app.state<app::AppState>().insertion.lock();
    ASSERT_TRUE(targets.ok());
    (**targets)[id] = Json{
        {"window", kEditor}, {"processId", 9001}, {"processName", "gedit"}, {"hasCaret", true}, {"fieldCapture", nullptr}};
}

// The current run `run` shows the finished dictation `id` with `text`.
void finished_run(app::Application& app, std::uint64_t run, const std::string& id, const std::string& text,
                  const std::string& retry = "insert") {
    // The run number and dictation id set here must match those of the delivery that follows. The
    // guard ends with the function, so the flow state is unlocked again before the delivery
    // starts.
    auto guard = dictation_flow::lock_flow(app.state<dictation_flow::State>());
    ASSERT_TRUE(guard.ok());
    (*guard)->current.run = run;
    (*guard)->current.state = Json{{"phase", "ready"},     {"dictationId", id},         {"text", text},
                                   {"retryAction", retry}, {"dictation", {{"id", id}}}, {"revision", 1}};
}

Json run_state(app::Application& app) {
    auto guard = dictation_flow::lock_flow(app.state<dictation_flow::State>());
    return guard.ok() ? (*guard)->current.state : Json();
}

// Failures come back as plain words such as "no row", so a failed comparison prints the step that
// went wrong. A query error also reads as "no row", because both make the step's value false.
std::string insert_result_of(app::Application& app, const std::string& id) {
    auto db = database::lock_dictation_db(app.state<database::DatabaseState>());
    if (!db) return "no database";
    auto stmt = (*db)->prepare("SELECT insert_result FROM dictations WHERE id=?1");
    if (!stmt) return "no statement";
    stmt->bind(1, id);
    if (!stmt->step().value_or(false)) return "no row";
    return stmt->text(0).value_or("");
}

// The "dictation total" records of the process-wide log, by recording id.
std::vector<nlohmann::json> totals_of(const std::string& id) {
    // The log is shared by all runs in this test process, so records are picked by recording id,
    // and ids must not repeat between tests. The list is also empty when no log is installed or it
    // cannot be read.
    std::vector<nlohmann::json> out;
    auto log = diagnostics::installed_diagnostics_log();
    if (!log) return out;
    // Flushed first, since the lines are read back from the file and the record may have been
    // written only a moment ago.
    diagnostics::flush_diagnostics_log(*log);
    auto lines = diagnostics::read_log_lines(log->log_path());
    if (!lines) return out;
    for (const std::string& line : *lines) {
        // With exceptions turned off, a line that is not valid JSON gives a discarded value, which
        // the next check skips.
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.value("message", "").starts_with("dictation total: ")) continue;
        if (record["fields"].value("recordingId", "") == id) out.push_back(record);
    }
    return out;
}

// The first delivery must leave each of its traces exactly once: text, run state, history result,
// timing record and cue. The second runs while the session is held and must leave none of them.
TEST(AutomaticInsert, TheDeliveryRunsTheInsertionBodyWithItsRecordsAndCueUnderTheSessionLock) {
    Desk desk;
    // These live outside the lambda because the driver thread fills them and the test thread reads
    // them. `drive` joins that thread before it returns, so no lock is needed. "not run" marks a
    // delivery that was never reached.
    Result<bool> delivered = fail("not run"), refused = fail("not run");
    std::string field_after, field_after_refusal, stored, stored_refused;
    Json state_after, state_refused;
    std::size_t cues = 0, cues_after_refusal = 0;
    std::vector<std::uint8_t> cue, expected_cue;
    const int code = desk.drive([&](app::Application& app) {
        prepare(app);
        stored_and_captured(app, "auto-1");
        stored_and_captured(app, "auto-2");
        // The stop opened the recording's trace; the insertion closes it with its record.
        const MonoTime stopped = app.platform().monotonic_clock.now();
        auto& traces = dictation_flow::stage_trace_registry();
        for (const char* id : {"auto-1", "auto-2"}) {
            traces.open_timing_entry({id, Slot::Transcription, stopped, stopped + 5ms, 2000, 640, "gedit"});
            // This mark is set by the test itself, so it must come first among the phases, ahead
            // of the two that the insertion adds.
            traces.record_timing_mark(id, "audioStopRequested", stopped + 1ms);
        }
        auto credentials = app.try_state<credentials::CredentialStore>();
        // Blocks the driver thread, not the event loop, so the program can go on serving its
        // windows during the delivery. The account epoch is read at each call, so it is current
        // for both runs.
        auto deliver = [&](std::uint64_t run) {
            return app.runtime()->block_on(
                delivery::deliver_dictation(program::delivery_context(app),
                                            delivery::DeliverOptions{run, credentials->account_epoch(), false, false}));
        };

        finished_run(app, 7, "auto-1", "Hallo Welt");
        delivered = deliver(7);
        field_after = desk.desktop->field_text(kEditor);
        state_after = run_state(app);
        stored = insert_result_of(app, "auto-1");
        (void)orvi::testing::eventually([&] { return !desk.sounds->played().empty(); }, 5s);
        // The wait above ends with the first cue. This pause gives a wrongly repeated one time to
        // arrive before they are counted.
        std::this_thread::sleep_for(200ms);
        cues = desk.sounds->played().size();
        if (cues > 0) cue = desk.sounds->played()[0];
        const audio::RecordingConfig config =
            audio::normalize_recording_config(app.state<audio::RecordingManager>().config());
        // Built from the running program's own sound settings, so the comparison holds whatever
        // the defaults are. A failure gives an empty sound, which the checks below refuse.
        expected_cue =
            audio::signal_sound(audio::SignalCue::Inserted, config.soundStyle, config.soundVolume).value_or({});

        // An account operation holds the session: the input does not go out.
        finished_run(app, 8, "auto-2", "Zweiter Text");
        {
            // The lock has to cover the entire `deliver(8)` call, and the braces release it before
            // the state is read. The delivery is expected to give up with an error here; if it
            // waited for the session, this thread would block on itself.
            auto session = credentials->lock_session();
            ASSERT_TRUE(session.ok());
            refused = deliver(8);
        }
        field_after_refusal = desk.desktop->field_text(kEditor);
        state_refused = run_state(app);
        stored_refused = insert_result_of(app, "auto-2");
        // A cue could arrive late, so the absence of one counts only after the same pause as
        // above.
        std::this_thread::sleep_for(200ms);
        cues_after_refusal = desk.sounds->played().size();
    });
    // Comes first because the values below mean something only if the program ran to a normal end.
    ASSERT_EQ(code, 0) << desk.output;

    ASSERT_TRUE(delivered.ok()) << delivered.error();
    EXPECT_EQ(field_after, "Notiz: Hallo Welt");
    // The run was set up with "insert", so "none" shows that the delivery itself changed the state
    // and no longer offers the insertion.
    EXPECT_EQ(state_after.value("retryAction", ""), "none") << state_after.dump();
    EXPECT_TRUE(stored == "inserted" || stored == "dispatched") << stored;
    const auto totals = totals_of("auto-1");
    ASSERT_EQ(totals.size(), 1u) << "the delivery closes the recording's trace with one record";
    std::vector<std::string> phases;
    for (const auto& phase : totals[0]["fields"]["phases"]) phases.push_back(phase.value("name", ""));
    EXPECT_EQ(phases, (std::vector<std::string>{"audioStopRequested", "insertStarted", "insertFinished"}));
    // The closing record must name the same result as the history row, for example "into gedit) ->
    // inserted".
    EXPECT_NE(totals[0].value("message", "").find("into gedit) -> " + stored), std::string::npos) << totals[0].dump();
    EXPECT_EQ(cues, 1u) << "the completion cue plays once";
    // Without this, a cue that never played and a sound that could not be built would compare as
    // two equal empty lists.
    EXPECT_FALSE(expected_cue.empty());
    EXPECT_TRUE(cue == expected_cue) << "the cue is the insertion's, with the recording's sound settings";

    EXPECT_EQ(refused.error(), delivery::kInsertFailedCode);
    EXPECT_EQ(field_after_refusal, "Notiz: Hallo Welt") << "nothing is sent while the session is held";
    // Unchanged from the set-up, so the user can still ask for the insertion.
    EXPECT_EQ(state_refused.value("retryAction", ""), "insert") << state_refused.dump();
    EXPECT_EQ(stored_refused, "none") << "a refused insertion records nothing";
    EXPECT_TRUE(totals_of("auto-2").empty());
    // The count covers the whole run, so it stays at the one cue of the first delivery.
    EXPECT_EQ(cues_after_refusal, 1u);
}

// One row of the table below: what is in front, and where the text has to end up.
struct ForegroundCase {
    const char* name;
    // The window focused just before the insertion; none stands for a desktop with nothing in
    // front.
    std::optional<platform::NativeWindow> front;
    // The program's window reported a focused text field of its own.
    bool own_field = false;
    // The window that gets the text; none: only the clipboard does, for `reason`.
    std::optional<platform::NativeWindow> receiver;
    // Compared only when there is no receiver, so rows with one leave it empty.
    std::string reason;
};

// The window in front when the text goes out is the target; the program's own window (unless
// its text field has the focus) and an empty desktop leave the text on the clipboard.
TEST(AutomaticInsert, TheWindowInFrontAtTheInsertionIsTheTarget) {
    const std::vector<ForegroundCase> cases = {
        {"the window captured at the stop", kEditor, false, kEditor, ""},
        {"another window the user moved to", kTerminal, false, kTerminal, ""},
        {"the program's own window", kOwnWindow, false, std::nullopt, "foreground_is_own_window"},
        {"the program's own text field", kOwnWindow, true, kOwnWindow, ""},
        {"no window", std::nullopt, false, std::nullopt, "no_foreground"},
    };
    // One program run serves all the cases, so the loop has to put back everything an earlier case
    // may have changed.
    Desk desk;
    std::vector<Result<delivery::DeliveryOutcome>> outcomes;
    std::vector<std::map<platform::NativeWindow, std::string>> fields;
    std::vector<std::string> clipboards;
    const int code = desk.drive([&](app::Application& app) {
        prepare(app);
        auto service = app.try_state<insertion::InsertionService>();
        auto credentials = app.try_state<credentials::CredentialStore>();
        // Gives each case its own run number and, through it, its own dictation id, from
        // `front-20` to `front-24`.
        std::uint64_t run = 20;
        for (const ForegroundCase& c : cases) {
            const std::string id = "front-" + std::to_string(run);
            stored_and_captured(app, id);
            desk.set_field(kEditor, "Notiz: ");
            desk.set_field(kTerminal, "$ ");
            desk.set_field(kOwnWindow, "");
            // "vorher" is put back each time, so "Text" on the clipboard must come from this case
            // and not from the one before.
            desk.desktop->set_clipboard({{platform::kUtf8TextFormat, "vorher", {}, 8}}, 9001);
            // Both own-window rows have the same window in front. This report is the only
            // difference between them, and it turns a clipboard-only result into an insertion.
            service->set_own_text_field_window(c.own_field ? std::optional(kOwnWindow) : std::nullopt);
            desk.desktop->focus(c.front);
            // The state is "inserting" here because the test calls the inserter directly, without
            // the delivery step that comes before it in the first test.
            finished_run(app, run, id, "Text", "inserting");
            delivery::InsertRequest request;
            request.dictation_id = id;
            request.text = "Text";
            request.run = run;
            request.account_epoch = credentials->account_epoch();
            outcomes.push_back(program::inserter(app).insert_for_delivery(request));
            // All three fields are kept, not just the receiver's, so text that lands in a wrong
            // window or in two of them is caught.
            fields.push_back({{kEditor, desk.desktop->field_text(kEditor)},
                              {kTerminal, desk.desktop->field_text(kTerminal)},
                              {kOwnWindow, desk.desktop->field_text(kOwnWindow)}});
            const auto formats = desk.desktop->clipboard_formats();
            clipboards.push_back(formats.empty() ? "" : formats[0].data);
            ++run;
        }
        service->set_own_text_field_window(std::nullopt);
    });
    ASSERT_EQ(code, 0) << desk.output;
    // Stops here if the driver left the loop early, since the checks below use the case's index in
    // all three lists.
    ASSERT_EQ(outcomes.size(), cases.size());
    const std::map<platform::NativeWindow, std::string> before = {
        {kEditor, "Notiz: "}, {kTerminal, "$ "}, {kOwnWindow, ""}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ForegroundCase& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(outcomes[i].ok()) << outcomes[i].error();
        const delivery::DeliveryOutcome& out = *outcomes[i];
        std::map<platform::NativeWindow, std::string> expected = before;
        if (c.receiver) {
            // Text is appended to the starting field: the editor becomes "Notiz: Text", while the
            // program's own empty field becomes just "Text".
            expected[*c.receiver] += "Text";
            const std::string_view result = insertion::insert_result_name(out.result);
            EXPECT_TRUE(result == "inserted" || result == "dispatched") << result;
        } else {
            EXPECT_EQ(insertion::insert_result_name(out.result), "clipboard_only");
            EXPECT_EQ(out.reason.value_or(""), c.reason);
            // Checked only for rows without a receiver, where the clipboard is the only place the
            // user can still get the text from.
            EXPECT_EQ(clipboards[i], "Text");
        }
        // With no receiver, `expected` is still the starting state, so this also proves that no
        // window got the text.
        EXPECT_EQ(fields[i], expected);
    }
}

}  // namespace
}  // namespace orvi::test::automatic_insert
