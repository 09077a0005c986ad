/*
 * Checks the functions that turn the flow's stored Json into what the windows and the pill are
 * shown. The pill payload is built from a state snapshot and the settings, the snapshot itself
 * from a FlowInner with its parked runs, delivery owners and queued action. Most tests are tables
 * that walk through odd input: missing members, wrong types, empty texts. No host is involved, so
 * nothing here is published; the functions are called directly.
 */
#include <gtest/gtest.h>

#include <utility>

#include "dictation_flow/detail/payloads.hpp"

namespace orvi::dictation_flow {
namespace {

TEST(RunPhase, PublishedTextsAndParse) {
    for (const auto& [phase, text] : {std::pair{RunPhase::Ready, "ready"}, std::pair{RunPhase::Recording, "recording"},
                                      std::pair{RunPhase::Working, "working"}}) {
        EXPECT_EQ(run_phase_text(phase), text);
        Json state = Json::object();
        set_run_phase(state, phase);
        // Comparing the whole object shows that the phase is the one member set_run_phase adds.
        EXPECT_EQ(state, (Json{{"phase", text}}));
        EXPECT_EQ(run_phase_of(state), phase) << text;
    }
    // Parsing is exact: another case, an empty or unknown text, a number, a missing member and a
    // state that is no object at all give no phase instead of a default.
    for (const Json& state : {Json{{"phase", "Ready"}}, Json{{"phase", ""}}, Json{{"phase", "processing"}},
                              Json{{"phase", 1}}, Json::object(), Json("ready")}) {
        EXPECT_EQ(run_phase_of(state), std::nullopt) << state.dump();
    }
}

TEST(PillPayload, PhaseTitleDeliveryAndOrigin) {
    struct Case {
        Json snapshot;
        const char* phase;
        const char* delivery;
        bool shows_pill;
    };
    // The error decides first: "network" beats the working phase, while an empty error counts as
    // none and "insert_no_target" still shows as done. A missing phase shows as done too. The
    // delivery state is used only if its id equals dictationId and its state is a text; a retry
    // that is inserting puts even "inserted" back to "pending". Of the origins here, "app" is the
    // one that keeps the pill hidden.
    const Case cases[] = {
        {Json{{"error", "insert_no_target"}, {"phase", "ready"}}, "done", "pending", true},
        {Json{{"error", ""}, {"phase", "working"}}, "processing", "pending", true},
        {Json{{"error", "network"}, {"phase", "working"}}, "error", "pending", true},
        {Json{{"phase", "recording"}, {"origin", "app"}}, "recording", "pending", false},
        {Json{{"origin", "practice"}}, "done", "pending", true},
        {Json{{"dictationId", "d"}, {"delivery", {{"id", "d"}, {"state", "copied"}}}}, "done", "copied", true},
        {Json{{"dictationId", "d"}, {"delivery", {{"id", "other"}, {"state", "copied"}}}}, "done", "pending", true},
        {Json{{"dictationId", "d"}, {"delivery", {{"id", "d"}, {"state", 3}}}}, "done", "pending", true},
        {Json{{"dictationId", "d"}, {"retryAction", "inserting"}, {"delivery", {{"id", "d"}, {"state", "inserted"}}}},
         "done", "pending", true},
    };
    for (const auto& c : cases) {
        const Json pill = build_pill_payload(c.snapshot, Json::object());
        EXPECT_EQ(pill["phase"], c.phase) << c.snapshot.dump();
        EXPECT_EQ(pill["delivery"], c.delivery) << c.snapshot.dump();
        EXPECT_EQ(pill["showsPill"], c.shows_pill) << c.snapshot.dump();
        // Neither snapshot nor settings carry these two, and the payload still has them as null
        // members.
        EXPECT_TRUE(pill["title"].is_null());
        EXPECT_TRUE(pill["closeSeq"].is_null());
    }
}

TEST(PillPayload, ChipsAndExpandedFlag) {
    // Four actions, two chips: enabled must be the boolean true, so the text "true" and a missing
    // member both drop the action.
    const Json actions = Json::array({Json{{"id", "improve"}, {"enabled", true}}, Json{{"id", "joke"}, {"enabled", true}},
                                      Json{{"id", "shorten"}, {"enabled", "true"}}, Json{{"id", "formal"}}});
    struct Case {
        const char* name;
        Json settings;
        Json snapshot;
        std::size_t chips;
        bool expanded;
    };
    // For a finished run the text decides about expanding, not the number of chips: no actions
    // with text expands, two chips without text do not. For a working run it is the chips that
    // count. Switching pillChips off keeps a finished run with text collapsed, and an error stays
    // collapsed whatever else is there. Null settings behave like empty ones, so the chips count
    // as switched on.
    const Case cases[] = {
        {"chips off, done with text", Json{{"general", {{"pillChips", false}}}, {"textActions", actions}},
         Json{{"text", "hallo"}}, 0, false},
        {"no actions, done with text", Json::object(), Json{{"text", "hallo"}}, 0, true},
        {"done without text", Json{{"textActions", actions}}, Json{{"text", ""}}, 2, false},
        {"working with chips", Json{{"textActions", actions}}, Json{{"phase", "working"}}, 2, true},
        {"working without chips", Json::object(), Json{{"phase", "working"}}, 0, false},
        {"error never expands", Json{{"textActions", actions}}, Json{{"error", "network"}, {"text", "x"}}, 2, false},
        {"settings unreadable", Json(nullptr), Json{{"text", "x"}}, 0, true},
    };
    for (const auto& c : cases) {
        const Json pill = build_pill_payload(c.snapshot, c.settings);
        EXPECT_EQ(pill["actions"].size(), c.chips) << c.name;
        EXPECT_EQ(pill["expanded"], c.expanded) << c.name;
    }
}

TEST(PillPayload, HighlightedAndBusyChips) {
    const Json settings = {{"textActions", Json::array({Json{{"id", "improve"}, {"enabled", true}},
                                                        Json{{"id", "joke"}, {"enabled", true}},
                                                        Json{{"enabled", true}, {"label", "Ohne Id"}}})}};
    // The queued action marks its chip as applied although appliedAction is null; the busy mark
    // comes from actionBusy and may sit on another chip.
    const Json snapshot = {{"queuedAction", "improve"}, {"actionBusy", "joke"}, {"appliedAction", nullptr}};
    const Json chips = build_pill_payload(snapshot, settings)["actions"];
    ASSERT_EQ(chips.size(), 3u);
    // This action has no label in the settings, so the text is derived from its id.
    EXPECT_EQ(chips[0], (Json{{"id", "improve"}, {"label", "Improve"}, {"applied", true}, {"busy", false}}));
    EXPECT_EQ(chips[1], (Json{{"id", "joke"}, {"label", "Add a joke"}, {"applied", false}, {"busy", true}}));
    // An action without an id is kept, with a null id and its own label. Null differs from
    // "improve" and from "joke", so neither mark is set.
    EXPECT_EQ(chips[2], (Json{{"id", nullptr}, {"label", "Ohne Id"}, {"applied", false}, {"busy", false}}));
    // No highlighted action: an id-less chip counts as applied, and two nulls are equal for "busy".
    const Json plain = build_pill_payload(Json::object(), settings)["actions"];
    EXPECT_EQ(plain[2]["applied"], true);
    EXPECT_EQ(plain[2]["busy"], true);
    EXPECT_EQ(plain[0]["applied"], false);
}

TEST(PillPayload, Labels) {
    struct Case {
        Json action;
        const char* language;
        const char* label;
    };
    // The language is compared without regard to case, but "deu" is not "de" and gets the English
    // text. A label of blanks counts as none and falls back to the known id, a real label is
    // trimmed, an unknown id such as "mine" is its own label, and an id that is no text gives an
    // empty label.
    const Case cases[] = {
        {Json{{"id", "joke"}}, "DE", "Witz einbauen"}, {Json{{"id", "joke"}}, "en", "Add a joke"},
        {Json{{"id", "shorten"}, {"label", "  "}}, "de", "Kürzen"}, {Json{{"id", "x"}, {"label", "  Formal  "}}, "de", "Formal"},
        {Json{{"id", "professional"}}, "deu", "Professional"}, {Json{{"id", "mine"}}, "de", "mine"},
        {Json{{"id", 5}}, "de", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_action_label(c.action, Json{{"general", {{"language", c.language}}}}), c.label) << c.action.dump();
    }
}

TEST(StateSnapshot, QueueJobsAndParkedRuns) {
    FlowInner inner{FlowEnvironment{}};
    // Replaces the whole state, so members that the default state has are absent here and the
    // snapshot must cope without them.
    inner.current.state = Json{{"dictationId", "d"}, {"textActions", {{"applied", "shorten"}}}};
    for (std::uint64_t run : {7, 9}) {
        ParkedRun record;
        record.run = run;
        inner.parked.push_back(std::move(record));
    }
    Json snapshot = build_state_snapshot(inner);
    // Both values come from the parked list: its size, and its run numbers in parking order.
    EXPECT_EQ(snapshot["waiting"], 2);
    EXPECT_EQ(snapshot["parkedRuns"], Json::array({7, 9}));
    EXPECT_EQ(snapshot["appliedAction"], "shorten");
    EXPECT_TRUE(snapshot["actionBusy"].is_null());
    // Owner records are keyed by dictation id. This one matches the current dictationId, so its
    // actionId becomes actionBusy.
    inner.delivery_owners["d"] = Json{{"actionId", "joke"}};
    inner.current.queued_action = QueuedAction{"improve", std::nullopt};
    snapshot = build_state_snapshot(inner);
    EXPECT_EQ(snapshot["actionBusy"], "joke");
    // With a job running and another action queued, the earlier "shorten" is no longer reported as
    // applied, although the state still holds it.
    EXPECT_TRUE(snapshot["appliedAction"].is_null());
    EXPECT_EQ(snapshot["queuedAction"], "improve");
    EXPECT_EQ(snapshot["actionJobs"], (Json{{"d", {{"actionId", "joke"}}}}));
}

TEST(DeliveryOutcome, RecordsTheStateShownInThePill) {
    struct Case {
        insertion::InsertResult outcome;
        std::optional<std::string_view> status;
        bool copied;
        const char* state;
    };
    // A plain dispatch is only "sent". It becomes "copied" when the text was also copied or when
    // restoring the clipboard failed, since the text is on the clipboard in both cases. The copy
    // flag does not soften a failure: that stays "notInserted".
    const Case cases[] = {
        {insertion::InsertResult::Inserted, std::nullopt, false, "inserted"},
        {insertion::InsertResult::Failed, std::nullopt, true, "notInserted"},
        {insertion::InsertResult::ClipboardOnly, std::nullopt, false, "copied"},
        {insertion::InsertResult::Dispatched, std::nullopt, true, "copied"},
        {insertion::InsertResult::Dispatched, "clipboard_restore_failed", false, "copied"},
        {insertion::InsertResult::Dispatched, std::nullopt, false, "sent"},
    };
    for (const auto& c : cases) {
        // A new FlowInner for each case, so no delivery of the case before can satisfy the
        // comparison.
        FlowInner inner{FlowEnvironment{}};
        inner.current.state["dictationId"] = "d-2";
        write_delivery_outcome(inner, c.outcome, c.status, c.copied);
        EXPECT_EQ(inner.current.state["delivery"], (Json{{"id", "d-2"}, {"state", c.state}})) << c.state;
    }
    FlowInner inner{FlowEnvironment{}};
    // A dictation id that is no text writes nothing at all, instead of a delivery no dictation
    // could match.
    set_delivery_state(inner, Json(5), "copied");
    EXPECT_FALSE(inner.current.state.contains("delivery"));
}

}  // namespace
}  // namespace orvi::dictation_flow
