// Pending edits and their writes on the real history; the deliveries' outcome rules.
#include "delivery/detail/deliver.hpp"
#include "delivery/detail/edits.hpp"
#include "database/detail/history.hpp"
#include "delivery/fixture.hpp"

#include <future>
#include <thread>
#include <vector>

namespace orvi::delivery {
namespace {

// The fixture-based tests seed a dictation in the database, in the flow host's current run, or in
// both, then run an edit, flush or delivery task to completion on the fixture's runtime. They
// check the result where it must agree: the stored row, the run's state and the events the host
// recorded. An edit passes through the shared pending map and the write lock before it reaches the
// row, so several tests fill that map or hold that lock to fix the order of steps. The delivery
// rules at the end are checked as plain functions, without a fixture.
struct Edits : testing::DeliveryFixture {
    std::string stored(const std::string& id) {
        return test::text_of(db(), "SELECT text FROM dictations WHERE id='" + id + "'").value_or("<none>");
    }
    // A null value means no such event was ever sent, while an empty object means the latest one
    // reported nothing pending. Comparing with Json::object() therefore proves both that the event
    // went out and that the edit left the map.
    Json last_edits() {
        auto all = host.named("dictation:edits");
        return all.empty() ? Json() : json::to_free(all.back().payload);
    }
};

TEST_F(Edits, AnEditIsWrittenMirroredAndAnnounced) {
    save(test::record("d1", "recognised"));
    show("d1", "recognised");
    // These four values belong to the old text: an open offer, the insertion time, the applied
    // text action and the delivery owner. Each must be gone after the edit, or the run would
    // describe a text it no longer shows.
    host.edit([](auto& in) {
        in.current.state["deliveryOffer"] = Json{{"dictationId", "d1"}, {"expiresAt", 1}};
        in.current.state["insertedAt"] = 5;
        in.current.state["textActions"] = Json{{"applied", "improve"}};
        in.delivery_owners["d1"] = Json{{"actionId", "delivery"}, {"generation", 1}};
    });
    EXPECT_TRUE(run(update_dictation_text(ctx, "chat-1", "d1", "corrected", std::nullopt)));
    EXPECT_EQ(stored("d1"), "corrected");
    const Json state = state_now();
    EXPECT_EQ(state["text"], "corrected");
    EXPECT_EQ(state["dictation"]["text"], "corrected");
    EXPECT_TRUE(state["deliveryOffer"].is_null());
    EXPECT_TRUE(state["insertedAt"].is_null());
    EXPECT_TRUE(state["textActions"]["applied"].is_null());
    host.edit([](auto& in) { EXPECT_FALSE(in.delivery_owners.contains("d1")); });
    EXPECT_EQ(last_edits(), Json::object());
    EXPECT_EQ(host.named("dictionary-changed").size(), 1u);
    EXPECT_TRUE(host.named("dictionary-work-ready").empty()) << "the window still holds the learning work";
    EXPECT_EQ(test::text_of(db(), "SELECT editing_window FROM dict_learning_work WHERE dictation_id='d1'"), "chat-1");

    // Leaving the editor releases the hold and announces the work.
    run(finish_pending_edit(ctx, "chat-1", std::nullopt));
    EXPECT_FALSE(test::text_of(db(), "SELECT editing_window FROM dict_learning_work WHERE dictation_id='d1'").has_value());
    EXPECT_EQ(host.named("dictionary-work-ready").size(), 1u);
}

TEST_F(Edits, AnEditIsSavedWhenTheWindowsCannotBeToldOfIt) {
    save(test::record("d1", "recognised"));
    show("d1", "recognised");
    // With this set, updating the pill window fails. The edit must still answer true, reach the
    // row and leave the pending map.
    host.pill_window_error = "Timed out while updating the pill window.";
    EXPECT_TRUE(run(update_dictation_text(ctx, "chat-1", "d1", "corrected", "inapp")));
    EXPECT_EQ(stored("d1"), "corrected");
    EXPECT_EQ(last_edits(), Json::object()) << "the edit was left pending";
    EXPECT_EQ(state_now()["text"], "corrected");
    EXPECT_EQ(host.named("dictionary-changed").size(), 1u);
}

// The pill is updated on the main thread, whose commands read the pending edits: an edit must
// not hold them while it waits for that thread.
TEST_F(Edits, AnEditDoesNotHoldThePendingEditsWhileThePillIsUpdated) {
    save(test::record("d1", "recognised"));
    show("d1", "recognised");
    int stalls = 0;
    std::vector<std::thread> readers;
    // The hook runs in the middle of the edit and lets another thread read the pending edits. If
    // the edit still held them, the read could not finish, the two seconds would run out and the
    // stall would be counted. The promise is shared because a late reader may outlive this call.
    host.pill_window_hook = [this, &stalls, &readers]() -> Status {
        auto read = std::make_shared<std::promise<void>>();
        auto done = read->get_future();
        readers.emplace_back([this, read] {
            (void)pending_dictation_edits(ctx);
            read->set_value();
        });
        if (done.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return {};
        ++stalls;
        return fail("Timed out while updating the pill window.");
    };
    EXPECT_TRUE(run(update_dictation_text(ctx, "chat-1", "d1", "corrected", "inapp")));
    // Joining waits until the edit has returned. A join inside the hook would never end if the
    // edit held what the reader waits for.
    for (auto& reader : readers) reader.join();
    host.pill_window_hook = nullptr;
    EXPECT_EQ(stored("d1"), "corrected");
    EXPECT_EQ(stalls, 0) << "the main thread waited for the pending edits";
}

TEST_F(Edits, QuickEditsCoalesceIntoTheNewestText) {
    save(test::record("d1", "recognised"));
    // Both edits are waiting at the write lock before either may write, so B has already replaced
    // A as the pending text. The first writer stores B; the second finds nothing left and still
    // answers true.
    std::promise<Result<bool>> first, second;
    queue_in_order({[&] { testing::spawn_into(rt, update_dictation_text(ctx, "chat-1", "d1", "A", "inapp"), first); },
                    [&] { testing::spawn_into(rt, update_dictation_text(ctx, "chat-1", "d1", "B", "inapp"), second); }});
    auto a = first.get_future().get();
    auto b = second.get_future().get();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(*a);
    EXPECT_TRUE(*b) << "nothing was left to write";
    EXPECT_EQ(stored("d1"), "B");
    EXPECT_EQ(test::int_of(db(), "SELECT work_revision FROM dictations WHERE id='d1'"), 2) << "one write for both edits";
}

TEST_F(Edits, WriteFailuresStayPendingAndMissingDictationsAreDropped) {
    save(test::record("d1", "recognised"));
    // The limit is inclusive: 200001 characters are refused and 200000 are stored. The letters are
    // ASCII, so the string's size equals its character count.
    const std::string too_long(200001, 'a');
    // The task is awaited directly because run() would fail the test on the expected error. The
    // refused edit stays pending, marked as failed, until the accepted one below replaces it.
    Result<bool> refused = rt.block_on(update_dictation_text(ctx, "chat-1", "d1", too_long, "inapp"));
    EXPECT_EQ(refused.error(), "Dictation text exceeds 200000 characters.");
    EXPECT_EQ(last_edits()["d1"]["failed"], true);
    EXPECT_EQ(stored("d1"), "recognised");
    EXPECT_TRUE(run(update_dictation_text(ctx, "chat-1", "d1", std::string(200000, 'a'), "inapp")));
    EXPECT_EQ(stored("d1").size(), 200000u);
    // A dictation that does not exist gives false rather than an error, and its edit is dropped,
    // since no later write could succeed.
    EXPECT_FALSE(run(update_dictation_text(ctx, "chat-1", "gone", "text", "inapp")));
    EXPECT_EQ(last_edits(), Json::object());
    EXPECT_EQ(rt.block_on(update_dictation_text(ctx, "chat-1", "d1", "x", std::string("AI"))).error(),
              "Unknown correction source");
}

TEST_F(Edits, WithoutLearningAnEditIsAnAiEditWithoutAHold) {
    // SetUp switches learning on; empty settings show that a missing key counts as off. No window
    // then holds the work, so it is announced with the edit itself instead of on leaving the
    // editor.
    host.settings = Json::object();
    save(test::record("d1", "recognised"));
    EXPECT_TRUE(run(update_dictation_text(ctx, "chat-1", "d1", "changed", "inapp")));
    EXPECT_EQ(host.named("dictionary-work-ready").size(), 1u);
    EXPECT_FALSE(test::text_of(db(), "SELECT editing_window FROM dict_learning_work WHERE dictation_id='d1'").has_value());
}

// The flush before a cloud result writes the pending edit only onto the dictation the caller
// looked at: same work revision, same preferred run.
TEST_F(Edits, FlushWritesOnlyWhatIsPendingOntoTheDictationItExpects) {
    save(test::record("d1", "recognised"));
    auto detail = *database::load_dictation_detail(db(), "d1").value();
    ASSERT_TRUE(detail.preferred_run_id);
    const std::string preferred = *detail.preferred_run_id;
    const std::int64_t revision = detail.work_revision;
    EXPECT_FALSE(run(flush_pending_edit(ctx, "d1", revision, preferred)));
    // Puts the edit straight into the map, because update_dictation_text would also write it. The
    // lock is a temporary that ends with the statement, so the flush that follows can take it.
    auto pend = [&] {
        (*edits.pending.lock().value())["d1"] = dictation_edits::PendingEdit{"waiting edit", false, "ai", std::nullopt};
    };
    pend();
    // One mismatch is enough to refuse: first only the revision differs, then only the preferred
    // run.
    EXPECT_FALSE(run(flush_pending_edit(ctx, "d1", revision + 1, preferred)));
    EXPECT_FALSE(run(flush_pending_edit(ctx, "d1", revision, "run-other")));
    EXPECT_EQ(stored("d1"), "recognised") << "a dictation that moved on is not written";
    EXPECT_TRUE(edits.pending.lock().value()->contains("d1")) << "the edit stays for its own write";
    EXPECT_TRUE(run(flush_pending_edit(ctx, "d1", revision, preferred)));
    EXPECT_EQ(stored("d1"), "waiting edit");
    EXPECT_FALSE(edits.pending.lock().value()->contains("d1"));
}

TEST(DeliveryRules, ModeAndNoticeFollowTheOutcome) {
    EXPECT_EQ(choose_delivery_mode(Origin::Shortcut, Json::object(), dictation_flow::RunRequest{}, true),
              DeliveryMode::Insert);
    EXPECT_EQ(choose_delivery_mode(Origin::Shortcut, Json{{"insert", {{"autoInsert", false}}}},
                                   dictation_flow::RunRequest{}, true),
              DeliveryMode::Offer);
    // Only a real false switches automatic insertion off; a value of another type, here the string
    // "no", counts as unset.
    EXPECT_EQ(choose_delivery_mode(Origin::Shortcut, Json{{"insert", {{"autoInsert", "no"}}}},
                                   dictation_flow::RunRequest{}, true),
              DeliveryMode::Insert);
    EXPECT_EQ(choose_delivery_mode(Origin::App, Json::object(), dictation_flow::RunRequest{}, true), DeliveryMode::Offer);
    EXPECT_EQ(choose_delivery_mode(Origin::Shortcut, Json::object(),
                                   dictation_flow::run_request_from_json(Json{{"cloudOnly", true}}), true),
              DeliveryMode::Offer);
    struct Case {
        std::string result;
        std::optional<std::string> reason;
        bool copied;
        std::string notice;
    };
    // The reason outranks the plain result, and a copied text adds its suffix: "dispatched" with
    // "uncertain" and a copy gives "insert_uncertain_copied". A confirmed insertion has an empty
    // notice.
    for (const Case& c : {Case{"clipboard_only", std::nullopt, true, "copied"}, Case{"dispatched", std::nullopt, false, "dispatched"},
                          Case{"dispatched", std::nullopt, true, "dispatched_copied"},
                          Case{"dispatched", std::string("uncertain"), false, "insert_uncertain"},
                          Case{"dispatched", std::string("uncertain"), true, "insert_uncertain_copied"},
                          Case{"dispatched", std::string("clipboard_restore_failed"), false, "clipboard_restore_failed"},
                          Case{"inserted", std::nullopt, false, ""}}) {
        DeliveryOutcome outcome;
        outcome.result = insertion::insert_result_of(c.result);
        outcome.reason = c.reason;
        EXPECT_EQ(notice_for_outcome(outcome, c.copied), c.notice) << c.result;
    }
    const std::string saved = "history_save_failed";
    EXPECT_EQ(prefer_history_save_failed(&saved, "copied"), saved);
}

TEST_F(Edits, DeliveryWritesTheOutcomeAndAFailureOffersTheInsertAgain) {
    show("d1", "words");
    std::vector<InsertRequest> asked;
    Result<DeliveryOutcome> answer =
        DeliveryOutcome{insertion::InsertResult::Dispatched, std::string("uncertain"), std::nullopt, true};
    // The answer is captured by reference, so assigning to it later changes what the next delivery
    // receives. The list of requests shows whether a delivery got as far as inserting.
    ctx.insert_text = [&](const InsertRequest& r) -> Result<DeliveryOutcome> {
        asked.push_back(r);
        return answer;
    };
    EXPECT_TRUE(run(deliver_dictation(ctx, DeliverOptions{1, 1, false, false})));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "words");
    Json state = state_now();
    EXPECT_EQ(state["retryAction"], "none");
    EXPECT_EQ(state["notice"], "insert_uncertain_copied");
    EXPECT_EQ(state["delivery"], (Json{{"id", "d1"}, {"state", "copied"}}));
    EXPECT_EQ(state["dictation"]["insert_result"], "dispatched");
    EXPECT_TRUE(state["insertedAt"].is_number_integer());

    // Imitates an insertion that has not finished. The repeated delivery answers true without a
    // second request, which keeps the text from being typed twice.
    host.edit([](auto& in) { in.current.state["retryAction"] = "inserting"; });
    EXPECT_TRUE(run(deliver_dictation(ctx, DeliverOptions{1, 1, false, false})));
    EXPECT_EQ(asked.size(), 1u) << "a second delivery of an insertion under way does nothing";

    host.edit([](auto& in) { in.current.state["retryAction"] = "insert"; });
    // The inserter's own message is replaced by "insert_failed", and the retry action returns to
    // "insert" so the user can try again.
    answer = fail("Insertion owner changed before input dispatch.");
    EXPECT_EQ(rt.block_on(deliver_dictation(ctx, DeliverOptions{1, 1, false, false})).error(), "insert_failed");
    state = state_now();
    EXPECT_EQ(state["retryAction"], "insert");
    EXPECT_EQ(state["delivery"]["state"], "notInserted");
    // The first option names the run. Run 7 does not exist, which is the error "cancelled"; run 2
    // below exists but is parked, which is a plain false.
    EXPECT_EQ(rt.block_on(deliver_dictation(ctx, DeliverOptions{7, 1, false, false})).error(), "cancelled");
    host.edit([](auto& in) {
        dictation_flow::RunSlot parked;
        parked.run = 2;
        in.parked.push_back(std::move(parked));
    });
    EXPECT_FALSE(run(deliver_dictation(ctx, DeliverOptions{2, 1, true, false}))) << "only while the run is active";
    // The two requests are the first delivery and the failed one; the other three calls never
    // reached the inserter.
    EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace orvi::delivery
