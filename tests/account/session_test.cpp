// The session record commands: get (trimming, presence, unreadable), set (marker, blanks,
// events) and sign-out (pending switch, dictation reset, store failure).
#include "account_fixture.hpp"

namespace orvi::account::testing {
namespace {

using SessionTest = AccountTest;
using credentials::SessionPresence;

TEST_F(SessionTest, GetAnswersTheTrimmedIdentityOrNull) {
    struct Case {
        std::optional<std::string> record;
        std::string want;  // the reply as JSON text
        SessionPresence presence;
    };
    // The reply needs an email that is not blank after trimming; `sub` alone gives null, and a
    // missing `sub` is answered as null beside the email. Presence follows the record, not its
    // content: the array has no identity to give and is still `Present`.
    const std::vector<Case> cases = {
        {std::nullopt, "null", SessionPresence::Absent},
        {R"({"refresh_token":"r","sub":"s"})", "null", SessionPresence::Present},
        {R"({"email":"  a@x.org ","refresh_token":"r"})", R"({"email":"a@x.org","sub":null})", SessionPresence::Present},
        {R"({"email":"a@x.org","sub":"s"})", R"({"email":"a@x.org","sub":"s"})", SessionPresence::Present},
        {R"({"email":"   ","sub":"s"})", "null", SessionPresence::Present},
        {R"(["a@x.org"])", "null", SessionPresence::Present},
    };
    for (const Case& c : cases) {
        store_session(c.record.value_or(""));
        auto [ok, reply] = invoke("get_auth_session");
        EXPECT_TRUE(ok);
        EXPECT_EQ(reply.dump(), c.want) << c.record.value_or("(none)");
        EXPECT_EQ(store_->session_presence(), c.presence);
    }
    store_session("{not json");
    // Text that is not JSON is a command error, while valid JSON of the wrong shape, such as the
    // array above, is answered with null.
    EXPECT_EQ(invoke("get_auth_session"), std::make_pair(false, OrderedJson(kSessionUnreadableText)));
}

TEST_F(SessionTest, SetWritesTheTextAndTellsTheOthersWhetherASessionExists) {
    struct Case {
        std::string value;
        std::optional<std::string> stored;
        SessionPresence presence;
        bool payload;
    };
    // The value is stored as it comes, without trimming or a check of its content. Three blanks
    // are therefore a stored record with presence `Present`, yet the other windows are told false,
    // because blank text is no session to work with.
    const std::vector<Case> cases = {
        {R"({"email":"a@x.org","refresh_token":"r"})", R"({"email":"a@x.org","refresh_token":"r"})",
         SessionPresence::Present, true},
        {"", std::nullopt, SessionPresence::Absent, false},
        {"   ", "   ", SessionPresence::Present, false},
    };
    for (const Case& c : cases) {
        const std::uint64_t epoch = store_->account_epoch();
        const std::size_t before = shell_.events().size();
        auto [ok, reply] = invoke("set_auth_session", Json{{"value", c.value}}, "chat-1");
        EXPECT_TRUE(ok) << reply.dump();
        EXPECT_TRUE(reply.is_null());
        // Each write raises the epoch, whatever the value, so a refresh or a waiting account
        // switch from before it can no longer be stored.
        EXPECT_EQ(store_->account_epoch(), epoch + 1);
        EXPECT_EQ(store_->session_presence(), c.presence);
        auto events = events_since(before);
        // Three windows less the caller `chat-1`.
        ASSERT_EQ(events.size(), 2u);
        for (auto& [label, payload] : events) {
            EXPECT_NE(label, "chat-1");
            EXPECT_EQ(payload, c.payload);
        }
        EXPECT_EQ(stored_session(), c.stored);
    }
    // Looks the record up under its full vault name. Changing that name would leave sessions that
    // are already stored unfound.
    const auto target = vault_.peek(std::string("auth:session.") + credentials::kServiceName);
    ASSERT_TRUE(target.has_value());
}

TEST_F(SessionTest, LogoutDropsAWaitingSwitchRemovesTheRecordAndResetsTheDictation) {
    store_session(R"({"email":"a@x.org","refresh_token":"r","sub":"A"})");
    {
        // The inner block frees the guard before `auth_logout` runs, since sign-out takes the same
        // lock to drop the waiting switch.
        auto guard = account_->pending_switch.lock();
        **guard = PendingAccountSwitch{};
    }
    const std::size_t before = shell_.events().size();
    auto [ok, reply] = invoke("auth_logout");
    EXPECT_TRUE(ok) << reply.dump();
    EXPECT_EQ(stored_session(), std::nullopt);
    EXPECT_EQ(store_->session_presence(), SessionPresence::Absent);
    EXPECT_FALSE(pending_switch_email(*account_).has_value());
    // Looks at the guarded value itself, beside the answer of `pending_switch_email`.
    EXPECT_FALSE(account_->pending_switch.lock().value()->has_value());
    EXPECT_EQ(resets_, 1);
    auto events = events_since(before);
    ASSERT_EQ(events.size(), 2u);
    for (auto& [label, payload] : events) {
        EXPECT_NE(label, "main");
        EXPECT_EQ(payload, false);
    }
}

TEST_F(SessionTest, LogoutWithAFailedResetStillTellsTheOthersAndAnswersTheResetError) {
    store_session(R"({"refresh_token":"r"})");
    reset_result_ = fail("reset failed");
    const std::size_t before = shell_.events().size();
    // The reset runs after the record is removed, so its error does not mean that the user is
    // still signed in: the record is gone and the other windows were told.
    EXPECT_EQ(invoke("auth_logout"), std::make_pair(false, OrderedJson("reset failed")));
    EXPECT_EQ(events_since(before).size(), 2u);
    EXPECT_EQ(stored_session(), std::nullopt);
}

TEST_F(SessionTest, LogoutWhenTheStoreCannotBeWrittenFailsWithoutEventButRaisesTheEpoch) {
    store_session(R"({"refresh_token":"r"})");
    const std::uint64_t epoch = store_->account_epoch();
    const std::size_t before = shell_.events().size();
    // Set once the record is in place, so it is the removal that fails.
    vault_.set_failure(platform::SimulatedCredentialVault::Failure::WriteFails);
    auto [ok, reply] = invoke("auth_logout");
    EXPECT_FALSE(ok);
    EXPECT_EQ(reply, platform::kVaultWriteFailedText);
    // Nobody is told and the dictation is not reset, because both steps follow a removal that
    // worked.
    EXPECT_EQ(events_since(before).size(), 0u);
    EXPECT_EQ(resets_, 0);
    // The epoch rises even so, which means a refresh begun before the failed sign-out cannot store
    // its result.
    EXPECT_EQ(store_->account_epoch(), epoch + 1);
}

TEST_F(SessionTest, CommandsRefuseWindowsOutsideTheirGate) {
    // `pill` may read the session but may not end it.
    auto [ok, reply] = invoke("auth_logout", Json::object(), "pill");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(invoke("get_auth_session", Json::object(), "pill").first);
    EXPECT_FALSE(invoke("set_auth_session", Json::object(), "main").first);  // value missing
}

}  // namespace
}  // namespace orvi::account::testing
