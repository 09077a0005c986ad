// Shell fetch through its commands against a loopback server: the request record, head and
// streamed body, window ownership and gate, redirects (answered, followed, credentials dropped
// across origins, never to plain http) and cancellation of a stalled body.
#include "shell/detail/shell_fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "account/detail/account_protocol.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "support/loopback_server.hpp"
#include "platform/detail/platform.hpp"
#include "support/fake_shell.hpp"
#include "support/small_runtime.hpp"
#include "support/temp_dir.hpp"

namespace orvi::shell {
namespace {

using namespace std::chrono_literals;
using http::testing::Gate;
using http::testing::LoopbackServer;
using http::testing::ServerConnection;
using http::testing::ServerRequest;

// Request bodies travel as base64 text inside the JSON arguments; this is the inverse of unb64,
// through the same codec.
std::string b64(std::string_view text) {
    return account::base64url_encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// Handed to read_fetch_request as its decoder as well; bad input comes back as a failed Result,
// which the reader turns into its own error text.
Result<std::string> unb64(std::string_view text) { return account::base64url_decode(text); }

// A header list as the page sends it (a brace list of pairs would read as a JSON object).
Json pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
    Json out = Json::array();
    for (const auto& [name, value] : list) out.push_back(Json::array({name, value}));
    return out;
}

// What a command's Reply carried: with ok false, value holds the error text instead of a result.
struct Answer {
    bool ok = false;
    OrderedJson value;
};

// Sends commands through the real dispatcher under a window label, as a page would, and keeps the
// requests in a FetchRegistry inside the fake shell's state. A request takes three steps:
// http_fetch gives an id, http_fetch_send answers the head, and http_fetch_read_body is repeated
// until it says done.
class ShellFetchTest : public ::testing::Test {
protected:
    ShellFetchTest()
        : platform_(folder_.path()),
          client_(make_client()),
          dispatcher_(commands::fetch_commands(), commands::CommandContext{shell_, platform_.get(), &runtime_}) {
        // The state finds the registry by its type, so it has to be there before the first command
        // runs; registry() dereferences the lookup without a check on the strength of this line.
        shell_.state().manage(std::make_shared<FetchRegistry>(*client_));
    }
    // Members go in reverse order, so dispatcher_ and client_ would be destroyed before runtime_.
    // Shutting the runtime down here stops its work while everything that work may use still
    // exists.
    ~ShellFetchTest() override { runtime_.shutdown(); }

    static std::shared_ptr<http::HttpClient> make_client() {
        http::HttpClientOptions options;
        // Without this a proxy set in the environment could take the requests meant for the
        // loopback server.
        options.proxy = http::ProxyUse::None;
        return http::HttpClient::create(options).value();
    }

    Answer call(const std::string& command, Json args, const std::string& window = "chat-1") {
        // Shared with the reply's callback, because after a timeout below the answer may still
        // arrive when this function has returned.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        Invocation inv{command, std::move(args), window,
                       Reply([promise](bool ok, OrderedJson v) { promise->set_value({ok, std::move(v)}); })};
        EXPECT_TRUE(dispatcher_.dispatch(std::move(inv)));
        // The bounded wait turns a lost answer into a failure that names the command, where a
        // plain get() would hang the run.
        if (future.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << command << " got no answer";
            return {false, OrderedJson("no answer")};
        }
        return future.get();
    }

    // Opens and sends; answers the id and the head.
    std::pair<std::uint64_t, Answer> fetch(Json request, const std::string& window = "chat-1") {
        Answer opened = call("http_fetch", {{"request", std::move(request)}}, window);
        EXPECT_TRUE(opened.ok) << opened.value.dump();
        // EXPECT_TRUE does not leave the function, and a refused request has an error text where
        // the id would be; the caller gets id 0 and that refusal.
        if (!opened.ok) return {0, opened};
        const auto id = opened.value.get<std::uint64_t>();
        // The same window has to send what it opened, since an id is of use to its own window
        // alone.
        return {id, call("http_fetch_send", {{"id", id}}, window)};
    }

    std::string read_to_end(std::uint64_t id) {
        std::string body;
        // The limit ends a body whose done mark does not come. The reads go out under the default
        // label chat-1, so a request of another window cannot be read with this helper.
        for (int i = 0; i < 1000; ++i) {
            Answer chunk = call("http_fetch_read_body", {{"id", id}});
            EXPECT_TRUE(chunk.ok) << chunk.value.dump();
            // The answer with done set closes the body and its data, if there is some, is not
            // added.
            if (!chunk.ok || chunk.value["done"].get<bool>()) return body;
            body += unb64(chunk.value["data"].get<std::string>()).value();
        }
        ADD_FAILURE() << "body never ended";
        return body;
    }

    FetchRegistry& registry() { return *shell_.state().try_get<FetchRegistry>(); }

    // Members are initialised in this order, whatever the constructor's list says: platform_ needs
    // the folder, and dispatcher_ takes the shell, the platform and the runtime, so it stands
    // last.
    orvi::testing::TempDir folder_;
    testing::FakeShell shell_;
    platform::SimulatedPlatform platform_;
    runtime::Runtime runtime_{testing::small_runtime(2, 1)};
    std::shared_ptr<http::HttpClient> client_;
    commands::Dispatcher dispatcher_;
};

TEST(FetchRequestRecord, IsReadOrRefused) {
    struct Case {
        Json record;
        std::string error;  // empty: accepted
    };
    // Plain http to example.org is out of scope while LOCALHOST passes, so the loopback name is
    // compared without regard to case. The https cases show that port, query and fragment do not
    // matter. A connectTimeout of 0 is refused, and so is a negative maxRedirections.
    const std::vector<Case> cases{
        {{{"url", "https://api.example/v1"}}, ""},
        {{{"url", "https://api.example/v1"}, {"danger", {{"acceptInvalidCerts", true}}}}, kFetchDangerText},
        {{{"url", "https://api.example/v1"}, {"proxy", {{"all", "http://p"}}}}, kFetchProxyText},
        {{{"url", "ftp://files.example/x"}}, "the request needs an http or https URL"},
        {{{"url", "not a url"}}, "the request needs an http or https URL"},
        {{{"url", "http://example.org/v1"}}, "url not allowed on the configured scope: http://example.org/v1"},
        {{{"url", "http://LOCALHOST:11434/v1"}}, ""},
        {{{"url", "https://example.org:8443/v1?q#f"}}, ""},
        {{{"url", "https://a.example"}, {"method", "BREW"}}, "unsupported request method BREW"},
        {{{"url", "https://a.example"}, {"headers", Json::array({Json::array({"a", "b", "c"})})}},
         "the request headers must be a list of [name, value] pairs"},
        {{{"url", "https://a.example"}, {"body", "a=b"}}, "the request body is not valid base64"},
        {{{"url", "https://a.example"}, {"connectTimeout", 0}}, "connectTimeout must be a positive number of milliseconds"},
        {{{"url", "https://a.example"}, {"maxRedirections", -1}}, "maxRedirections must be a whole number of 0 or more"},
    };
    for (const auto& c : cases) {
        auto read = read_fetch_request(c.record, unb64);
        if (c.error.empty()) {
            EXPECT_TRUE(read.ok()) << c.record.dump() << ": " << read.error();
        } else {
            ASSERT_FALSE(read.ok()) << c.record.dump();
            // rfind with position 0 is a prefix test, so a message may go on with details after
            // the expected text.
            EXPECT_EQ(read.error().rfind(c.error, 0), 0u) << read.error();
        }
    }
    // The method is accepted in lower case, the body arrives decoded, and 99 redirections are
    // lowered to the cap where the -1 above was refused.
    auto full = read_fetch_request({{"url", "http://127.0.0.1:1/x"},
                                    {"method", "post"},
                                    {"headers", pairs({{"X-A", "1"}})},
                                    {"body", b64("{}")},
                                    {"maxRedirections", 99},
                                    {"connectTimeout", 1500}},
                                   unb64);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->method, http::HttpMethod::Post);
    EXPECT_EQ(full->body, std::optional<std::string>("{}"));
    EXPECT_EQ(full->max_redirections, kMaxRedirectionsCap);
    EXPECT_EQ(full->connect_timeout_ms, std::chrono::milliseconds(1500));
}

TEST(FetchRequestRecord, KeysStayOutOfDescriptions) {
    auto read = read_fetch_request({{"url", "https://api.example/v1"},
                                    {"headers", pairs({{"xi-api-key", "k-123"}, {"X-Session-Token", "t-456"}, {"Accept", "a/b"}})}},
                                   unb64);
    ASSERT_TRUE(read.ok());
    const std::string text = http::describe_request(to_http_request(*read));
    EXPECT_EQ(text.find("k-123"), std::string::npos) << text;
    EXPECT_EQ(text.find("t-456"), std::string::npos) << text;
    // A harmless header has to stay readable; otherwise a description that dropped the headers
    // altogether would pass the two checks before.
    EXPECT_NE(text.find("a/b"), std::string::npos) << text;
}

TEST(FetchUrls, OriginsAndRedirectTargets) {
    EXPECT_TRUE(same_origin("https://a.example/x", "https://A.example:443/y"));
    EXPECT_FALSE(same_origin("https://a.example/x", "http://a.example/x"));
    EXPECT_FALSE(same_origin("http://127.0.0.1:80/", "http://localhost:80/"));
    EXPECT_FALSE(same_origin("http://127.0.0.1:1/", "http://127.0.0.1:2/"));
    // Relative to /v1/chat the directory is /v1/, .. leads to the root, and other gives /other;
    // the fragment is dropped. An absolute target replaces the base, and a scheme such as file
    // gives no target.
    EXPECT_EQ(resolve_location("https://a.example/v1/chat", "../other#frag"), "https://a.example/other");
    EXPECT_EQ(resolve_location("https://a.example/v1", "https://b.example/z"), "https://b.example/z");
    EXPECT_EQ(resolve_location("https://a.example/v1", "file:///etc/passwd"), std::nullopt);
}

TEST_F(ShellFetchTest, SendsTheRequestAsGivenAndStreamsTheBody) {
    std::promise<ServerRequest> seen;
    LoopbackServer server([&](ServerConnection& c) {
        auto request = c.read_request();
        if (!request) return;
        seen.set_value(*request);
        // In chunked coding each piece is led by its length in hex, 5 for hello and 6 for the rest
        // with its space, and the 0 chunk ends the body.
        c.send("HTTP/1.1 201 Created\r\nX-Reply: yes\r\nTransfer-Encoding: chunked\r\n\r\n");
        c.send("5\r\nhello\r\n");
        c.send("6\r\n world\r\n0\r\n\r\n");
    });
    auto [id, head] = fetch({{"url", server.url("/v1/chat")},
                             {"method", "POST"},
                             {"headers", pairs({{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}})},
                             {"body", b64("{\"a\":1}")}});
    ASSERT_TRUE(head.ok) << head.value.dump();
    EXPECT_EQ(head.value["status"], 201);
    EXPECT_EQ(head.value["url"], server.url("/v1/chat"));
    bool reply_header = false;
    // The head's headers are a list of pairs that may hold more than the one sent, so the list is
    // searched.
    for (const auto& h : head.value["headers"]) reply_header |= h[0] == "X-Reply" && h[1] == "yes";
    EXPECT_TRUE(reply_header) << head.value.dump();

    // Waits until the server's thread has handed over its copy of the request.
    auto request = seen.get_future().get();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat");
    EXPECT_EQ(request.header("authorization"), "Bearer k");
    EXPECT_EQ(request.body, "{\"a\":1}");

    EXPECT_EQ(read_to_end(id), "hello world");
    // Reaching the end of the body removes the entry without a cancel.
    EXPECT_EQ(registry().open_count(), 0u);
    // Once ended the id is gone; cancelling it is harmless.
    EXPECT_FALSE(call("http_fetch_read_body", {{"id", id}}).ok);
    EXPECT_TRUE(call("http_fetch_cancel", {{"id", id}}).ok);
}

TEST_F(ShellFetchTest, RequestsBelongToTheirWindowAndThePillIsRefused) {
    LoopbackServer server([](ServerConnection& c) {
        if (c.read_request()) c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    // The window gate answers here, before a request is registered, so there is no id to clean up.
    Answer refused = call("http_fetch", {{"request", {{"url", server.url()}}}}, "pill");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Fenster-Gate: pill darf diesen Command nicht aufrufen (AppOnly)");

    auto [id, head] = fetch({{"url", server.url()}}, "main");
    ASSERT_TRUE(head.ok);
    Answer foreign = call("http_fetch_read_body", {{"id", id}}, "chat-1");
    EXPECT_FALSE(foreign.ok);
    // A foreign window gets the text for an unknown id and so does not learn that the request
    // exists.
    EXPECT_EQ(foreign.value, kFetchUnknownText);
    EXPECT_FALSE(call("http_fetch_send", {{"id", id}}, "main").ok);  // sent once only
    // The foreign read and the refused second send have left the request intact: its owner still
    // gets the body.
    Answer mine = call("http_fetch_read_body", {{"id", id}}, "main");
    ASSERT_TRUE(mine.ok);
    EXPECT_EQ(unb64(mine.value["data"].get<std::string>()).value(), "ok");
}

TEST_F(ShellFetchTest, RedirectsAreAnsweredUnlessAllowedAndThenLoseCredentialsAcrossOrigins) {
    std::promise<ServerRequest> at_target;
    LoopbackServer target([&](ServerConnection& c) {
        auto request = c.read_request();
        if (!request) return;
        at_target.set_value(*request);
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntarget");
    });
    // Another port on the same host is another origin.
    const std::string target_url = target.url("/landing");
    LoopbackServer origin([&](ServerConnection& c) {
        // Loops because the client may keep the connection and send its second request over it.
        while (auto request = c.read_request()) {
            c.send("HTTP/1.1 303 See Other\r\nLocation: " + target_url + "\r\nContent-Length: 0\r\n\r\n");
        }
    });
    // Used twice, first without leave to follow and then with one redirection, so that the two
    // outcomes differ by that setting alone.
    const Json request{{"url", origin.url("/start")},
                       {"method", "POST"},
                       {"headers", pairs({{"Authorization", "Bearer secret"}, {"xi-api-key", "k"}, {"Accept", "text/plain"}})},
                       {"body", b64("payload")}};

    auto [plain_id, plain] = fetch(request);
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.value["status"], 303);
    // The count of accepted connections shows that the target was not even contacted.
    EXPECT_EQ(target.accepted(), 0);
    // The 303 was answered with its body unread, so the entry is still open and has to be given
    // up.
    EXPECT_TRUE(call("http_fetch_cancel", {{"id", plain_id}}).ok);

    Json following = request;
    following["maxRedirections"] = 1;
    auto [id, head] = fetch(following);
    ASSERT_TRUE(head.ok) << head.value.dump();
    EXPECT_EQ(head.value["status"], 200);
    EXPECT_EQ(head.value["url"], target_url);
    EXPECT_EQ(read_to_end(id), "target");
    auto landed = at_target.get_future().get();
    // A 303 turns the POST into a GET without a body. Authorization and xi-api-key are gone
    // because the port differs, while Accept goes along.
    EXPECT_EQ(landed.method, "GET");
    EXPECT_EQ(landed.body, "");
    EXPECT_EQ(landed.header("authorization"), "");
    EXPECT_EQ(landed.header("xi-api-key"), "");
    EXPECT_EQ(landed.header("accept"), "text/plain");
}

TEST_F(ShellFetchTest, FollowsNoMoreRedirectsThanAllowed) {
    std::atomic<int> asked{0};
    // With two redirections allowed, /start leads to /hop1 and /hop1 to /hop2; the answer of /hop2
    // is handed to the page as it stands. That makes three requests, a 302 as status and /hop2 as
    // the URL.
    LoopbackServer loop([&](ServerConnection& c) {
        while (auto request = c.read_request()) {
            const int n = ++asked;
            c.send("HTTP/1.1 302 Found\r\nLocation: /hop" + std::to_string(n) + "\r\nContent-Length: 0\r\n\r\n");
        }
    });
    auto [id, head] = fetch({{"url", loop.url("/start")}, {"maxRedirections", 2}});
    ASSERT_TRUE(head.ok) << head.value.dump();
    EXPECT_EQ(head.value["status"], 302);
    EXPECT_EQ(head.value["url"], loop.url("/hop2"));
    EXPECT_EQ(asked.load(), 3);
    EXPECT_TRUE(call("http_fetch_cancel", {{"id", id}}).ok);

    // A target outside the scope (plain http to another host) is answered, not followed.
    LoopbackServer away([](ServerConnection& c) {
        while (c.read_request()) c.send("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://example.org/\r\nContent-Length: 0\r\n\r\n");
    });
    // Five redirections are allowed, so the scope and not the count is what stops this one.
    auto [away_id, away_head] = fetch({{"url", away.url()}, {"maxRedirections", 5}});
    ASSERT_TRUE(away_head.ok) << away_head.value.dump();
    EXPECT_EQ(away_head.value["status"], 307);
    EXPECT_TRUE(call("http_fetch_cancel", {{"id", away_id}}).ok);
}

TEST_F(ShellFetchTest, CancellingAStalledBodyFailsTheReadAndClosesTheConnection) {
    Gate release;
    std::promise<bool> closed;
    LoopbackServer server([&](ServerConnection& c) {
        if (!c.read_request()) return;
        // Promises 100 bytes and sends 5, so a read after the first has nothing to return and
        // waits.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
        // True when the client closes within 10 seconds. The result is handed over before the
        // gate, which then holds the handler until the test has looked at it.
        closed.set_value(c.wait_closed(10s));
        release.wait();
    });
    auto [id, head] = fetch({{"url", server.url()}});
    ASSERT_TRUE(head.ok);
    Answer first = call("http_fetch_read_body", {{"id", id}});
    ASSERT_TRUE(first.ok);

    // Runs on a thread of its own because call() blocks until the answer, and the cancel has to
    // come meanwhile.
    auto pending = std::async(std::launch::async, [&] { return call("http_fetch_read_body", {{"id", id}}); });
    // The read may not have claimed the entry yet; a refused second read would show as busy.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(call("http_fetch_cancel", {{"id", id}}).ok);
    Answer stalled = pending.get();
    EXPECT_FALSE(stalled.ok);
    // A read that was waiting is told of the cancel; one that came after it finds the id gone.
    // Which of the two happens depends on timing, and both are right.
    EXPECT_TRUE(stalled.value == kFetchCancelledText || stalled.value == kFetchUnknownText) << stalled.value.dump();
    EXPECT_TRUE(closed.get_future().get());
    release.open();
    EXPECT_EQ(registry().open_count(), 0u);
}

// Works on the registry alone with a clock set by hand. Nothing is sent, so no server is needed at
// the URL.
TEST(FetchRegistryIdle, EntriesLeftUntouchedPastTheIdleLimitAreDroppedByTheNextOpen) {
    http::HttpClientOptions options;
    options.proxy = http::ProxyUse::None;
    auto client = http::HttpClient::create(options).value();
    ManualClock clock;
    FetchRegistry registry(*client, clock.monotonic());
    FetchRequest request;
    request.url = "http://127.0.0.1:9/";
    ASSERT_TRUE(registry.open("chat-1", request).ok());
    ASSERT_TRUE(registry.open("chat-2", request).ok());
    clock.advance(kIdleLimit);
    ASSERT_TRUE(registry.open("chat-1", request).ok());
    EXPECT_EQ(registry.open_count(), 3u);  // exactly at the limit they stay
    clock.advance(1ms);
    // The third entry is 1 ms old by now and stays; with the new one that makes two.
    ASSERT_TRUE(registry.open("chat-3", request).ok());
    EXPECT_EQ(registry.open_count(), 2u);  // the two first ones went, of every window
    // A full window frees its slots the same way.
    for (std::size_t i = 1; i < kMaxOpenPerWindow; ++i) ASSERT_TRUE(registry.open("chat-3", request).ok());
    EXPECT_EQ(registry.open("chat-3", request).error(), kFetchTooManyText);
    clock.advance(kIdleLimit + 1ms);
    EXPECT_TRUE(registry.open("chat-3", request).ok());
    // The open swept out chat-1's third entry along with those of chat-3, which leaves the new
    // one.
    EXPECT_EQ(registry.open_count(), 1u);
}

TEST_F(ShellFetchTest, AnUnreachableServerFailsTheSend) {
    std::string url;
    {
        // Leaving the block destroys the server and frees its port, while the URL stays, so the
        // connection is refused.
        LoopbackServer gone([](ServerConnection&) {});
        url = gone.url();
    }
    auto [id, head] = fetch({{"url", url}, {"connectTimeout", 2000}});
    ASSERT_FALSE(head.ok);
    EXPECT_EQ(head.value.get<std::string>().rfind("error sending request (connect)", 0), 0u) << head.value.dump();
    // A send that fails removes its entry, so the page has nothing to cancel.
    EXPECT_EQ(registry().open_count(), 0u);
}

}  // namespace
}  // namespace orvi::shell
