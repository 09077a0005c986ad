// Sign-in against the loopback vendor peer: challenge, login, exchange, commit and events; the
// pending login's one use, its 900 s lifetime and its survival across a restart; reply faults.
#include "account_fixture.hpp"

namespace orvi::account::testing {
namespace {

using SignInTest = AccountTest;

TEST_F(SignInTest, FullSignInStoresTheSessionAndTellsTheOtherWindows) {
    const std::uint64_t epoch = store_->account_epoch();
    const std::size_t before = shell_.events().size();
    // The blanks around the address are deliberate: the reply and the stored record both carry it
    // trimmed.
    auto [ok, reply] = sign_in({" ada@example.org ", "sub-ada"});
    ASSERT_TRUE(ok) << reply.dump();
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["email"], "ada@example.org");
    EXPECT_EQ(reply["sub"], "sub-ada");
    EXPECT_EQ(reply["expiresIn"], 3600);
    EXPECT_EQ(reply["accountSwitch"], false);
    ASSERT_TRUE(reply["accessToken"].is_string());
    // Field order of the reply.
    EXPECT_EQ(reply.begin().key(), "ok");
    // The record keeps the refresh token and the identity but no access token. The peer forms the
    // token from the `sub` it was given, here `rt-sub-ada`.
    EXPECT_EQ(stored_session(), R"({"email":"ada@example.org","refresh_token":"rt-sub-ada","sub":"sub-ada"})");
    // Challenge and exchange together raise the epoch once, at the commit.
    EXPECT_EQ(store_->account_epoch(), epoch + 1);
    EXPECT_EQ(store_->session_presence(), credentials::SessionPresence::Present);
    auto events = events_since(before);
    // `main` signed in and has the reply, so just the other two windows get an event.
    ASSERT_EQ(events.size(), 2u);
    for (auto& [label, payload] : events) {
        EXPECT_NE(label, "main");
        EXPECT_EQ(payload, true);
    }
    auto [got, session] = invoke("get_auth_session", Json::object(), "pill");
    ASSERT_TRUE(got);
    EXPECT_EQ(session, OrderedJson::parse(R"({"email":"ada@example.org","sub":"sub-ada"})"));
}

TEST_F(SignInTest, ChallengeStoresThePendingLoginInTheCredentialStore) {
    auto [ok, reply] = invoke("auth_login_challenge");
    ASSERT_TRUE(ok);
    const std::string state = reply["state"];
    // 43 characters is what 32 bytes take in base64url without padding: 256 bits at 6 bits a
    // character, rounded up.
    EXPECT_EQ(state.size(), 43u);
    EXPECT_EQ(reply["challenge"].get<std::string>().size(), 43u);
    // Held for the direct read of the store below, which goes around the commands and their own
    // locking.
    auto guard = store_->lock_credentials();
    // The state is part of the entry's name, so the exchange can find the verifier with nothing
    // but the state it is handed.
    auto entry = store_->read_auth_credential("pkce-" + state);
    ASSERT_TRUE(entry.ok() && entry.value());
    auto doc = OrderedJson::parse(*entry.value());
    EXPECT_EQ(doc.begin().key(), "verifier");
    // The exchange later sends the stored verifier, so it must hash to the challenge that was
    // given out.
    EXPECT_EQ(pkce_challenge(doc["verifier"].get<std::string>()), reply["challenge"]);
    // 900 s in milliseconds. The clock moves only through `advance`, so the comparison can be
    // exact.
    EXPECT_EQ(doc["expires_at_ms"], time::unix_millis(platform_.clock().now()) + 900000);
}

TEST_F(SignInTest, MalformedStatesFailWithoutTouchingTheStores) {
    const std::size_t reads = vault_.read_count();
    // The first state is one character short of the 43 used above and the second is too long. The
    // last two have the right length but end in a character that is not allowed.
    for (std::string state : {std::string(42, 'a'), std::string(129, 'a'), std::string(42, 'a') + ".",
                              std::string(42, 'a') + "="}) {
        auto [ok, reply] = invoke("auth_exchange", Json{{"code", "c"}, {"state", state}});
        EXPECT_FALSE(ok);
        EXPECT_EQ(reply, kLoginStateUnknownText);
    }
    // The form of the state is checked before any lookup, so bad input costs no vault read.
    EXPECT_EQ(vault_.read_count(), reads);
}

TEST_F(SignInTest, APendingLoginIsRedeemedOnceEvenWhenTheFirstExchangeFails) {
    Started s = start_login({"ada@example.org", "sub-ada"});
    peer_.set_exchange_override(400, R"({"error":{"code":"code_invalid"}})");
    // The pending login is taken out before the peer's answer is known. This call fails because
    // the reply has no tokens, the next one because the state is gone, and the two texts keep
    // these apart.
    auto first = invoke("auth_exchange", Json{{"code", s.code}, {"state", s.state}});
    EXPECT_EQ(first, std::make_pair(false, OrderedJson(kNoTokensText)));
    auto second = invoke("auth_exchange", Json{{"code", s.code}, {"state", s.state}});
    EXPECT_EQ(second, std::make_pair(false, OrderedJson(kLoginStateUnknownText)));
    EXPECT_EQ(stored_session(), std::nullopt);
}

TEST_F(SignInTest, PendingLoginsExpireAfter900Seconds) {
    Started s = start_login({"ada@example.org", "sub-ada"});
    // The limit itself is already too late: at exactly 900 s the login is refused.
    advance(std::chrono::seconds(900));
    auto [ok, reply] = invoke("auth_exchange", Json{{"code", s.code}, {"state", s.state}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(reply, kLoginStateUnknownText);
}

TEST_F(SignInTest, ARestartFindsTheVerifierInTheStoreUntilItExpires) {
    Started fresh = start_login({"ada@example.org", "sub-ada"});
    // Two logins may wait side by side, each under its own state. Both start before the restart,
    // so neither is known to the new account state except through the store.
    Started stale = start_login({"ada@example.org", "sub-ada"});
    // A new process: the in-memory map is gone, the store stays.
    account_ = make_account();
    orvi::testing::FakeShell restarted;
    auto exchanged = run(auth_exchange(account_, runtime_, restarted, "main", fresh.code, fresh.state));
    EXPECT_TRUE(exchanged.ok);
    // The stored expiry is checked as well, so an entry that outlived the restart is not good for
    // longer than one in memory.
    advance(std::chrono::seconds(901));
    auto late = runtime_.block_on(auth_exchange(account_, runtime_, restarted, "main", stale.code, stale.state));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), kLoginStateUnknownText);
}

TEST_F(SignInTest, ExchangeReplyFaults) {
    struct Case {
        int status;
        std::string body;
        std::string want_prefix;
    };
    // A status other than 200 and tokens that are empty or not strings give the same text. A body
    // that is not JSON has its own prefix, and an access token without dots gets past the token
    // check and fails when its payload is read.
    const std::vector<Case> cases = {
        {400, "{}", kNoTokensText},
        {200, R"({"access_token":"","refresh_token":"r"})", kNoTokensText},
        {200, R"({"access_token":"a.e30.b","refresh_token":5})", kNoTokensText},
        {502, "<html>bad gateway</html>", kReplyUnreadablePrefix},
        {200, R"({"access_token":"nodots","refresh_token":"r"})", "Token hat kein JWT-Payload"},
    };
    for (const Case& c : cases) {
        // Each round needs a login of its own, because a failed exchange uses it up.
        Started s = start_login({"ada@example.org", "sub-ada"});
        peer_.set_exchange_override(c.status, c.body);
        auto [ok, reply] = invoke("auth_exchange", Json{{"code", s.code}, {"state", s.state}});
        EXPECT_FALSE(ok);
        // Compared by prefix, since some of the texts go on with details.
        EXPECT_EQ(reply.get<std::string>().rfind(c.want_prefix, 0), 0u) << c.body << " -> " << reply.dump();
    }
    EXPECT_EQ(stored_session(), std::nullopt);
}

TEST_F(SignInTest, AnUnreachableServiceFailsTheExchange) {
    Started s = start_login({"ada@example.org", "sub-ada"});
    AccountOptions options;
    options.service_base_url = "http://127.0.0.1:1/v1";
    auto offline = std::make_shared<AccountState>(store_, platform_.get(), options);
    // The pending login lives in the store as well, so the other state finds it.
    auto result = runtime_.block_on(auth_exchange(offline, runtime_, shell_, "main", s.code, s.state));
    ASSERT_FALSE(result.ok());
    // A failed connection is an error here, while a refresh that cannot reach the service answers
    // with an empty outcome and keeps the session.
    EXPECT_EQ(result.error().rfind(kExchangeFailedPrefix, 0), 0u) << result.error();
}

TEST_F(SignInTest, ACommitAfterTheEpochMovedIsRefused) {
    // Taken before the epoch is raised, the way a sign-in notes it at its start. The commit then
    // carries an outdated value, as if the account had changed during the exchange.
    const std::uint64_t epoch = store_->account_epoch();
    store_->raise_account_epoch();
    auto committed = commit_session(*account_, R"({"refresh_token":"r"})", epoch);
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error(), credentials::kAccountChangedText);
    EXPECT_EQ(stored_session(), std::nullopt);
}

TEST_F(SignInTest, AStoreFailureOfTheChallengeIsTheCommandError) {
    vault_.set_failure(platform::SimulatedCredentialVault::Failure::WriteFails);
    auto [ok, reply] = invoke("auth_login_challenge");
    EXPECT_FALSE(ok);
    // The verifier must be stored before the challenge is answered, so no state is handed out for
    // a login that was not saved.
    EXPECT_EQ(reply, platform::kVaultWriteFailedText);
}

}  // namespace
}  // namespace orvi::account::testing
