// Token refresh and the access-token cache against the vendor peer: outcomes per reply, rotation,
// cache lifetimes and epochs, one request for a storm of callers, and no deadlock when sign-out,
// refresh and cloud requests run at once.
#include <algorithm>
#include <thread>

#include "account_fixture.hpp"
#include "support/eventually.hpp"

namespace orvi::account::testing {
namespace {

// Tests that expect an error value call `runtime_.block_on` themselves and look at the result,
// because these helpers hand back a bare `RefreshOutcome` that has no error text.
class RefreshTest : public AccountTest {
protected:
    // Writes the record straight into the store, with no sign-in before it, so the refresh token
    // is known to be `rt-1`. Tests that compare epochs read the epoch after this call, so that the
    // write itself is not counted.
    void signed_in() { store_session(R"({"email":"a@x.org","refresh_token":"rt-1","sub":"A"})"); }
    RefreshOutcome cached() { return run(cached_access_token(account_, runtime_)); }
    RefreshOutcome forced() { return run(force_refresh_access_token(account_, runtime_)); }
    // `window` is the label of the asking window. It gets no `auth-session-changed` event, since
    // it learns the end of the session from the outcome.
    RefreshOutcome forced_by(const std::string& window) {
        return run(force_refresh_access_token(account_, runtime_, window));
    }
};

TEST_F(RefreshTest, OutcomesPerReply) {
    struct Case {
        int status;
        std::string body;
        bool ok, expired, session_kept;
    };
    // Of these replies only the 401 ends the session. A 200 with an empty access token counts as a
    // passing failure, just like the 500: not ok, not expired, record kept.
    const std::vector<Case> cases = {
        {200, R"({"access_token":"t","expires_in":30})", true, false, true},
        {200, R"({"access_token":""})", false, false, true},
        {500, R"({"error":{}})", false, false, true},
        {401, "{}", false, true, false},
    };
    for (const Case& c : cases) {
        // Stored anew in each round, because a 401 round leaves no session behind.
        signed_in();
        peer_.set_refresh_reply({c.status, c.body});
        const std::uint64_t epoch = store_->account_epoch();
        RefreshOutcome got = forced();
        EXPECT_EQ(got.ok, c.ok) << c.body;
        EXPECT_EQ(got.expired, c.expired) << c.body;
        EXPECT_EQ(stored_session().has_value(), c.session_kept) << c.body;
        // Removing the session raises the epoch by exactly one; a kept session leaves it alone,
        // whether the refresh worked or not.
        EXPECT_EQ(store_->account_epoch(), c.session_kept ? epoch : epoch + 1);
        if (c.ok) {
            // The reply said 30 s and the outcome says 60: shorter lifetimes are raised to 60.
            EXPECT_EQ(got.expires_in_s, 60);
        }
    }
    EXPECT_EQ(peer_.last_refresh_token(), "rt-1");
    signed_in();
    // A 200 whose body is not JSON is an error of the whole call, not an outcome with `ok` false.
    // The text after the prefix may vary, so `rfind(prefix, 0) == 0` checks just the start.
    peer_.set_refresh_reply({200, "<html>"});
    auto unreadable = runtime_.block_on(force_refresh_access_token(account_, runtime_));
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().rfind(kReplyUnreadablePrefix, 0), 0u);
}

// A session the service no longer accepts ends in every window: the one that asked learns it from
// the outcome, every other one (all of them when the core itself asked, for a dictation or a text
// action) from `auth-session-changed` false. A passing failure tells nobody.
TEST_F(RefreshTest, ASessionEndedByTheServiceIsToldToTheOtherWindows) {
    struct Case {
        std::string caller;
        int status;
        std::vector<std::string> told;
    };
    // An empty caller stands for the core itself, so all three windows are told; a named caller is
    // missing from its own list. For status 500 and for a successful refresh the list stays empty.
    const std::vector<Case> cases = {
        {"", 401, {"chat-1", "main", "pill"}},
        {"chat-1", 401, {"main", "pill"}},
        {"", 500, {}},
        {"pill", 200, {}},
    };
    for (const Case& c : cases) {
        signed_in();
        peer_.set_refresh_reply({c.status, c.status == 200 ? R"({"access_token":"t"})" : "{}"});
        // Counted after `signed_in()`, so that just the events of the refresh are compared.
        const std::size_t before = shell_.events().size();
        (void)forced_by(c.caller);
        std::vector<std::string> told;
        for (auto& [label, payload] : events_since(before)) {
            EXPECT_EQ(payload, OrderedJson(false)) << label;
            told.push_back(label);
        }
        // Sorted because the order in which windows are told is not part of the rule.
        std::sort(told.begin(), told.end());
        EXPECT_EQ(told, c.told) << "caller '" << c.caller << "', status " << c.status;
    }
    // The command passes its window on.
    signed_in();
    peer_.set_refresh_reply({401, "{}"});
    const std::size_t before = shell_.events().size();
    auto [ok, reply] = invoke("auth_refresh", Json{{"force", false}}, "pill");
    ASSERT_TRUE(ok) << reply.dump();
    // The default is false, so a reply without the field fails here as well. True shows that the
    // 401 reached the command although `force` was false.
    EXPECT_EQ(reply.value("expired", false), true);
    auto events = events_since(before);
    std::vector<std::string> told;
    for (auto& [label, payload] : events) told.push_back(label);
    std::sort(told.begin(), told.end());
    // `pill` asked and is left out, as with `forced_by`.
    EXPECT_EQ(told, (std::vector<std::string>{"chat-1", "main"}));
}

TEST_F(RefreshTest, NoRequestWithoutAUsableRefreshToken) {
    // A default outcome is neither ok nor expired: having no session to refresh is not an error
    // and does not count as a session that ran out.
    EXPECT_EQ(forced(), RefreshOutcome{});  // nothing stored
    // A refresh token that is not a string is treated like a missing one, although the record
    // itself is valid JSON.
    store_session(R"({"refresh_token":5,"sub":"A"})");
    EXPECT_EQ(forced(), RefreshOutcome{});
    store_session("not json");
    // A record that cannot be parsed is an error, in contrast to the two cases above.
    auto unreadable = runtime_.block_on(force_refresh_access_token(account_, runtime_));
    EXPECT_EQ(unreadable.error(), kSessionUnreadableText);
    // Covers all three cases: none of them got as far as the peer.
    EXPECT_EQ(peer_.refresh_count(), 0);
}

TEST_F(RefreshTest, UnreachableServiceKeepsTheSession) {
    signed_in();
    AccountOptions options;
    options.service_base_url = "http://127.0.0.1:1/v1";
    // A second state over the same store, so `stored_session()` shows what the failed refresh left
    // behind.
    auto offline = std::make_shared<AccountState>(store_, platform_.get(), options);
    // No connection means no verdict on the token, so the outcome is the empty one and `expired`
    // stays false.
    EXPECT_EQ(run(force_refresh_access_token(offline, runtime_)), RefreshOutcome{});
    EXPECT_TRUE(stored_session().has_value());
    options.service_base_url = "http://example.org/v1";
    auto refused = std::make_shared<AccountState>(store_, platform_.get(), options);
    // Plain http to a host other than the local one is refused with an error, where a failed
    // connection gives an empty outcome.
    EXPECT_EQ(runtime_.block_on(cached_access_token(refused, runtime_)).error(), "http ist nur für localhost erlaubt");
}

// The service handles the refresh (using up the refresh token) and then resets the kept-alive
// connection: the refresh is a passing failure, it is not sent again with the used-up token,
// and the session stays.
TEST_F(RefreshTest, AResetAfterTheServiceHandledTheRefreshIsReportedAndNotResent) {
    signed_in();
    // This refresh opens the connection that is reset later. Without a pooled connection the case
    // of a kept-alive one going dead would not be tested.
    ASSERT_TRUE(forced().ok);
    ASSERT_EQ(peer_.connections(), 1);  // kept alive in the pool for the next refresh
    const std::uint64_t epoch = store_->account_epoch();
    peer_.reset_next_refresh();
    EXPECT_EQ(forced(), RefreshOutcome{});
    // One for the refresh that worked and one for the reset one. An automatic retry after the
    // dropped connection would make it 3.
    EXPECT_EQ(peer_.refresh_count(), 2);  // the used-up token never went out again
    EXPECT_EQ(stored_session(), R"({"email":"a@x.org","refresh_token":"rt-1","sub":"A"})");
    EXPECT_EQ(store_->account_epoch(), epoch);
}

TEST_F(RefreshTest, RotationReplacesTheRefreshTokenAndKeepsTheIdentity) {
    signed_in();
    peer_.set_refresh_reply({200, R"({"access_token":"t","refresh_token":"rt-2"})"});
    const std::uint64_t epoch = store_->account_epoch();
    EXPECT_TRUE(forced().ok);
    // Just the refresh token is replaced; `email` and `sub` are carried over from the old record,
    // as the reply does not name them.
    EXPECT_EQ(stored_session(), R"({"email":"a@x.org","refresh_token":"rt-2","sub":"A"})");
    // The account is still the same, so work that holds the current epoch stays valid across a
    // rotation.
    EXPECT_EQ(store_->account_epoch(), epoch);
}

TEST_F(RefreshTest, ARotationThatCannotBeSavedEndsTheSession) {
    signed_in();
    peer_.set_refresh_reply({200, R"({"access_token":"t","refresh_token":"rt-2"})"});
    // Set after `signed_in()`, so the first record can still be written. From here on both the
    // save of `rt-2` and the removal that follows it fail.
    vault_.set_failure(platform::SimulatedCredentialVault::Failure::WriteFails);
    auto result = runtime_.block_on(force_refresh_access_token(account_, runtime_));
    // Even the removal marker cannot be written: both errors are told.
    ASSERT_FALSE(result.ok());
    // The same vault text appears twice, once for the save and once for the removal, joined by `;
    // logout failed: `.
    EXPECT_EQ(result.error(), std::string(platform::kVaultWriteFailedText) + "; logout failed: " +
                                  platform::kVaultWriteFailedText);
    // The session counts as absent even though the vault took neither write, so the old token is
    // not offered as a live session.
    EXPECT_EQ(store_->session_presence(), credentials::SessionPresence::Absent);
}

TEST_F(RefreshTest, CacheLifetimes) {
    signed_in();
    peer_.set_refresh_reply({200, R"({"access_token":"t","expires_in":3600})"});
    // The call that fetches the token reports the full lifetime; the margin comes off in later
    // answers from the cache.
    EXPECT_EQ(cached().expires_in_s, 3600);
    advance(std::chrono::seconds(100));
    RefreshOutcome hit = cached();
    // 3600 s minus the 100 s gone by minus a margin of 30 s gives 3470.
    EXPECT_EQ(hit.expires_in_s, 3470);
    EXPECT_EQ(hit.access_token, "t");
    // The second call was answered from the cache.
    EXPECT_EQ(peer_.refresh_count(), 1);

    peer_.set_refresh_reply({200, R"({"access_token":"short","expires_in":45})"});
    // A forced call passes over a cached token that is still good and puts the new one in its
    // place.
    EXPECT_EQ(forced().access_token, "short");
    // The 45 s are raised to 60, and the margin of 30 leaves 30 s of use. After 29 s the token is
    // still handed out.
    advance(std::chrono::seconds(29));
    EXPECT_EQ(cached().access_token, "short");
    advance(std::chrono::seconds(1));
    cached();
    // At exactly 30 s the entry no longer counts, so `cached()` made the third request.
    EXPECT_EQ(peer_.refresh_count(), 3);
}

TEST_F(RefreshTest, ANewSignInMakesTheCachedTokenUnusable) {
    signed_in();
    peer_.set_refresh_reply({200, R"({"access_token":"old"})"});
    EXPECT_EQ(cached().access_token, "old");
    ASSERT_TRUE(sign_in({"b@x.org", "A"}).first);  // same account: replaces without asking
    peer_.set_refresh_reply({200, R"({"access_token":"new"})"});
    // The access token from the sign-in is not put into the cache, and the old entry is not used:
    // the call goes to the peer with the new session's `rt-A`.
    EXPECT_EQ(cached().access_token, "new");
    EXPECT_EQ(peer_.last_refresh_token(), "rt-A");
}

TEST_F(RefreshTest, AnEpochChangeDuringTheRoundTripStoresNothing) {
    signed_in();
    peer_.set_refresh_reply({200, R"({"access_token":"t","refresh_token":"rt-2"})"});
    // The peer holds its answer back, which fixes the order: request sent, sign-out done, answer
    // received.
    peer_.hold_refreshes();
    std::thread sign_out([this] {
        // Signs out while the refresh waits for its answer.
        EXPECT_TRUE(orvi::testing::eventually([this] { return peer_.refreshes_waiting() == 1; }));
        // Sign-out has to finish while the refresh is still waiting. If it needed a lock that the
        // refresh keeps during the round trip, `release_refreshes` would not be reached and the
        // test would hang.
        EXPECT_TRUE(runtime_.block_on(auth_logout(account_, runtime_, shell_, "main")).ok());
        peer_.release_refreshes();
    });
    auto result = runtime_.block_on(cached_access_token(account_, runtime_));
    sign_out.join();
    ASSERT_FALSE(result.ok());
    // The peer's answer was good, but it belongs to the epoch before the sign-out, so both tokens
    // are dropped. Storing `rt-2` would bring the signed-out session back.
    EXPECT_EQ(result.error(), credentials::kAccountChangedText);
    EXPECT_EQ(stored_session(), std::nullopt);
    // The lock must be free at once, and the cache behind it must be empty.
    EXPECT_FALSE(account_->token_cache.try_lock().value()->has_value());
}

TEST_F(RefreshTest, AStormOfCallersMakesExactlyOneRequest) {
    signed_in();
    // Keeps the first request open long enough for the other callers to arrive while it runs.
    peer_.set_refresh_delay(std::chrono::milliseconds(200));
    constexpr int kCallers = 24;
    std::vector<std::thread> callers;
    // Sized before the threads start, so each one writes its own element and the vector is not
    // moved under them. The joins come before the first read.
    std::vector<RefreshOutcome> outcomes(kCallers);
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([this, i, &outcomes] { outcomes[i] = cached(); });
    }
    for (auto& t : callers) t.join();
    // Callers that waited take the token of the first request instead of sending their own.
    EXPECT_EQ(peer_.refresh_count(), 1);
    for (const RefreshOutcome& o : outcomes) {
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.access_token, outcomes[0].access_token);
    }
}

TEST_F(RefreshTest, ForcedCallsEachMakeTheirOwnRequestOneAfterTheOther) {
    signed_in();
    peer_.set_refresh_delay(std::chrono::milliseconds(100));
    std::thread other([this] { EXPECT_TRUE(forced().ok); });
    EXPECT_TRUE(forced().ok);
    other.join();
    // Forced calls do not share a result: the one that comes second still asks the peer.
    EXPECT_EQ(peer_.refresh_count(), 2);
}

TEST_F(RefreshTest, SignOutRefreshAndCloudRequestsTogetherNeverDeadlock) {
    peer_.set_refresh_delay(std::chrono::milliseconds(5));
    std::vector<std::thread> threads;
    threads.emplace_back([this] {
        for (int i = 0; i < 15; ++i) {
            // Stored again in each round, so that sign-out has a record to remove and the
            // refreshes at times find a token.
            store_session(R"({"refresh_token":"rt","sub":"A"})");
            (void)runtime_.block_on(auth_logout(account_, runtime_, shell_, "main"));
        }
    });
    // Thread 0 forces refreshes; the other two mix cached tokens with reads of the session, so the
    // token cache and the credential lock are used from several sides at once.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 15; ++i) {
                // Any answer will do: errors of a moved epoch are expected; a hang is the fault.
                if (t == 0) {
                    (void)runtime_.block_on(force_refresh_access_token(account_, runtime_));
                } else {
                    (void)runtime_.block_on(cached_access_token(account_, runtime_));
                    (void)runtime_.block_on(get_auth_session(account_, runtime_));
                }
            }
        });
    }
    // A deadlock shows up as a join that does not return, not as a failed expectation.
    for (auto& t : threads) t.join();
    // Everything released: the locks are free again.
    EXPECT_TRUE(store_->lock_credentials().ok());
    // `try_lock` reports a lock left behind at once, where waiting for it would hang.
    EXPECT_TRUE(account_->token_cache.try_lock().ok());
}

TEST_F(RefreshTest, CommandAnswersTheReplyShape) {
    signed_in();
    peer_.set_refresh_reply({200, R"({"access_token":"t","expires_in":600})"});
    auto [ok, reply] = invoke("auth_refresh", Json{{"force", false}}, "pill");
    ASSERT_TRUE(ok) << reply.dump();
    // Compared as text, so the names and the order of the fields are checked along with the
    // values.
    EXPECT_EQ(reply.dump(), R"({"ok":true,"accessToken":"t","expiresIn":600,"expired":false})");
    EXPECT_FALSE(invoke("auth_refresh", Json::object(), "pill").first);  // force is required
}

}  // namespace
}  // namespace orvi::account::testing
