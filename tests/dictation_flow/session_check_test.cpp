// The cloud leg after the service refused the upload's token (401), against a loopback vendor
// service that answers both the upload and the session refresh: the session is checked at once.
// Rejected, it ends (the windows hear of it) and the run asks to sign in; accepted, the failure
// opens no window of the service memory and the next run goes up with the new token; a refresh
// without an answer is no reason to sign in. A cloud block opened by "unauthorized" is never
// reported as a lack of credits.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "../transport/vendor_peer.hpp"
#include "account/detail/account.hpp"
#include "credentials/credential_store.hpp"
#include "dictation_flow/detail/cloud_leg.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "dictation_flow/detail/service_memory.hpp"
#include "platform/detail/credential_vault.hpp"
#include "platform/detail/platform.hpp"
#include "support/fake_shell.hpp"
#include "support/small_runtime.hpp"
#include "support/temp_dir.hpp"
#include "transport/detail/cloud_request.hpp"

namespace orvi::dictation_flow {
namespace {

using transport::testing::http_reply;
using transport::testing::ServerConnection;
using transport::testing::ServerRequest;
using transport::testing::VendorPeer;

// The stored session holds a refresh token and no access token, so the first access token has to
// be fetched from /auth/refresh. That fetch counts among the requests the tests add up.
const std::string kSession = R"({"email":"ada@example.test","refresh_token":"r-1","sub":"u-1"})";

// Member order carries meaning here. The peer's handler reads the two atomics, so they are
// declared before it and outlive it; the store is built on the vault, and the flow state keeps
// pointers into the clock. Several closures capture this, so the fixture has to stay at one
// address while they are in use.
struct AtTheService {
    // What /auth/refresh answers: 200 a new token, anything else that status.
    std::atomic<int> refresh_status{200};
    // Counts down with each upload and keeps going below zero. With 1, the first upload sees 1 and
    // is refused, the second sees 0 and is accepted, as are those that see -1 and less.
    std::atomic<int> refused_uploads{1};  // the first uploads answered 401
    VendorPeer peer{[this](ServerConnection& c, const ServerRequest& r, int) {
        // Told apart by the end of the path alone; any other target is treated as an upload.
        if (r.target.ends_with("/auth/refresh")) {
            const int status = refresh_status.load();
            if (status == 200) {
                c.send(http_reply(200, "OK", {"Content-Type: application/json"},
                                  R"({"access_token":"tok-new","expires_in":3600})"));
            } else {
                // The body is the same for 401 and 503, so only the status separates a rejected
                // session from a refresh that decided nothing.
                c.send(http_reply(status, "No", {"Content-Type: application/json"},
                                  R"({"error":{"code":"session_expired"}})"));
            }
            return;
        }
        if (refused_uploads.fetch_sub(1) > 0) {
            c.send(http_reply(401, "Unauthorized", {"Content-Type: application/json"},
                              R"({"error":{"code":"not_authenticated"}})"));
            return;
        }
        c.send(http_reply(
            200, "OK", {"Content-Type: application/json"},
            R"({"text":"Hallo","recipe_id":"r1","slot":"transcription","credits_used":1,"total_ms":9,"stages":[]})"));
    }};

    orvi::testing::TempDir folder;
    platform::SimulatedPlatform platform{folder.path()};
    platform::SimulatedCredentialVault vault;
    std::shared_ptr<credentials::CredentialStore> store = std::make_shared<credentials::CredentialStore>(vault);
    orvi::testing::FakeShell shell;
    std::shared_ptr<account::AccountState> account;
    runtime::Runtime rt{orvi::testing::small_runtime()};
    std::shared_ptr<http::HttpClient> client = transport::testing::loopback_client();
    std::string ogg = transport::testing::tone_ogg(16000);
    ManualClock clock;
    // The epoch is read from the store on each call, not fixed at construction, so the flow state
    // sees the account move on when a session ends in the middle of a run.
    State flow{FlowEnvironment{&clock.monotonic(), &clock, [this] { return store->account_epoch(); }}};

    AtTheService() {
        shell::WindowSpec spec;
        spec.label = "chat-1";
        (void)shell.create_window(spec);
        account::AccountOptions options;
        const std::string upload = peer.url();
        // The account code needs the base that the refresh path hangs from, while the peer gives
        // the full upload address. Cutting the 11 characters of "/transcribe" turns a path such as
        // /v1/transcribe into /v1. This relies on the address ending in exactly that suffix.
        options.service_base_url = upload.substr(0, upload.size() - std::string("/transcribe").size());
        options.windows = &shell;
        account = std::make_shared<account::AccountState>(store, platform.get(), std::move(options));
        // Held to the end of the constructor, so the session is written under the credential lock.
        // The check below is an EXPECT because fatal gtest assertions cannot be used in a
        // constructor.
        auto guard = store->lock_credentials();
        EXPECT_TRUE(store->write_auth_credential(credentials::kSessionId, kSession).ok());
    }

    // Wires the leg to the real account, store and upload code, with only the service simulated.
    // The plain token call can be met from the cache; the forced one goes to /auth/refresh, which
    // is how the session gets checked after a 401.
    CloudLegServices services() {
        CloudLegServices s;
        s.access_token = [this] { return account::cached_access_token(account, rt); };
        s.force_access_token = [this] { return account::force_refresh_access_token(account, rt); };
        s.session_presence = [this] { return store->session_presence(); };
        s.account_epoch = [this] { return store->account_epoch(); };
        // A coroutine lambda reads its captures through the closure object, not from its own
        // frame, so the closure must stay alive until the task has finished.
        s.transcribe = [this](transport::TranscribeRecordingCall call) -> runtime::Task<CloudLegResult> {
            transport::CloudTranscriptionCall upload;
            upload.client = client;
            upload.endpoint_url = peer.url();
            upload.ogg_bytes = transport::testing::shared_bytes(ogg);
            // Has to agree with the length given to tone_ogg above.
            upload.sample_count = 16000;
            upload.request = std::move(call.request);
            // A new flag for each upload, so no format preference carries over from one run to the
            // next.
            upload.prefer_wav = std::make_shared<std::atomic<bool>>(false);
            auto answered = co_await transport::request_transcription(std::move(upload));
            // The transport error is handed on unchanged, because the leg decides from it whether
            // the session needs checking.
            if (!answered) co_return fail(std::move(answered).error());
            transport::TranscribeOutcome out;
            out.response = std::move(answered).value();
            co_return out;
        };
        s.timing_mark = [](std::string_view, std::string_view, MonoTime) {};
        s.clock = &clock.monotonic();
        return s;
    }

    // One run's cloud leg as the run driver starts it (the block read from the memory), and the
    // memory updated with its outcome afterwards.
    CloudLegResult dictate() {
        CloudStartRequest request;
        request.account_epoch = store->account_epoch();
        {
            // The inner scope drops the lock before the leg runs; the same flow state is locked
            // again below to record the outcome.
            auto guard = lock_flow(flow);
            EXPECT_TRUE(guard.ok());
            request.cloud_block_active = cloud_block_active(**guard);
            request.cloud_block_code = cloud_block_cause(**guard).value_or("");
        }
        request.recording_id = "recording-1";
        request.call.request.recording_id = "recording-1";
        request.call.request.slot = Slot::Transcription;
        // Taken before the request is moved away. It stays the epoch the run started under, even
        // if the session check ends the session and moves the store's epoch on, so the outcome is
        // recorded for the account that made the run.
        const std::uint64_t run_epoch = request.account_epoch;
        // Kept in a local until block_on returns, which keeps the closures alive for the suspended
        // coroutines.
        const CloudLegServices s = services();
        auto done = rt.block_on(start_cloud_leg(s, std::move(request)));
        EXPECT_TRUE(done.ok());
        CloudLegResult result = std::move(done).value();
        auto guard = lock_flow(flow);
        EXPECT_TRUE(guard.ok());
        record_cloud_outcome(**guard, run_epoch, 1000,
                             result ? CloudOutcome::succeeded(100) : CloudOutcome::failed(result.error()));
        return result;
    }

    bool blocked() {
        auto guard = lock_flow(flow);
        return guard.ok() && cloud_block_active(**guard);
    }
    // The service memory has an open failure window exactly when it can name a recheck time.
    bool service_down() {
        auto guard = lock_flow(flow);
        return guard.ok() && service_failure_recheck_ms(**guard).has_value();
    }
    // Counts since the peer started, so a token fetched before dictate() is included.
    std::size_t count(std::string_view tail) {
        std::size_t n = 0;
        for (const auto& r : peer.requests()) n += r.target.ends_with(tail) ? 1 : 0;
        return n;
    }
    // Each event becomes "label:payload", for example "chat-1:false", so one comparison covers the
    // receiver, the value and the number of events.
    std::vector<std::string> session_events() {
        std::vector<std::string> out;
        for (const auto& e : shell.events()) {
            if (e.event == account::kAuthSessionChangedEvent) out.push_back(e.target.label + ":" + e.payload.dump());
        }
        return out;
    }
};

TEST(SessionCheckAfterARefusedUpload, ARejectedSessionEndsEverywhereAndTheRunAsksToSignIn) {
    // Signed in with a cached token: the upload is refused, the check rejects the session.
    AtTheService service;
    // Fetched while refresh still answers 200. Switching to 401 first would leave the run without
    // a token, and it would never reach the refused upload.
    ASSERT_TRUE(service.rt.block_on(account::cached_access_token(service.account, service.rt)).ok());
    service.refresh_status = 401;
    const std::uint64_t signed_in = service.store->account_epoch();
    CloudLegResult out = service.dictate();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code, "unauthorized");
    EXPECT_FALSE(out.error().retryable);
    EXPECT_TRUE(out.error().session_ended) << "the run still reports it although the epoch moved on";
    // A rejected session leads to no second attempt within the run.
    EXPECT_EQ(service.count("/transcribe"), 1u);
    EXPECT_EQ(service.count("/auth/refresh"), 2u) << "the token, then the check after the 401";
    EXPECT_EQ(service.store->session_presence(), credentials::SessionPresence::Absent);
    EXPECT_GT(service.store->account_epoch(), signed_in);
    EXPECT_EQ(service.session_events(), (std::vector<std::string>{"chat-1:false"}))
        << "the windows are told the session ended";
}

TEST(SessionCheckAfterARefusedUpload, AnAcceptedSessionLiftsTheBlockAndTheRetryGoesUpAtOnce) {
    AtTheService service;
    ASSERT_TRUE(service.rt.block_on(account::cached_access_token(service.account, service.rt)).ok());
    const std::uint64_t epoch = service.store->account_epoch();
    // The single refusal is used up here: the upload gets 401, the check gets 200, and the run
    // still fails, but retryably, instead of resending by itself.
    CloudLegResult out = service.dictate();
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().code, "unauthorized") << "the session is valid: nothing to sign in for";
    EXPECT_NE(out.error().code, "no_credits");
    EXPECT_TRUE(out.error().retryable);
    EXPECT_FALSE(service.blocked());
    EXPECT_FALSE(service.service_down());
    // Only the token was renewed; the account is the same, so the epoch must not move as it does
    // when a session ends.
    EXPECT_EQ(service.store->account_epoch(), epoch);
    EXPECT_EQ(service.store->session_presence(), credentials::SessionPresence::Present);
    EXPECT_TRUE(service.session_events().empty());

    // The retry: sent at once with the token of the check, and transcribed.
    out = service.dictate();
    ASSERT_TRUE(out.ok()) << out.error().code << ": " << out.error().message;
    EXPECT_EQ(out->response.text, "Hallo");
    const auto uploads = service.peer.requests();
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.back().headers.at("authorization"), "Bearer tok-new");
    // One refused upload from the first run and one accepted from the second.
    EXPECT_EQ(service.count("/transcribe"), 2u);
}

TEST(SessionCheckAfterARefusedUpload, ARefreshWithoutAnAnswerIsNoReasonToSignIn) {
    AtTheService service;
    ASSERT_TRUE(service.rt.block_on(account::cached_access_token(service.account, service.rt)).ok());
    // The cached token still lets the upload go out and be refused with 401; only the check that
    // follows meets the 503.
    service.refresh_status = 503;
    CloudLegResult out = service.dictate();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code, "service_unreachable");
    EXPECT_TRUE(out.error().retryable);
    EXPECT_FALSE(out.error().session_ended);
    EXPECT_FALSE(service.blocked());
    EXPECT_EQ(service.store->session_presence(), credentials::SessionPresence::Present);
}

// Signed out, the refusal opens the cloud block; the next run within it is refused without asking
// the service, as a missing session and not as a lack of credits.
TEST(SessionCheckAfterARefusedUpload, ABlockOpenedByUnauthorizedAsksToSignIn) {
    // The session is stored and the peer is ready to answer, so a refusal in this test can come
    // only from the remembered block.
    AtTheService service;
    {
        auto guard = lock_flow(service.flow);
        ASSERT_TRUE(guard.ok());
        remember_service_failure(**guard, "unauthorized");
    }
    CloudLegResult out = service.dictate();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code, "unauthorized");
    EXPECT_EQ(out.error().message, kNoCloudSessionText);
    // Not even a token was fetched: the block is decided before any request leaves.
    EXPECT_TRUE(service.peer.requests().empty());
    {
        auto guard = lock_flow(service.flow);
        ASSERT_TRUE(guard.ok());
        // Replaces the remembered cause while the block is still open. The same run now reports
        // no_credits, which shows that the code follows the cause and is not fixed for all blocks.
        remember_service_failure(**guard, "no_credits");
    }
    out = service.dictate();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code, "no_credits");
    EXPECT_TRUE(service.peer.requests().empty());
}

}  // namespace
}  // namespace orvi::dictation_flow
