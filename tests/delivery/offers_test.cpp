// Delivery offers over the manual clock: offer, expiry, hover, acceptance and dismissal.
#include "delivery/detail/offers.hpp"
#include "delivery/detail/owner_intents.hpp"
#include "delivery/fixture.hpp"

namespace orvi::delivery {
namespace {

using namespace std::chrono_literals;

// Exercises the life of a delivery offer on a manual clock: it is made from OfferInputs, watched
// for expiry, prolonged by hovering, and finally accepted, dismissed or expired. The offer lives
// in the shared flow state under "deliveryOffer", while open_offers remembers that a dictation has
// had its decision. The helper first shows the dictation, then makes the offer inside a state
// update, and then starts the watcher, which acts as host.advance moves the time. Closing the pill
// is observed through "autoCloseMs" and host.hides.
struct Offers : testing::DeliveryFixture {
    std::int64_t now_ms() { return ctx.now_unix_ms(); }

    // An offer of scope "pill" for "d1" on the current run 1, with its watcher.
    void offer(const std::string& text = "the better words") {
        show("d1", "the words");
        // The inputs describe an insertion that is still intact: the inserted text equals the
        // stored one and both revisions are 3. Together with the shown pill this leads to the
        // scope "pill".
        OfferInputs in;
        in.dictation_id = "d1";
        in.stored_text = "the words";
        in.confirmed_insert_text = "the words";
        in.confirmed_insert_revision = 3;
        in.work_revision = 3;
        in.insert_state = database::InsertState::Current;
        in.preferred_run_id = "run-cloud";
        in.new_text = text;
        std::optional<std::string> scope;
        ASSERT_TRUE(dictation_flow::update_run_state(host, std::nullopt, [&](dictation_flow::FlowInner& inner) {
                        scope = make_delivery_offer(inner, in, now_ms());
                    }).ok());
        ASSERT_EQ(scope, "pill");
        expire_delivery_offer(ctx, "d1", 1);
    }
    // A missing key and an explicit null both come back as null, so is_null means that there is no
    // offer.
    Json offer_now() { return state_now().value("deliveryOffer", Json()); }
    Status intent(const std::string& sender, Json value) {
        return rt.block_on(handle_owner_intent(ctx, sender, std::move(value)));
    }
};

TEST_F(Offers, OfferRecordsItsDecisionOnceAndExpiresAfterFifteenSeconds) {
    offer();
    const Json made = offer_now();
    EXPECT_EQ(made["dictationId"], "d1");
    EXPECT_EQ(made["preferredRunId"], "run-cloud");
    EXPECT_EQ(made["expectedRevision"], 3);
    // The expiry is an absolute time, 15 seconds after the offer was made.
    EXPECT_EQ(made["expiresAt"], now_ms() + 15000);
    // No closing time is set while the offer stands, because the pill must not close under it.
    EXPECT_TRUE(state_now()["autoCloseMs"].is_null());
    // The limit is tested to the millisecond: at 14999 ms the offer is there, at 15000 ms it is
    // gone.
    host.advance(14999ms);
    EXPECT_TRUE(offer_now().is_object());
    EXPECT_EQ(host.hides, 0);
    host.advance(1ms);
    EXPECT_TRUE(offer_now().is_null());
    // Zero means that the pill closes at once, without the delay used after a finished action.
    EXPECT_EQ(host.last_state()["autoCloseMs"], 0);
    EXPECT_EQ(host.hides, 1) << "the pill closes once the offer is gone";
}

TEST_F(Offers, HoverKeepsTheOfferAndItLivesFiveSecondsBeyondTheHover) {
    offer();
    // One second is left at this point. The hover starts a full 15 seconds again, so the offer
    // would now last until second 29.
    host.advance(14000ms);
    ASSERT_TRUE(intent("pill", Json{{"kind", "hover"}, {"hovered", true}}).ok());
    EXPECT_EQ(offer_now()["expiresAt"], now_ms() + 15000);
    // Second 44 is well beyond that, and the offer is still there because the pointer has not
    // left.
    host.advance(30000ms);
    EXPECT_TRUE(offer_now().is_object()) << "never expires under the pointer";
    const std::int64_t stretched = offer_now()["expiresAt"].get<std::int64_t>();
    ASSERT_TRUE(intent("pill", Json{{"kind", "hover"}, {"hovered", "true"}}).ok());  // a text counts as false
    // Leaving never shortens the time: the later of the current expiry and five seconds from now
    // is kept.
    EXPECT_EQ(offer_now()["expiresAt"], std::max(stretched, now_ms() + 5000));
    host.advance(4999ms);
    EXPECT_TRUE(offer_now().is_object());
    // Six seconds after the pointer left, the offer must be gone, whichever of the two times was
    // the later one.
    host.advance(1001ms);
    EXPECT_TRUE(offer_now().is_null());
}

TEST_F(Offers, AcceptedOfferCarriesItsGenerationAndThePillClosesAfterTheControllersReport) {
    offer();
    host.advance(2000ms);
    ASSERT_TRUE(intent("pill", Json{{"kind", "acceptDelivery"}, {"dictationId", "d1"}}).ok());
    Json accepted;
    for (const auto& e : host.events) {
        // Keeps the last matching event, so an earlier message to the controller would not be
        // taken for the acceptance.
        if (e.name == "dictation:action" && e.target == "main") accepted = json::to_free(e.payload);
    }
    ASSERT_EQ(accepted["kind"], "acceptDelivery");
    // Acceptance turns the offer into a job. The generation sent to the controller must equal the
    // one in the state, since the controller's final report is matched by it.
    const Json generation = accepted["offer"]["actionGeneration"];
    ASSERT_TRUE(generation.is_number_unsigned());
    const Json state = state_now();
    EXPECT_TRUE(state["deliveryOffer"].is_null());
    EXPECT_EQ(state["actionGeneration"], generation);
    EXPECT_EQ(host.last_state()["actionBusy"], "delivery");
    // This goes beyond the 15 seconds of the offer. The watcher must not close the pill, because
    // the offer has already been taken.
    host.advance(20000ms);
    EXPECT_EQ(host.hides, 0) << "the pill waits for the controller";

    // A report of another generation changes nothing; the right one ends the job.
    ASSERT_TRUE(intent("main", Json{{"kind", "actionState"}, {"dictationId", "d1"}, {"actionId", "delivery"},
                                    {"actionGeneration", generation.get<std::uint64_t>() + 7}, {"actionBusy", nullptr}})
                    .ok());
    EXPECT_EQ(host.last_state()["actionBusy"], "delivery");
    ASSERT_TRUE(intent("main", Json{{"kind", "actionState"}, {"dictationId", "d1"}, {"actionId", "delivery"},
                                    {"actionGeneration", generation}, {"actionBusy", nullptr}})
                    .ok());
    EXPECT_TRUE(host.last_state()["actionBusy"].is_null());
    // The job's end starts a closing delay of 4500 ms, and the pill hides exactly when it has
    // passed.
    EXPECT_EQ(state_now()["autoCloseMs"], 4500);
    host.advance(4500ms);
    EXPECT_EQ(host.hides, 1);
}

TEST_F(Offers, AcceptanceRefusalsWithdrawTheOffer) {
    // The change in arrange is applied after a fresh offer for "d1". A missing reason means that
    // the acceptance succeeds.
    struct Case {
        std::string name;
        std::function<void(Offers&)> arrange;
        std::string dictation;
        std::optional<std::string> reason;
    };
    // An offer is valid strictly before its expiry: at 14999 ms it is accepted, and with the
    // expiry equal to the current time it is refused. An expiry stored as a float counts as
    // expired however large it is, while hovering outweighs even an expiry of 0.
    const std::vector<Case> cases{
        {"1 ms before expiry", [](Offers& t) { t.host.advance(14999ms); }, "d1", std::nullopt},
        {"at expiry", [](Offers& t) { t.host.edit([&](auto& in) { in.current.state["deliveryOffer"]["expiresAt"] = t.now_ms(); }); },
         "d1", "offer_expired"},
        {"expiry a float", [](Offers& t) { t.host.edit([&](auto& in) { in.current.state["deliveryOffer"]["expiresAt"] = 9e18; }); },
         "d1", "offer_expired"},
        {"hovered past expiry",
         [](Offers& t) {
             t.host.edit([&](auto& in) {
                 in.current.state["deliveryOffer"]["expiresAt"] = 0;
                 in.current.hovered = true;
             });
         },
         "d1", std::nullopt},
        {"other dictation", [](Offers&) {}, "d2", "offer_missing"},
        {"shown dictation changed", [](Offers& t) { t.host.edit([](auto& in) { in.current.state["dictationId"] = "d9"; }); },
         "d1", "dictation_changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without clearing open_offers the second row would get no offer, since each dictation has
        // one decision. The hover flag would likewise leak from one row into the next.
        host.edit([](auto& in) {
            in.open_offers.clear();
            in.current.hovered = false;
        });
        offer();
        c.arrange(*this);
        auto accepted = accept_delivery_offer(ctx, c.dictation);
        ASSERT_TRUE(accepted.ok());
        EXPECT_EQ(accepted->reason, c.reason);
        // Exactly one of offer and reason is set.
        EXPECT_EQ(accepted->offer.has_value(), !c.reason.has_value());
        // A refusal removes the offer too, even when the call named another dictation: asking for
        // "d2" withdraws the offer of "d1".
        EXPECT_TRUE(offer_now().is_null());
        auto again = accept_delivery_offer(ctx, c.dictation);
        EXPECT_EQ(again->reason, "offer_missing") << "an offer is accepted once";
    }
}

TEST_F(Offers, DismissalDropsOnlyThatDictationsOffer) {
    offer();
    // The value is copied out of the temporary state, so it can be compared with later ones.
    const auto revision = state_now()["revision"];
    ASSERT_TRUE(intent("chat-1", Json{{"kind", "dismissDelivery"}, {"dictationId", "other"}}).ok());
    EXPECT_TRUE(offer_now().is_object());
    // Dismissing another dictation's offer still publishes a newer revision, but the offer stays
    // and no closing time is set.
    EXPECT_GT(state_now()["revision"].get<int>(), revision.get<int>());
    EXPECT_TRUE(state_now()["autoCloseMs"].is_null());
    ASSERT_TRUE(intent("chat-1", Json{{"kind", "dismissDelivery"}, {"dictationId", "d1"}}).ok());
    EXPECT_TRUE(offer_now().is_null());
    EXPECT_EQ(state_now()["autoCloseMs"], 0);
    EXPECT_EQ(intent("chat-1", Json{{"kind", "dismissDelivery"}}).error(), "Missing dictation id");
    host.advance(15000ms);  // the watcher finds no offer and leaves the state alone
    EXPECT_TRUE(offer_now().is_null());
}

TEST_F(Offers, ScopeFollowsTheConfirmedInsertionAndThePhase) {
    show("d1", "stored");
    OfferInputs in;
    in.dictation_id = "d1";
    in.stored_text = "stored";
    in.selected_run_id = "r1";
    in.runs = {{"r1", "stored"}};
    in.preferred_run_id = "r2";
    in.new_text = "better";
    // The insertion is confirmed and current, so the hidden pill is what moves the scope from
    // "pill" to "app".
    in.pill_shown = false;
    in.confirmed_insert_text = "stored";
    in.confirmed_insert_revision = 1;
    in.work_revision = 1;
    in.insert_state = database::InsertState::Current;
    std::optional<std::string> scope;
    host.edit([&](auto& inner) { scope = make_delivery_offer(inner, in, 0); });
    EXPECT_EQ(scope, "app") << "without the pill the application window offers it";
    host.edit([&](auto& inner) {
        inner.current.state["phase"] = "working";
        // The first offer is removed from the state, so a scope returned now could not come from
        // it. The dictation stays in open_offers even though this call makes no offer.
        inner.current.state["deliveryOffer"] = nullptr;
        scope = make_delivery_offer(inner, in, 0);
        EXPECT_TRUE(inner.open_offers.contains("d1"));
    });
    EXPECT_FALSE(scope.has_value());
}

}  // namespace
}  // namespace orvi::delivery

namespace orvi::delivery {
namespace {

TEST_F(Offers, ABetterCloudTextIsOfferedOnceFromTheStoredDictation) {
    for (const char* id : {"d1", "d2"}) {
        save(test::record(id, "lokaler Text"));
        // The connection is locked inside the loop body and released at the end of each pass,
        // before the update below.
        auto conn = database::lock_dictation_db(db());
        ASSERT_TRUE(database::insert_dictation_run(**conn, std::string("cloud-") + id, test::record(id, "Cloud Text")).ok());
    }
    // One statement prepares both dictations: "d1" prefers "cloud-d1" and "d2" prefers "cloud-d2".
    // Copying the work revision and the text into the confirmed fields makes each insertion count
    // as unchanged.
    test::exec(db(), "UPDATE dictations SET preferred_run_id='cloud-'||id,insert_result='inserted',"
                     "confirmed_insert_revision=work_revision,confirmed_insert_text=text");
    show("d2", "lokaler Text");
    // The comparison ignores runs of white space and a final stop, so this text equals the stored
    // "lokaler Text" and is not worth an offer.
    ASSERT_TRUE(consider_delivery_offer(ctx, "d2", 1, "lokaler   Text.").ok());
    EXPECT_TRUE(offer_now().is_null()) << "the same words after white space and the final stop";

    show("d1", "lokaler Text");
    ASSERT_TRUE(consider_delivery_offer(ctx, "d1", 1, "Cloud Text").ok());
    const Json made = offer_now();
    EXPECT_EQ(made["scope"], "pill");
    EXPECT_EQ(made["preferredRunId"], "cloud-d1");
    EXPECT_EQ(made["text"], "Cloud Text");
    EXPECT_EQ(host.pill_shows, 1);
    // The offer is taken out by hand, so if the next call made a second one it would be visible.
    host.edit([](auto& in) { in.current.state["deliveryOffer"] = nullptr; });
    ASSERT_TRUE(consider_delivery_offer(ctx, "d1", 1, "Cloud Text").ok());
    EXPECT_TRUE(offer_now().is_null()) << "one offer decision per dictation";
    ASSERT_TRUE(consider_delivery_offer(ctx, "d1", 9, "Cloud Text").ok());
    EXPECT_TRUE(offer_now().is_null()) << "only for the active run";
}

}  // namespace
}  // namespace orvi::delivery
