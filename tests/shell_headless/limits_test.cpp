// The headless shell's server under pressure: request framing it refuses, frames over the
// channel's limits, idle connections beyond its caps or its descriptors, and a page that stops
// reading.
#include "support.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/headless/detail/server.hpp"
#include "shell/detail/page_frame.hpp"
#include "support/eventually.hpp"

namespace orvi::shell::test {
namespace {

using nlohmann::json;

// A raw connection: sends bytes as given and reads what comes back.
class RawClient {
public:
    beast::error_code connect(std::uint16_t port) {
        return await(ioc_, [&](auto h) { stream_.async_connect(loopback(port), h); });
    }
    void write(const std::string& bytes) {
        auto ec = await(ioc_, [&](auto h) { asio::async_write(stream_, asio::buffer(bytes), h); });
        ASSERT_FALSE(ec) << ec.message();
    }
    // The response's status, 0 when none came.
    unsigned status() {
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        if (await(ioc_, [&](auto h) { http::async_read(stream_, buffer, response, h); })) return 0;
        return response.result_int();
    }
    // Whether the server ended the connection (rather than the wait running out).
    bool ended(std::chrono::milliseconds limit = kClientTimeout) {
        char byte = 0;
        auto ec = await(ioc_, [&](auto h) { stream_.async_read_some(asio::buffer(&byte, 1), h); }, limit);
        return ec && ec != beast::error::timeout;
    }

private:
    asio::io_context ioc_;
    beast::tcp_stream stream_{ioc_};
};

using Limits = ShellFixture;

TEST_F(Limits, RequestsWhoseBodyEndIsUnclearAreRefused) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(shell->port()) + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
    };
    const Case cases[] = {
        {"lone chunked", "GET /index.html HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200},
        {"chunked, identity", "GET /index.html HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
         400},
        {"identity", "GET /index.html HTTP/1.1\r\n" + host + "Transfer-Encoding: identity\r\n\r\n", 400},
        {"gzip, chunked", "GET /index.html HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
        {"two lengths", "GET /index.html HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy", 400},
        {"bad chunk size", "GET /index.html HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        RawClient client;
        ASSERT_FALSE(client.connect(shell->port())) << c.name;
        client.write(c.request);
        EXPECT_EQ(client.status(), c.status) << c.name;
        if (c.status == 400) {
            EXPECT_TRUE(client.ended()) << c.name;
        }
    }
}

// Past the cap of one peer, the oldest idle connection gives way; pages are still served.
TEST_F(Limits, IdleConnectionsBeyondTheCapCloseOldestFirst) {
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 0; i < headless::kMaxWaitingPerPeer + 8; ++i) {
        idle.push_back(std::make_unique<RawClient>());
        ASSERT_FALSE(idle.back()->connect(shell->port()));
    }
    EXPECT_EQ(fetch(shell->port(), "/index.html").result_int(), 200u);
    // Closed for the newer ones at once, not when its idle time runs out.
    EXPECT_TRUE(idle.front()->ended(std::chrono::seconds(5)));
    // The newest ones are still open: a request on one is answered.
    idle.back()->write("GET /pill.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shell->port()) + "\r\n\r\n");
    EXPECT_EQ(idle.back()->status(), 200u);
}

// A page that never reads what it is sent is dropped once its queue is full; the other
// windows' commands are answered meanwhile.
TEST_F(Limits, APageThatStopsReadingIsDropped) {
    create("main");
    create("pill", "pill.html");
    shell->set_invoke_handler([](Invocation inv) {
        inv.reply.resolve(inv.window_label);
        return true;
    });
    auto stalled = open("main");
    auto pill = open("pill");
    const std::size_t event_bytes = 1024 * 1024;
    const int events = static_cast<int>(3 * headless::kMaxQueuedOutputBytes / event_bytes);
    const json payload = std::string(event_bytes, 'x');
    for (int i = 0; i < events; ++i) shell->emit(EventTarget::one("main"), "bulk", payload);
    pill->send(json{{"type", "invoke"}, {"id", 1}, {"cmd", "who"}});
    EXPECT_EQ(pill->read(), (json{{"type", "reply"}, {"id", 1}, {"ok", true}, {"value", "pill"}}));

    // What the sockets held is read, then the connection ends well before the last event.
    int received = 0;
    beast::error_code end;
    while (!end && received <= events) {
        json message = stalled->read_or_end();
        if (message.is_null()) end = beast::error::timeout;
        else ++received;
    }
    EXPECT_LT(received, events);
}

// Frames of the largest size the channel takes: nested 100,000 deep, an object of 300,000
// members, an array of 2,000,000 elements.
std::string deep_args(int depth) {
    return std::string("{\"a\":").append(static_cast<std::size_t>(depth - 1), '[').append("0") +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
}
std::string wide_args(int members) {
    std::string out = "{";
    for (int i = 0; i < members; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return out + "}";
}
std::string long_args(int elements) {
    std::string out = "{\"a\":[0";
    for (int i = 1; i < elements; ++i) out += ",0";
    return out + "]}";
}

// A hostile frame from the lowest window is refused with an answer to its call, nothing acts on
// it, and every window goes on being served; a frame that names no call ends its connection.
TEST_F(Limits, FramesOverTheChannelsLimitsAreRefusedAndTheOtherWindowsAnswer) {
    create("main");
    create("pill", "pill.html");
    std::atomic<int> invoked{0};
    shell->set_invoke_handler([&](Invocation inv) {
        ++invoked;
        inv.reply.resolve(inv.window_label);
        return true;
    });
    auto main = open("main");
    auto pill = open("pill");
    struct Case {
        const char* name;
        std::string args;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"nested 100,000 deep", deep_args(100'000), "nested deeper than 64 levels"},
        {"300,000 members", wide_args(300'000), "an object has more than 10000 members"},
        {"2,000,000 elements", long_args(2'000'000), "an array has more than 100000 elements"},
    };
    std::uint64_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string frame = R"({"type":"invoke","id":)" + std::to_string(id) + R"(,"cmd":"who","args":)" + c.args + "}";
        ASSERT_LE(frame.size(), headless::kMaxMessageBytes);
        const auto sent = std::chrono::steady_clock::now();
        pill->send(frame);
        main->send(json{{"type", "invoke"}, {"id", 1000 + id}, {"cmd", "who"}});
        EXPECT_EQ(main->read(), (json{{"type", "reply"}, {"id", 1000 + id}, {"ok", true}, {"value", "main"}}));
        const auto answered = std::chrono::steady_clock::now();
        const json refused = pill->read();
        EXPECT_EQ(refused.value("id", 0u), id);
        EXPECT_EQ(refused.value("ok", true), false);
        EXPECT_NE(refused.value("error", "").find(c.reason), std::string::npos) << refused.dump();
        std::printf("[ frame ] %s (%zu bytes): the other window answered after %lld ms\n", c.name, frame.size(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(answered - sent).count()));
        ++id;
    }
    EXPECT_EQ(invoked.load(), static_cast<int>(cases.size())) << "only the other window's calls were handed on";
    // The pill is still served.
    pill->send(json{{"type", "invoke"}, {"id", 99}, {"cmd", "who"}});
    EXPECT_EQ(pill->read(), (json{{"type", "reply"}, {"id", 99}, {"ok", true}, {"value", "pill"}}));
    // A deep emit names no call: its connection ends, and the main window goes on.
    pill->send(R"({"type":"emit","event":"x","payload":)" + deep_args(100'000) + "}");
    const beast::error_code ended = pill->read_until_end();
    EXPECT_TRUE(ended && ended != beast::error::timeout) << ended.message();
    main->send(json{{"type", "invoke"}, {"id", 7}, {"cmd", "who"}});
    EXPECT_EQ(main->read(), (json{{"type", "reply"}, {"id", 7}, {"ok", true}, {"value", "main"}}));
}

// Whether the server's end of the connection from `client_port` holds nothing unread, and the
// client's end nothing unsent.
bool server_took_all(std::uint16_t server_port, std::uint16_t client_port) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{}, peer{};
        socklen_t size = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET) continue;
        size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
        int waiting = 0;
        if (ntohs(local.sin_port) == client_port && ntohs(peer.sin_port) == server_port) {
            if (::ioctl(fd, TIOCOUTQ, &waiting) != 0 || waiting != 0) return false;
        } else if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) {
            if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting != 0) return false;
        }
    }
    return true;
}

// The costliest frame within the limits: 40 objects of 10,000 members each, as a call's argument.
std::string costly_call(std::uint64_t id) {
    const std::string object = wide_args(10'000);
    std::string list = "[" + object;
    for (int i = 1; i < 40; ++i) list += "," + object;
    return R"({"type":"invoke","id":)" + std::to_string(id) + R"(,"cmd":"who","args":{"a":)" + list + "]}}";
}

// The lowest window's costly frame is read while another window's call is answered: when the
// application window has its answer, the pill's is still being worked out.
TEST_F(Limits, AWindowsCostlyFrameHoldsNoOtherWindowsCall) {
    create("main");
    create("pill", "pill.html");
    shell->set_invoke_handler([](Invocation inv) {
        inv.reply.resolve(inv.window_label);
        return true;
    });
    auto main = open("main");
    auto pill = open("pill");
    const std::string costly = costly_call(1);
    ASSERT_LE(costly.size(), headless::kMaxMessageBytes);
    pill->send(costly);
    // The server has taken in the whole frame (nothing of it waits in its socket) before the other
    // window calls: reading it is under way.
    ASSERT_TRUE(testing::eventually([&] { return server_took_all(shell->port(), pill->local_port()); }));
    main->send(json{{"type", "invoke"}, {"id", 2}, {"cmd", "who"}});
    EXPECT_EQ(main->read(), (json{{"type", "reply"}, {"id", 2}, {"ok", true}, {"value", "main"}}));
    EXPECT_FALSE(pill->has_unread()) << "the application window waited for the pill's frame";
    EXPECT_EQ(pill->read(), (json{{"type", "reply"}, {"id", 1}, {"ok", true}, {"value", "pill"}}));
}

// A page that emits more at another window than it reads is refused, with an answer to each
// emit that asked for one; the receiver is never cut off and its calls are answered.
TEST_F(Limits, EmitsBeyondTheSendersShareAreRefusedAndTheReceiverStays) {
    create("main");
    create("pill", "pill.html");
    shell->set_invoke_handler([](Invocation inv) {
        inv.reply.resolve(inv.window_label);
        return true;
    });
    auto main = open("main");
    auto pill = open("pill");
    constexpr int kEmits = 5;
    const std::string payload = '"' + std::string(headless::kMaxMessageBytes - 200, 'x') + '"';
    for (int i = 1; i <= kEmits; ++i)
        pill->send(R"({"type":"emit","id":)" + std::to_string(i) + R"(,"event":"bulk","target":"main","payload":)" +
                   payload + "}");
    int accepted = 0;
    int refused = 0;
    for (int i = 1; i <= kEmits; ++i) {
        const json answer = pill->read();
        ASSERT_EQ(answer.value("id", 0), i) << answer.dump().substr(0, 200);
        if (answer.value("ok", false)) {
            ++accepted;
        } else {
            ++refused;
            EXPECT_EQ(answer["error"], emit_refused_text("main"));
        }
    }
    EXPECT_GE(refused, 1);
    // Everything accepted reaches the receiver, and so does the answer to its own call.
    main->send(json{{"type", "invoke"}, {"id", 1}, {"cmd", "who"}});
    int events = 0;
    std::optional<std::string> message = main->read_text();
    for (; message && message->starts_with(R"({"type":"event","event":"bulk")"); message = main->read_text()) {
        EXPECT_TRUE(message->ends_with(R"(,"sender":"pill"})"));
        ++events;
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(json::parse(*message), (json{{"type", "reply"}, {"id", 1}, {"ok", true}, {"value", "main"}}));
    EXPECT_EQ(events, accepted);
    // Once read, the share is free again.
    pill->send(json{{"type", "emit"}, {"id", 99}, {"event", "small"}, {"target", "main"}, {"payload", 1}});
    EXPECT_EQ(pill->read(), (json{{"type", "reply"}, {"id", 99}, {"ok", true}, {"value", nullptr}}));
}

// An emit one receiver refuses reaches no receiver at all: "refused" never means "delivered in part".
TEST_F(Limits, AnEmitOneReceiverRefusesReachesNoOtherWindow) {
    create("main");
    create("chat-1");
    create("pill", "pill.html");
    shell->set_invoke_handler([](Invocation inv) {
        inv.reply.resolve(inv.window_label);
        return true;
    });
    auto main = open("main");
    auto chat = open("chat-1");
    auto pill = open("pill");
    const std::string payload = '"' + std::string(headless::kMaxMessageBytes - 200, 'x') + '"';
    auto emit = [&](int id, const std::string& target) {
        pill->send(R"({"type":"emit","id":)" + std::to_string(id) + R"(,"event":"bulk",)" + target + R"("payload":)" +
                   payload + "}");
        return pill->read();
    };
    // The application window reads nothing: two of the largest events take the pill's share of it.
    for (int id = 1; id <= 2; ++id) EXPECT_EQ(emit(id, R"("target":"main",)").value("ok", false), true) << id;
    // One to every window: the application window refuses it, so nobody gets it.
    const json refused = emit(3, "");
    EXPECT_EQ(refused.value("id", 0), 3);
    EXPECT_EQ(refused["error"], emit_refused_text("main"));
    chat->send(json{{"type", "invoke"}, {"id", 1}, {"cmd", "who"}});
    const std::optional<std::string> first = chat->read_text();
    ASSERT_TRUE(first);
    EXPECT_EQ(json::parse(*first), (json{{"type", "reply"}, {"id", 1}, {"ok", true}, {"value", "chat-1"}}))
        << first->substr(0, 120);
}

// Each window has its own share of connections: the pill holding all of its share keeps no other
// window's page out.
TEST_F(Limits, EachWindowHasItsOwnShareOfConnections) {
    create("main");
    create("pill", "pill.html");
    std::vector<std::unique_ptr<WsClient>> held;
    unsigned refused_with = 0;
    for (int i = 0; i < 300 && refused_with == 0; ++i) {
        auto client = std::make_unique<WsClient>();
        if (client->connect(shell->port(), proper("pill"))) refused_with = client->status();
        else held.push_back(std::move(client));
    }
    EXPECT_EQ(refused_with, 503u);
    EXPECT_EQ(held.size(), headless::kMaxWebSocketsPerWindow);
    auto main = open("main");
    main->send(json{{"type", "invoke"}, {"id", 1}, {"cmd", "nothing"}});
    EXPECT_EQ(main->read().value("id", 0), 1);
}

// The server runs in a child process whose descriptor limit is low; the parent holds many
// idle connections to it, more than the child has descriptors, and then loads a page and
// calls a command over the window's channel.
TEST(LimitsUnderDescriptorLimit, TheWindowsAreStillServed) {
#if defined(ORVI_SANITIZED)
    // Once no descriptor is left, the undefined-behaviour sanitizer's vtable check cannot open
    // the pipe it probes memory with and reports sound calls as calls on a wrong type.
    GTEST_SKIP() << "needs a build without the sanitizers' vtable check";
#endif
    TempTree tree;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        CountingRandom random;
        HeadlessShell shell(HeadlessShellConfig{tree.web(), random});
        WindowSpec spec;
        spec.label = "main";
        spec.url = "index.html";
        if (!shell.create_window(spec).ok() || !shell.start().ok()) ::_exit(2);
        shell.set_invoke_handler([](Invocation inv) {
            inv.reply.resolve("served");
            return true;
        });
        int open_now = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) open_now += entry.is_symlink() ? 1 : 0;
        const rlim_t limit = static_cast<rlim_t>(open_now + 24);
        rlimit low{limit, limit};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(3);
        const std::string line = std::to_string(shell.port()) + " " + token_of(*shell.window("main")) + "\n";
        if (::write(pipe_fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
        ::close(pipe_fds[1]);
        shell.run();
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string line;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(pipe_fds[0]);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child};
    ASSERT_FALSE(line.empty()) << "the child did not start its server";
    const auto space = line.find(' ');
    const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(0, space)));
    const std::string token = line.substr(space + 1);

    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 150; ++i) {
        idle.push_back(std::make_unique<RawClient>());
        ASSERT_FALSE(idle.back()->connect(port));
    }
    // The old idle limit was 30 s; answers have to come long before any idle connection
    // would time out on its own.
    constexpr auto kServedWithin = std::chrono::seconds(8);
    {
        asio::io_context ioc;
        beast::tcp_stream stream(ioc);
        ASSERT_FALSE(await(ioc, [&](auto h) { stream.async_connect(loopback(port), h); }, kServedWithin));
        http::request<http::string_body> request{http::verb::get, "/index.html", 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        ASSERT_FALSE(await(ioc, [&](auto h) { http::async_write(stream, request, h); }, kServedWithin));
        beast::flat_buffer buffer;
        Response response;
        ASSERT_FALSE(await(ioc, [&](auto h) { http::async_read(stream, buffer, response, h); }, kServedWithin));
        EXPECT_EQ(response.result_int(), 200u);
    }
    WsClient page;
    ASSERT_FALSE(page.connect(port, {token, "http://127.0.0.1:" + std::to_string(port), ""}, kServedWithin));
    EXPECT_EQ(page.read(), (json{{"type", "hello"}, {"label", "main"}}));
    page.send(json{{"type", "invoke"}, {"id", 1}, {"cmd", "anything"}});
    EXPECT_EQ(page.read(), (json{{"type", "reply"}, {"id", 1}, {"ok", true}, {"value", "served"}}));
}

}  // namespace
}  // namespace orvi::shell::test
