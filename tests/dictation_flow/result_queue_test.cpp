// The result queue's decisions: the delivery mode, the delivery state an insertion leaves, the
// outcome written into the run that still shows the dictation, and the late cloud offer with
// its 15 s lifetime.
#include <gtest/gtest.h>

#include "dictation_flow/result_queue.hpp"
#include "flow_host.hpp"

namespace orvi::dictation_flow {
namespace {

using namespace std::chrono_literals;
using testing::TestHost;

void show_run(TestHost& host, std::uint64_t run, const std::string& dictation_id, const std::string& origin) {
    auto guard = lock_flow(host.flow);
    ASSERT_TRUE(guard.ok());
    (*guard)->current.run = run;
    (*guard)->current.origin = origin;
    (*guard)->current.state["dictationId"] = dictation_id;
    (*guard)->current.state["phase"] = "ready";
    (*guard)->current.state["text"] = "hallo welt";
}

Json current_state(TestHost& host) {
    auto guard = lock_flow(host.flow);
    return guard ? (*guard)->current.state : Json();
}

TEST(DeliveryMode, FollowsTheOriginTheSettingsAndTheRequest) {
    struct Row {
        const char* origin;
        const char* settings;
        const char* request;
        bool current;
        DeliveryMode mode;
    };
    const Row rows[] = {
        {"shortcut", "{}", "{}", true, DeliveryMode::Insert},
        {"shortcut", R"({"insert":{"autoInsert":false}})", "{}", true, DeliveryMode::Offer},
        {"shortcut", R"({"insert":{"autoInsert":false}})", R"({"targetFound":false})", true, DeliveryMode::Copy},
        {"shortcut", "{}", R"({"cloudOnly":true})", true, DeliveryMode::Offer},
        {"practice", R"({"insert":{"autoInsert":false}})", "{}", false, DeliveryMode::Insert},
        {"floating", R"({"insert":{"alwaysCopyToClipboard":true}})", "{}", true, DeliveryMode::Copy},
        {"floating", R"({"insert":{"alwaysCopyToClipboard":true}})", "{}", false, DeliveryMode::Offer},
        {"floating", "{}", "{}", true, DeliveryMode::Offer},
        {"app", "{}", "{}", true, DeliveryMode::Offer},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(static_cast<int>(choose_delivery_mode(row.origin, Json::parse(row.settings), Json::parse(row.request), row.current)),
                  static_cast<int>(row.mode))
            << row.origin << " " << row.settings << " " << row.request;
    }
}

TEST(DeliveryState, AnUnstatedClipboardFollowsTheSetting) {
    EXPECT_EQ(delivery_state_of({"dispatched", {}, {}, std::nullopt}, true), "copied");
    EXPECT_EQ(delivery_state_of({"dispatched", {}, {}, std::nullopt}, false), "sent");
    EXPECT_EQ(delivery_state_of({"dispatched", {}, {}, false}, true), "sent");
    EXPECT_EQ(delivery_state_of({"clipboard_only", {}, {}, {}}, false), "copied");
    EXPECT_EQ(delivery_state_of({"no such result", {}, {}, {}}, false), "notInserted");
}

TEST(FinishInsert, WritesTheOutcomeOnlyIntoTheRunThatShowsTheDictation) {
    TestHost host;
    show_run(host, 3, "d1", "shortcut");
    ASSERT_TRUE(finish_insert_dictation(host, Json::object(), "other", {"inserted", {}, {}, {}}, 1000).ok());
    EXPECT_TRUE(host.named("dictation:state").empty()) << "another dictation publishes nothing";

    ASSERT_TRUE(finish_insert_dictation(host, Json::object(), "d1", {"dispatched", std::string("uncertain"), std::string("gedit"), false},
                                        1234)
                    .ok());
    const Json state = host.last_state();
    EXPECT_EQ(state["insertedAt"], 1234);
    EXPECT_EQ(state["delivery"], (Json{{"id", "d1"}, {"state", "sent"}}));

    ASSERT_TRUE(finish_insert_dictation(host, Json::object(), "d1", {"failed", {}, {}, {}}, 2000).ok());
    EXPECT_EQ(host.last_state()["delivery"]["state"], "notInserted");
    EXPECT_EQ(host.last_state()["insertedAt"], 1234) << "a failed insertion keeps the earlier time";
}

struct LateOffer : ::testing::Test {
    TestHost host;
    LoadedDictation dictation;
    Result<Json> appearance = Json{{"enabled", true}};
    ResultQueueServices services;

    void SetUp() override {
        dictation.text = "Hallo Welt.";
        dictation.cloud_upgrade = true;
        dictation.preferred_run_id = "run-cloud";
        services.host = &host;
        services.clock = &host.clock.monotonic();
        services.wall = &host.clock;
        services.load_dictation = [this](std::string_view) {
            return Result<std::optional<LoadedDictation>>(std::optional<LoadedDictation>(dictation));
        };
        services.pill_appearance = [this] { return appearance; };
        services.run_at = [this](MonoTime deadline, std::function<void()> work) { host.run_at(deadline, std::move(work)); };
    }
};

TEST_F(LateOffer, ADifferentCloudTextIsOfferedInThePillFor15Seconds) {
    show_run(host, 4, "d1", "shortcut");
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(host.clock.now().time_since_epoch()).count();
    ASSERT_TRUE(apply_late_cloud_result(services, "d1", 4, "Hallo schöne Welt").ok());
    Json offer = current_state(host)["deliveryOffer"];
    ASSERT_TRUE(offer.is_object()) << current_state(host).dump();
    EXPECT_EQ(offer["text"], "Hallo schöne Welt");
    EXPECT_EQ(offer["runId"], "run-cloud");
    EXPECT_EQ(offer["scope"], "pill");
    EXPECT_EQ(offer["expiresAt"], now_ms + 15000);
    EXPECT_EQ(host.pill_shows, 1);
    EXPECT_FALSE(host.named("dictation:state").empty());

    ASSERT_TRUE(apply_late_cloud_result(services, "d1", 4, "Noch ein Text").ok());
    EXPECT_EQ(current_state(host)["deliveryOffer"]["text"], "Hallo schöne Welt") << "one open offer a dictation";

    host.advance(14999ms);
    EXPECT_TRUE(current_state(host)["deliveryOffer"].is_object());
    host.advance(1ms);
    EXPECT_TRUE(current_state(host)["deliveryOffer"].is_null()) << "the offer ends when it expires";
    auto guard = lock_flow(host.flow);
    EXPECT_FALSE((*guard)->open_offers.contains("d1"));
}

TEST_F(LateOffer, NothingIsOfferedWhenTheTextsAgreeOrThereIsNoUpgrade) {
    show_run(host, 4, "d1", "shortcut");
    ASSERT_TRUE(apply_late_cloud_result(services, "d1", 4, "hallo  welt").ok());
    EXPECT_TRUE(current_state(host)["deliveryOffer"].is_null()) << "the same words in another case and without the full stop";
    dictation.cloud_upgrade = false;
    ASSERT_TRUE(apply_late_cloud_result(services, "d1", 4, "ganz anders").ok());
    EXPECT_TRUE(current_state(host)["deliveryOffer"].is_null());
    dictation.cloud_upgrade = true;
    dictation.preferred_run_id.reset();
    ASSERT_TRUE(apply_late_cloud_result(services, "d1", 4, "ganz anders").ok());
    EXPECT_TRUE(current_state(host)["deliveryOffer"].is_null()) << "no preferred run";
    dictation.preferred_run_id = "run-cloud";
    ASSERT_TRUE(apply_late_cloud_result(services, "d1", 5, "ganz anders").ok());
    EXPECT_TRUE(current_state(host)["deliveryOffer"].is_null()) << "a run that is no longer current";
    EXPECT_EQ(host.pill_shows, 0);
}

TEST_F(LateOffer, InTheApplicationWindowTheOfferStaysThere) {
    show_run(host, 4, "d1", "app");
    ASSERT_TRUE(apply_late_cloud_result(services, "d1", 4, "ganz anders").ok());
    EXPECT_EQ(current_state(host)["deliveryOffer"]["scope"], "app");
    EXPECT_EQ(host.pill_shows, 0);

    TestHost second;
    services.host = &second;
    services.clock = &second.clock.monotonic();
    services.wall = &second.clock;
    appearance = Json{{"enabled", false}};
    show_run(second, 2, "d1", "shortcut");
    ASSERT_TRUE(apply_late_cloud_result(services, "d1", 2, "ganz anders").ok());
    EXPECT_EQ(current_state(second)["deliveryOffer"]["scope"], "app") << "a disabled pill sends the offer to the window";
}

}  // namespace
}  // namespace orvi::dictation_flow
