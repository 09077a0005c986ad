// The WebSocket command channel of the headless shell: who may connect, invocations and
// replies, events, the message cap and what a destroyed window leaves behind.
#include "support.hpp"
#include "support/shell_grant_cases.hpp"

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "shell/detail/acl.hpp"

namespace orvi::shell::test {
namespace {

using nlohmann::json;

// Starts each test with a main and a pill window. open(label) gives a WebSocket client connected
// with that window's token, with the hello message already taken, so a test's first read() is the
// answer to what it sent. Handlers run on the shell's main thread and the test on its own, which
// is why shared records have a mutex or are atomic.
class Channel : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        create("main");
        create("pill", "pill.html");
    }
};

TEST_F(Channel, ShellCommandsReachTheirHandlerOnlyWhenGranted) {
    create("settings-probe");
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    shell->set_shell_command_handler([&](Invocation inv) {
        {
            std::lock_guard<std::mutex> lk(seen_mutex);
            seen.push_back(inv.command + " " + inv.window_label);
        }
        // False means that the handler does not know the command; the shell then answers in its
        // place.
        if (inv.command != "plugin:store|get") return false;
        inv.reply.resolve(json::array({nullptr, false}));
        return true;
    });
    // Refuses everything, so an answered plugin command can have come from the shell command
    // handler alone.
    shell->set_invoke_handler([](Invocation) { return false; });
    auto main = open("main");
    main->send(json{{"type", "invoke"}, {"id", 1}, {"cmd", "plugin:store|get"}, {"args", {{"rid", 1}, {"key", "k"}}}});
    EXPECT_EQ(main->read(), (json{{"type", "reply"}, {"id", 1}, {"ok", true}, {"value", json::array({nullptr, false})}}));
    // Granted but not answered by the handler: refused as an ungranted one.
    main->send(json{{"type", "invoke"}, {"id", 2}, {"cmd", "plugin:app|version"}, {"args", json::object()}});
    EXPECT_EQ(main->read()["error"], "Command plugin:app|version not allowed by ACL");
    // Not granted to the calling window: the handler never sees it.
    main->send(json{{"type", "invoke"}, {"id", 3}, {"cmd", "plugin:window|set_size"}, {"args", json::object()}});
    EXPECT_EQ(main->read()["error"], "Command plugin:window|set_size not allowed by ACL");
    auto probe = open("settings-probe");
    probe->send(json{{"type", "invoke"}, {"id", 4}, {"cmd", "plugin:store|get"}, {"args", {{"rid", 1}, {"key", "k"}}}});
    EXPECT_EQ(probe->read()["error"], "Command plugin:store|get not allowed by ACL");
    std::lock_guard<std::mutex> lk(seen_mutex);
    // The record holds the two granted calls of main. set_size and the probe's store call are
    // missing, so the grant is checked before the handler is asked.
    EXPECT_EQ(seen, (std::vector<std::string>{"plugin:store|get main", "plugin:app|version main"}));
}

// The table every backend runs: what it refuses here, the desktop shell refuses as well.
TEST_F(Channel, TheGrantsTableRefusesTheSameCallsInEveryBackend) {
    create("chat-1");
    create("settings-probe");
    // Answers whatever reaches it, so that a refusal in this test can come from the grants alone.
    shell->set_shell_command_handler([](Invocation inv) {
        inv.reply.resolve(json("handled"));
        return true;
    });
    std::map<std::string, std::unique_ptr<WsClient>> pages;
    // The labels of the table have to be among these four, since the loop below dereferences what
    // it finds under c.label.
    for (const char* label : {"main", "chat-1", "pill", "settings-probe"}) pages[label] = open(label);
    int id = 0;
    for (const auto& c : grant_cases()) {
        auto& page = *pages[c.label];
        page.send(json{{"type", "invoke"}, {"id", ++id}, {"cmd", c.command}, {"args", json::object()}});
        const json reply = page.read();
        // The exact refusal text counts; another error is not taken for a refusal and would show
        // as a mismatch for an ungranted call.
        const bool refused = reply["ok"] == false && reply["error"] == acl_refusal_text(c.command);
        EXPECT_EQ(refused, !c.granted) << c.command << " from " << c.label << ": " << reply.dump();
    }
}

TEST_F(Channel, UpgradeNeedsTokenOriginAndHost) {
    const std::string port = std::to_string(shell->port());
    const std::string origin = shell->origin();
    const std::string main_token = token("main");
    struct Case {
        const char* name;
        WsClient::Handshake handshake;
        bool accepted;
    };
    // The fields are token, origin and host, where an empty host leaves the client's own proper
    // one in place. Host may be the address or localhost, each with the port, but the origin has
    // to be exactly the shell's, so localhost is refused there. The token is compared in full: 63
    // of its characters are not enough.
    const Case cases[] = {
        {"proper", {main_token, origin, ""}, true},
        {"localhost host", {main_token, origin, "localhost:" + port}, true},
        {"missing token", {"", origin, ""}, false},
        {"wrong token", {std::string(64, '0'), origin, ""}, false},
        {"token prefix", {main_token.substr(0, 63), origin, ""}, false},
        {"missing origin", {main_token, std::nullopt, ""}, false},
        {"foreign origin", {main_token, "http://evil.example:" + port, ""}, false},
        {"localhost origin", {main_token, "http://localhost:" + port, ""}, false},
        {"origin other port", {main_token, "http://127.0.0.1:1", ""}, false},
        {"rebound host", {main_token, origin, "evil.example:" + port}, false},
        {"host without port", {main_token, origin, "127.0.0.1"}, false},
    };
    for (const auto& c : cases) {
        WsClient client;
        auto ec = client.connect(shell->port(), c.handshake);
        if (c.accepted) {
            ASSERT_FALSE(ec) << c.name << ": " << ec.message();
            // The label in the hello comes from the token, the one thing in the handshake that
            // belongs to main.
            EXPECT_EQ(client.read(), (json{{"type", "hello"}, {"label", "main"}})) << c.name;
        } else {
            EXPECT_TRUE(ec) << c.name;
            EXPECT_EQ(client.status(), 403u) << c.name;
        }
    }
    // Each window's token names its own window.
    auto pill = open("pill");
    // A plain request to the channel is no upgrade.
    EXPECT_EQ(fetch(shell->port(), "/ipc?token=" + main_token).result_int(), 400u);

    // An upgrade naming no host, or an empty one, is refused as a foreign host is.
    const auto upgrade = [&](const std::string& host_line) {
        return fetch_raw(shell->port(), "GET /ipc?token=" + main_token + " HTTP/1.1\r\n" + host_line +
                                            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                            "Sec-WebSocket-Version: 13\r\nOrigin: " + origin + "\r\n\r\n");
    };
    const auto foreign = upgrade("Host: evil.example:" + port + "\r\n");
    EXPECT_EQ(foreign.result_int(), 403u);
    for (const std::string& host_line : {std::string(), std::string("Host:\r\n"), std::string("Host: \r\n")}) {
        auto refused = upgrade(host_line);
        EXPECT_EQ(refused.result_int(), 403u) << host_line;
        // The bodies are equal too, so the answer does not tell which kind of host was wrong.
        EXPECT_EQ(refused.body(), foreign.body()) << host_line;
    }
    // The same request with the right Host is upgraded, which shows that the host alone caused the
    // refusals above.
    EXPECT_EQ(upgrade("Host: 127.0.0.1:" + port + "\r\n").result_int(), 101u);
}

TEST_F(Channel, InvocationsCarryTheConnectionsLabelAndGetTheirReply) {
    std::mutex seen_mutex;
    std::vector<std::string> seen;  // labels; keeping the invocations would keep their replies open
    std::atomic<bool> handler_on_main{true};
    shell->set_invoke_handler([&](Invocation inv) {
        if (!shell->on_main_thread()) handler_on_main = false;
        // Returning false makes the shell answer that the command was not found; it is left out of
        // the record because the return comes first.
        if (inv.command == "nope") return false;
        {
            std::lock_guard<std::mutex> lk(seen_mutex);
            seen.push_back(inv.window_label);
        }
        if (inv.command == "echo") inv.reply.resolve(json{{"args", inv.args}, {"from", inv.window_label}});
        if (inv.command == "fail") inv.reply.reject(json("it failed"));
        // "silent": dropped unanswered
        return true;
    });
    auto pill = open("pill");
    // The pill claims to be main in the message and in its arguments. The handler still gets pill
    // from the connection, while the arguments reach it unchanged as plain data.
    pill->send(json{{"type", "invoke"}, {"id", 1}, {"cmd", "echo"}, {"label", "main"}, {"window", "main"},
                    {"args", {{"label", "main"}, {"window", "main"}, {"n", 5}}}});
    EXPECT_EQ(pill->read(), (json{{"type", "reply"}, {"id", 1}, {"ok", true},
                                  {"value", {{"args", {{"label", "main"}, {"window", "main"}, {"n", 5}}}, {"from", "pill"}}}}));

    pill->send(json{{"type", "invoke"}, {"id", 2}, {"cmd", "echo"}});
    // Missing arguments arrive as an empty object, so a handler can look up keys without a check
    // for null.
    EXPECT_EQ(pill->read()["value"]["args"], json::object());
    pill->send(json{{"type", "invoke"}, {"id", 3}, {"cmd", "fail"}, {"args", json::object()}});
    EXPECT_EQ(pill->read(), (json{{"type", "reply"}, {"id", 3}, {"ok", false}, {"error", "it failed"}}));
    pill->send(json{{"type", "invoke"}, {"id", 4}, {"cmd", "nope"}, {"args", json::object()}});
    EXPECT_EQ(pill->read(), (json{{"type", "reply"}, {"id", 4}, {"ok", false}, {"error", "command nope not found"}}));
    // Shell commands never reach the command handler (and set_size is not granted to the pill).
    pill->send(json{{"type", "invoke"}, {"id", 7}, {"cmd", "plugin:window|set_size"}, {"args", json::object()}});
    EXPECT_EQ(pill->read()["error"], "Command plugin:window|set_size not allowed by ACL");
    pill->send(json{{"type", "invoke"}, {"id", 5}, {"cmd", "echo"}, {"args", json::array({1})}});
    // Arguments of another type get an error reply and leave the connection open, unlike the
    // protocol errors that close it.
    EXPECT_EQ(pill->read(), (json{{"type", "reply"}, {"id", 5}, {"ok", false}, {"error", "invalid args: expected an object"}}));
    pill->send(json{{"type", "invoke"}, {"id", 6}, {"cmd", "silent"}});
    // The handler returned true without answering. Once the last copy of the Reply is gone the
    // page gets this error, so its call does not wait forever.
    EXPECT_EQ(pill->read(), (json{{"type", "reply"}, {"id", 6}, {"ok", false}, {"error", "command finished without an answer"}}));

    std::lock_guard<std::mutex> lk(seen_mutex);
    // The four are both echo calls, fail and silent.
    ASSERT_EQ(seen.size(), 4u);  // args 5 never reached the handler
    for (const auto& label : seen) EXPECT_EQ(label, "pill");
    EXPECT_TRUE(handler_on_main);
}

// No handler is set here, which has to give the same error as a handler that returns false.
TEST_F(Channel, WithoutAHandlerEveryCommandIsUnknown) {
    auto main = open("main");
    main->send(json{{"type", "invoke"}, {"id", 9}, {"cmd", "app_metadata"}});
    EXPECT_EQ(main->read()["error"], "command app_metadata not found");
}

TEST_F(Channel, RepliesFromOtherThreadsReachTheirCallers) {
    constexpr int kCalls = 40;
    std::vector<std::thread> workers;
    std::mutex workers_mutex;
    shell->set_invoke_handler([&](Invocation inv) {
        std::lock_guard<std::mutex> lk(workers_mutex);
        // Copies the invocation into the thread, since the handler returns before the answer is
        // given; the reply finds its connection from there.
        workers.emplace_back([inv] { inv.reply.resolve(inv.args["n"].get<int>() * 2); });
        return true;
    });
    auto a = open("main");
    auto b = open("main");
    for (int i = 0; i < kCalls; ++i) {
        a->send(json{{"type", "invoke"}, {"id", i}, {"cmd", "double"}, {"args", {{"n", i}}}});
        // The second connection uses ids from 1000 on, so the two sets of ids do not meet although
        // both pages belong to main.
        b->send(json{{"type", "invoke"}, {"id", 1000 + i}, {"cmd", "double"}, {"args", {{"n", 1000 + i}}}});
    }
    for (auto* client : {a.get(), b.get()}) {
        // Threads finish in no fixed order, so the calls are ticked off by number. Id 1007 gives n
        // = 7 and has to carry 2014.
        std::vector<bool> answered(kCalls, false);
        for (int i = 0; i < kCalls; ++i) {
            json reply = client->read();
            ASSERT_EQ(reply["type"], "reply");
            const int id = reply["id"].get<int>();
            const int n = id % 1000;
            // Checked before n is used as an index below.
            ASSERT_LT(n, kCalls);
            EXPECT_EQ(reply["value"], id * 2);
            answered[n] = true;
        }
        // Fewer marks than replies would mean that one call was answered twice and another not at
        // all.
        EXPECT_EQ(std::count(answered.begin(), answered.end(), true), kCalls);
    }
    std::lock_guard<std::mutex> lk(workers_mutex);
    // The replies have been read, so no handler call is left to add a thread. A std::thread
    // destroyed without a join would end the program.
    for (auto& w : workers) w.join();
}

// Every reader must see exactly its window's events, then the closing marker, in order; an
// event that reached a wrong window would come before the marker.
TEST_F(Channel, EventsReachTheTargetedWindows) {
    create("chat-1");
    auto main1 = open("main");
    auto main2 = open("main");
    auto pill = open("pill");
    auto chat = open("chat-1");
    shell->emit(EventTarget::one("main"), "to-main", json{{"k", 1}});
    // Goes to pill and chat-1 and to neither of main's connections; the next one names a window
    // that does not exist and has to vanish without an error.
    shell->emit(EventTarget::all_except("main"), "not-main", nullptr);
    shell->emit(EventTarget::one("gone"), "to-nobody", nullptr);
    EXPECT_EQ(chat->read(), (json{{"type", "event"}, {"event", "not-main"}, {"payload", nullptr}}));

    // Page emits: to one window, and (without a target) to all, the sender included; each is
    // marked with the sending window, which the core's events are not.
    pill->send(json{{"type", "emit"}, {"event", "from-pill"}, {"payload", {1, 2}}, {"target", "chat-1"}});
    EXPECT_EQ(chat->read(), (json{{"type", "event"}, {"event", "from-pill"}, {"payload", {1, 2}}, {"sender", "pill"}}));
    // A page cannot pass its emit off as the core's, whatever it puts into the message.
    pill->send(json{{"type", "emit"}, {"event", "settings-changed"}, {"payload", json::object()}, {"target", "chat-1"},
                    {"sender", nullptr}});
    EXPECT_EQ(chat->read(), (json{{"type", "event"}, {"event", "settings-changed"}, {"payload", json::object()},
                                  {"sender", "pill"}}));
    chat->send(json{{"type", "emit"}, {"event", "from-chat"}});
    // Having read its own event, chat knows the emit was handled. Only then does the marker go
    // out, which fixes the order for the other readers.
    EXPECT_EQ(chat->read()["event"], "from-chat");
    shell->emit(EventTarget::all(), "marker", nullptr);

    const std::vector<std::pair<WsClient*, std::vector<std::string>>> readers = {
        {main1.get(), {"to-main", "from-chat", "marker"}},
        {main2.get(), {"to-main", "from-chat", "marker"}},
        {pill.get(), {"not-main", "from-chat", "marker"}},
        {chat.get(), {"marker"}},
    };
    for (const auto& [client, expected] : readers) {
        for (const auto& name : expected) {
            json message = client->read();
            EXPECT_EQ(message["type"], "event");
            EXPECT_EQ(message["event"], name);
            // value() gives null when the field is missing: from-chat has to name chat-1, and the
            // core's events have no sender.
            EXPECT_EQ(message.value("sender", json()), name == "from-chat" ? json("chat-1") : json()) << name;
            if (name == "to-main") {
                EXPECT_EQ(message["payload"], (json{{"k", 1}}));
            }
        }
    }
}

TEST_F(Channel, MessagesThatBreakTheProtocolClose) {
    // An id has to be a whole number of 0 or more, so "1", -1 and 1.5 fail, as do a missing or
    // non-text cmd and a target that is a number. One path that is not text spoils the whole drop.
    const std::string cases[] = {
        "not json",
        R"([1,2])",
        R"({"type":"weird"})",
        R"({"id":1,"cmd":"x"})",
        R"({"type":"invoke","cmd":"x"})",
        R"({"type":"invoke","id":"1","cmd":"x"})",
        R"({"type":"invoke","id":-1,"cmd":"x"})",
        R"({"type":"invoke","id":1.5,"cmd":"x"})",
        R"({"type":"invoke","id":1})",
        R"({"type":"invoke","id":1,"cmd":7})",
        R"({"type":"emit"})",
        R"({"type":"emit","event":"e","target":3})",
        R"({"type":"drop"})",
        R"({"type":"drop","paths":["/a",2]})",
    };
    for (const auto& text : cases) {
        // A new connection for each text, because the one before was closed.
        auto client = open("main");
        client->send(text);
        EXPECT_EQ(client->read_until_end(), websocket::error::closed) << text;
        // The close handshake is completed and its code blames the message, where a destroyed
        // window gives going_away.
        EXPECT_EQ(client->close_reason().code, websocket::close_code::policy_error) << text;
    }
}

TEST_F(Channel, AFileDropOnAPageIsItsWindowsDrop) {
    std::mutex m;
    std::vector<std::string> seen;
    shell->set_window_event_handler([&](const std::string& label, WindowEvent& event) {
        // The handler hears other window events too, so the kind is checked first.
        if (event.kind != WindowEvent::Kind::Drop) return;
        std::lock_guard<std::mutex> lk(m);
        // The label comes from the shell, not from the page: the drop message names just the
        // paths.
        for (const auto& path : event.paths) seen.push_back(label + ":" + path);
    });
    auto pill = open("pill");
    pill->send(json{{"type", "drop"}, {"paths", {"/x/a.wav", "/x/b.mp3"}}});
    // A round trip of the same connection, then one main-thread turn, orders the drop before us.
    pill->send(json{{"type", "emit"}, {"event", "marker"}});
    EXPECT_EQ(pill->read()["event"], "marker");
    // The empty task queues behind the drop's work on the main thread, so when it has run the
    // handler is done.
    ASSERT_TRUE(shell->run_on_main_thread([] {}, std::chrono::seconds(5)).ok());
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"pill:/x/a.wav", "pill:/x/b.mp3"}));
}

TEST_F(Channel, MessageCapIsFourMebibytes) {
    shell->set_invoke_handler([](Invocation inv) {
        inv.reply.resolve(inv.args["blob"].get<std::string>().size());
        return true;
    });
    auto client = open("main");
    const std::string envelope = R"({"type":"invoke","id":1,"cmd":"size","args":{"blob":""}})";
    // The cap covers the whole message, so the blob gets what the envelope leaves of the 4194304
    // bytes.
    const std::size_t fits = 4 * 1024 * 1024 - envelope.size();
    std::string message = envelope;
    // The envelope ends in a quote and two braces, so three characters before the end is the place
    // between the blob's quotes.
    message.insert(message.size() - 3, std::string(fits, 'x'));
    ASSERT_EQ(message.size(), 4u * 1024 * 1024);
    client->send(message);
    EXPECT_EQ(client->read()["value"], fits);

    // One byte more than the message that was just accepted, which pins the limit to the exact
    // byte.
    message.insert(message.size() - 3, "x");
    client->send_unchecked(message);
    EXPECT_TRUE(client->read_until_end());
}

TEST_F(Channel, DestroyingAWindowClosesItsConnectionsAndRetiresItsToken) {
    // Taken before the window goes, since afterwards token("main") gives that of its successor.
    const std::string old = token("main");
    auto main = open("main");
    auto pill = open("pill");
    ASSERT_TRUE(shell->destroy_window("main").ok());
    EXPECT_EQ(main->read_until_end(), websocket::error::closed);

    WsClient again;
    EXPECT_TRUE(again.connect(shell->port(), {old, shell->origin(), ""}));
    EXPECT_EQ(again.status(), 403u);

    // A new window of the same label gets a new token; the other window is untouched.
    create("main");
    // A token lives as long as its window and not as long as the label, so a page left over from
    // the old window cannot join the new one.
    EXPECT_NE(token("main"), old);
    auto fresh = open("main");
    shell->emit(EventTarget::all(), "still-here", nullptr);
    // The pill's connection was opened before main was destroyed and still gets events.
    EXPECT_EQ(pill->read()["event"], "still-here");
    EXPECT_EQ(fresh->read()["event"], "still-here");
}

// A command that destroys its own window (as `discard_chat_window` does through the window
// worker) still answers its page before the window's connection closes: once with the window
// destroyed before the answer, once with both racing on two threads, each many times.
TEST_F(Channel, ACommandThatDestroysItsWindowStillAnswersBeforeTheClose) {
    constexpr int kRounds = 25;
    std::vector<std::thread> workers;
    std::mutex workers_mutex;
    shell->set_invoke_handler([&](Invocation inv) {
        const std::string label = inv.window_label;
        if (inv.command == "discard-then-answer") {
            // The window is gone before the answer is given, so the connection has to outlast it
            // to carry the reply.
            EXPECT_TRUE(shell->destroy_window(label).ok());
            inv.reply.resolve(nullptr);
        } else {
            std::lock_guard<std::mutex> lk(workers_mutex);
            // Takes a copy of the label, since the thread may run on after the handler's own
            // variables are gone.
            workers.emplace_back([this, label] { EXPECT_TRUE(shell->destroy_window(label).ok()); });
            inv.reply.resolve(nullptr);
        }
        return true;
    });
    int lost = 0;
    for (int round = 0; round < 2 * kRounds; ++round) {
        // A new label for each round, so no round depends on what the one before left behind.
        const std::string label = "chat-" + std::to_string(round + 1);
        create(label);
        auto page = open(label);
        // Rounds 0 to 24 destroy first and rounds 25 to 49 race.
        const char* command = round < kRounds ? "discard-then-answer" : "discard-racing";
        page->send(json{{"type", "invoke"}, {"id", round}, {"cmd", command}});
        // Gives a value even if the connection ended, so a close that overtook the reply shows as
        // a difference here.
        json first = page->read_or_end();
        if (first != json{{"type", "reply"}, {"id", round}, {"ok", true}, {"value", nullptr}}) {
            ++lost;
            ADD_FAILURE() << command << " round " << round << ": " << first.dump();
            continue;
        }
        EXPECT_EQ(page->read_until_end(), websocket::error::closed) << round;
        // A normal end of the window and not a protocol error, which would be policy_error.
        EXPECT_EQ(page->close_reason().code, websocket::close_code::going_away) << round;
    }
    EXPECT_EQ(lost, 0) << "of " << 2 * kRounds << " replies";
    std::lock_guard<std::mutex> lk(workers_mutex);
    // Joined after the last round, when the handler has no further calls.
    for (auto& w : workers) w.join();
}

// A reply that comes late, from another thread, still precedes the close; the closed window's
// page is no longer heard meanwhile.
TEST_F(Channel, AConnectionWhoseWindowIsGoneWaitsForTheRepliesItOwes) {
    create("chat-1");
    std::promise<Reply> held;
    std::atomic<int> calls{0};
    shell->set_invoke_handler([&](Invocation inv) {
        // The first call's reply is kept outside the handler. As that copy lives on, the return
        // does not produce the error for an unanswered command, and the connection still owes an
        // answer.
        if (calls++ == 0) held.set_value(inv.reply);
        else inv.reply.resolve("heard");
        return true;
    });
    auto page = open("chat-1");
    page->send(json{{"type", "invoke"}, {"id", 1}, {"cmd", "slow"}});
    Reply reply = held.get_future().get();
    ASSERT_TRUE(shell->destroy_window("chat-1").ok());
    // The socket is still open, so the send succeeds; the shell has to ignore the message.
    page->send(json{{"type", "invoke"}, {"id", 2}, {"cmd", "after-the-close"}});
    // Gives the second invocation time to reach the handler, if it were still heard, before the
    // count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reply.resolve("late");
    // The late reply is the first thing the page reads; an answer to the second call would have
    // come before it.
    EXPECT_EQ(page->read(), (json{{"type", "reply"}, {"id", 1}, {"ok", true}, {"value", "late"}}));
    EXPECT_EQ(page->read_until_end(), websocket::error::closed);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(Channel, ExitClosesConnectionsAndStopsServing) {
    auto main = open("main");
    // Read while the shell still serves, for the attempt after its end.
    const std::uint16_t port = shell->port();
    shell->exit(3);
    // exit() is called from the test's thread. Joining first makes sure the main loop has ended
    // and that exit_code has been written before it is compared.
    main_thread.join();
    EXPECT_EQ(exit_code, 3);
    EXPECT_TRUE(main->read_until_end());

    asio::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    // A plain TCP connect is enough: it has to fail because nothing listens on the port any more.
    socket.connect(loopback(port), ec);
    EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace orvi::shell::test
