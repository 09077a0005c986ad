// Single instance: hand-over of later starts, stale sockets, races, and the listener's
// defences against malformed, oversized and silent clients.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/detail/environment.hpp"
#include "shell/detail/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace orvi::shell {
namespace {

using namespace std::chrono_literals;

// Starts several SingleInstance objects inside one process over Unix sockets in a temporary folder
// and checks who ends up as what. The first start binds the socket and becomes Primary; a later
// one connects, sends its arguments and working folder as a length-prefixed JSON frame, and
// becomes Secondary. The fixture supplies the environment, the options and the expected socket
// path, while Inbox records what the primary's handler was given. RawClient speaks to the same
// socket by hand, with frames from the small builder functions, to send what a normal start would
// not. A primary has to stay alive while later starts are made, so the tests keep it in a local
// variable.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

// Collects the hand-overs a primary receives.
struct Inbox {
    // Guards `requests`, as the handler can run on another thread while a test reads.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<LaunchRequest> requests;

    // The returned handler keeps a pointer to this inbox, so the inbox must outlive the primary
    // that holds the handler. The tests declare the inbox first, which destroys it last.
    SecondInstanceHandler handler() {
        return [this](LaunchRequest request) {
            std::lock_guard<std::mutex> lk(mutex);
            requests.push_back(std::move(request));
            arrived.notify_all();
        };
    }
    // Returns a copy made under the lock, so a test can index into it while further hand-overs
    // arrive. Each call shows the state at that moment.
    std::vector<LaunchRequest> taken() {
        std::lock_guard<std::mutex> lk(mutex);
        return requests;
    }
};

class SingleInstanceTest : public ::testing::Test {
protected:
    SingleInstanceTest() {
        env.set("XDG_RUNTIME_DIR", (temp / "runtime").string());
        options.local_app_folder = temp / "local";
        // Short, so that silent clients are dropped well within the 2000 ms that RawClient waits.
        // The answer time-out is far longer, which leaves a later start enough time even if a
        // silent client ahead of it uses up its 200 ms first.
        options.read_timeout_ms = 200ms;
        options.answer_timeout_ms = 3000ms;
    }

    // Reads `options` and `env` at the time of the call, so a test must change them before it
    // starts an instance. Without an inbox the handler is empty, which suits starts that are
    // expected to become secondary or to fail.
    Result<std::unique_ptr<SingleInstance>> start(const LaunchRequest& self, Inbox* inbox = nullptr) {
        return SingleInstance::acquire(env, self, inbox ? inbox->handler() : SecondInstanceHandler{}, options);
    }

    // Spelled out here instead of asked from the instance, so that the tests compare the chosen
    // path with an independent one.
    std::filesystem::path socket_path() const { return temp / "runtime" / "de.orvi.typing" / "instance.sock"; }

    orvi::testing::TempDir temp;
    platform::SimulatedEnvironment env;
    SingleInstanceOptions options;
};

TEST_F(SingleInstanceTest, LaterStartHandsOverItsWholeArgumentListAndBecomesSecondary) {
    Inbox inbox;
    auto primary = start({{"/usr/bin/orvi-daruza"}, "/"}, &inbox);
    ASSERT_TRUE(primary.ok()) << primary.error();
    EXPECT_EQ((*primary)->role(), InstanceRole::Primary);
    EXPECT_EQ((*primary)->socket_path(), socket_path());

    // Each argument tests a different way to lose the boundaries of the list: an option, a URL
    // with `&`, a space, quotes with non-ASCII letters, and an empty string at the end.
    const LaunchRequest later{{"/usr/bin/orvi-daruza", "--settings", "orvityping://auth/callback?code=1&state=2",
                               "two words", "Grüße \"quoted\"", ""},
                              "/home/user/Documents"};
    auto secondary = start(later);
    ASSERT_TRUE(secondary.ok()) << secondary.error();
    EXPECT_EQ((*secondary)->role(), InstanceRole::Secondary);
    // The acknowledgement comes after the handler returned: the request is already there.
    ASSERT_EQ(inbox.taken().size(), 1u);
    EXPECT_EQ(inbox.taken()[0], later);

    // Bytes that are not UTF-8 still arrive, as U+FFFD.
    ASSERT_TRUE(start({{"/p", "a\xff" "b"}, "/"}).ok());
    ASSERT_EQ(inbox.taken().size(), 2u);
    // The literal is split because `b` is a hex digit: written in one piece, `\xbdb` would be read
    // as a single escape.
    EXPECT_EQ(inbox.taken()[1].args[1], "a\xef\xbf\xbd" "b");

    // Folder and socket are the user's alone.
    EXPECT_EQ(mode_of(socket_path().parent_path()) & 07777, 0700u);
    // mode_of does not follow links and gives 0 for a missing path, so a link or an absent file
    // fails here too.
    EXPECT_TRUE(S_ISSOCK(mode_of(socket_path())));
    EXPECT_EQ(mode_of(socket_path()) & 0777, 0600u);
}

TEST_F(SingleInstanceTest, WithoutRuntimeFolderTheSocketLivesInAPrivateRunFolderOfTheLocalFolder) {
    env.unset("XDG_RUNTIME_DIR");
    // A pre-existing folder with loose rights is tightened.
    std::filesystem::create_directories(temp / "local" / "run");
    ::chmod((temp / "local" / "run").c_str(), 0755);

    Inbox inbox;
    auto primary = start({{"/p"}, "/"}, &inbox);
    ASSERT_TRUE(primary.ok()) << primary.error();
    EXPECT_EQ((*primary)->socket_path(), temp / "local" / "run" / "instance.sock");
    EXPECT_EQ(mode_of(temp / "local" / "run") & 07777, 0700u);
    ASSERT_TRUE(start({{"/p", "--show"}, "/tmp"}).ok());
    EXPECT_EQ(inbox.taken().size(), 1u);

    // An empty or relative value counts the same as an unset one: the folder falls back to `run`
    // under the local folder.
    for (const char* unusable : {"", "relative/runtime"}) {
        env.set("XDG_RUNTIME_DIR", unusable);
        EXPECT_EQ(instance_socket_folder(env, temp / "local"), temp / "local" / "run") << unusable;
    }
    // Never a socket relative to the working folder.
    options.local_app_folder.clear();
    // XDG_RUNTIME_DIR still holds the relative value from the loop and the local folder is now
    // empty, so neither source gives an absolute folder and the start has to fail.
    EXPECT_FALSE(start({{"/p"}, "/"}).ok());
}

TEST_F(SingleInstanceTest, StaleSocketFileIsTakenOverAndStopHandsTheRoleOn) {
    // A socket file left behind by an instance that died: bound, never unlinked, closed.
    std::filesystem::create_directories(socket_path().parent_path());
    int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path().c_str());
    ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(dead);
    // Closing the descriptor does not remove the file; a plain bind to this path would now fail
    // with EADDRINUSE although nobody listens.
    ASSERT_TRUE(std::filesystem::exists(socket_path()));

    Inbox first_inbox;
    auto first = start({{"/p"}, "/"}, &first_inbox);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ((*first)->role(), InstanceRole::Primary);
    // The secondary is a temporary that is gone after this statement; its request has already been
    // delivered by then.
    ASSERT_EQ((*start({{"/p", "x"}, "/"}))->role(), InstanceRole::Secondary);
    EXPECT_EQ(first_inbox.taken().size(), 1u);

    (*first)->stop();
    (*first)->stop();  // idempotent
    EXPECT_FALSE(std::filesystem::exists(socket_path()));

    // A separate inbox shows which primary got a request: after the change of role the first one
    // must stay at one entry.
    Inbox second_inbox;
    auto second = start({{"/p"}, "/"}, &second_inbox);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ((*second)->role(), InstanceRole::Primary);
    ASSERT_EQ((*start({{"/p", "y"}, "/"}))->role(), InstanceRole::Secondary);
    EXPECT_EQ(first_inbox.taken().size(), 1u);
    ASSERT_EQ(second_inbox.taken().size(), 1u);
    EXPECT_EQ(second_inbox.taken()[0].args[1], "y");
}

TEST_F(SingleInstanceTest, SimultaneousStartsEndWithExactlyOnePrimary) {
    constexpr int kStarts = 8;
    Inbox inbox;
    std::atomic<int> ready{0};
    // Sized before the threads start, so each thread writes only its own slot and no lock is
    // needed. Holding the instances until the counts are done also keeps the winner from giving up
    // the role while others are still starting.
    std::vector<std::unique_ptr<SingleInstance>> instances(kStarts);
    std::vector<std::string> errors(kStarts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarts; ++i) {
        threads.emplace_back([&, i] {
            // Each thread reports in and then spins until all eight have done so, which makes the
            // calls to start overlap as closely as possible.
            ready.fetch_add(1);
            while (ready.load() < kStarts) std::this_thread::yield();
            auto acquired = start({{"/p", "start-" + std::to_string(i)}, "/"}, &inbox);
            if (acquired.ok())
                instances[i] = std::move(acquired).value();
            else
                errors[i] = acquired.error();
        });
    }
    for (auto& thread : threads) thread.join();

    int primaries = 0;
    int primary_index = -1;
    for (int i = 0; i < kStarts; ++i) {
        ASSERT_TRUE(instances[i]) << errors[i];
        if (instances[i]->role() == InstanceRole::Primary) {
            ++primaries;
            primary_index = i;
        }
    }
    ASSERT_EQ(primaries, 1);
    auto received = inbox.taken();
    // One winner among eight starts leaves seven hand-overs.
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kStarts - 1));
    // As many different senders as requests means that no start was delivered twice; together with
    // the count of seven, none was lost. The winner's own arguments must not be among them.
    std::set<std::string> senders;
    for (auto& request : received) senders.insert(request.args.at(1));
    EXPECT_EQ(senders.size(), received.size());
    EXPECT_FALSE(senders.count("start-" + std::to_string(primary_index)));
}

// A hand-made client of the primary's socket.
class RawClient {
public:
    // A failed connect is only recorded; a test asks connected() when it matters.
    explicit RawClient(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL matters because the listener may already have closed the connection: without it
    // the write could raise SIGPIPE and end the test process. An empty string puts nothing on the
    // stream, which gives the silent client.
    void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    enum class Outcome { Ack, Closed, Silence };
    // Waits for the first sign from the listener. No event within the limit is Silence; the
    // acknowledgement byte is Ack; end of stream, a reset or a different byte all count as Closed.
    Outcome await(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Outcome::Silence;
        unsigned char byte = 0;
        ssize_t n = ::recv(fd_, &byte, 1, 0);
        return n == 1 && byte == kInstanceAck ? Outcome::Ack : Outcome::Closed;
    }

private:
    int fd_;
    bool connected_ = false;
};

// Four bytes, most significant first: 257 becomes 00 00 01 01. The braces build the string from
// single characters, so zero bytes are kept.
std::string header(std::uint32_t size) {
    return {static_cast<char>(size >> 24), static_cast<char>((size >> 16) & 0xff), static_cast<char>((size >> 8) & 0xff),
            static_cast<char>(size & 0xff)};
}

// `body` with its working folder lengthened so that the whole text has `size` bytes.
std::string padded(std::string body, std::size_t size) {
    // Inserts before the final `/"}`, so `body` must end its working folder that way and must not
    // be longer than `size`, as the difference is unsigned. A 34-byte body padded to 256 gets 222
    // letters.
    body.insert(body.find("/\"}"), std::string(size - body.size(), 'd'));
    return body;
}

// The length counts the body alone, without the four bytes of the header.
std::string framed(const std::string& body) { return header(static_cast<std::uint32_t>(body.size())) + body; }

TEST_F(SingleInstanceTest, ListenerDropsBadFramesWithoutAnswerAndKeepsServing) {
    options.max_message_bytes = 256;
    Inbox inbox;
    auto primary = start({{"/p"}, "/"}, &inbox);
    ASSERT_TRUE(primary.ok()) << primary.error();

    const std::string good_body = R"({"args":["/p","--show"],"cwd":"/"})";
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The first case is well-formed JSON with the right fields, so its 257 bytes are the only
    // reason to drop it. The cut frame promises 40 bytes and delivers 10, which leaves the
    // listener waiting until the read time-out.
    const std::vector<Case> cases = {
        {"valid message above the cap", framed(padded(good_body, 257))},
        {"not JSON", framed("{not json")},
        {"not an object", framed("[]")},
        {"argument that is no text", framed(R"({"args":[1],"cwd":"/"})")},
        {"no working folder", framed(R"({"args":[]})")},
        {"frame cut short, then silence", header(40) + good_body.substr(0, 10)},
        {"silence after connecting", ""},
    };
    for (const auto& c : cases) {
        RawClient client(socket_path());
        ASSERT_TRUE(client.connected()) << c.name;
        client.send(c.bytes);
        // Dropped without acknowledgement, at the latest when the read time-out ends.
        EXPECT_EQ(client.await(2000ms), RawClient::Outcome::Closed) << c.name;
    }
    EXPECT_TRUE(inbox.taken().empty());

    // A silent client connected in front does not keep a real later start out.
    RawClient silent(socket_path());
    ASSERT_TRUE(silent.connected());
    auto later = start({{"/p", "--show"}, "/"});
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ((*later)->role(), InstanceRole::Secondary);

    // A frame right at the cap is taken.
    RawClient exact(socket_path());
    exact.send(framed(padded(good_body, 256)));
    EXPECT_EQ(exact.await(2000ms), RawClient::Outcome::Ack);
    ASSERT_EQ(inbox.taken().size(), 2u);
    // 256 - 34 + 1 = 223: the 222 inserted letters and the original slash.
    EXPECT_EQ(inbox.taken()[1].cwd.size(), 256u - good_body.size() + 1);
}

TEST_F(SingleInstanceTest, ArgumentListAboveTheCapIsRefusedBeforeSending) {
    options.max_message_bytes = 64;
    Inbox inbox;
    auto primary = start({{"/p"}, "/"}, &inbox);
    ASSERT_TRUE(primary.ok()) << primary.error();
    // The 100 letters alone exceed the cap of 64 bytes. The sender reports the error itself, and
    // the primary's inbox stays empty.
    auto later = start({{"/p", std::string(100, 'a')}, "/"});
    ASSERT_FALSE(later.ok());
    EXPECT_NE(later.error().find("too large"), std::string::npos) << later.error();
    EXPECT_TRUE(inbox.taken().empty());
}

TEST(LaunchRequestWire, FrameIsBigEndianLengthAndJsonBody) {
    auto frame = frame_launch_request({{"/p", "--show"}, "/home"});
    const std::string body = R"({"args":["/p","--show"],"cwd":"/home"})";
    // The body has 38 bytes, so the header is 00 00 00 26 in hex. Comparing the whole text also
    // fixes the order of the fields and the absence of spaces.
    EXPECT_EQ(frame, framed(body));
    // The parser takes the body without its length header.
    auto parsed = parse_launch_request(body);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed, (LaunchRequest{{"/p", "--show"}, "/home"}));
}

}  // namespace
}  // namespace orvi::shell
