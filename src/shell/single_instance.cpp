// Single instance over a Unix socket guarded by a flock; see single_instance.hpp for the
// protocol. Invariant of a primary: while its listener runs it holds the lock and the
// socket file at `socket_path_` is the one it bound.
#include "shell/detail/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "platform/platform.hpp"

namespace orvi::shell {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kSocketName = "instance.sock";
constexpr const char* kLockName = "instance.lock";
constexpr int kListenBacklog = 16;
constexpr auto kRetryPause = std::chrono::milliseconds(10);

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::string errno_text() { return files::os_error_text(errno); }

// Creates `folder` (parents with default rights, the folder itself 0700) and checks that it
// is a real folder of this user with no rights for anyone else.
Status ensure_private_folder(const fs::path& folder) {
    if (folder.has_parent_path()) ORVI_CHECK(files::create_folders(folder.parent_path()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("cannot create instance folder {}: {}", folder.string(), errno_text()));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return fail(fmt::format("cannot inspect instance folder {}: {}", folder.string(), errno_text()));
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("instance folder {} is not a folder", folder.string()));
    if (st.st_uid != ::geteuid())
        return fail(fmt::format("instance folder {} belongs to another user", folder.string()));
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return fail(fmt::format("cannot restrict instance folder {}: {}", folder.string(), errno_text()));
    return {};
}

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof(addr.sun_path))
        return fail(fmt::format("instance socket path is too long: {}", text));
    std::memcpy(addr.sun_path, text.data(), text.size());
    return addr;
}

enum class Io { Done, TimedOut, Closed, Stopped, Failed };

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits until `fd` is ready for `events`, the deadline passes or `wake_fd` (if any) fires.
Io wait_ready(int fd, short events, Clock::time_point deadline, int wake_fd) {
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{wake_fd, POLLIN, 0}};
        int count = wake_fd >= 0 ? 2 : 1;
        int wait = remaining_ms(deadline);
        int rc = ::poll(fds.data(), count, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return Io::Failed;
        }
        if (count == 2 && (fds[1].revents & POLLIN)) return Io::Stopped;
        if (fds[0].revents != 0) return Io::Done;
        if (wait == 0) return Io::TimedOut;
    }
}

Io read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline, int wake_fd) {
    std::size_t got = 0;
    while (got < size) {
        Io ready = wait_ready(fd, POLLIN, deadline, wake_fd);
        if (ready != Io::Done) return ready;
        ssize_t n = ::recv(fd, out + got, size - got, MSG_DONTWAIT);
        if (n == 0) return Io::Closed;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return Io::Failed;
        }
        got += static_cast<std::size_t>(n);
    }
    return Io::Done;
}

Io write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        Io ready = wait_ready(fd, POLLOUT, deadline, -1);
        if (ready != Io::Done) return ready;
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return Io::Failed;
        }
        sent += static_cast<std::size_t>(n);
    }
    return Io::Done;
}

enum class HandOver { Delivered, NotListening };

// Connects to a running primary and hands `frame` over. NotListening: no socket file, or a
// socket file nobody listens on.
Result<HandOver> hand_over(const fs::path& socket_path, const std::string& frame,
                           std::chrono::milliseconds answer_timeout) {
    ORVI_TRY(sockaddr_un addr, socket_address(socket_path));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail(fmt::format("cannot create a socket: {}", errno_text()));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) return HandOver::NotListening;
        return fail(fmt::format("cannot reach the running instance at {}: {}", socket_path.string(), errno_text()));
    }
    auto deadline = Clock::now() + answer_timeout;
    const std::string lost = "the running instance did not accept the argument list";
    if (write_all(fd.get(), frame, deadline) != Io::Done) return fail(lost);
    char ack = 0;
    Io answer = read_exact(fd.get(), &ack, 1, deadline, -1);
    if (answer == Io::TimedOut)
        return fail(fmt::format("the running instance did not answer within {} ms", answer_timeout.count()));
    if (answer != Io::Done || static_cast<unsigned char>(ack) != kInstanceAck) return fail(lost);
    return HandOver::Delivered;
}

}  // namespace

fs::path instance_socket_folder(const platform::Environment& env, const fs::path& local_app_folder) {
    auto runtime = env.get("XDG_RUNTIME_DIR");
    if (runtime && !runtime->empty() && fs::path(*runtime).is_absolute())
        return fs::path(*runtime) / platform::kAppIdentifier;
    return local_app_folder / "run";
}

std::string frame_launch_request(const LaunchRequest& request) {
    Json message = Json::object();
    message["args"] = request.args;
    message["cwd"] = request.cwd;
    std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto size = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(4 + body.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xff));
    frame += body;
    return frame;
}

Result<LaunchRequest> parse_launch_request(std::string_view body) {
    const std::string malformed = "malformed hand-over message";
    auto parsed = json::parse(body);
    if (!parsed) return fail(malformed + ": " + parsed.error());
    const Json& message = *parsed;
    if (!message.is_object()) return fail(malformed);
    auto args = message.find("args");
    auto cwd = message.find("cwd");
    if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string())
        return fail(malformed);
    LaunchRequest request;
    for (const Json& arg : *args) {
        if (!arg.is_string()) return fail(malformed);
        request.args.push_back(arg.get<std::string>());
    }
    request.cwd = cwd->get<std::string>();
    return request;
}

struct SingleInstance::Listener {
    Fd lock_fd;
    Fd listen_fd;
    Fd wake_fd;
    ino_t socket_inode = 0;
    SecondInstanceHandler handler;
    SingleInstanceOptions options;
    std::thread thread;
    bool stopped = false;

    void run() {
        for (;;) {
            Io ready = wait_ready(listen_fd.get(), POLLIN, Clock::time_point::max(), wake_fd.get());
            if (ready == Io::Stopped) return;
            if (ready != Io::Done) {
                std::this_thread::sleep_for(kRetryPause);
                continue;
            }
            Fd client(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!client.valid()) {
                // Out of descriptors and the like: back off instead of spinning.
                if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) std::this_thread::sleep_for(kRetryPause);
                continue;
            }
            if (serve(client.get()) == Io::Stopped) return;
        }
    }

    Io serve(int client) {
        ucred peer{};
        socklen_t peer_size = sizeof(peer);
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != ::geteuid())
            return Io::Failed;
        auto deadline = Clock::now() + options.read_timeout_ms;
        std::array<unsigned char, 4> header{};
        Io io = read_exact(client, reinterpret_cast<char*>(header.data()), header.size(), deadline, wake_fd.get());
        if (io != Io::Done) return io;
        std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                             (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
        if (size > options.max_message_bytes) return Io::Failed;
        std::string body(size, '\0');
        io = read_exact(client, body.data(), body.size(), deadline, wake_fd.get());
        if (io != Io::Done) return io;
        auto request = parse_launch_request(body);
        if (!request) return Io::Failed;
        try {
            if (handler) handler(std::move(request).value());
        } catch (...) {
            // The hand-over itself succeeded; a failing handler must not end the listener.
        }
        const char ack = static_cast<char>(kInstanceAck);
        return write_all(client, std::string_view(&ack, 1), Clock::now() + options.read_timeout_ms);
    }
};

SingleInstance::SingleInstance(InstanceRole role, fs::path socket_path)
    : role_(role), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() { stop(); }

void SingleInstance::stop() {
    if (!listener_ || listener_->stopped) return;
    listener_->stopped = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(listener_->wake_fd.get(), &one, sizeof(one));
    if (listener_->thread.joinable()) {
        if (listener_->thread.get_id() == std::this_thread::get_id())
            listener_->thread.detach();
        else
            listener_->thread.join();
    }
    struct stat st {};
    if (::lstat(socket_path_.c_str(), &st) == 0 && st.st_ino == listener_->socket_inode) ::unlink(socket_path_.c_str());
    listener_->listen_fd.reset();
    listener_->lock_fd.reset();
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const platform::Environment& env,
                                                                const LaunchRequest& self,
                                                                SecondInstanceHandler on_second_instance,
                                                                SingleInstanceOptions options) {
    const fs::path folder = instance_socket_folder(env, options.local_app_folder);
    if (!folder.is_absolute())
        return fail("no folder for the instance socket: XDG_RUNTIME_DIR is unset and the local folder is not absolute");
    ORVI_CHECK(ensure_private_folder(folder));
    const fs::path socket_path = folder / kSocketName;
    const fs::path lock_path = folder / kLockName;
    ORVI_TRY(sockaddr_un addr, socket_address(socket_path));

    const std::string frame = frame_launch_request(self);
    if (frame.size() - 4 > options.max_message_bytes)
        return fail(fmt::format("the argument list is too large to hand over ({} bytes)", frame.size() - 4));

    const auto deadline = Clock::now() + options.startup_wait_ms;
    for (;;) {
        Fd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock_fd.valid())
            return fail(fmt::format("cannot open instance lock {}: {}", lock_path.string(), errno_text()));
        if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) == 0) {
            // Primary. Whatever socket file is there was left by an instance that has ended.
            if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
                return fail(fmt::format("cannot remove stale socket {}: {}", socket_path.string(), errno_text()));
            auto listener = std::make_unique<Listener>();
            listener->lock_fd = std::move(lock_fd);
            listener->listen_fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (!listener->listen_fd.valid()) return fail(fmt::format("cannot create a socket: {}", errno_text()));
            if (::bind(listener->listen_fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
                return fail(fmt::format("cannot bind {}: {}", socket_path.string(), errno_text()));
            struct stat st {};
            if (::chmod(socket_path.c_str(), 0600) != 0 || ::lstat(socket_path.c_str(), &st) != 0) {
                std::string why = errno_text();
                ::unlink(socket_path.c_str());
                return fail(fmt::format("cannot restrict {}: {}", socket_path.string(), why));
            }
            listener->socket_inode = st.st_ino;
            if (::listen(listener->listen_fd.get(), kListenBacklog) != 0) {
                std::string why = errno_text();
                ::unlink(socket_path.c_str());
                return fail(fmt::format("cannot listen on {}: {}", socket_path.string(), why));
            }
            listener->wake_fd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!listener->wake_fd.valid()) {
                std::string why = errno_text();
                ::unlink(socket_path.c_str());
                return fail(fmt::format("cannot create an event descriptor: {}", why));
            }
            listener->handler = std::move(on_second_instance);
            listener->options = options;
            std::unique_ptr<SingleInstance> primary(new SingleInstance(InstanceRole::Primary, socket_path));
            Listener* raw = listener.get();
            primary->listener_ = std::move(listener);
            raw->thread = std::thread([raw] { raw->run(); });
            return primary;
        }
        if (errno != EWOULDBLOCK)
            return fail(fmt::format("cannot lock {}: {}", lock_path.string(), errno_text()));
        lock_fd.reset();

        ORVI_TRY(HandOver outcome, hand_over(socket_path, frame, options.answer_timeout_ms));
        if (outcome == HandOver::Delivered)
            return std::unique_ptr<SingleInstance>(new SingleInstance(InstanceRole::Secondary, socket_path));
        // The lock holder has not bound its socket yet, or is just ending: try again.
        if (Clock::now() >= deadline)
            return fail(fmt::format("another instance holds {} but does not listen", lock_path.string()));
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace orvi::shell
