// The chat request against a loopback peer: statuses, the vendor's 401 retry, stalls, cut
// streams, previews and the connection prewarm.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/runtime.hpp"
#include "support/small_runtime.hpp"
#include "text_action_transport/detail/chat_transport.hpp"
#include "text_action_transport/detail/prewarm.hpp"
#include "text_actions/chat_peer.hpp"

namespace orvi::text_action_transport {
namespace {

using namespace text_actions::testing;
using namespace std::chrono_literals;

// Gives each test its own runtime, client and account state. The runtime is declared first and so
// destroyed last, after the client. The epoch starts at 7 to agree with the epoch stamped on the
// secrets below; a test that changes it simulates an account change.
class ChatTransport : public ::testing::Test {
protected:
    runtime::Runtime rt{orvi::testing::small_runtime()};
    std::shared_ptr<http::HttpClient> client = loopback_client();
    std::atomic<std::uint64_t> epoch{7};
    std::atomic<int> refreshes{0};

    // Builds a complete call on the vendor route, which is what empty settings resolve to. Tests
    // then override single fields before running it.
    ChatCall vendor_call(const std::string& base) {
        ChatCall call;
        call.client = client;
        call.route = resolve_text_action_route(Json::object(), base).value();
        call.body_json = json::compact(chat_request_body(call.route, "SYS", "source", "d-1", "improve"));
        call.secret = RouteSecret{std::string("tok-1"), 7};
        call.credentials.account_epoch = [this] { return epoch.load(); };
        // A forced fetch stands for a token refresh: it is counted and returns a different token,
        // so the requests show which one was used. The coroutine reaches the fixture through this
        // closure, so the closure, held in the call's credentials, must outlive a fetch in
        // progress.
        call.credentials.fetch = [this](bool force) -> runtime::Task<Result<std::optional<std::string>>> {
            if (force) ++refreshes;
            co_return std::optional<std::string>(force ? "tok-2" : "tok-1");
        };
        return call;
    }
    // Starts from the vendor call to reuse its client and callbacks, then replaces everything that
    // depends on the route. The key may be absent, for providers that need none.
    ChatCall own_key_call(const std::string& base, std::optional<std::string> key) {
        ChatCall call = vendor_call(base);
        Json settings{{"modelSource", "byok"},
                      {"providers", Json::array({Json{{"id", "p"}, {"preset", "custom"}, {"baseUrl", base}, {"keyPresent", true}}})},
                      {"byokSlots", {{"text", {{"provider", "p"}, {"model", "m"}}}}}};
        // The second argument is the vendor base. It is a dummy here, because the request has to
        // go to the provider's own base address.
        call.route = resolve_text_action_route(settings, "https://unused.test/v1").value();
        // The body must be built again from the new route: the model comes from the slot, and the
        // vendor's extra fields are left out.
        call.body_json = json::compact(chat_request_body(call.route, "SYS", "source", "d-1", "improve"));
        call.secret = RouteSecret{std::move(key), 7};
        return call;
    }
    // Blocks the test until the request has ended, so callbacks may capture the test's local
    // variables by reference.
    Result<std::string> run(ChatCall call) { return rt.block_on(send_chat_request(std::move(call))); }
};

TEST_F(ChatTransport, VendorRetriesOne401WithARefreshedToken) {
    ChatPeer peer([](ServerConnection& c, const ServerRequest&, int index) {
        // The index counts the peer's requests from zero: the first gets the 401, the second a
        // whole stream.
        if (index == 0) {
            c.send(reply(401, "{}"));
            return;
        }
        c.send(stream_head() + delta("Hel") + delta("lo") + stop() + done());
    });
    int warm = 0;
    ChatCall call = vendor_call(peer.base());
    call.mark_warm = [&] { ++warm; };
    auto answer = run(std::move(call));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "Hello");
    EXPECT_EQ(refreshes.load(), 1);
    // Both replies mark the connection warm, the 401 included, because any answer proves that the
    // service was reached.
    EXPECT_EQ(warm, 2);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer tok-2");
    EXPECT_EQ(requests[1].header("x-orvi-app"), "typing");
    EXPECT_EQ(requests[1].header("content-type"), "application/json");
    EXPECT_EQ(requests[1].target, "/v1/chat/completions");
    // The retry carries the full body again. The comparison is on exact text, so the order of the
    // fields counts too. The id "d-1" is sent as "dictation.d-1" and the action "improve" as
    // "chip:improve".
    EXPECT_EQ(requests[1].body,
              R"({"app_id":"orvi-typing","model":"typing-text","stream":true,"messages":[{"role":"system","content":"SYS"},)"
              R"({"role":"user","content":"source"}],"request_group_id":"dictation.d-1","typing_task":"chip:improve"})");
}

// The peer gives the same status to every request, so for 401 the retry is refused as well and
// only then is the error reported. Statuses without a name of their own become "http_" and the
// number.
TEST_F(ChatTransport, VendorStatuses) {
    const std::pair<int, const char*> cases[] = {{401, "unauthorized"}, {402, "no_credits"}, {429, "rate_limited"},
                                                 {500, "http_500"},     {503, "http_503"}};
    for (const auto& [status, code] : cases) {
        ChatPeer peer([status](ServerConnection& c, const ServerRequest&, int) { c.send(reply(status, "{}")); });
        auto answer = run(vendor_call(peer.base()));
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), code) << status;
    }
}

TEST_F(ChatTransport, OwnKeyRefusalsAreClassifiedAndTheKeyHeaderSent) {
    struct Case {
        int status;
        std::string body;
        const char* code;
    };
    // The body decides where the status is too vague: a 404 naming the model differs from a 404
    // with an HTML page, and a 401 whose code is "insufficient_quota" is a quota error, not a bad
    // key. The redirect counts as a wrong endpoint, and a 500 with a large body that isn't JSON
    // still gets the general error.
    const Case cases[] = {
        {404, R"({"error":{"message":"model 'm' not found"}})", "byok_model_missing"},
        {404, "<html></html>", "byok_endpoint_not_found"},
        {403, R"({"error":{"code":"invalid_api_key"}})", "byok_key_invalid"},
        {401, R"({"error":{"code":"insufficient_quota"}})", "byok_quota_exhausted"},
        {302, "", "byok_endpoint_invalid"},
        {500, std::string(70'000, 'x'), "provider_failed"},
    };
    for (const auto& c : cases) {
        ChatPeer peer([&c](ServerConnection& conn, const ServerRequest&, int) {
            conn.send(reply(c.status, c.body, c.status == 302 ? "Location: https://elsewhere.test/\r\n" : ""));
        });
        auto answer = run(own_key_call(peer.base(), std::string("sk-1")));
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), c.code) << c.status;
        EXPECT_EQ(peer.requests().at(0).header("authorization"), "Bearer sk-1");
        // The vendor's app header must not go out to an own-key provider.
        EXPECT_EQ(peer.requests().at(0).header("x-orvi-app"), "");
    }
    // This stream has no finish reason, only the end marker, and that is enough for a complete
    // answer.
    ChatPeer keyless([](ServerConnection& conn, const ServerRequest&, int) { conn.send(stream_head() + delta("ok") + done()); });
    ASSERT_TRUE(run(own_key_call(keyless.base(), std::nullopt)).ok());
    EXPECT_EQ(keyless.requests().at(0).header("authorization"), "");
    EXPECT_EQ(keyless.requests().at(0).body,
              R"({"model":"m","stream":true,"messages":[{"role":"system","content":"SYS"},{"role":"user","content":"source"}]})");
}

TEST_F(ChatTransport, StallBeforeTheHeadersEndsAtTheHeadLimit) {
    Gate release;
    // The peer takes the request but sends nothing. The gate is declared before the peer, so it is
    // destroyed after it and the handler can still wait on it.
    ChatPeer peer([&](ServerConnection&, const ServerRequest&, int) { release.wait(5s); });
    ChatCall call = vendor_call(peer.base());
    call.head_limit_ms = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto answer = run(std::move(call));
    // Opened before the checks so that the handler doesn't sit out its five seconds.
    release.open();
    EXPECT_EQ(answer.error(), kOffline);
    // The bound is below the peer's five-second wait, so the end must have come from the 300 ms
    // head limit and not from the peer closing.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(ChatTransport, StallMidStreamEndsWhenTheJobIsDropped) {
    Gate release;
    ChatPeer peer([&](ServerConnection& c, const ServerRequest&, int) {
        c.send(stream_head() + delta("partial"));
        release.wait(10s);
    });
    runtime::CancelSource drop;
    ChatCall call = vendor_call(peer.base());
    call.cancel = drop.token();
    std::vector<std::string> previews;
    call.preview = [&](const std::string& text) {
        previews.push_back(text);
        // Cancels from inside the preview, when the stream is certainly open and its first text
        // read. The request must then end although the peer still holds the connection.
        drop.cancel();
        return Status();
    };
    const auto started = std::chrono::steady_clock::now();
    auto answer = run(std::move(call));
    release.open();
    EXPECT_EQ(answer.error(), kCancelled);
    EXPECT_EQ(previews, std::vector<std::string>{"partial"});
    // The peer would hold on for ten seconds, so finishing within five shows that the cancellation
    // broke off the read.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A reply that stops arriving mid-stream ends at the idle limit as stalled (the server answered:
// no connection problem); one that keeps
// trickling in for longer than that limit is read to its end.
TEST_F(ChatTransport, StallMidStreamEndsAtTheIdleLimit) {
    Gate release;
    ChatPeer stalled([&](ServerConnection& c, const ServerRequest&, int) {
        c.send(stream_head() + delta("partial"));
        release.wait(20s);
    });
    ChatCall call = vendor_call(stalled.base());
    // Far below the peer's 20 seconds of silence. The headers have arrived by then, so the idle
    // limit applies and not the head limit.
    call.vendor_idle_limit_ms = 300ms;
    std::vector<std::string> previews;
    call.preview = [&](const std::string& text) {
        previews.push_back(text);
        return Status();
    };
    auto answer = run(std::move(call));
    release.open();
    EXPECT_EQ(answer.error(), kStalled);
    EXPECT_EQ(previews, std::vector<std::string>{"partial"});

    ChatPeer trickle([](ServerConnection& c, const ServerRequest&, int) {
        c.send(stream_head());
        for (int i = 0; i < 20; ++i) {
            // A line starting with a colon is a comment in an event stream: it carries no text but
            // is still traffic. A failed send means the client has gone, so the handler stops.
            if (!c.send(": waiting\n")) return;
            std::this_thread::sleep_for(100ms);
        }
        c.send(delta("late") + stop() + done());
    });
    ChatCall slow = vendor_call(trickle.base());
    // The waiting lines take about 20 x 100 ms = 2 s in total, longer than this limit, while each
    // gap is only about 100 ms. The call succeeds only if received bytes restart the idle time.
    slow.vendor_idle_limit_ms = 1500ms;
    auto late = run(std::move(slow));
    ASSERT_TRUE(late.ok()) << late.error();
    EXPECT_EQ(*late, "late");
}

// An own-key provider's reasoning model may think without sending anything: its stream waits
// for its own, longer limit, the vendor's stream for the vendor's.
TEST_F(ChatTransport, EachRouteStallsAtItsOwnIdleLimit) {
    ChatPeer thinking([](ServerConnection& c, const ServerRequest&, int) {
        if (!c.send(stream_head() + delta("partial"))) return;
        // The pause of 900 ms lies between the two limits used below, 300 ms and 10 s, so the
        // limit that applies decides between a stall and a full answer.
        std::this_thread::sleep_for(900ms);
        c.send(delta(" done") + stop() + done());
    });
    struct Case {
        const char* name;
        bool own_key;
        // Every case sets both limits to opposite sides of the pause, so a route using the other
        // one's limit would give the wrong result. The second case outlasts the vendor's 300 ms
        // because its own limit is 10 s.
        std::chrono::milliseconds vendor_limit, own_key_limit;
        std::optional<std::string> answer;  // none: stalled
    };
    const Case cases[] = {
        {"vendor past its limit", false, 300ms, 10s, std::nullopt},
        {"own key past the vendor's limit", true, 300ms, 10s, "partial done"},
        {"own key past its own limit", true, 10s, 300ms, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChatCall call = c.own_key ? own_key_call(thinking.base(), "sk-1") : vendor_call(thinking.base());
        call.vendor_idle_limit_ms = c.vendor_limit;
        call.own_key_idle_limit_ms = c.own_key_limit;
        auto answer = run(std::move(call));
        if (c.answer) {
            ASSERT_TRUE(answer.ok()) << answer.error();
            EXPECT_EQ(*answer, *c.answer);
        } else {
            EXPECT_EQ(answer.error(), kStalled);
        }
    }
}

TEST_F(ChatTransport, CutStreamAndRefusedConnection) {
    // The connection closes with neither a finish reason nor an end marker, so "half" can't be
    // taken for a whole answer.
    ChatPeer cut([](ServerConnection& c, const ServerRequest&, int) { c.send(stream_head() + delta("half")); });
    EXPECT_EQ(run(vendor_call(cut.base())).error(), kIncomplete);
    ChatPeer length([](ServerConnection& c, const ServerRequest&, int) {
        // Here the end marker does arrive, but a finish reason of "length" says the model was cut
        // off, which makes the answer incomplete all the same.
        c.send(stream_head() + delta("half") + sse(R"({"choices":[{"finish_reason":"length"}]})") + done());
    });
    EXPECT_EQ(run(vendor_call(length.base())).error(), kIncomplete);
    ChatPeer tools([](ServerConnection& c, const ServerRequest&, int) {
        // A tool call isn't text that could replace the source, so it ends as incomplete too.
        c.send(stream_head() + sse(R"({"choices":[{"delta":{"tool_calls":[{"id":"t"}]},"finish_reason":"tool_calls"}]})") + done());
    });
    EXPECT_EQ(run(vendor_call(tools.base())).error(), kIncomplete);
    std::string closed;
    {
        // The peer lives only in this block. Once it is destroyed nothing listens at the saved
        // address, and the next call meets a refused connection.
        ChatPeer gone([](ServerConnection&, const ServerRequest&, int) {});
        closed = gone.base();
    }
    EXPECT_EQ(run(vendor_call(closed)).error(), kOffline);
    ChatCall none = vendor_call(closed);
    // Without a client there is nothing to connect with, and that has its own error, distinct from
    // being offline.
    none.client = nullptr;
    EXPECT_EQ(run(std::move(none)).error(), kTransportUnavailable);
}

TEST_F(ChatTransport, AnAccountChangeCancelsBeforeSending) {
    ChatPeer peer([](ServerConnection& c, const ServerRequest&, int) { c.send(reply(200, "")); });
    // The secret is still stamped 7, so the token belongs to the account before the change. The
    // call must stop before anything is sent, which the peer's empty request list confirms.
    epoch = 8;
    EXPECT_EQ(run(vendor_call(peer.base())).error(), kCancelled);
    EXPECT_TRUE(peer.requests().empty());
}

// Peer and preview take turns through gates, and the throttle runs on a manual clock. "a" is shown
// at 0 ms. "b" arrives at 10 ms, too soon for another preview. "c" arrives at 45 ms and is shown
// with the held text as "abc".
TEST_F(ChatTransport, PreviewsAreThrottledAndInOrder) {
    ManualClock clock;
    Gate first_seen, second_sent, third_seen;
    std::atomic<int> shown{0};
    ChatPeer peer([&](ServerConnection& c, const ServerRequest&, int) {
        c.send(stream_head() + delta("a"));
        // The clock may move only after "a" has been shown; otherwise the first preview could
        // carry a later time and shift the throttle.
        first_seen.wait(5s);
        clock.advance(10ms);
        c.send(delta("b"));
        std::this_thread::sleep_for(50ms);  // let the second chunk be read on its own
        clock.advance(35ms);
        c.send(delta("c"));
        // Holds back the finish until "abc" has been previewed, so that preview comes from the
        // throttle and not from the end of the stream.
        third_seen.wait(5s);
        c.send(stop());
    });
    ChatCall call = vendor_call(peer.base());
    call.clock = &clock.monotonic();
    std::vector<std::string> previews;
    call.preview = [&](const std::string& text) {
        previews.push_back(text);
        if (++shown == 1) first_seen.open();
        if (shown == 2) third_seen.open();
        return Status();
    };
    TransportMarks marks;
    // The marks are counted from this start, so it has to be read from the same clock the call
    // uses.
    marks.start = clock.mono_now();
    call.marks = &marks;
    auto answer = run(std::move(call));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(previews, (std::vector<std::string>{"a", "abc"}));
    EXPECT_EQ(marks.headers, 0u);
    EXPECT_EQ(marks.first_text, 0u);
    // 10 + 35 = 45 ms, when "c" was read. The clock doesn't move after that, so the stream ends at
    // the same mark.
    EXPECT_EQ(marks.last_text, 45u);
    EXPECT_EQ(marks.stream_end, 45u);
}

TEST_F(ChatTransport, APreviewFailureEndsTheAction) {
    ChatPeer peer([](ServerConnection& c, const ServerRequest&, int) { c.send(stream_head() + delta("a") + stop()); });
    ChatCall call = vendor_call(peer.base());
    // The preview's own error must come back as the result, even though the peer sends a stream
    // that finishes properly.
    call.preview = [](const std::string&) { return Status(fail("emit failed")); };
    EXPECT_EQ(run(std::move(call)).error(), "emit failed");
}

// --- prewarm -----------------------------------------------------------------------------------

class Prewarm : public ChatTransport {
protected:
    // The warm mark lives outside the fixture and would carry over from one test to the next, so
    // it is cleared before and after each.
    void SetUp() override { set_text_connection_warm_mark(std::nullopt); }
    void TearDown() override { set_text_connection_warm_mark(std::nullopt); }
};

TEST_F(Prewarm, OneWithinThirtySecondsAndAnyStatusCounts) {
    ChatPeer peer([](ServerConnection& c, const ServerRequest&, int) { c.send(reply(404, "nope")); });
    ManualClock clock;
    std::vector<runtime::Task<void>> spawned;
    // Tasks are only collected here, so the test can count them and choose when one runs.
    auto spawn = [&](runtime::Task<void> task) { spawned.push_back(std::move(task)); };
    // The trailing slash of the base must not be doubled: the target checked below is still
    // "/v1/capabilities".
    EXPECT_TRUE(maybe_prewarm_text_action_connection(Json::object(), peer.base() + "/", client, spawn, clock.monotonic()));
    clock.advance(10s);
    // Refused at 10 s although the first task hasn't run yet, so the mark is set when the prewarm
    // is started, not when it completes. At 31 s the next one is allowed.
    EXPECT_FALSE(maybe_prewarm_text_action_connection(Json::object(), peer.base(), client, spawn, clock.monotonic()));
    clock.advance(21s);
    EXPECT_TRUE(maybe_prewarm_text_action_connection(Json::object(), peer.base(), client, spawn, clock.monotonic()));
    EXPECT_FALSE(maybe_prewarm_text_action_connection(Json{{"modelSource", "byok"}}, peer.base(), client, spawn, clock.monotonic()));
    EXPECT_EQ(spawned.size(), 2u);
    ASSERT_TRUE(rt.block_on(std::move(spawned[0])).ok());
    EXPECT_EQ(peer.requests().at(0).target, "/v1/capabilities");
    EXPECT_EQ(peer.requests().at(0).method, "GET");
    EXPECT_TRUE(text_connection_warm_mark());  // a 404 is a reached service

    // A vendor reply of a text action refreshes the mark.
    set_text_connection_warm_mark(std::nullopt);
    mark_text_connection_warm(clock.monotonic());
    EXPECT_FALSE(maybe_prewarm_text_action_connection(Json::object(), peer.base(), client, spawn, clock.monotonic()));
    clock.advance(31s);
    // After 31 s the mark is too old to hold a prewarm back, so it is the mock setting that
    // refuses it.
    EXPECT_FALSE(maybe_prewarm_text_action_connection(Json{{"lab", {{"mockTranscription", true}}}}, peer.base(), client, spawn,
                                                      clock.monotonic()));
}

TEST_F(Prewarm, AnUnreachableServiceClearsTheMark) {
    std::string closed;
    {
        ChatPeer gone([](ServerConnection&, const ServerRequest&, int) {});
        closed = gone.base();
    }
    // A mark has to be present first, or the check that the failed prewarm clears it would prove
    // nothing.
    set_text_connection_warm_mark(std::chrono::steady_clock::now());
    EXPECT_EQ(rt.block_on(text_action_prewarm(client, closed + "/capabilities")).value(), PrewarmOutcome::Unreachable);
    EXPECT_FALSE(text_connection_warm_mark());
    // A missing client is reported as the same outcome as a refused connection. In both cases the
    // task itself succeeds, which is why value() can be read.
    EXPECT_EQ(rt.block_on(text_action_prewarm(nullptr, closed)).value(), PrewarmOutcome::Unreachable);
}

}  // namespace
}  // namespace orvi::text_action_transport
