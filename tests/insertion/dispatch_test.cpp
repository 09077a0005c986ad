// Key dispatch, the clipboard around it, selection capture, apply text and the foreground
// target, over the simulated desktop.
#include <gtest/gtest.h>

#include "insertion/detail/apply_text.hpp"
#include "insertion/detail/insertion_context.hpp"
#include "insertion/detail/selection.hpp"
#include "fixture.hpp"

namespace orvi::insertion::test {
namespace {

using namespace std::chrono_literals;
namespace vk = platform::vk;
using platform::KeyStroke;

TEST(InsertMethodSetting, ReadsNamesAndTheOneKeyObject) {
    struct Case {
        const char* settings;
        InsertMethod method;
    };
    for (const Case& c : std::vector<Case>{{R"({"insert":{"method":"send_input"}})", InsertMethod::SendInput},
                                           {R"({"insert":{"method":"clipboard_paste"}})", InsertMethod::Auto},
                                           {R"({"insert":{"method":{"paste_shift_insert":null}}})", InsertMethod::PasteShiftInsert},
                                           {R"({"insert":{"method":{"paste_shift_insert":1}}})", InsertMethod::Auto},
                                           {R"({"insert":{"method":"Paste_Ctrl_V"}})", InsertMethod::Auto},
                                           {R"({"insert":{"method":3}})", InsertMethod::Auto},
                                           {R"({})", InsertMethod::Auto}}) {
        EXPECT_EQ(insert_method_setting(Json::parse(c.settings)), c.method) << c.settings;
    }
}

TEST(InsertNames, MethodsAndResultsReadBackTheNamesTheyWrite) {
    const std::pair<InsertMethod, const char*> methods[] = {{InsertMethod::Auto, "auto"},
                                                            {InsertMethod::PasteCtrlV, "paste_ctrl_v"},
                                                            {InsertMethod::PasteCtrlShiftV, "paste_ctrl_shift_v"},
                                                            {InsertMethod::PasteShiftInsert, "paste_shift_insert"},
                                                            {InsertMethod::SendInput, "send_input"},
                                                            {InsertMethod::ClipboardOnly, "clipboard_only"},
                                                            {InsertMethod::Accessibility, "accessibility"}};
    for (const auto& [method, name] : methods) {
        EXPECT_EQ(insert_method_name(method), name);
        EXPECT_EQ(insert_method_of(name), method) << name;
    }
    EXPECT_EQ(insert_method_name(InsertMethod::Unresolved), "unresolved");
    EXPECT_EQ(insert_method_of("clipboard_paste"), InsertMethod::Auto);
    for (const char* other : {"unresolved", "Auto", "pasteCtrlV", ""})
        EXPECT_EQ(insert_method_of(other), std::nullopt) << other;
    EXPECT_EQ(insert_method_names(),
              "`auto`, `clipboard_paste`, `paste_ctrl_v`, `paste_ctrl_shift_v`, `paste_shift_insert`, `send_input`, "
              "`clipboard_only`, `accessibility`");

    for (const char* name : {"inserted", "dispatched", "clipboard_only", "failed"}) {
        EXPECT_EQ(insert_result_name(insert_result_of(name)), name);
    }
    EXPECT_EQ(insert_result_of("clipboard_only"), InsertResult::ClipboardOnly);
    EXPECT_EQ(insert_result_name(InsertResult::Dispatched), "dispatched");
    for (const char* other : {"none", "Inserted", "copied", ""})
        EXPECT_EQ(insert_result_of(other), InsertResult::Failed) << other;
}

TEST(PasteChordForTarget, FollowsTheMethodAndTheTerminalRule) {
    EXPECT_EQ(paste_chord_for_target(InsertMethod::Auto, "PuTTY", std::nullopt), PasteChord::ShiftInsert);
    EXPECT_EQ(paste_chord_for_target(InsertMethod::PasteCtrlV, "PuTTY", std::nullopt), PasteChord::CtrlV);
    EXPECT_EQ(paste_chord_for_target(InsertMethod::SendInput, "PuTTY", std::nullopt), PasteChord::Typed);
    EXPECT_EQ(paste_chord_for_target(InsertMethod::Auto, "XTerm", std::nullopt), PasteChord::ShiftInsert);
    EXPECT_EQ(paste_chord_for_target(InsertMethod::Auto, "Gnome-terminal", std::nullopt), PasteChord::ShiftInsert);
    EXPECT_EQ(paste_chord_for_target(InsertMethod::Auto, "Xfce4-terminal", std::nullopt), PasteChord::ShiftInsert);
    EXPECT_EQ(paste_chord_for_target(InsertMethod::PasteCtrlShiftV, "Xfce4-terminal", std::nullopt),
              PasteChord::CtrlShiftV);
    EXPECT_EQ(paste_chord_for_target(InsertMethod::Auto, std::nullopt, "mintty"), PasteChord::ShiftInsert);
    EXPECT_EQ(paste_chord_for_target(InsertMethod::Auto, "Gedit", "Gedit"), PasteChord::CtrlV);
}

TEST(NoEditableField, TheDesktopWithoutCaretTakesNoText) {
    auto info = [](std::optional<std::string> focus, std::optional<std::string> window, bool itself) {
        TargetFocusInfo i;
        i.focused_class = std::move(focus);
        i.window_class = std::move(window);
        i.focus_is_window = itself;
        return i;
    };
    EXPECT_TRUE(target_has_no_editable_field(InsertMethod::Auto, false, info(std::nullopt, "Progman", false)));
    EXPECT_FALSE(target_has_no_editable_field(InsertMethod::PasteCtrlV, false, info(std::nullopt, "Progman", false)));
    EXPECT_FALSE(target_has_no_editable_field(InsertMethod::Auto, true, info(std::nullopt, "Progman", false)));
    EXPECT_FALSE(target_has_no_editable_field(InsertMethod::Auto, false, info("RichEdit20W", "Progman", false)));
    EXPECT_TRUE(target_has_no_editable_field(InsertMethod::Auto, false, info("RichEdi", "Progman", false)));
    EXPECT_FALSE(target_has_no_editable_field(InsertMethod::Auto, false, info("Chrome_WidgetWin_1", "Progman", true)));
    EXPECT_TRUE(target_has_no_editable_field(InsertMethod::Auto, false, info("Chrome_WidgetWin_1", "Progman", false)));
    TargetFocusInfo panel;
    panel.kind = platform::WindowKind::Dock;
    EXPECT_TRUE(target_has_no_editable_field(InsertMethod::Auto, false, panel));
    EXPECT_FALSE(target_has_no_editable_field(InsertMethod::Auto, false, TargetFocusInfo{}));
}

class Dispatch : public InsertionFixture {
protected:
    std::vector<KeyStroke> keys_sent() const { return desktop->key_log(); }
};

TEST_F(Dispatch, ShiftInsertReleasesAHeldRightControlFirst) {
    desktop->hold_key(vk::kRightControl, true);
    ASSERT_TRUE(send_paste_chord(service->desktop(), PasteChord::ShiftInsert));
    EXPECT_EQ(keys_sent(), (std::vector<KeyStroke>{{vk::kControl, 0, true},
                                                   {vk::kControl, 0, false},
                                                   {vk::kRightControl, 0, false},
                                                   {vk::kShift, 0, true},
                                                   {vk::kInsert, 0, true},
                                                   {vk::kInsert, 0, false},
                                                   {vk::kShift, 0, false}}));
    EXPECT_EQ(desktop->field_text(kEditor), "user text");
}

TEST_F(Dispatch, CtrlVReleasesAHeldAltSoTheWindowSeesAPlainPaste) {
    desktop->hold_key(vk::kRightAlt, true);
    ASSERT_TRUE(send_paste_chord(service->desktop(), PasteChord::CtrlV));
    EXPECT_EQ(keys_sent(), (std::vector<KeyStroke>{{vk::kControl, 0, true},
                                                   {vk::kRightAlt, 0, false},
                                                   {vk::kV, 0, true},
                                                   {vk::kV, 0, false},
                                                   {vk::kControl, 0, false}}));
    EXPECT_EQ(desktop->field_text(kEditor), "user text");
}

TEST_F(Dispatch, TypedTextKeepsCarriageReturnsAsCharactersAndRefusesNul) {
    ASSERT_TRUE(type_text(service->desktop(), "a\r\nb"));
    EXPECT_EQ(keys_sent(), (std::vector<KeyStroke>{{0, U'a', true},
                                                   {0, U'a', false},
                                                   {0, U'\r', true},
                                                   {0, U'\r', false},
                                                   {vk::kReturn, 0, true},
                                                   {vk::kReturn, 0, false},
                                                   {0, U'b', true},
                                                   {0, U'b', false}}));
    desktop->clear_key_log();
    auto refused = type_text(service->desktop(), std::string("a\0b", 3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the text contained a null byte");
    EXPECT_TRUE(keys_sent().empty());
}

TEST_F(Dispatch, ATargetWhoseProcessChangedIsNoLongerValid) {
    InputDispatchRequest request;
    request.window = kEditor;
    request.process_known = true;
    request.process_id = kEditorPid + 1;
    EXPECT_FALSE(target_still_valid(service->desktop(), request, false));
    request.process_id = kEditorPid;
    EXPECT_TRUE(target_still_valid(service->desktop(), request, false));
    desktop->update_window(kEditor, [](SimulatedWindow& w) { w.minimized = true; });
    EXPECT_FALSE(target_still_valid(service->desktop(), request, false));
}

TEST_F(Dispatch, ElevationNeedsAnElevatedTargetAndKnownRights) {
    desktop->update_window(kEditor, [](SimulatedWindow& w) { w.elevation = platform::Elevation::Unknown; });
    EXPECT_FALSE(target_more_elevated(service->desktop(), true, kEditorPid));
    desktop->update_window(kEditor, [](SimulatedWindow& w) { w.elevation = platform::Elevation::Elevated; });
    EXPECT_TRUE(target_more_elevated(service->desktop(), true, kEditorPid));
    EXPECT_FALSE(target_more_elevated(service->desktop(), false, kEditorPid));
}

TEST_F(Dispatch, ClipboardWritesCarryHtmlOnlyWhenItHasContent) {
    const Desktop& d = service->desktop();
    auto has_html = [&] {
        for (const auto& f : desktop->clipboard_formats()) {
            if (f.name == "text/html") return true;
        }
        return false;
    };
    ASSERT_TRUE(write_clipboard_text(d, "text", std::string()));
    EXPECT_FALSE(has_html());
    ASSERT_TRUE(write_clipboard_text(d, "text", std::string("<b>text</b>")));
    EXPECT_TRUE(has_html());
    const std::string largest(kClipboardTextLimitBytes, 'x');
    EXPECT_TRUE(write_clipboard_text(d, largest, std::nullopt));
    const int writes = desktop->clipboard_writes();
    auto refused = write_clipboard_text(d, largest + "x", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Text is too large to place on the Windows clipboard.");
    EXPECT_EQ(desktop->clipboard_writes(), writes);
}

TEST_F(Dispatch, ASnapshotRefusesA65thFormat) {
    std::vector<ClipboardFormat> formats;
    for (int i = 0; i < 65; ++i) formats.push_back({"format/" + std::to_string(i), "x", {}, 8});
    desktop->set_clipboard(formats, 300);
    auto snapshot = snapshot_clipboard(service->desktop());
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), "Clipboard contains too many formats to preserve safely.");
    formats.pop_back();
    desktop->set_clipboard(formats, 300);
    EXPECT_TRUE(snapshot_clipboard(service->desktop()));
}

TEST_F(Dispatch, RestoreNotes) {
    const Desktop& d = service->desktop();
    const auto snapshot = snapshot_clipboard(d);
    ASSERT_TRUE(snapshot);
    auto written = write_clipboard_text(d, "ours", std::nullopt);
    ASSERT_TRUE(written);
    desktop->set_clipboard({{"UTF8_STRING", "newer", {}, 8}}, 300);
    EXPECT_EQ(restore_note(d, *snapshot, *written, "ours"), "A newer clipboard change was kept.");
    written = write_clipboard_text(d, "ours", std::nullopt);
    EXPECT_EQ(restore_note(d, *snapshot, *written, "ours"), std::nullopt);
    EXPECT_EQ(desktop->clipboard_formats(), user_clipboard());
    desktop->fail_clipboard_writes("the display went away");
    EXPECT_EQ(restore_note(d, *snapshot, SequencePair::of(desktop->sequence_number()), "ours"),
              "The previous clipboard could not be restored: Clipboard format could not be restored: Clipboard could "
              "not be written: the display went away");
}

class Selection : public InsertionFixture {
protected:
    Result<SelectionProbe> probe(bool trust) {
        return probe_selection(service->desktop(), trust, true, kEditorPid);
    }
};

TEST_F(Selection, ATargetThatCopiesAtOnceGivesItsTrimmedText) {
    desktop->update_window(kEditor, [](SimulatedWindow& w) { w.selection = "\r\n abc\r\n"; });
    const auto before = clock->now();
    auto result = probe(false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(std::get<std::string>(*result), " abc");
    EXPECT_EQ(chords(vk::kC), 1);
    EXPECT_EQ(clock->now() - before, 20ms);
    EXPECT_EQ(desktop->clipboard_formats(), user_clipboard());
}

TEST_F(Selection, WithoutASelectionFiveChordsGoOutIn250Ms) {
    const auto before = clock->now();
    auto result = probe(false);
    ASSERT_TRUE(result);
    EXPECT_TRUE(std::holds_alternative<SelectionNone>(*result));
    EXPECT_EQ(chords(vk::kC), 5);
    EXPECT_EQ(clock->now() - before, 250ms);
}

TEST_F(Selection, TheUsersOwnCtrlCompletesTheChord) {
    desktop->hold_key(vk::kLeftControl, true);
    desktop->update_window(kEditor, [](SimulatedWindow& w) { w.selection = "abc"; });
    ASSERT_TRUE(probe(false));
    EXPECT_EQ(chords(vk::kControl), 0);
    EXPECT_EQ(chords(vk::kC), 1);
}

TEST_F(Selection, AnotherOwnerIsRefusedEvenWhenTrusted) {
    desktop->set_after_send([&] { desktop->set_clipboard({{"UTF8_STRING", "manager copy", {}, 8}}, 999); });
    auto result = probe(true);
    ASSERT_TRUE(result);
    EXPECT_TRUE(std::holds_alternative<SelectionNone>(*result));
}

TEST_F(Selection, TheSameTextFromAnUnknownOwnerIsRejectedUnlessTrusted) {
    desktop->set_after_send([&] { desktop->set_clipboard({{"UTF8_STRING", "user text", {}, 8}}, std::nullopt); });
    auto strict = probe(false);
    ASSERT_TRUE(strict);
    EXPECT_TRUE(std::holds_alternative<SelectionNone>(*strict));
    auto trusted = probe(true);
    ASSERT_TRUE(trusted);
    EXPECT_EQ(std::get<std::string>(*trusted), "user text");
}

TEST_F(Selection, AZeroSequenceNumberIsNeverAChange) {
    desktop->set_sequence_unavailable(true);
    desktop->update_window(kEditor, [](SimulatedWindow& w) { w.selection = "abc"; });
    auto result = probe(false);
    ASSERT_TRUE(result);
    EXPECT_TRUE(std::holds_alternative<SelectionNone>(*result));
    EXPECT_EQ(chords(vk::kC), 5);
}

TEST_F(Selection, ATerminalIsNeverSentTheCopyChord) {
    desktop->update_window(kEditor, [](SimulatedWindow& w) {
        w.class_name = "XTerm";
        w.terminal = true;
    });
    auto captured = capture_selected_text(*service);
    ASSERT_TRUE(captured);
    EXPECT_FALSE(*captured);
    auto guard = clipboard_operation_lock();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(capture_window_selection(*service, kEditor).value());
    EXPECT_EQ(chords(vk::kC), 0);
    EXPECT_EQ(desktop->window(kEditor)->interrupts, 0);
}

class ApplyText : public InsertionFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(service->start_foreground_tracking());
        service->remember_external_foreground(kEditor);
    }
    Json settings = Json::parse(R"({"insert":{"method":"auto"}})");
};

TEST_F(ApplyText, PastesIntoTheRememberedWindowAndGivesTheClipboardBackLater) {
    auto reply = apply_text(*service, settings, "Hallo", std::string("<b>Hallo</b>"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "inserted");
    EXPECT_EQ(desktop->field_text(kEditor), "Hallo");
    service->deferred_restores().wait_idle();
    EXPECT_EQ(desktop->clipboard_formats(), user_clipboard());
}

TEST_F(ApplyText, IntoATerminalSendsNoCopyChord) {
    desktop->update_window(kEditor, [](SimulatedWindow& w) {
        w.class_name = "XTerm";
        w.terminal = true;
    });
    auto reply = apply_text(*service, settings, "ls", std::nullopt);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "inserted");
    EXPECT_EQ(chords(vk::kC), 0);
    EXPECT_EQ(desktop->window(kEditor)->interrupts, 0);
    EXPECT_EQ(chords(vk::kInsert), 1);
}

TEST_F(ApplyText, AnElevatedTargetAnswersTargetBlockedWithTheTextOnTheClipboard) {
    desktop->update_window(kEditor, [](SimulatedWindow& w) { w.elevation = platform::Elevation::Elevated; });
    auto reply = apply_text(*service, settings, "Hallo", std::nullopt);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "targetBlocked");
    EXPECT_EQ(desktop->read_text(), "Hallo");
    desktop->fail_clipboard_writes("no owner");
    reply = apply_text(*service, settings, "Hallo", std::nullopt);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().rfind("target_requires_elevation; ", 0), 0u) << reply.error();
}

TEST_F(ApplyText, WithoutATargetTheTextIsCopied) {
    desktop->close_window(kEditor);
    auto reply = apply_text(*service, settings, "  ", std::nullopt);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "copied");
    EXPECT_EQ(desktop->read_text(), "  ");
    EXPECT_EQ(apply_text(*service, settings, "", std::nullopt).error(), "Empty text cannot be applied.");
    EXPECT_EQ(copy_text_to_clipboard(*service, "").error(), "Empty text cannot be copied.");
}

TEST_F(ApplyText, TheAccessibilityMethodPastesAsAuto) {
    auto reply = apply_text(*service, Json::parse(R"({"insert":{"method":"accessibility"}})"), "Hallo", std::nullopt);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "inserted");
    EXPECT_EQ(chords(vk::kV), 1);
}

TEST_F(ApplyText, ASelectionMakesEvenTheDesktopEditable) {
    SimulatedWindow desk;
    desk.id = 13;
    desk.process_id = 202;
    desk.kind = platform::WindowKind::Desktop;
    desk.selection = "file name";
    desktop->add_window(desk);
    desktop->focus(13);
    EXPECT_TRUE(apply_text_to_target(*service, 13, "Hallo", std::nullopt, InsertMethod::Auto));
    desktop->update_window(13, [](SimulatedWindow& w) { w.selection.clear(); });
    auto refused = apply_text_to_target(*service, 13, "Hallo", std::nullopt, InsertMethod::Auto);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The target has no editable field; the text is on the clipboard.");
}

class Foreground : public InsertionFixture {
protected:
    void add(NativeWindow id, std::uint32_t pid, std::optional<std::string> cls,
             platform::WindowKind kind = platform::WindowKind::Normal) {
        SimulatedWindow w;
        w.id = id;
        w.process_id = pid;
        w.class_name = std::move(cls);
        w.kind = kind;
        desktop->add_window(w);
    }
};

TEST_F(Foreground, TheTrackerRemembersTheLastOtherWindowButNoPanel) {
    EXPECT_FALSE(service->external_target_window());
    ASSERT_TRUE(service->start_foreground_tracking());
    add(20, 300, "Shell_TrayWnd");
    add(21, 301, "xfce4-panel", platform::WindowKind::Dock);
    add(22, 302, std::nullopt);
    add(23, kOwnPid, "OrviDaruza");
    desktop->focus(kEditor);
    desktop->focus(20);
    desktop->focus(21);
    desktop->focus(23);
    EXPECT_EQ(service->external_target_window(), kEditor);
    desktop->focus(22);
    EXPECT_EQ(service->external_target_window(), 22u);
}

TEST_F(Foreground, TheDesktopHidesTheEarlierTarget) {
    ASSERT_TRUE(service->start_foreground_tracking());
    add(24, 303, "Desktop", platform::WindowKind::Desktop);
    desktop->focus(kEditor);
    desktop->focus(24);
    EXPECT_FALSE(service->external_target_window());
}

TEST_F(Foreground, AMinimisedTargetIsOfferedAgainOnceRestored) {
    ASSERT_TRUE(service->start_foreground_tracking());
    desktop->focus(kEditor);
    desktop->update_window(kEditor, [](SimulatedWindow& w) { w.minimized = true; });
    EXPECT_FALSE(service->external_target_window());
    desktop->update_window(kEditor, [](SimulatedWindow& w) { w.minimized = false; });
    EXPECT_EQ(service->external_target_window(), kEditor);
}

TEST_F(Foreground, OurOwnWindowIsATargetOnlyWhileItReportsAField) {
    add(23, kOwnPid, "OrviDaruza");
    desktop->focus(23);
    EXPECT_FALSE(service->foreground_target_window());
    service->set_own_text_field_window(23);
    EXPECT_EQ(service->foreground_target_window(), 23u);
    service->set_own_text_field_window(std::nullopt);
    EXPECT_FALSE(service->foreground_target_window());
}

// The tracker never remembers our own windows, so while it runs a dictation stopped in one of
// our text fields would go to the window the user had before: the field keeps it while focused.
TEST_F(Foreground, ADictationStoppedInOurOwnFieldGoesThereWhileTrackingRuns) {
    ASSERT_TRUE(service->start_foreground_tracking());
    add(23, kOwnPid, "OrviDaruza");
    desktop->focus(kEditor);
    desktop->focus(23);
    service->set_own_text_field_window(23);
    const auto captured = service->capture_insert_target();
    ASSERT_TRUE(captured);
    ASSERT_EQ(captured->window, 23u);
    const auto target = resolve_insert_target(*service, captured);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->window, 23u);

    // Once no field of it has the focus, or once it is minimised, the remembered window takes it.
    service->set_own_text_field_window(std::nullopt);
    EXPECT_EQ(resolve_insert_target(*service, captured)->window, kEditor);
    service->set_own_text_field_window(23);
    desktop->update_window(23, [](SimulatedWindow& w) { w.minimized = true; });
    EXPECT_EQ(resolve_insert_target(*service, captured)->window, kEditor);
}

TEST_F(Foreground, CaptureCarriesTheObserversFieldAndStartIsDoneOnce) {
    observe();
    auto captured = service->capture_insert_target();
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->window, kEditor);
    EXPECT_EQ(captured->field_capture, 42u);
    EXPECT_EQ(captured->process_name, "gedit");
    EXPECT_EQ(captured->process_id, kEditorPid);
    EXPECT_TRUE(service->stop_foreground_tracking());
    ASSERT_TRUE(service->start_foreground_tracking());
    EXPECT_TRUE(service->start_foreground_tracking());
    EXPECT_TRUE(service->foreground_tracking_active());
    EXPECT_TRUE(service->stop_foreground_tracking());
    EXPECT_FALSE(service->foreground_tracking_active());
}

TEST_F(Foreground, ACaptureForAdaptationGoesOnWhenTheContextWorkerRefuses) {
    observe();
    // Never started: it refuses every submission with "not_ready", which is only logged.
    service->set_context_worker(std::make_shared<InsertionContextWorker>(
        []() -> Result<std::shared_ptr<platform::Accessibility>> { return fail("no accessibility"); }, service->desktop()));
    auto captured = service->capture_insert_target(true);
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->window, kEditor);
    EXPECT_EQ(captured->field_capture, 42u);
    service->set_context_worker(nullptr);
    captured = service->capture_insert_target(true);
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->field_capture, 42u);
}

TEST_F(Foreground, TheInsertTargetFollowsTheTrackerElseTheCapturedWindowElseTheFront) {
    add(30, 400, "Kate");
    TargetIdentity captured;
    captured.window = 30;
    captured.process_id = 400;
    captured.field_capture = 9;
    const auto window_of = [&](const std::optional<TargetIdentity>& given) -> std::optional<NativeWindow> {
        auto target = resolve_insert_target(*service, given);
        return target ? std::optional<NativeWindow>(target->window) : std::nullopt;
    };

    // Without tracking: the captured window while it is usable and runs the captured process.
    desktop->focus(kEditor);
    EXPECT_EQ(window_of(captured), 30u);
    EXPECT_EQ(resolve_insert_target(*service, captured)->field_capture, 9u);
    EXPECT_EQ(window_of(std::nullopt), kEditor);
    TargetIdentity other_process = captured;
    other_process.process_id = 401;
    EXPECT_EQ(window_of(other_process), kEditor);
    TargetIdentity without_process = captured;
    without_process.process_id.reset();
    EXPECT_EQ(window_of(without_process), 30u);
    desktop->update_window(30, [](SimulatedWindow& w) { w.minimized = true; });
    EXPECT_EQ(window_of(captured), kEditor);
    desktop->update_window(30, [](SimulatedWindow& w) { w.minimized = false; });
    TargetIdentity ours = captured;
    ours.window = 23;
    ours.process_id = kOwnPid;
    add(23, kOwnPid, "OrviDaruza");
    EXPECT_EQ(window_of(ours), kEditor);
    service->set_own_text_field_window(23);
    EXPECT_EQ(window_of(ours), 23u);
    service->set_own_text_field_window(std::nullopt);

    // With tracking: the remembered external window, whatever was captured.
    ASSERT_TRUE(service->start_foreground_tracking());
    desktop->focus(kEditor);
    desktop->focus(23);
    EXPECT_EQ(window_of(captured), kEditor);
    EXPECT_FALSE(resolve_insert_target(*service, captured)->field_capture);
    desktop->close_window(kEditor);
    desktop->focus(30);
    desktop->close_window(30);
    EXPECT_FALSE(window_of(captured));
}

}  // namespace
}  // namespace orvi::insertion::test
