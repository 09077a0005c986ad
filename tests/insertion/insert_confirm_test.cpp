// Insert and confirm over the simulated desktop: the confirmation schedule (table-driven over
// the stepping clock), the paste retry, the refusals before any key, and the clipboard given back.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace orvi::insertion::test {
namespace {

using namespace std::chrono_literals;
namespace vk = platform::vk;

// Seventeen probes in milliseconds after the dispatch: twelve at steps of 15 up to 180, then five
// with widening gaps up to 1000. A pass that is never answered with a final verdict runs through
// all of them.
const std::vector<long> kFullSchedule{15, 30, 45, 60, 75, 90, 105, 120, 135, 150, 165, 180, 240, 320, 450, 650, 1000};

// One row of the schedule table: what the observer answers, then the probes, key presses and
// outcome expected from it.
struct ScheduleCase {
    const char* name;
    InsertMethod method;
    // May be shorter than the schedule: probes past the end of the list are answered Unchanged, so
    // an empty list means the text is never seen.
    std::vector<Result<ObserveVerdict>> verdicts;
    bool user_copies_before_retry;
    // Probe times after the dispatch, then (after a retry) after the retry's dispatch.
    std::vector<long> first_pass;
    // Empty means that no retry is expected, and the test then also checks that no probe beyond
    // first_pass took place.
    std::vector<long> second_pass;
    // Presses of V across both passes: 2 when the paste is repeated, 0 when the text is typed
    // instead.
    int paste_chords;
    InsertResult result;
    std::optional<InsertionStatus> reason;
};

class ConfirmationSchedule : public InsertionFixture, public ::testing::WithParamInterface<ScheduleCase> {};

// Runs one insertion per row and splits the observed probe times at the length of first_pass. Each
// part is measured from its own dispatch, so the second pass is expected to start again at 15 ms
// instead of continuing from 1000.
TEST_P(ConfirmationSchedule, ProbesAtTheFixedPointsAndSettlesTheOutcome) {
    const ScheduleCase& c = GetParam();
    auto observer = observe();
    for (const auto& v : c.verdicts) observer->verdicts.push_back(v);
    if (c.user_copies_before_retry) {
        // The user copies something while the first pass runs.
        observer->verdicts.clear();
        // 17 is the length of kFullSchedule: the whole first pass stays unconfirmed, which is the
        // situation in which a paste would otherwise be repeated.
        for (int i = 0; i < 17; ++i) observer->verdicts.push_back(ObserveVerdict::Unchanged);
        // Limits the copy to the first run of the hook, however many sends follow. The flag is
        // shared because the hook holds a copy of the pointer and can outlive this block.
        auto copied = std::make_shared<bool>(false);
        desktop->set_after_send([this, copied] {
            if (!*copied) desktop->set_clipboard({{"UTF8_STRING", "copied meanwhile", {}, 8}}, 300);
            *copied = true;
        });
    }
    InsertOptions options;
    options.method = c.method;
    const InsertOutcome outcome = insert_and_confirm(*service, editor_target(), "Hallo Welt", options);
    // Has to stop the test here, since ran_at[0] is read below and would not exist if the dispatch
    // had never run.
    ASSERT_FALSE(observer->ran_at.empty());
    // Keeps the slice inside observed_at when fewer probes ran than expected, so a shortfall shows
    // up as two differing lists rather than a read past the end.
    const auto first_end = std::min(observer->observed_at.size(), c.first_pass.size());
    EXPECT_EQ(offsets({observer->observed_at.begin(), observer->observed_at.begin() + static_cast<long>(first_end)},
                      observer->ran_at[0]),
              c.first_pass);
    if (!c.second_pass.empty()) {
        // Fatal for the same reason: the second pass is measured from ran_at[1].
        ASSERT_EQ(observer->ran_at.size(), 2u);
        // The first dispatch goes out without looking at the field's content, while the repeat
        // asks for that check, because by then the first paste may have landed.
        EXPECT_EQ(observer->content_checks, (std::vector<bool>{false, true}));
        EXPECT_EQ(offsets({observer->observed_at.begin() + static_cast<long>(c.first_pass.size()), observer->observed_at.end()},
                          observer->ran_at[1]),
                  c.second_pass);
    } else {
        // Guards against surplus probes, which the slice above would have cut off unnoticed.
        EXPECT_EQ(observer->observed_at.size(), c.first_pass.size());
    }
    EXPECT_EQ(chords(vk::kV), c.paste_chords);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.reason, c.reason);
    // A prepared field is dropped once when the insertion ends unconfirmed, even after two passes,
    // and not at all when the text was found.
    EXPECT_EQ(observer->discarded, c.result == InsertResult::Inserted ? 0 : 1);
}

// In found_late thirteen Unchanged answers use up the probes from 15 to 240, so Found arrives with
// the fourteenth, at 320, and nothing is probed after it. A NotFound or an error such as
// field_read_failed ends the pass early, and neither leads to a second paste. In paste_retried
// both passes run out, giving 34 probes and two presses of V. Typed text gets the same first pass
// but no repeat. The lambda turns each row's name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfirmationSchedule,
    ::testing::Values(
        ScheduleCase{"found_first", InsertMethod::Auto, {ObserveVerdict::Found}, false, {15}, {}, 1, InsertResult::Inserted, {}},
        ScheduleCase{"found_late",
                     InsertMethod::Auto,
                     {ObserveVerdict::Unchanged, ObserveVerdict::Unchanged, ObserveVerdict::Unchanged, ObserveVerdict::Unchanged,
                      ObserveVerdict::Unchanged, ObserveVerdict::Unchanged, ObserveVerdict::Unchanged, ObserveVerdict::Unchanged,
                      ObserveVerdict::Unchanged, ObserveVerdict::Unchanged, ObserveVerdict::Unchanged, ObserveVerdict::Unchanged,
                      ObserveVerdict::Unchanged, ObserveVerdict::Found},
                     false,
                     {15, 30, 45, 60, 75, 90, 105, 120, 135, 150, 165, 180, 240, 320},
                     {},
                     1,
                     InsertResult::Inserted,
                     {}},
        ScheduleCase{"not_found", InsertMethod::Auto,
                     {ObserveVerdict::Unchanged, ObserveVerdict::Unchanged, ObserveVerdict::NotFound}, false, {15, 30, 45}, {}, 1,
                     InsertResult::Dispatched, InsertionStatus::ContentChanged},
        ScheduleCase{"observer_refuses", InsertMethod::Auto, {ObserveVerdict::Unchanged, fail(std::string("field_read_failed"))},
                     false, {15, 30}, {}, 1, InsertResult::Dispatched, InsertionStatus::Uncertain},
        // A probe that overran its reply limit does not end the schedule: its answer may still come.
        ScheduleCase{"probe_overruns",
                     InsertMethod::Auto,
                     {ObserveVerdict::Unchanged, fail(std::string("field_probe_timeout")),
                      fail(std::string("field_probe_timeout")), ObserveVerdict::Found},
                     false,
                     {15, 30, 45, 60},
                     {},
                     1,
                     InsertResult::Inserted,
                     {}},
        ScheduleCase{"paste_retried", InsertMethod::Auto, {}, false, kFullSchedule, kFullSchedule, 2, InsertResult::Dispatched,
                     InsertionStatus::Uncertain},
        ScheduleCase{"no_retry_after_user_copy", InsertMethod::Auto, {}, true, kFullSchedule, {}, 1,
                     InsertResult::Dispatched, InsertionStatus::Uncertain},
        ScheduleCase{"typed_never_retried", InsertMethod::SendInput, {}, false, kFullSchedule, {}, 0,
                     InsertResult::Dispatched, InsertionStatus::Uncertain}),
    [](const auto& info) { return std::string(info.param.name); });

// One refusal text per row, with what must follow from it. The reason is not optional here, since
// none of these rows ends in a confirmed insertion.
struct UntakenCase {
    const char* name;
    const char* refusal;
    // Whether the text is meant to take the place of an earlier insertion. With the same refusal
    // text this decides between sending and leaving the text on the clipboard.
    bool replacement;
    int paste_chords;
    InsertResult result;
    InsertionStatus reason;
};

class UntakenInsertion : public InsertionFixture, public ::testing::WithParamInterface<UntakenCase> {};

// The observer answers RunInsert without running it: only an abandoned request (the caller's
// deadline passed first) lets the text go out unobserved, and then exactly once.
TEST_P(UntakenInsertion, OnlyAnAbandonedRequestIsSentUnobserved) {
    const UntakenCase& c = GetParam();
    auto observer = observe();
    observer->run_refusal = c.refusal;
    // A probe would report success at once, so an Inserted result or an entry in observed_at would
    // reveal that the service went on to look at the field.
    if (c.replacement) observer->verdicts.push_back(ObserveVerdict::Found);
    InsertOptions options;
    options.replacement = c.replacement;
    const InsertOutcome outcome = insert_and_confirm(*service, editor_target(), "Hallo", options);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_EQ(chords(vk::kV), c.paste_chords);
    // Ties the key count to its effect: one press leaves the text in the field exactly once, no
    // press leaves the field empty.
    EXPECT_EQ(desktop->field_text(kEditor), c.paste_chords ? "Hallo" : "");
    // Nothing to confirm without the observer; an abandoned request's field is the observer's to drop.
    EXPECT_TRUE(observer->observed_at.empty());
    if (c.result == InsertResult::Dispatched) {
        EXPECT_EQ(outcome.message, "Input was sent but could not be confirmed.");
        EXPECT_EQ(observer->discarded, 0);
        // The restore runs after insert_and_confirm has returned, so comparing the clipboard
        // without this wait would race with it.
        service->deferred_restores().wait_idle();
        EXPECT_EQ(desktop->clipboard_formats(), user_clipboard());
    }
    // Here the user's earlier content is not put back: the text has to stay on the clipboard so
    // that it can be pasted by hand.
    if (c.result == InsertResult::ClipboardOnly) {
        EXPECT_EQ(desktop->read_text(), "Hallo");
    }
}

// The refusal text selects the path. field_probe_timeout and the unavailable observer both lead to
// one unobserved paste, reported as Uncertain, whereas focus_changed is a real refusal and ends as
// Failed with no key pressed. Adding replacement to field_probe_timeout turns the paste into
// ClipboardOnly.
INSTANTIATE_TEST_SUITE_P(
    Cases, UntakenInsertion,
    ::testing::Values(UntakenCase{"abandoned", "field_probe_timeout", false, 1, InsertResult::Dispatched,
                                  InsertionStatus::Uncertain},
                      UntakenCase{"observer_gone", "Post-read observer is unavailable.", false, 1, InsertResult::Dispatched,
                                  InsertionStatus::Uncertain},
                      // Pasting over nothing would add the text instead of replacing the earlier one.
                      UntakenCase{"abandoned_replacement", "field_probe_timeout", true, 0, InsertResult::ClipboardOnly,
                                  InsertionStatus::Uncertain},
                      UntakenCase{"refused", "focus_changed", false, 0, InsertResult::Failed,
                                  InsertionStatus::OperationFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// The retry finds the text already in the field: the paste was only slow. It is looked for again,
// never sent a second time.
TEST_F(InsertionFixture, APasteThatLandedAfterTheScheduleIsConfirmedNotRepeated) {
    // Pairs the answer given to the retry with the outcome it must produce; the first dispatch is
    // unaffected by it.
    struct Case {
        const char* refusal;
        InsertResult result;
        std::optional<InsertionStatus> reason;
    };
    // Of the three answers, "uncertain" alone leads to another look at the field, which makes 18
    // probes and finds the text. "content_changed" and "focus_changed" settle the outcome at 17
    // probes with different reasons, so the Found still waiting in the queue is never read.
    for (const Case& c : {Case{"uncertain", InsertResult::Inserted, std::nullopt},
                          Case{"content_changed", InsertResult::Dispatched, InsertionStatus::ContentChanged},
                          Case{"focus_changed", InsertResult::Dispatched, InsertionStatus::Uncertain}}) {
        // All three rounds share one desktop, so presses from the round before would otherwise be
        // added to the count.
        desktop->clear_key_log();
        auto observer = observe();
        observer->retry_refusal = c.refusal;
        // Uses up the first pass completely. The Found queued after it can be reached only by a
        // probe that follows the refused retry.
        for (std::size_t i = 0; i < kFullSchedule.size(); ++i) observer->verdicts.push_back(ObserveVerdict::Unchanged);
        observer->verdicts.push_back(ObserveVerdict::Found);
        const InsertOutcome outcome = insert_and_confirm(*service, editor_target(), "Hallo", InsertOptions{});
        EXPECT_EQ(outcome.result, c.result) << c.refusal;
        EXPECT_EQ(outcome.reason, c.reason) << c.refusal;
        // The one press belongs to the first dispatch: the observer refuses the retry before
        // calling its action.
        EXPECT_EQ(chords(vk::kV), 1) << c.refusal;
        EXPECT_EQ(observer->observed_at.size(), kFullSchedule.size() + (c.result == InsertResult::Inserted ? 1 : 0))
            << c.refusal;
        // Lets a pending restore finish before the next round pastes through the same clipboard.
        service->deferred_restores().wait_idle();
    }
}

// Compares the clipboard without waiting for deferred restores: once the text is confirmed, the
// old content must be back before the call returns. Unconfirmed pastes get it back later.
TEST_F(InsertionFixture, AFoundPasteGivesTheClipboardBackAtOnce) {
    auto observer = observe();
    observer->verdicts.push_back(ObserveVerdict::Found);
    const InsertOutcome outcome = insert_and_confirm(*service, editor_target(), "Hallo", InsertOptions{});
    EXPECT_EQ(outcome.result, InsertResult::Inserted);
    // A confirmed insertion has nothing to tell the user, so the message stays empty.
    EXPECT_FALSE(outcome.message);
    EXPECT_EQ(desktop->field_text(kEditor), "Hallo");
    EXPECT_EQ(desktop->clipboard_formats(), user_clipboard());
}

TEST_F(InsertionFixture, WithoutAnObserverThePasteIsUncertainAndTheClipboardReturnsLater) {
    // Umlauts, a character outside the basic plane and a line break go through the paste in one
    // text, so any loss in conversion would show in the field.
    const InsertOutcome outcome = insert_and_confirm(*service, editor_target(), "Grüße 😀\nzweite Zeile", InsertOptions{});
    EXPECT_EQ(outcome.result, InsertResult::Dispatched);
    EXPECT_EQ(outcome.reason, InsertionStatus::Uncertain);
    EXPECT_EQ(outcome.message, "Input was sent but could not be confirmed.");
    EXPECT_EQ(desktop->field_text(kEditor), "Grüße 😀\nzweite Zeile");
    service->deferred_restores().wait_idle();
    EXPECT_EQ(desktop->clipboard_formats(), user_clipboard());
}

// The deferred restore must notice that the clipboard no longer holds the inserted text and leave
// the newer content alone; otherwise it would wipe out something the user copied after the paste.
TEST_F(InsertionFixture, ADeferredRestoreKeepsWhatTheUserCopiedMeanwhile) {
    // The hook may run for more than one send, which does no harm here because every run writes
    // the same content.
    desktop->set_after_send([&] { desktop->set_clipboard({{"UTF8_STRING", "newer", {}, 8}}, 300); });
    (void)insert_and_confirm(*service, editor_target(), "Hallo", InsertOptions{});
    service->deferred_restores().wait_idle();
    EXPECT_EQ(desktop->read_text(), "newer");
}

// Without a sequence number the service cannot use it to tell whether the clipboard has changed.
// That must not make it give up on the restore and leave the dictated text behind.
TEST_F(InsertionFixture, AnUnreadableSequenceNumberStillGivesTheClipboardBack) {
    desktop->set_sequence_unavailable(true);
    (void)insert_and_confirm(*service, editor_target(), "Hallo", InsertOptions{});
    service->deferred_restores().wait_idle();
    EXPECT_EQ(desktop->clipboard_formats(), user_clipboard());
}

// The counterpart to the test before: with the number missing, an unconditional restore would pass
// that one but overwrite the newer copy here.
TEST_F(InsertionFixture, AnUnreadableSequenceNumberKeepsANewerCopy) {
    desktop->set_sequence_unavailable(true);
    desktop->set_after_send([&] { desktop->set_clipboard({{"UTF8_STRING", "newer", {}, 8}}, 300); });
    (void)insert_and_confirm(*service, editor_target(), "Hallo", InsertOptions{});
    service->deferred_restores().wait_idle();
    EXPECT_EQ(desktop->read_text(), "newer");
}

// Typing goes around the clipboard, so the user's text is still there at the end with no restore
// to wait for. Without an observer nothing confirms the text, hence Dispatched.
TEST_F(InsertionFixture, TypedTextLandsCharacterByCharacter) {
    InsertOptions options;
    options.method = InsertMethod::SendInput;
    // Taken before the call so that the difference covers the whole insertion. With no observer
    // there are no probe waits in it, just the settle time.
    const auto before = clock->now();
    const InsertOutcome outcome = insert_and_confirm(*service, editor_target(), "a\tb\nc 😀", options);
    EXPECT_EQ(outcome.result, InsertResult::Dispatched);
    EXPECT_EQ(desktop->field_text(kEditor), "a\tb\nc 😀");
    // The settle time: 40 ms + 2 ms a character.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - before).count(), 40 + 2 * 7);
    EXPECT_EQ(desktop->read_text(), "user text");
}

// One row per reason to stop before any key is sent. The message is compared word for word.
struct RefusalCase {
    const char* name;
    InsertMethod method;
    bool with_target;
    // In the table, 0 leads to ForegroundIsOwnWindow and 1 to NoForeground. The rows that refuse
    // for another reason pass 2.
    std::uint8_t foreground_verdict;
    InsertionStatus reason;
    const char* message;
};

class Refusals : public InsertionFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, LeaveTheTextOnTheClipboardWithoutAKey) {
    const RefusalCase& c = GetParam();
    InsertOptions options;
    options.method = c.method;
    options.foreground_verdict = c.foreground_verdict;
    // Wrapping the target in std::optional gives both arms of the conditional a common type, which
    // a bare TargetIdentity and nullopt do not have.
    const InsertOutcome outcome =
        insert_and_confirm(*service, c.with_target ? std::optional(editor_target()) : std::nullopt, "Text", options);
    EXPECT_EQ(outcome.result, InsertResult::ClipboardOnly);
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_EQ(outcome.message, c.message);
    // The user's text has been replaced on purpose and is not restored: after a refusal the
    // clipboard is how the text reaches the user.
    EXPECT_EQ(desktop->read_text(), "Text");
    EXPECT_TRUE(desktop->key_log().empty());
}

// The first row has no target either, yet reports ClipboardOnly instead of NoTarget, so the chosen
// method must be considered before the target. The last two rows differ only in the foreground
// verdict and share one message, which leaves the reason to tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        RefusalCase{"clipboard_only_before_no_target", InsertMethod::ClipboardOnly, false, 2, InsertionStatus::ClipboardOnly,
                    "The text is on the clipboard."},
        RefusalCase{"accessibility", InsertMethod::Accessibility, true, 2, InsertionStatus::MethodUnavailable,
                    "Accessibility insertion is unavailable; the text is on the clipboard."},
        RefusalCase{"no_target", InsertMethod::Auto, false, 2, InsertionStatus::NoTarget,
                    "No target window; the text is on the clipboard."},
        RefusalCase{"own_window_in_front", InsertMethod::Auto, true, 0, InsertionStatus::ForegroundIsOwnWindow,
                    "The original target was lost; the text is on the clipboard."},
        RefusalCase{"nothing_in_front", InsertMethod::Auto, true, 1, InsertionStatus::NoForeground,
                    "The original target was lost; the text is on the clipboard."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InsertionFixture, AnElevatedTargetIsBlocked) {
    // Raised before editor_target() is called, so the identity handed to the insertion is taken
    // from the window in its elevated state.
    desktop->update_window(kEditor, [](SimulatedWindow& w) { w.elevation = platform::Elevation::Elevated; });
    const InsertOutcome outcome = insert_and_confirm(*service, editor_target(), "Text", InsertOptions{});
    EXPECT_EQ(outcome.result, InsertResult::ClipboardOnly);
    EXPECT_EQ(outcome.reason, InsertionStatus::TargetBlocked);
    EXPECT_EQ(outcome.message, "target_requires_elevation");
}

// The target is pinned while the editor still exists. Once it is closed, the window now in front
// is the tempting but wrong recipient, and the insertion must stop instead of falling back to it.
TEST_F(InsertionFixture, AClosedTargetIsNotReplacedByWhateverHasTheFocus) {
    SimulatedWindow other;
    other.id = 12;
    other.process_id = 201;
    other.class_name = "Other";
    desktop->add_window(other);
    // Has to come before close_window, because afterwards there is no editor left to describe.
    const TargetIdentity pinned = editor_target();
    desktop->close_window(kEditor);
    desktop->focus(12);
    const InsertOutcome outcome = insert_and_confirm(*service, pinned, "Text", InsertOptions{});
    EXPECT_EQ(outcome.reason, InsertionStatus::FrozenInvalid);
    EXPECT_EQ(outcome.message, "The target identity changed; the text is on the clipboard.");
    EXPECT_EQ(desktop->field_text(12), "");
}

// Unlike a closed target, this one has merely lost the focus. The text must reach the pinned
// editor and leave window 12 empty, although 12 is in front when the insertion starts.
TEST_F(InsertionFixture, APinnedTargetIsBroughtBackToTheFrontForTheText) {
    SimulatedWindow other;
    other.id = 12;
    other.process_id = 201;
    desktop->add_window(other);
    const TargetIdentity pinned = editor_target();
    desktop->focus(12);
    const InsertOutcome outcome = insert_and_confirm(*service, pinned, "Text", InsertOptions{});
    EXPECT_EQ(outcome.result, InsertResult::Dispatched);
    EXPECT_EQ(desktop->field_text(kEditor), "Text");
    EXPECT_EQ(desktop->field_text(12), "");
}

// The same window gives two outcomes: Auto declines with NoEditableField, while an explicitly
// chosen PasteCtrlV is sent regardless of the window's kind.
TEST_F(InsertionFixture, ADesktopWindowHasNoEditableField) {
    SimulatedWindow desk;
    desk.id = 13;
    desk.process_id = 202;
    desk.kind = platform::WindowKind::Desktop;
    desktop->add_window(desk);
    desktop->focus(13);
    const auto target = service->describe_target_window(13, std::nullopt);
    EXPECT_EQ(insert_and_confirm(*service, target, "Text", InsertOptions{}).reason, InsertionStatus::NoEditableField);
    InsertOptions ctrl_v;
    ctrl_v.method = InsertMethod::PasteCtrlV;
    EXPECT_EQ(insert_and_confirm(*service, target, "Text", ctrl_v).result, InsertResult::Dispatched);
}

// Where the desktop cannot name a window's process, the window is still another program's:
// it is taken as the target and remembered as the window in front, never counted as ours.
TEST_F(InsertionFixture, AWindowWhoseProcessCannotBeReadIsAnotherProgramsWindow) {
    SimulatedWindow anonymous;
    anonymous.id = 14;
    // Stands for an unreadable process. The captured target must show it as an absent process_id,
    // not as the number 0.
    anonymous.process_id = 0;
    anonymous.class_name = "Xmessage";
    desktop->add_window(anonymous);
    // Started before the focus moves, so that the change to window 14 happens while tracking is on
    // and can be remembered as the external window.
    ASSERT_TRUE(service->start_foreground_tracking().ok());
    desktop->focus(14);
    const auto captured = service->capture_insert_target(false);
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->window, 14u);
    EXPECT_FALSE(captured->process_id);
    EXPECT_EQ(service->external_target_window(), std::optional<NativeWindow>(14));
}

TEST_F(InsertionFixture, TheDeliveryGuardCanRefuseTheDispatch) {
    InsertOptions options;
    // Receives the dispatch as a callable and returns without calling it, so no input is sent. Its
    // error text must come back unchanged as the outcome's message.
    options.dispatch_guard = [](const std::function<Status()>&) -> Status {
        return fail("Insertion owner changed before input dispatch.");
    };
    const InsertOutcome outcome = insert_and_confirm(*service, editor_target(), "Text", options);
    EXPECT_EQ(outcome.result, InsertResult::Failed);
    EXPECT_EQ(outcome.reason, InsertionStatus::OperationFailed);
    EXPECT_EQ(outcome.message, "Insertion owner changed before input dispatch.");
    EXPECT_EQ(desktop->field_text(kEditor), "");
    // Checked without a wait: a refused dispatch must leave the user's clipboard intact by the
    // time the call returns.
    EXPECT_EQ(desktop->clipboard_formats(), user_clipboard());
}

// The old content has to be read before the text may take its place. When that read fails, the
// insertion ends as Failed rather than ClipboardOnly, because even leaving the text on the
// clipboard would destroy what was there.
TEST_F(InsertionFixture, AClipboardThatCannotBePreservedIsNeverOverwritten) {
    desktop->fail_clipboard_reads("the owner is gone");
    const InsertOutcome outcome = insert_and_confirm(*service, editor_target(), "Text", InsertOptions{});
    EXPECT_EQ(outcome.result, InsertResult::Failed);
    // The cause given to fail_clipboard_reads is carried inside the longer sentence, so the
    // message says both why it stopped and where the text still is.
    EXPECT_EQ(outcome.message,
              "The previous clipboard could not be preserved: The text was not inserted and not copied to the clipboard "
              "because Clipboard could not be read: the owner is gone; the previous clipboard would have been lost. Your "
              "text remains in the app.");
    EXPECT_EQ(desktop->clipboard_writes(), 0);
    EXPECT_TRUE(desktop->key_log().empty());
}

TEST_F(InsertionFixture, TextSizeLimits) {
    EXPECT_EQ(insert_and_confirm(*service, editor_target(), "", InsertOptions{}).message,
              "Text is empty or too large to insert safely.");
    // The limit is 10 × 1,048,576 = 10,485,760 bytes and is inclusive: one byte more is refused
    // with the same message as an empty text, while exactly that size is sent. Each 'a' is one
    // byte, so length and byte count agree.
    const std::string too_large((std::size_t{10} << 20) + 1, 'a');
    EXPECT_EQ(insert_and_confirm(*service, editor_target(), too_large, InsertOptions{}).message,
              "Text is empty or too large to insert safely.");
    const std::string largest(std::size_t{10} << 20, 'a');
    EXPECT_EQ(insert_and_confirm(*service, editor_target(), largest, InsertOptions{}).result, InsertResult::Dispatched);
}

// Covers how the requested language, the settings and the adaptToContext switch combine into one
// code.
TEST(InsertionPreferences, LanguageCodes) {
    struct Case {
        const char* settings;
        std::optional<std::string> requested;
        std::uint8_t code;
    };
    // A requested language wins over the settings: "en_US" gives 1 although the settings say "de".
    // " AUTO " is trimmed, matched without regard to case and hands over to the settings' "fr",
    // giving 2. Regions are dropped after either separator, so "de-AT" gives 0. A boolean false in
    // adaptToContext yields 254 whatever the language, but the string "no" does not switch it off,
    // so "tr" still gives 8. A missing or unlisted language such as "ja" gives 255.
    for (const Case& c : std::vector<Case>{{R"({"insert":{"adaptToContext":false},"general":{"language":"de"}})", "de", 254},
                                           {R"({"general":{"language":"de-AT"}})", std::nullopt, 0},
                                           {R"({"general":{"language":"fr"}})", " AUTO ", 2},
                                           {R"({"general":{"language":"de"}})", "en_US", 1},
                                           {R"({"insert":{"adaptToContext":"no"}})", "tr", 8},
                                           {R"({})", std::nullopt, 255},
                                           {R"({"general":{"language":"ja"}})", std::nullopt, 255}}) {
        EXPECT_EQ(insertion_preferences(Json::parse(c.settings), c.requested), c.code) << c.settings;
    }
}

// Codes are trimmed and matched whole: " insert_failed " offers another insertion, but
// insert_no_target does not, despite the shared prefix. For "network" the second argument decides
// between "transcribe" and "none", and with no code there is nothing to retry.
TEST(RetryAction, ForErrorCodes) {
    EXPECT_EQ(retry_action_for_error_code(std::nullopt, true), "none");
    EXPECT_EQ(retry_action_for_error_code(" insert_failed ", true), "insert");
    EXPECT_EQ(retry_action_for_error_code("insert_no_target", true), "none");
    EXPECT_EQ(retry_action_for_error_code("network", true), "transcribe");
    EXPECT_EQ(retry_action_for_error_code("network", false), "none");
}

}  // namespace
}  // namespace orvi::insertion::test
