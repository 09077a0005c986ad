// The service capability check against a loopback catalogue: the decision on the idempotency
// member, status and body failures, the catalogue address, and one shared request for checks
// that overlap; the connection prewarm built on it.
#include "transport/detail/capability.hpp"
#include "transport/detail/prewarm.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/small_runtime.hpp"
#include "vendor_peer.hpp"

namespace orvi::transport {
namespace {

using namespace std::chrono_literals;
using testing::http_reply;
using testing::ServerConnection;
using testing::ServerRequest;
using testing::VendorPeer;

// The peers listen on loopback, so the proxy is switched off to keep a proxy configured on the
// machine from getting in between.
std::shared_ptr<http::HttpClient> client() {
    http::HttpClientOptions options;
    options.proxy = http::ProxyUse::None;
    return std::move(http::HttpClient::create(options)).value();
}

TEST(CapabilityCheck, CatalogueRepliesDecide) {
    struct Case {
        const char* name;
        std::string reply;
        std::string code;  // empty: passes
        bool retryable;
        std::optional<NetworkFailureClass> failure_class;
    };
    // Only the JSON integer 1 passes; 1.0, "1" and true are all refused. A body that is not JSON
    // or is too large gives "internal" whatever the status, while a JSON body with a bad status
    // gives "request_conflict" with the HttpStatus class. The size case is 4 * 1024 * 1024 + 1
    // bytes, one over the limit.
    const std::vector<Case> cases = {
        {"integer 1", http_reply(200, "OK", {}, R"({"transcription":{"idempotency":1}})"), "", false, {}},
        {"1.0", http_reply(200, "OK", {}, R"({"transcription":{"idempotency":1.0}})"), "request_conflict", false, NetworkFailureClass::Unknown},
        {"text 1", http_reply(200, "OK", {}, R"({"transcription":{"idempotency":"1"}})"), "request_conflict", false, NetworkFailureClass::Unknown},
        {"true", http_reply(200, "OK", {}, R"({"transcription":{"idempotency":true}})"), "request_conflict", false, NetworkFailureClass::Unknown},
        {"empty object", http_reply(200, "OK", {}, "{}"), "request_conflict", false, NetworkFailureClass::Unknown},
        {"404 JSON", http_reply(404, "No", {}, "{}"), "request_conflict", false, NetworkFailureClass::HttpStatus},
        {"400 HTML", http_reply(400, "Bad", {}, "<html>"), "internal", false, NetworkFailureClass::Unknown},
        {"503 HTML: the body is judged first", http_reply(503, "Busy", {}, "<html>"), "internal", false, NetworkFailureClass::Unknown},
        {"503 JSON", http_reply(503, "Busy", {}, "{}"), "request_conflict", false, NetworkFailureClass::HttpStatus},
        {"429 JSON", http_reply(429, "Slow", {}, "{}"), "request_conflict", false, NetworkFailureClass::HttpStatus},
        {"body over 4 MiB", http_reply(200, "OK", {}, std::string(4'194'305, ' ')), "internal", false, NetworkFailureClass::Unknown},
    };
    runtime::Runtime rt(orvi::testing::small_runtime());
    auto http = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The verified and warm records are shared by the whole process. Without clearing them,
        // the pass in the first case would spoil the check that a failed case leaves nothing
        // verified.
        forget_transcription_origins();
        VendorPeer peer([&](ServerConnection& conn, const ServerRequest&, int) { conn.send(c.reply); });
        auto done = rt.block_on(check_transcription_capabilities(http, peer.url() + "/transcribe"));
        ASSERT_TRUE(done.ok());
        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/catalog");  // "/transcribe" twice: both removed
        // The catalogue is asked for without credentials.
        EXPECT_TRUE(requests[0].header("authorization").empty());
        if (c.code.empty()) {
            EXPECT_TRUE(done->ok()) << done->error().message;
            EXPECT_EQ(verified_origin(), url_origin(peer.url()));
            // A passed check marks the origin as warm as well as verified, which is what the
            // prewarm decision relies on.
            ASSERT_TRUE(warm_origin());
            continue;
        }
        ASSERT_FALSE(done->ok());
        EXPECT_EQ(done->error().code, c.code);
        EXPECT_EQ(done->error().retryable, c.retryable);
        EXPECT_EQ(done->error().failure_class, c.failure_class);
        EXPECT_FALSE(verified_origin());
    }
    // An address that does not end in "/transcribe" keeps its whole path and just gets the
    // catalogue name added.
    EXPECT_EQ(catalog_url("https://api.example.com/v1"), "https://api.example.com/v1/catalog");
}

// The gate holds back the first reply until all three callers have asked, so the second and third
// find a check in progress and join it.
TEST(CapabilityCheck, OverlappingChecksShareOneRequestThatOutlivesItsCallers) {
    forget_transcription_origins();
    // Declared before the peer, whose handler waits on it, so that it is destroyed after the peer.
    http::testing::Gate release;
    VendorPeer peer([&](ServerConnection& conn, const ServerRequest&, int) {
        release.wait();
        conn.send(http_reply(200, "OK", {}, R"({"transcription":{"idempotency":1}})"));
    });
    runtime::Runtime rt(orvi::testing::small_runtime(3));
    auto http = client();
    std::vector<std::thread> callers;
    std::vector<SharedCheckOutcome> outcomes(3, SharedCheckOutcome{TranscribeResult<void>{}, false});
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&, i] {
            auto done = rt.block_on(shared_capability_check(http, peer.url()));
            // Each thread writes only its own element and the vector never changes size, so no
            // lock is needed; the results are read after the threads have been joined.
            if (done.ok()) outcomes[i] = std::move(done).value();
        });
        std::this_thread::sleep_for(50ms);  // let each caller register before the next
    }
    // Opened any earlier, the first check could finish before the last caller arrives, and that
    // caller might then send a request of its own.
    release.open();
    for (auto& t : callers) t.join();
    EXPECT_EQ(peer.requests().size(), 1u);
    int joined = 0;
    for (const auto& o : outcomes) {
        EXPECT_TRUE(o.outcome.ok());
        joined += o.joined ? 1 : 0;
    }
    // One caller starts the request and the other two join it.
    EXPECT_EQ(joined, 2);
    EXPECT_EQ(verified_origin(), url_origin(peer.url()));
}

}  // namespace
}  // namespace orvi::transport

namespace orvi::transport {
namespace {

// Prewarming is skipped only when the origin is both verified and recently warm, so the test adds
// the two records one at a time.
TEST(Prewarm, DecisionFollowsTheWarmRecordAndTheVerifiedOrigin) {
    forget_transcription_origins();
    const std::string endpoint = transcription_endpoint_url("https://api.example.com//");
    EXPECT_EQ(endpoint, "https://api.example.com/transcribe");
    EXPECT_TRUE(prewarm_needed(endpoint, false));
    remember_warm_origin(endpoint);
    EXPECT_TRUE(prewarm_needed(endpoint, false));  // warm but not verified
    remember_verified_origin(endpoint);
    // Taken after both records are written, so they are never newer than this moment. Passing a
    // later time replaces waiting: a record is still fresh after 60 seconds and stale after 901.
    const auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(prewarm_needed(endpoint, false, now + std::chrono::seconds(60)));
    EXPECT_TRUE(prewarm_needed(endpoint, false, now + std::chrono::seconds(901)));
    EXPECT_TRUE(prewarm_needed("https://other.example.com/transcribe", false, now));
    // With no records the answer would be true, as the first check shows, so the false below can
    // only come from the flag.
    forget_transcription_origins();
    EXPECT_FALSE(prewarm_needed(endpoint, true));  // own-key runs never prewarm
}

// The same callback serves both runs, so a count that stays at 1 after the second run proves that
// success does not call it.
TEST(Prewarm, FailureIsHandedOnAndSuccessIsNot) {
    forget_transcription_origins();
    runtime::Runtime rt(orvi::testing::small_runtime());
    std::uint16_t port = 0;
    ::close(http::testing::loopback_listener(1, &port));
    std::vector<TranscribeError> failures;
    auto record = [&failures](const TranscribeError& e) { failures.push_back(e); };
    // The task itself completes, so the outer result is fine, and the refused connection shows up
    // in the inner one.
    auto refused = rt.block_on(run_transcription_prewarm("http://127.0.0.1:" + std::to_string(port) + "/transcribe", record));
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(refused->ok());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, "service_unreachable");
    EXPECT_EQ(failures[0].failure_class, NetworkFailureClass::Connect);

    VendorPeer peer([](ServerConnection& conn, const ServerRequest&, int) {
        conn.send(http_reply(200, "OK", {}, R"({"transcription":{"idempotency":1}})"));
    });
    auto healthy = rt.block_on(run_transcription_prewarm(peer.url(), record));
    ASSERT_TRUE(healthy.ok());
    EXPECT_TRUE(healthy->ok());
    EXPECT_EQ(failures.size(), 1u);
    // The successful run has left the origin warm and verified, so another prewarm is not needed.
    EXPECT_FALSE(prewarm_needed(peer.url(), false));
}

}  // namespace
}  // namespace orvi::transport

#include "transport/detail/service_check.hpp"

namespace orvi::transport {
namespace {

TEST(CancelRegistry, EarlyCancelIsSeenAndLeftoversAreSwept) {
    runtime::CancelRegistry registry;
    // The cancellation is kept under its id, so a signal registered afterwards starts out
    // cancelled and a cancel that arrives early is not lost.
    registry.cancel("run-1");  // before the transcription registered
    auto signal = registry.register_signal("run-1");
    EXPECT_TRUE(signal->cancelled());
    auto other = registry.register_signal("run-2");
    EXPECT_FALSE(other->cancelled());
    // Removal only ends the link between the id and the signal; the handle held here stays usable.
    registry.remove_signal("run-2");
    registry.cancel("run-2");  // a fresh entry: the removed signal is not touched
    EXPECT_FALSE(other->cancelled());
}

// The reply is held until after the cancellation, so the check cannot finish first and the wait
// can only end as "cancelled".
TEST(VerifyService, CancelEndsTheWaitButNotTheCheck) {
    forget_transcription_origins();
    http::testing::Gate release;
    VendorPeer peer([&](ServerConnection& conn, const ServerRequest&, int) {
        release.wait();
        conn.send(http_reply(200, "OK", {}, R"({"transcription":{"idempotency":1}})"));
    });
    runtime::Runtime rt(orvi::testing::small_runtime());
    auto http = client();
    runtime::CancelSource cancel;
    std::thread canceller([&] {
        // Cancelling only once the peer has seen the request makes sure a check is really under
        // way and can be abandoned.
        EXPECT_TRUE(orvi::testing::eventually([&] { return !peer.requests().empty(); }));
        cancel.cancel();
    });
    auto done = rt.block_on(verify_service(http, peer.url(), false, cancel.token()));
    // Joined before the ASSERT lines, because they return early on failure and destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_TRUE(done.ok());
    ASSERT_FALSE(done->ok());
    EXPECT_EQ(done->error().code, "cancelled");
    release.open();
    // The abandoned check still finishes and marks the origin verified.
    EXPECT_TRUE(orvi::testing::eventually([] { return verified_origin().has_value(); }));
    EXPECT_EQ(verified_origin(), url_origin(peer.url()));
}

TEST(VerifyService, NeverSentFailureIsRetriedOnceUnlessForbidden) {
    std::uint16_t port = 0;
    ::close(http::testing::loopback_listener(1, &port));
    runtime::Runtime rt(orvi::testing::small_runtime());
    auto http = client();
    // The port stays closed, so a repeat attempt fails in the same way and the caller still sees
    // the connection error.
    auto done = rt.block_on(verify_service(http, "http://127.0.0.1:" + std::to_string(port) + "/transcribe", false, {}, 5ms));
    ASSERT_TRUE(done.ok());
    ASSERT_FALSE(done->ok());
    EXPECT_EQ(done->error().code, "service_unreachable");
    bool used = false;
    TranscribeError unsent = TranscribeError::of("service_unreachable", "x", true);
    unsent.not_sent = true;
    // A forbidden retry does not use up the single allowance, as the next call with the same flag
    // still returns true.
    EXPECT_FALSE(rt.block_on(unsent_retry(unsent, used, true, {}, 1ms)).value());  // forbidden
    EXPECT_TRUE(rt.block_on(unsent_retry(unsent, used, false, {}, 1ms)).value());
    EXPECT_TRUE(used);
    EXPECT_FALSE(rt.block_on(unsent_retry(unsent, used, false, {}, 1ms)).value());  // once only
    // A new flag, so the refusal below can only be due to not_sent. The error is still marked
    // retryable, which shows that this alone does not permit a repeat of a request that may have
    // reached the service.
    bool fresh = false;
    unsent.not_sent = false;
    EXPECT_FALSE(rt.block_on(unsent_retry(unsent, fresh, false, {}, 1ms)).value());  // it was sent
}

}  // namespace
}  // namespace orvi::transport
