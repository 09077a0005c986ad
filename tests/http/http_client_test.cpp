// HTTP client against a loopback server: head before body, streaming, back-pressure,
// cancellation, time limits, redirects, connection reuse, failure classes and request bodies.
#include "http/detail/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "support/eventually.hpp"

namespace orvi::http {
namespace {

using namespace std::chrono_literals;
using runtime::CancelSource;
using runtime::CancelToken;
using runtime::Task;
using testing::Gate;
using testing::LoopbackServer;
using testing::ServerConnection;
using testing::ServerRequest;
using testing::TlsLoopbackServer;

runtime::RuntimeOptions runtime_options(std::size_t workers = 4) {
    runtime::RuntimeOptions options;
    options.worker_threads = workers;
    options.blocking_threads = 2;
    return options;
}

std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
    options.proxy = ProxyUse::None;
    auto client = HttpClient::create(std::move(options));
    if (!client.ok()) throw std::runtime_error(client.error());
    return std::move(client).value();
}

HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

// What one exchange came to.
struct Fetched {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<HttpFailure> failure;
    bool failed_at_send = false;
};

Task<Fetched> fetch(HttpClient* client, HttpRequest request, std::size_t limit_bytes = 1 << 20, CancelToken cancel = {}) {
    Fetched out;
    HttpResult<HttpResponse> sent = co_await client->send(std::move(request), cancel);
    if (!sent.ok()) {
        out.failure = sent.error();
        out.failed_at_send = true;
        co_return out;
    }
    out.status = sent->status();
    out.headers = sent->headers();
    HttpResult<std::string> body = co_await sent->read_all(limit_bytes, cancel);
    if (body.ok()) {
        out.body = std::move(body).value();
    } else {
        out.failure = body.error();
    }
    co_return out;
}

class HttpClientTest : public ::testing::Test {
protected:
    template <class T>
    T run(Task<T> task) {
        auto result = rt.block_on(std::move(task));
        if (!result.ok()) throw std::runtime_error(result.error());
        return std::move(result).value();
    }

    runtime::Runtime rt{runtime_options()};
    std::shared_ptr<HttpClient> client = make_client();  // declared after the runtime: goes first
};

TEST_F(HttpClientTest, SendAnswersWithTheHeadBeforeTheBodyIsSent) {
    Gate head_seen;
    LoopbackServer server([&](ServerConnection& c) {
        if (!c.read_request()) return;
        c.send("HTTP/1.1 100 Continue\r\n\r\n");
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Tag:  first \r\nX-Tag: second\r\n\r\n");
        if (head_seen.wait(5s)) c.send("hello");  // no body unless the client answered first
    });
    auto exchange = [](HttpClient* client, std::string url, Gate* gate) -> Task<Fetched> {
        Fetched out;
        HttpResult<HttpResponse> sent = co_await client->send(get(std::move(url)));
        if (!sent.ok()) {
            out.failure = sent.error();
            co_return out;
        }
        out.status = sent->status();
        out.headers = sent->headers();
        gate->open();
        HttpResult<std::string> body = co_await sent->read_all(100);
        if (body.ok()) out.body = *body;
        co_return out;
    };
    Fetched got = run(exchange(client.get(), server.url("/slow"), &head_seen));
    ASSERT_FALSE(got.failure) << got.failure->text;
    EXPECT_EQ(got.status, 200);  // the interim 100 is skipped
    std::vector<std::pair<std::string, std::string>> expected{
        {"Content-Length", "5"}, {"X-Tag", "first"}, {"X-Tag", "second"}};
    EXPECT_EQ(got.headers, expected);
    EXPECT_EQ(got.body, "hello");
}

TEST_F(HttpClientTest, ChunkedBodyIsReadChunkByChunkAsItArrives) {
    Gate first_read, second_read;
    LoopbackServer server([&](ServerConnection& c) {
        if (!c.read_request()) return;
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nalpha\r\n");
        if (!first_read.wait(5s)) return;
        c.send("4\r\nbeta\r\n");
        if (!second_read.wait(5s)) return;
        c.send("0\r\n\r\n");
    });
    auto exchange = [](HttpClient* client, std::string url, Gate* g1, Gate* g2) -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        HttpResult<HttpResponse> sent = co_await client->send(get(std::move(url)));
        if (!sent.ok()) co_return std::vector<std::string>{"send failed: " + sent.error().text};
        for (Gate* gate : {g1, g2, static_cast<Gate*>(nullptr)}) {
            HttpResult<std::optional<BodyChunk>> chunk = co_await sent->next_body_chunk();
            if (!chunk.ok()) {
                seen.push_back("failed: " + chunk.error().text);
                break;
            }
            seen.push_back(*chunk ? **chunk : std::string("<end>"));
            if (gate) gate->open();
        }
        co_return seen;
    };
    std::vector<std::string> seen = run(exchange(client.get(), server.url(), &first_read, &second_read));
    EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "beta", "<end>"}));
}

TEST_F(HttpClientTest, UnreadBodyPausesTheTransferUntilTheReaderDrainsIt) {
    constexpr std::size_t kBlock = 64 * 1024;
    constexpr std::size_t kBlocks = 512;  // 32 MiB; loopback socket buffers here hold about 4 MiB
    constexpr std::size_t kTotal = kBlock * kBlocks;
    std::atomic<std::size_t> server_sent{0};
    LoopbackServer server([&](ServerConnection& c) {
        if (!c.read_request()) return;
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n")) return;
        std::string block(kBlock, '\0');
        for (std::size_t k = 0; k < kBlocks; ++k) {
            block.assign(kBlock, static_cast<char>('a' + k % 26));
            if (!c.send(block)) return;
            server_sent += kBlock;
        }
    });
    HttpClientOptions options;
    options.body_buffer_limit_bytes = 64 * 1024;
    auto small_buffer_client = make_client(options);

    struct Outcome {
        std::size_t stalled_at = 0;
        std::size_t received = 0;
        bool content_ok = true;
        std::string failure;
    };
    auto exchange = [](HttpClient* client, std::string url, std::atomic<std::size_t>* sent_counter) -> Task<Outcome> {
        Outcome out;
        HttpResult<HttpResponse> sent = co_await client->send(get(std::move(url)));
        if (!sent.ok()) {
            out.failure = sent.error().text;
            co_return out;
        }
        // Not reading: the server's sends must stall once the socket buffers are full.
        std::size_t last = sent_counter->load();
        int steady_ticks = 0;
        for (int tick = 0; tick < 500 && steady_ticks < 15; ++tick) {
            co_await runtime::sleep_for(20ms);
            const std::size_t now = sent_counter->load();
            steady_ticks = now == last ? steady_ticks + 1 : 0;
            last = now;
        }
        out.stalled_at = last;
        for (;;) {
            HttpResult<std::optional<BodyChunk>> chunk = co_await sent->next_body_chunk();
            if (!chunk.ok()) {
                out.failure = chunk.error().text;
                break;
            }
            if (!*chunk) break;
            const std::string& bytes = **chunk;
            for (std::size_t i = 0; i < bytes.size();) {  // block by block
                const std::size_t at = out.received + i;
                const std::size_t run = std::min(bytes.size() - i, kBlock - at % kBlock);
                const char expected = static_cast<char>('a' + (at / kBlock) % 26);
                if (std::string_view(bytes).substr(i, run).find_first_not_of(expected) != std::string_view::npos) {
                    out.content_ok = false;
                }
                i += run;
            }
            out.received += bytes.size();
        }
        co_return out;
    };
    Outcome got = run(exchange(small_buffer_client.get(), server.url(), &server_sent));
    EXPECT_EQ(got.failure, "");
    EXPECT_LT(got.stalled_at, kTotal / 2) << "the transfer kept reading while nobody consumed the body";
    EXPECT_EQ(got.received, kTotal);
    EXPECT_TRUE(got.content_ok);
}

TEST_F(HttpClientTest, AWaitingRequestLeavesTheOnlyWorkerFree) {
    runtime::Runtime one_worker{runtime_options(1)};
    auto own_client = make_client();
    Gate release;
    std::atomic<int> served{0};
    LoopbackServer server([&](ServerConnection& c) {
        while (auto request = c.read_request()) {
            if (request->target == "/slow" && !release.wait(5s)) return;
            ++served;
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    std::atomic<long> slow_status{0};
    auto slow = [](HttpClient* client, std::string url, std::atomic<long>* status) -> Task<void> {
        Fetched got = co_await fetch(client, get(std::move(url)));
        status->store(got.failure ? -1 : got.status);
    };
    one_worker.spawn(slow(own_client.get(), server.url("/slow"), &slow_status));
    auto quick = one_worker.block_on(fetch(own_client.get(), get(server.url("/quick"))));
    ASSERT_TRUE(quick.ok());
    EXPECT_EQ(quick->status, 200);
    EXPECT_EQ(served.load(), 1);
    EXPECT_EQ(slow_status.load(), 0) << "the quick request had to wait for the slow one";
    release.open();
    EXPECT_TRUE(orvi::testing::eventually([&] { return slow_status.load() != 0; }));
    EXPECT_EQ(slow_status.load(), 200);
}

// How a transfer is given up, and what the server must see.
enum class GiveUp { CancelWhileWaitingForHead, CancelWhileStreaming, DropResponseMidBody };

TEST_F(HttpClientTest, GivingUpAbortsTheTransferAndClosesItsConnection) {
    for (GiveUp how : {GiveUp::CancelWhileWaitingForHead, GiveUp::CancelWhileStreaming, GiveUp::DropResponseMidBody}) {
        SCOPED_TRACE(static_cast<int>(how));
        Gate request_in;
        std::atomic<bool> closed{false};
        LoopbackServer server([&](ServerConnection& c) {
            if (!c.read_request()) return;
            if (how != GiveUp::CancelWhileWaitingForHead) {
                c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
            }
            request_in.open();
            closed = c.wait_closed(5s);
        });
        CancelSource source;
        std::atomic<bool> streaming{false};
        std::thread canceller([&] {
            if (how == GiveUp::DropResponseMidBody || !request_in.wait()) return;
            // While streaming: only once the head and the first chunk are in.
            if (how == GiveUp::CancelWhileStreaming) {
                EXPECT_TRUE(orvi::testing::eventually([&] { return streaming.load(); }));
            }
            source.cancel();
        });
        struct Outcome {
            std::optional<HttpFailure> send_failure, read_failure, second_read_failure;
            std::string first_chunk;
        };
        auto exchange = [](HttpClient* client, std::string url, GiveUp how, CancelToken cancel,
                           std::atomic<bool>* streaming) -> Task<Outcome> {
            Outcome out;
            HttpResult<HttpResponse> sent = co_await client->send(get(std::move(url)), cancel);
            if (!sent.ok()) {
                out.send_failure = sent.error();
                co_return out;
            }
            HttpResult<std::optional<BodyChunk>> first = co_await sent->next_body_chunk(cancel);
            if (first.ok() && *first) out.first_chunk = **first;
            if (how == GiveUp::DropResponseMidBody) co_return out;  // the response goes here
            streaming->store(true);
            HttpResult<std::optional<BodyChunk>> next = co_await sent->next_body_chunk(cancel);
            if (!next.ok()) out.read_failure = next.error();
            HttpResult<std::optional<BodyChunk>> again = co_await sent->next_body_chunk();
            if (!again.ok()) out.second_read_failure = again.error();
            co_return out;
        };
        Outcome got = run(exchange(client.get(), server.url(), how, source.token(), &streaming));
        canceller.join();
        switch (how) {
            case GiveUp::CancelWhileWaitingForHead:
                ASSERT_TRUE(got.send_failure);
                EXPECT_EQ(got.send_failure->kind, HttpFailureKind::Cancelled);
                EXPECT_FALSE(got.send_failure->not_sent);
                break;
            case GiveUp::CancelWhileStreaming:
                ASSERT_FALSE(got.send_failure);
                EXPECT_EQ(got.first_chunk, "part");
                ASSERT_TRUE(got.read_failure);
                EXPECT_EQ(got.read_failure->kind, HttpFailureKind::Cancelled);
                ASSERT_TRUE(got.second_read_failure);  // the failure stays
                EXPECT_EQ(got.second_read_failure->kind, HttpFailureKind::Cancelled);
                break;
            case GiveUp::DropResponseMidBody:
                EXPECT_EQ(got.first_chunk, "part");
                break;
        }
        EXPECT_TRUE(orvi::testing::eventually([&] { return closed.load(); }));
        EXPECT_TRUE(closed.load()) << "the server never saw the connection closed";
    }
}

TEST_F(HttpClientTest, TimeLimitsEndTheRequestAsATimeout) {
    struct Case {
        const char* name;
        bool answer_head;              // the server sends a head and 2 of 10 body bytes, then stalls
        HttpClientOptions client;      // client defaults
        HttpRequest limits;            // only the limit fields are used
        bool fails_at_send;
    };
    auto with = [](auto setter) {
        HttpRequest r;
        setter(r);
        return r;
    };
    HttpClientOptions client_total;
    client_total.total_time_limit_ms = 200ms;
    std::vector<Case> cases{
        {"request total limit", false, {}, with([](HttpRequest& r) { r.total_time_limit_ms = 200ms; }), true},
        {"client default total limit", false, client_total, {}, true},
        {"head limit", false, {}, with([](HttpRequest& r) { r.head_time_limit_ms = 200ms; }), true},
        {"total limit while streaming", true, {}, with([](HttpRequest& r) { r.total_time_limit_ms = 300ms; }), false},
        {"read idle limit", true, {}, with([](HttpRequest& r) { r.read_idle_limit_ms = 200ms; }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> closed{false};
        LoopbackServer server([&](ServerConnection& conn) {
            if (!conn.read_request()) return;
            if (c.answer_head) conn.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
            closed = conn.wait_closed(5s);
        });
        auto limited_client = make_client(c.client);
        HttpRequest request = get(server.url());
        request.total_time_limit_ms = c.limits.total_time_limit_ms;
        request.head_time_limit_ms = c.limits.head_time_limit_ms;
        request.read_idle_limit_ms = c.limits.read_idle_limit_ms;
        Fetched got = run(fetch(limited_client.get(), std::move(request)));
        ASSERT_TRUE(got.failure);
        EXPECT_EQ(got.failure->kind, HttpFailureKind::Timeout) << got.failure->text;
        EXPECT_EQ(got.failed_at_send, c.fails_at_send);
        EXPECT_FALSE(got.failure->not_sent);
        EXPECT_TRUE(orvi::testing::eventually([&] { return closed.load(); }));
        EXPECT_TRUE(closed.load());
    }
}

TEST_F(HttpClientTest, ConnectLimitEndsAConnectThatGetsNoAnswer) {
    testing::FullBacklogListener silent;
    HttpRequest request = get(silent.url());
    request.connect_time_limit_ms = 200ms;
    request.total_time_limit_ms = 0ms;  // only the connect limit can end it
    CancelSource safety;
    std::thread backstop([&] {
        if (!safety.token().wait_for(10s)) safety.cancel();
    });
    Fetched got = run(fetch(client.get(), std::move(request), 100, safety.token()));
    safety.cancel();
    backstop.join();
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->kind, HttpFailureKind::Timeout) << got.failure->text;
    EXPECT_TRUE(got.failure->not_sent);
}

TEST_F(HttpClientTest, RedirectIsTheAnswerAndIsNotFollowed) {
    std::atomic<int> requests{0};
    LoopbackServer server([&](ServerConnection& c) {
        while (c.read_request()) {
            ++requests;
            c.send("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved");
        }
    });
    Fetched got = run(fetch(client.get(), get(server.url("/start"))));
    ASSERT_FALSE(got.failure) << got.failure->text;
    EXPECT_EQ(got.status, 302);
    EXPECT_EQ(got.body, "moved");
    const auto location = std::find_if(got.headers.begin(), got.headers.end(), [](const auto& h) { return h.first == "Location"; });
    ASSERT_NE(location, got.headers.end());
    EXPECT_EQ(location->second, "/elsewhere");
    EXPECT_EQ(requests.load(), 1);
}

// A peer whose paths redirect: each answer names what reached it, so a test sees which headers
// went along to which host.
std::string echo_answer(const ServerRequest& r, std::string_view who) {
    const std::string body = std::string(who) + " " + r.method + " " + r.target + " range=" + r.header("range") +
                             " auth=" + r.header("authorization") + " cookie=" + r.header("cookie") +
                             " key=" + r.header("x-api-key") + " body=" + r.body;
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string moved(int status, const std::string& location) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location + "\r\nContent-Length: 5\r\n\r\nmoved";
}

TEST_F(HttpClientTest, RedirectsAreFollowedWhenAskedWithinTheirLimitsAndWithoutCredentialsElsewhere) {
    LoopbackServer other([](ServerConnection& c) {
        while (auto r = c.read_request()) c.send(echo_answer(*r, "other"));
    });
    std::atomic<int> requests{0};
    LoopbackServer hub([&](ServerConnection& c) {
        while (auto r = c.read_request()) {
            ++requests;
            const std::string& path = r->target;
            if (path == "/once") {
                c.send(moved(302, "/file"));
            } else if (path == "/twice") {
                c.send(moved(301, "/once"));
            } else if (path == "/loop") {
                c.send(moved(302, "/loop"));
            } else if (path == "/away") {
                c.send(moved(307, "http://localhost:" + std::to_string(other.port()) + "/file?sig=1#frag"));
            } else if (path == "/outside") {
                c.send(moved(302, "http://example.invalid/file"));
            } else if (path == "/no-scheme") {
                c.send(moved(302, "ftp://127.0.0.1/file"));
            } else if (path == "/see-other") {
                c.send(moved(303, "/file"));
            } else if (path == "/temporary") {
                c.send(moved(307, "/file"));
            } else {
                c.send(echo_answer(*r, "hub"));
            }
        }
    });
    const std::string credentials = " range=bytes=7- auth=Bearer t0k cookie=c=1 key=k3y";
    struct Case {
        const char* name;
        std::string path;
        HttpMethod method = HttpMethod::Get;
        std::string body;  // the answer's, or empty when the request fails
        std::optional<HttpFailureKind> failure;
        int hub_requests = 0;
        std::string final_url;
    };
    const std::string hub_base = "http://127.0.0.1:" + std::to_string(hub.port());
    const std::string other_base = "http://localhost:" + std::to_string(other.port());
    const Case cases[] = {
        {"once", "/once", HttpMethod::Get, "hub GET /file" + credentials + " body=", {}, 2, hub_base + "/file"},
        {"twice", "/twice", HttpMethod::Get, "hub GET /file" + credentials + " body=", {}, 3, hub_base + "/file"},
        {"a loop ends after ten", "/loop", HttpMethod::Get, "", HttpFailureKind::Redirect, 11, ""},
        {"another host gets no credentials", "/away", HttpMethod::Get,
         "other GET /file?sig=1 range=bytes=7- auth= cookie= key= body=", {}, 1, other_base + "/file?sig=1"},
        {"plain http beyond loopback", "/outside", HttpMethod::Get, "", HttpFailureKind::Redirect, 1, ""},
        {"a scheme not http", "/no-scheme", HttpMethod::Get, "", HttpFailureKind::Redirect, 1, ""},
        {"see other turns a POST into a GET", "/see-other", HttpMethod::Post, "hub GET /file" + credentials + " body=",
         {}, 2, hub_base + "/file"},
        {"a temporary redirect keeps POST and body", "/temporary", HttpMethod::Post,
         "hub POST /file" + credentials + " body=payload", {}, 2, hub_base + "/file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        requests = 0;
        HttpRequest request = get(hub.url(c.path));
        request.method = c.method;
        if (c.method == HttpMethod::Post) request.bytes_body("payload", "text/plain");
        request.follow_redirects = true;
        request.header("Range", "bytes=7-");
        request.header("Authorization", "Bearer t0k");
        request.header("Cookie", "c=1");
        request.header("X-Api-Key", "k3y", HeaderPrivacy::Sensitive);
        auto exchange = [](HttpClient* client, HttpRequest rq) -> Task<HttpResult<std::pair<std::string, std::string>>> {
            auto sent = co_await client->send(std::move(rq));
            if (!sent) co_return fail(sent.error());
            auto body = co_await sent->read_all(1 << 16);
            if (!body) co_return fail(body.error());
            co_return std::pair<std::string, std::string>(sent->url(), *body);
        };
        auto got = run(exchange(client.get(), std::move(request)));
        if (c.failure) {
            ASSERT_FALSE(got.ok()) << got->second;
            EXPECT_EQ(got.error().kind, *c.failure) << got.error().text;
        } else {
            ASSERT_TRUE(got.ok()) << got.error().text;
            EXPECT_EQ(got->second, c.body);
            EXPECT_EQ(got->first, c.final_url);
        }
        EXPECT_EQ(requests.load(), c.hub_requests);
    }

    // Not asked for: a client that follows by default still answers a request that says no.
    HttpClientOptions follow_by_default;
    follow_by_default.follow_redirects = true;
    auto following = make_client(follow_by_default);
    HttpRequest no = get(hub.url("/once"));
    no.follow_redirects = false;
    EXPECT_EQ(run(fetch(following.get(), std::move(no))).status, 302);
    EXPECT_EQ(run(fetch(following.get(), get(hub.url("/once")))).status, 200);
}

TEST_F(HttpClientTest, AnHttpsRedirectStaysOnHttps) {
    orvi::testing::TempDir dir{"orvi-http-tls"};
    LoopbackServer plain([](ServerConnection& c) {
        while (auto r = c.read_request()) c.send(echo_answer(*r, "plain"));
    });
    const std::string plain_target = plain.url("/file");
    TlsLoopbackServer tls(dir.path() / "cert.pem", [&](const std::string& head) {
        if (head.starts_with("GET /down ")) return moved(302, plain_target);
        if (head.starts_with("GET /up ")) return moved(308, "/file");
        const std::string body = "tls " + head.substr(0, head.find("\r\n"));
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    });
    HttpClientOptions options;
    options.ca_file = tls.cert_file().string();
    options.follow_redirects = true;
    auto trusting = make_client(options);

    Fetched up = run(fetch(trusting.get(), get(tls.url("/up"))));
    ASSERT_FALSE(up.failure) << up.failure->text;
    EXPECT_EQ(up.body, "tls GET /file HTTP/1.1");

    Fetched down = run(fetch(trusting.get(), get(tls.url("/down"))));
    ASSERT_TRUE(down.failure);
    EXPECT_EQ(down.failure->kind, HttpFailureKind::Redirect);
    EXPECT_EQ(down.failure->text, "redirect from https to plain http refused (127.0.0.1)");
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
    std::atomic<int> served{0};
    LoopbackServer server([&](ServerConnection& c) {
        while (c.read_request()) {
            ++served;
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    for (int i = 0; i < 3; ++i) {
        Fetched got = run(fetch(client.get(), get(server.url("/n" + std::to_string(i)))));
        ASSERT_FALSE(got.failure) << got.failure->text;
        EXPECT_EQ(got.body, "ok");
    }
    EXPECT_EQ(served.load(), 3);
    EXPECT_EQ(server.accepted(), 1);
}

// The server answers the first request on its first connection, reads the second and resets
// the connection without answering; it may have acted on it. Only what is safe to repeat goes
// out again on a new connection; anything else is the caller's failure.
TEST_F(HttpClientTest, AResetReusedConnectionResendsOnlyWhatIsSafeToRepeat) {
    struct Case {
        const char* name;
        HttpMethod method;
        std::optional<bool> repeatable;
        bool resent;
    };
    const std::vector<Case> cases = {
        {"POST", HttpMethod::Post, {}, false},
        {"PATCH", HttpMethod::Patch, {}, false},
        {"POST with an idempotency key", HttpMethod::Post, true, true},
        {"GET", HttpMethod::Get, {}, true},
        {"PUT", HttpMethod::Put, {}, true},
        {"GET marked not repeatable", HttpMethod::Get, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::vector<std::string> seen;
        std::atomic<int> connections{0};
        LoopbackServer server([&](ServerConnection& conn) {
            const int connection = connections++;
            for (int n = 0; auto request = conn.read_request(); ++n) {
                {
                    std::lock_guard lock(mutex);
                    seen.push_back(request->method + " " + request->target + " " + request->body);
                }
                if (connection == 0 && n == 1) {
                    conn.reset();
                    return;
                }
                conn.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            }
        });
        auto fresh = make_client();  // its own pool: the first request opens the connection
        Fetched warm = run(fetch(fresh.get(), get(server.url("/warm"))));
        ASSERT_FALSE(warm.failure) << warm.failure->text;
        HttpRequest request;
        request.method = c.method;
        request.url = server.url("/act");
        if (c.method != HttpMethod::Get) request.json_body("{\"n\":1}");
        request.repeatable = c.repeatable;
        Fetched got = run(fetch(fresh.get(), std::move(request)));
        const std::string act = std::string(method_name(c.method)) + " /act" + (c.method == HttpMethod::Get ? " " : " {\"n\":1}");
        std::vector<std::string> expected{"GET /warm ", act};
        if (c.resent) expected.push_back(act);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(seen, expected);
        }
        if (c.resent) {
            ASSERT_FALSE(got.failure) << got.failure->text;
            EXPECT_EQ(got.body, "ok");
            EXPECT_EQ(server.accepted(), 2);
        } else {
            ASSERT_TRUE(got.failure);
            EXPECT_TRUE(got.failed_at_send);
            EXPECT_FALSE(got.failure->not_sent);  // it went out: the caller must not take it as unsent
        }
    }
}

TEST_F(HttpClientTest, FailuresAreClassified) {
    std::uint16_t closed_port = 0;
    ::close(testing::loopback_listener(1, &closed_port));
    LoopbackServer plain_answer([](ServerConnection& c) { c.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"); });
    LoopbackServer hangs_up([](ServerConnection& c) { c.read_request(); });
    LoopbackServer ten_bytes([](ServerConnection& c) {
        while (c.read_request()) c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
    });
    const std::string https_to_plain = "https://127.0.0.1:" + std::to_string(plain_answer.port()) + "/";

    struct Case {
        const char* name;
        HttpRequest request;
        HttpFailureKind kind;
        bool not_sent;
        std::size_t read_limit = 1 << 20;
    };
    HttpRequest bad_value = get(ten_bytes.url());
    bad_value.header("Authorization", "Bearer secret-token\r\nX-Injected: 1", HeaderPrivacy::Sensitive);
    HttpRequest bad_name = get(ten_bytes.url());
    bad_name.header("Bad Name", "v");
    std::vector<Case> cases;
    cases.push_back({"closed port", get("http://127.0.0.1:" + std::to_string(closed_port) + "/"), HttpFailureKind::Connect, true});
    cases.push_back({"TLS to a plain server", get(https_to_plain), HttpFailureKind::Tls, true});
    cases.push_back({"empty reply", get(hangs_up.url()), HttpFailureKind::Other, false});
    cases.push_back({"malformed URL", get("http://exa mple/"), HttpFailureKind::InvalidRequest, true});
    cases.push_back({"foreign scheme", get("file:///etc/passwd"), HttpFailureKind::InvalidRequest, true});
    cases.push_back({"header value with CRLF", bad_value, HttpFailureKind::InvalidRequest, true});
    cases.push_back({"header name with a blank", bad_name, HttpFailureKind::InvalidRequest, true});
    cases.push_back({"body over the read limit", get(ten_bytes.url()), HttpFailureKind::BodyTooLarge, false, 4});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fetched got = run(fetch(client.get(), c.request, c.read_limit));
        ASSERT_TRUE(got.failure);
        EXPECT_EQ(got.failure->kind, c.kind) << got.failure->text;
        EXPECT_EQ(got.failure->not_sent, c.not_sent) << got.failure->text;
        EXPECT_FALSE(got.failure->text.empty());
        EXPECT_EQ(got.failure->text.find("secret-token"), std::string::npos) << got.failure->text;
    }
}

// A streamed request body, with or without a known size.
class TextSource : public BodySource {
public:
    TextSource(std::string text, bool size_known) : text_(std::move(text)), size_known_(size_known) {}
    std::optional<std::uint64_t> size_bytes() const override {
        return size_known_ ? std::optional<std::uint64_t>(text_.size()) : std::nullopt;
    }
    Result<std::size_t> read(std::span<char> into) override {
        const std::size_t n = std::min<std::size_t>({into.size(), text_.size() - at_, 7});  // small pieces
        std::copy_n(text_.data() + at_, n, into.data());
        at_ += n;
        return n;
    }

private:
    std::string text_;
    bool size_known_;
    std::size_t at_ = 0;
};

TEST_F(HttpClientTest, RequestMethodHeadersAndBodiesReachTheServerAsGiven) {
    LoopbackServer echo([](ServerConnection& c) {
        while (auto r = c.read_request()) {
            const std::string reply = r->method + "|" + r->header("content-type") + "|" + r->header("authorization") + "|" +
                                      r->header("transfer-encoding") + "|" + r->header("expect") + "|" + r->body;
            c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply);
        }
    });
    const std::string body = "{\"text\":\"a longer body in several pieces\"}";
    struct Case {
        HttpRequest request;
        std::string expected;
    };
    std::vector<Case> cases;
    {
        HttpRequest r = get(echo.url("/json"));
        r.method = HttpMethod::Post;
        r.json_body(body).header("Authorization", "Bearer tok");
        cases.push_back({r, "POST|application/json|Bearer tok|||" + body});
    }
    {
        HttpRequest r = get(echo.url("/sized"));
        r.method = HttpMethod::Put;
        r.body = std::make_shared<TextSource>(body, true);
        r.header("Content-Type", "text/plain");
        cases.push_back({r, "PUT|text/plain|||" "|" + body});
    }
    {
        HttpRequest r = get(echo.url("/chunked"));
        r.method = HttpMethod::Post;
        r.body = std::make_shared<TextSource>(body, false);
        cases.push_back({r, "POST|||chunked||" + body});
    }
    {
        HttpRequest r = get(echo.url("/empty-post"));
        r.method = HttpMethod::Post;
        cases.push_back({r, "POST|||||"});
    }
    {
        HttpRequest r = get(echo.url("/gone"));
        r.method = HttpMethod::Delete;
        cases.push_back({r, "DELETE|||||"});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.request.url);
        Fetched got = run(fetch(client.get(), c.request));
        ASSERT_FALSE(got.failure) << got.failure->text;
        EXPECT_EQ(got.body, c.expected);
    }
}

TEST(DescribeRequest, SensitiveValuesAreRedacted) {
    HttpRequest r = get("https://api.example.test/v1/chat");
    r.method = HttpMethod::Post;
    r.header("Authorization", "Bearer top-secret")
        .header("xi-api-key", "key-secret", HeaderPrivacy::Sensitive)
        .header("X-Orvi-App", "typing");
    EXPECT_EQ(describe_request(r),
              "POST https://api.example.test/v1/chat\nAuthorization: [redacted]\nxi-api-key: [redacted]\nX-Orvi-App: typing");
}

}  // namespace
}  // namespace orvi::http
