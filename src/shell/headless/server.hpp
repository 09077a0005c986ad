// The headless shell's loopback server: one network thread running an io_context, serving the
// built front end (page protocol), local files of the asset scope (asset protocol) and the
// WebSocket command channel of each window's pages.
// Invariants: every socket is bound to its own strand; frames to one connection are written
// in the order they were sent; a connection is listed under its window only while its window
// id is alive; after `stop()` nothing is accepted, every socket is closed and no hook runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/headless/http_files.hpp"
#include "shell/headless/window_registry.hpp"
#include "shell/invocation.hpp"
#include "shell/shell.hpp"

namespace orvi::shell::headless {

// Largest WebSocket message a page may send.
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

struct ServerHooks {
    // Called on the network thread.
    std::function<std::optional<WindowGrant>(std::string_view token)> authenticate;
    std::function<bool(std::uint64_t window_id)> window_alive;
    // Receives every well-formed invocation; the reply may be answered from any thread.
    std::function<void(Invocation)> invoke;
};

struct ServerConfig {
    std::filesystem::path web_root;  // canonical
    const AssetScope* asset_scope = nullptr;
    std::uint16_t port = 0;          // 0: ephemeral
    ServerHooks hooks;
};

class Session;
class WsConnection;

class Server : public std::enable_shared_from_this<Server> {
public:
    explicit Server(ServerConfig config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1 and starts the network thread; answers the bound port.
    Result<std::uint16_t> start();
    std::uint16_t port() const { return port_.load(); }
    std::string origin() const;

    // Sends {"type":"event"} to every open connection of the targeted windows.
    void emit(const EventTarget& target, std::string_view event, const OrderedJson& payload);
    // Closes (1001, going away) every connection of the window.
    void close_window(std::uint64_t window_id);
    // Idempotent. Joins the network thread unless called on it.
    void stop();

private:
    friend class HttpSession;
    friend class WsConnection;

    void do_accept();
    // Session bookkeeping; `track` refuses once stopping.
    bool track(std::uint64_t id, const std::shared_ptr<Session>& session);
    void untrack(std::uint64_t id);
    std::uint64_t next_session_id() { return next_session_id_.fetch_add(1); }
    // Lists a connection under its window; false when the window is gone.
    bool attach(const std::shared_ptr<WsConnection>& connection);
    void detach(std::uint64_t id);
    void broadcast(const EventTarget& target, std::shared_ptr<const std::string> frame);

    ServerConfig config_;
    boost::asio::io_context ioc_{1};
    boost::asio::ip::tcp::acceptor acceptor_{ioc_};
    std::thread thread_;
    std::atomic<std::uint16_t> port_{0};
    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<std::uint64_t> next_session_id_{1};

    std::mutex mutex_;  // guards the two tables and `stopping_`
    bool stopping_ = false;
    std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions_;
    std::unordered_map<std::uint64_t, std::weak_ptr<WsConnection>> connections_;
};

}  // namespace orvi::shell::headless
