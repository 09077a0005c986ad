// The headless shell's loopback server: one network thread running an io_context, serving the
// built front end (page protocol), local files of the asset scope (asset protocol) and the
// WebSocket command channel of each window's pages.
// Invariants: every socket is bound to its own strand; frames to one connection are written
// in the order they were sent, and at most kMaxQueuedOutputBytes of the core's frames wait (a
// connection that lets more pile up is dropped) and at most kMaxQueuedEmitBytes of each other
// page's events (that page's emits are refused past it, before any receiver gets them);
// connections that have not upgraded stay within the waiting caps, those of one window within
// its share; a connection is listed
// under its window only while its window id is alive; a page's frames are read on its window's
// worker (WindowWorkers), so no window's frames hold another's; after `stop()` nothing is
// accepted, every socket is closed and no hook runs.
// Events a page emits carry its window's label as "sender"; the core's events carry none.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/detail/channel_shares.hpp"
#include "shell/headless/detail/http_files.hpp"
#include "shell/headless/detail/window_registry.hpp"
#include "shell/detail/invocation.hpp"
#include "shell/detail/shell.hpp"
#include "shell/detail/window_workers.hpp"

namespace orvi::shell::headless {

// Largest WebSocket message a page may send.
using shell::kMaxMessageBytes;
// Connections that have not upgraded, from one peer address and in all; at a cap the oldest
// of them is closed to make room for the new one.
inline constexpr std::size_t kMaxWaitingPerPeer = 48;
inline constexpr std::size_t kMaxWaiting = 192;
// Open WebSocket connections of one window: each window has its own share, so no window can
// take another's; an upgrade past it is answered 503.
inline constexpr std::size_t kMaxWebSocketsPerWindow = 32;
// The core's frames queued for one connection that does not read them; past this it is dropped.
inline constexpr std::size_t kMaxQueuedOutputBytes = 16 * 1024 * 1024;
// Events one page emitted that wait in another connection's queue.
using shell::kMaxQueuedEmitBytes;

struct ServerHooks {
    // Called on the network thread.
    std::function<std::optional<WindowGrant>(std::string_view token)> authenticate;
    std::function<bool(std::uint64_t window_id)> window_alive;
    // Receives every well-formed invocation; the reply may be answered from any thread.
    std::function<void(Invocation)> invoke;
    // A page of the window has attached: headless, that is the end of its page load.
    std::function<void(std::uint64_t window_id)> page_attached;
    // Files dropped on a window's page, as the page names them (the window's drop here).
    std::function<void(std::string label, std::vector<std::string> paths)> drop;
};

struct ServerConfig {
    std::filesystem::path web_root;  // canonical
    const AssetScope* asset_scope = nullptr;
    std::uint16_t port = 0;  // 0: ephemeral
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
    // Whether a page of the window `label` has its connection open (what its events reach).
    bool has_page(std::string_view label);
    // Closes (1001, going away) every connection of the window.
    void close_window(std::uint64_t window_id);
    // Idempotent. Joins the network thread unless called on it.
    void stop();

private:
    friend class HttpSession;
    friend class WsConnection;

    void do_accept();
    void accept_failed(const boost::system::error_code& ec);
    // Starts an HTTP session for a new connection, within the caps.
    void admit(boost::asio::ip::tcp::socket socket);
    bool websocket_room(std::uint64_t window_id);
    std::size_t connections_of(std::uint64_t window_id) const;  // under `mutex_`
    // Session bookkeeping; `track` refuses once stopping.
    bool track(std::uint64_t id, const std::shared_ptr<Session>& session);
    void untrack(std::uint64_t id);
    std::uint64_t next_session_id() { return next_session_id_.fetch_add(1); }
    // Lists a connection under its window; false when the window is gone.
    bool attach(const std::shared_ptr<WsConnection>& connection);
    void detach(std::uint64_t id);
    void broadcast(const EventTarget& target, std::shared_ptr<const std::string> frame);
    // Hands a page's event to the targeted connections; answers a receiver that refused it.
    std::optional<std::string> forward_emit(const std::string& sender, const EventTarget& target,
                                            std::shared_ptr<const std::string> frame);

    ServerConfig config_;
    boost::asio::io_context ioc_{1};
    boost::asio::ip::tcp::acceptor acceptor_{ioc_};
    std::thread thread_;
    std::atomic<std::uint16_t> port_{0};
    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<std::uint64_t> next_session_id_{1};

    boost::asio::steady_timer accept_retry_{ioc_};

    // A connection that has not upgraded (yet), listed in the order of acceptance.
    struct Waiting {
        std::string peer;
        std::weak_ptr<Session> session;
    };

    std::mutex mutex_;  // guards the three tables and `stopping_`
    bool stopping_ = false;
    std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions_;
    std::map<std::uint64_t, Waiting> waiting_;
    std::unordered_map<std::uint64_t, std::weak_ptr<WsConnection>> connections_;

    // Declared last: stopped first, while the sockets its jobs hold can still be closed.
    WindowWorkers workers_;
};

}  // namespace orvi::shell::headless
