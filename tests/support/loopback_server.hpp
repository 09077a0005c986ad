// A small HTTP/1.1 server on 127.0.0.1 for tests that talk to a peer: one thread per connection
// runs the test's handler, which reads requests and writes raw response bytes. Also a listener
// whose accept queue is full, so that connecting to it hangs, and a gate a handler waits at.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvi::http::testing {

inline int loopback_listener(int backlog, std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

struct ServerRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One accepted connection, as the handler sees it.
class ServerConnection {
public:
    explicit ServerConnection(int fd) : fd_(fd) {}

    // The next request on the connection; none when the peer closed it or sent garbage.
    std::optional<ServerRequest> read_request() {
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        ServerRequest request;
        std::string_view head(pending_.data(), end);
        std::size_t line_end = head.find("\r\n");
        std::string_view first = head.substr(0, line_end);
        const std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
        request.method = std::string(first.substr(0, sp1));
        request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
        while (line_end != std::string_view::npos && line_end < head.size()) {
            const std::size_t next = head.find("\r\n", line_end + 2);
            std::string_view line = head.substr(line_end + 2, next == std::string_view::npos ? std::string_view::npos : next - line_end - 2);
            line_end = next;
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name(line.substr(0, colon));
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            request.headers[name] = std::string(value);
        }
        pending_.erase(0, end + 4);
        if (request.header("transfer-encoding") == "chunked") {
            for (;;) {
                const std::string size_line = take_line();
                if (size_line == "\x01") return std::nullopt;
                const std::size_t size = std::stoul(size_line, nullptr, 16);
                if (!take_bytes(size + 2, &request.body)) return std::nullopt;
                request.body.resize(request.body.size() - 2);
                if (size == 0) break;  // "0", then the blank line taken above (no trailers)
            }
        } else if (!request.header("content-length").empty()) {
            if (!take_bytes(std::stoul(request.header("content-length")), &request.body)) return std::nullopt;
        }
        return request;
    }

    // Writes all of `bytes` (blocking while the peer does not read); false once the peer is gone.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Resets the connection: the peer gets an RST instead of an orderly close. The descriptor
    // stays open (a fresh unconnected socket takes its number), so the server's cleanup holds.
    void reset() {
        const linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (spare < 0) throw std::runtime_error("socket failed");
        ::dup3(spare, fd_, O_CLOEXEC);  // closes the connected socket, which sends the RST
        ::close(spare);
    }

    // Waits until the peer closes the connection (true) or `limit` passes (false); bytes the
    // peer sends meanwhile are dropped.
    bool wait_closed(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
    }

private:
    bool fill() {
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    std::string take_line() {
        std::size_t end;
        while ((end = pending_.find("\r\n")) == std::string::npos) {
            if (!fill()) return "\x01";
        }
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        return line;
    }
    bool take_bytes(std::size_t count, std::string* into) {
        while (pending_.size() < count) {
            if (!fill()) return false;
        }
        into->append(pending_, 0, count);
        pending_.erase(0, count);
        return true;
    }

    int fd_;
    std::string pending_;
};

class LoopbackServer {
public:
    using Handler = std::function<void(ServerConnection&)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        listen_fd_ = loopback_listener(16, &port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackServer() {
        stopping_ = true;
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : connections_) t.join();
        for (int fd : fds_) ::close(fd);
        ::close(listen_fd_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int accepted() const { return accepted_.load(); }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            std::lock_guard lock(mutex_);
            fds_.push_back(fd);
            connections_.emplace_back([this, fd] {
                ServerConnection connection(fd);
                handler_(connection);
                ::shutdown(fd, SHUT_WR);
            });
        }
    }

    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> connections_;
};

// A listener that never accepts, its queue filled by connections of its own: a further connect
// gets no answer to its SYN and hangs until the caller's limit.
class FullBacklogListener {
public:
    FullBacklogListener() {
        listen_fd_ = loopback_listener(0, &port_);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the handshakes settle
    }
    ~FullBacklogListener() {
        for (int fd : fillers_) ::close(fd);
        ::close(listen_fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// A gate the test opens to let a server handler go on.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace orvi::http::testing
