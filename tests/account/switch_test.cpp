// Account switching: a sign-in of another account waits for confirmation; confirm, reject,
// expiry after 600 s, a sign-out in between, and sign-ins that never ask.
#include "account_fixture.hpp"

namespace orvi::account::testing {
namespace {

class SwitchTest : public AccountTest {
protected:
    void signed_in_as_a() { ASSERT_TRUE(sign_in({"a@x.org", "A"}).first); }
    // The record a sign-in as A leaves behind. Comparing against it shows that a waiting, late or
    // rejected switch changed nothing.
    const std::string kSessionA = R"({"email":"a@x.org","refresh_token":"rt-A","sub":"A"})";
};

TEST_F(SwitchTest, AnotherAccountWaitsAndConfirmingStoresIt) {
    signed_in_as_a();
    const std::uint64_t epoch = store_->account_epoch();
    const std::size_t before = shell_.events().size();
    auto [ok, reply] = sign_in({"b@x.org", "B"});
    // The command succeeds although the reply's own `ok` is false: the exchange worked, but nobody
    // is signed in yet. The access token is held back until the switch is confirmed.
    ASSERT_TRUE(ok) << reply.dump();
    EXPECT_EQ(reply.dump(),
              R"({"ok":false,"accessToken":null,"expiresIn":null,"email":"b@x.org","sub":null,"accountSwitch":true})");
    EXPECT_EQ(stored_session(), kSessionA);
    // Waiting is not an account change, so epoch, record and windows all stay as they were.
    EXPECT_EQ(store_->account_epoch(), epoch);
    EXPECT_EQ(events_since(before).size(), 0u);

    // One second inside the limit of 600.
    advance(std::chrono::seconds(599));
    auto [confirmed, done] = invoke("auth_confirm_account_switch");
    ASSERT_TRUE(confirmed) << done.dump();
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(done["sub"], "B");
    // Still the 3600 of the exchange, without the 599 s that passed while the switch waited.
    EXPECT_EQ(done["expiresIn"], 3600);
    EXPECT_EQ(done["accountSwitch"], false);
    EXPECT_EQ(stored_session(), R"({"email":"b@x.org","refresh_token":"rt-B","sub":"B"})");
    EXPECT_EQ(store_->account_epoch(), epoch + 1);
    EXPECT_EQ(events_since(before).size(), 2u);
}

TEST_F(SwitchTest, ConfirmingTooLateFailsAndDiscardsTheRecord) {
    signed_in_as_a();
    ASSERT_TRUE(sign_in({"b@x.org", "B"}).first);
    advance(std::chrono::seconds(601));
    // The late attempt takes the record out as it fails, so the second one finds nothing and gets
    // the other text.
    EXPECT_EQ(invoke("auth_confirm_account_switch"), std::make_pair(false, OrderedJson(kSwitchExpiredText)));
    EXPECT_EQ(invoke("auth_confirm_account_switch"), std::make_pair(false, OrderedJson(kNoPendingSwitchText)));
    EXPECT_EQ(stored_session(), kSessionA);
}

TEST_F(SwitchTest, ASessionChangeInBetweenMakesTheConfirmationFail) {
    signed_in_as_a();
    ASSERT_TRUE(sign_in({"b@x.org", "B"}).first);
    // Writes the very same text and still raises the epoch. The confirmation fails on the epoch
    // alone; comparing the records would have let it through.
    ASSERT_TRUE(invoke("set_auth_session", Json{{"value", kSessionA}}).first);
    EXPECT_EQ(invoke("auth_confirm_account_switch"),
              std::make_pair(false, OrderedJson(kAccountChangedDuringLoginText)));
    EXPECT_EQ(stored_session(), kSessionA);
    // `auth_logout` discards the waiting record itself: nothing is left to confirm.
    ASSERT_TRUE(sign_in({"b@x.org", "B"}).first);
    ASSERT_TRUE(invoke("auth_logout").first);
    EXPECT_EQ(invoke("auth_confirm_account_switch"), std::make_pair(false, OrderedJson(kNoPendingSwitchText)));
}

TEST_F(SwitchTest, OnlyTheLatestSwitchWaits) {
    signed_in_as_a();
    ASSERT_TRUE(sign_in({"b@x.org", "B"}).first);
    // Replaces the waiting switch to B, whose tokens are dropped and can no longer be confirmed.
    ASSERT_TRUE(sign_in({"c@x.org", "C"}).first);
    EXPECT_EQ(pending_switch_email(*account_), "c@x.org");
    ASSERT_TRUE(invoke("auth_confirm_account_switch").first);
    EXPECT_EQ(stored_session(), R"({"email":"c@x.org","refresh_token":"rt-C","sub":"C"})");
}

TEST_F(SwitchTest, RejectDropsTheWaitingRecordAndAlwaysAnswersNull) {
    // With nothing waiting the answer is the same null, so a window may reject without asking
    // first.
    EXPECT_EQ(invoke("auth_reject_account_switch"), std::make_pair(true, OrderedJson()));
    signed_in_as_a();
    ASSERT_TRUE(sign_in({"b@x.org", "B"}).first);
    EXPECT_EQ(invoke("auth_reject_account_switch"), std::make_pair(true, OrderedJson()));
    EXPECT_FALSE(pending_switch_email(*account_).has_value());
    EXPECT_EQ(stored_session(), kSessionA);
    // `pill` is outside the gate of this command.
    EXPECT_FALSE(invoke("auth_reject_account_switch", Json::object(), "pill").first);
}

TEST_F(SwitchTest, SignInsThatNeverAsk) {
    struct Case {
        std::string stored;
        VendorPeer::Account who;
    };
    // The question is asked only when the stored record and the new token both have a `sub` and
    // the two differ. If either is missing or the record cannot be read, there is nothing to
    // compare and the new session replaces the old one at once.
    const std::vector<Case> cases = {
        {R"({"refresh_token":"r","email":"a@x.org"})", {"b@x.org", "B"}},  // stored record without sub
        {R"({"refresh_token":"r","sub":"A"})", {"b@x.org", ""}},           // new token without sub
        {R"({"refresh_token":"r","sub":"A"})", {"other@x.org", "A"}},      // same account
        {"not json", {"b@x.org", "B"}},
    };
    for (const Case& c : cases) {
        store_session(c.stored);
        auto [ok, reply] = sign_in(c.who);
        ASSERT_TRUE(ok) << reply.dump();
        EXPECT_EQ(reply["accountSwitch"], false) << c.stored;
        EXPECT_EQ(reply["ok"], true);
        // The new email in the record proves that the session was stored without a confirmation,
        // also for the same account under another address.
        EXPECT_EQ(OrderedJson::parse(*stored_session())["email"], c.who.email);
    }
}

}  // namespace
}  // namespace orvi::account::testing
