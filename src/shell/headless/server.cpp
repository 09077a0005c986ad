// The headless shell's loopback server (see server.hpp): HTTP sessions that serve pages and
// assets or upgrade to a window's WebSocket connection, and the connections' write queues.
//
// A WebSocket connection moves through: accepting → open (listed under its window, reading
// messages, writing queued frames one at a time) → [owing: its window is gone but replies to
// invocations it passed on are still owed; they are written, nothing else is taken in] →
// closing (a close frame is queued or sent; nothing more is read or queued) → finished
// (dropped from both tables). A command that destroys its own window thus still gets its
// reply to the page; a reply owed longer than the grace period is given up.
#include "shell/headless/detail/server.hpp"
#include "shell/detail/channel_frames.hpp"
#include "shell/detail/page_frame.hpp"
#include "platform/platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace orvi::shell::headless {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024;
// A connection that has not upgraded gets this long for each request it sends.
constexpr auto kHttpIdleTimeout = std::chrono::seconds(10);
// Waiting after accept failed (out of descriptors, say), so the accept loop never spins.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
// How long a connection whose window is gone waits for the replies it owes.
constexpr auto kOwedReplyGrace = std::chrono::seconds(10);

// `count` bytes of `file` from `offset`; nothing when the file cannot be opened (also when the
// process has no descriptor left) or is shorter.
std::optional<std::string> read_bytes(const fs::path& file, std::uint64_t offset, std::uint64_t count) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes(count, '\0');
    std::uint64_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, bytes.data() + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    if (done != count) return std::nullopt;
    return bytes;
}

}  // namespace

// Anything the server must be able to cut off at shutdown. `abort` runs on the network thread.
class Session {
public:
    virtual ~Session() = default;
    virtual void abort() = 0;
};

// ---------------------------------------------------------------------------------------------
// WebSocket connection of one window's page.

class WsConnection final : public Session, public std::enable_shared_from_this<WsConnection> {
public:
    WsConnection(Server& server, std::uint64_t id, WindowGrant grant, tcp::socket&& socket)
        : server_(server), id_(id), grant_(std::move(grant)), ws_(std::move(socket)), grace_(ws_.get_executor()) {}

    std::uint64_t id() const { return id_; }
    const std::string& label() const { return grant_.label; }
    std::uint64_t window_id() const { return grant_.window_id; }

    void accept(const http::request<http::string_body>& request) {
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kMaxMessageBytes);
        ws_.async_accept(request, beast::bind_front_handler(&WsConnection::on_accept, shared_from_this()));
    }

    // Thread-safe: queue a text frame, or a close frame after which nothing more is sent.
    void send(std::shared_ptr<const std::string> frame) {
        asio::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
            self->enqueue(Outgoing{std::move(frame), std::nullopt, {}});
        });
    }
    // The room of other pages' events in this connection's queue; thread-safe.
    EmitShares& emit_shares() { return emit_shares_; }
    // Queues an event whose room `emit_shares()` gave.
    void send_emit(const std::string& sender, std::shared_ptr<const std::string> frame) {
        asio::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame), sender]() mutable {
            self->enqueue(Outgoing{std::move(frame), std::nullopt, std::move(sender)});
        });
    }
    // Closes once the replies owed so far are written (or the grace period ran out).
    void close(websocket::close_code code) {
        asio::post(ws_.get_executor(), [self = shared_from_this(), code] { self->close_when_settled(code); });
    }

    void abort() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

private:
    struct Outgoing {
        std::shared_ptr<const std::string> text;
        std::optional<websocket::close_reason> close;
        std::optional<std::string> sender;  // set for an event a page emitted
    };

    void on_accept(beast::error_code ec) {
        if (ec) return finish();
        if (!server_.attach(shared_from_this())) {
            enqueue(Outgoing{nullptr, websocket::close_reason(websocket::close_code::going_away), {}});
            return;
        }
        enqueue(Outgoing{std::make_shared<const std::string>(hello_frame(grant_.label)), std::nullopt, {}});
        do_read();
    }

    void do_read() {
        ws_.async_read(buffer_, beast::bind_front_handler(&WsConnection::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        // A message over the cap fails here; the stream has already sent 1009 and torn down.
        if (ec) return finish();
        if (closing_) return;
        if (pending_close_) {
            // The window is gone: nothing new is taken in while the owed replies go out.
            buffer_.consume(buffer_.size());
            return do_read();
        }
        if (!ws_.got_text()) {
            buffer_.consume(buffer_.size());
            return enqueue(Outgoing{nullptr, websocket::close_reason(websocket::close_code::policy_error), {}});
        }
        auto text = std::make_shared<std::string>(beast::buffers_to_string(buffer_.data()));
        buffer_.consume(buffer_.size());
        // Read on the window's own worker: a costly frame holds this window's next one (the
        // next read starts once it is acted on), never another window's.
        server_.workers_.post(window_id(), [self = shared_from_this(), text = std::move(text)]() mutable {
            auto frame = std::make_shared<ChannelFrame>(read_channel_frame(*text, self->grant_.label));
            text.reset();
            if (frame->kind == ChannelFrame::Kind::Refused) log_refused_frame(self->grant_.label, frame->refusal);
            auto executor = self->ws_.get_executor();
            asio::post(executor, [self = std::move(self), frame = std::move(frame)] { self->act(std::move(*frame)); });
        });
    }

    // A frame read in full, acted on by the connection's strand.
    void act(ChannelFrame frame) {
        if (closing_ || finished_) return;
        if (!handle(std::move(frame))) {
            enqueue(Outgoing{nullptr, websocket::close_reason(websocket::close_code::policy_error), {}});
            return;
        }
        do_read();
    }

    // False for a message that breaks the protocol.
    bool handle(ChannelFrame frame) {
        using Kind = ChannelFrame::Kind;
        switch (frame.kind) {
            case Kind::Refused: return refused(frame.refusal);
            case Kind::Invoke: {
                Invocation invocation;
                invocation.command = std::move(frame.command);
                invocation.window_label = grant_.label;
                invocation.reply = Reply(reply_sink(*frame.id));
                ++replies_owed_;
                if (frame.args_invalid) {
                    invocation.reply.reject(OrderedJson("invalid args: expected an object"));
                    return true;
                }
                if (frame.args) invocation.args = std::move(*frame.args);
                if (server_.config_.hooks.invoke) server_.config_.hooks.invoke(std::move(invocation));
                return true;
            }
            case Kind::Drop:
                if (server_.config_.hooks.drop) server_.config_.hooks.drop(grant_.label, std::move(frame.paths));
                return true;
            case Kind::Emit: {
                const std::optional<std::string> refused_by =
                    server_.forward_emit(grant_.label, frame.target, frame.event);
                if (frame.id) {
                    ++replies_owed_;
                    Reply reply(reply_sink(*frame.id));
                    if (refused_by) reply.reject(OrderedJson(emit_refused_text(*refused_by)));
                    else reply.resolve(OrderedJson());
                }
                return true;
            }
            case Kind::Open:
            case Kind::Broken: return false;
        }
        return false;
    }

    // A frame over the channel's limits: logged; a call it named is answered with the refusal,
    // anything else ends the connection as a broken frame does.
    bool refused(const FrameRefusal& refusal) {
        if (!refusal_is_answered(refusal)) return false;
        ++replies_owed_;
        Reply(reply_sink(*refusal.call_id)).reject(OrderedJson(refused_frame_text(refusal)));
        return true;
    }

    Reply::Sink reply_sink(std::uint64_t call_id) {
        return [server = server_.weak_from_this(), connection = weak_from_this(), call_id](bool ok, OrderedJson value) {
            // The server is held first so its io_context outlives the post below.
            auto alive_server = server.lock();
            if (!alive_server) return;
            auto alive_connection = connection.lock();
            if (!alive_connection) return;
            alive_connection->send_reply(std::make_shared<const std::string>(reply_frame(call_id, ok, value)));
        };
    }

    void send_reply(std::shared_ptr<const std::string> frame) {
        asio::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
            self->enqueue(Outgoing{std::move(frame), std::nullopt, {}});
            if (self->replies_owed_ > 0) --self->replies_owed_;
            if (self->replies_owed_ == 0 && self->pending_close_) self->close_now();
        });
    }

    void close_when_settled(websocket::close_code code) {
        if (closing_ || finished_ || pending_close_) return;
        pending_close_ = code;
        if (replies_owed_ == 0) return close_now();
        grace_.expires_after(kOwedReplyGrace);
        grace_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && self->pending_close_) self->close_now();
        });
    }

    void close_now() {
        const websocket::close_code code = *pending_close_;
        grace_.cancel();
        enqueue(Outgoing{nullptr, websocket::close_reason(code), {}});
    }

    void enqueue(Outgoing item) {
        if (closing_ || finished_) return release(item);
        if (item.close) closing_ = true;
        if (item.text && !item.sender) {
            // A page that stops reading would otherwise hold every frame sent to it. Events other
            // pages emit count against their senders' shares instead: they never drop it.
            if (queued_bytes_ + item.text->size() > kMaxQueuedOutputBytes) return drop();
            queued_bytes_ += item.text->size();
        }
        queue_.push_back(std::move(item));
        if (!writing_) write_next();
    }

    void write_next() {
        if (queue_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        Outgoing& item = queue_.front();
        if (item.close) {
            ws_.async_close(*item.close, beast::bind_front_handler(&WsConnection::on_closed, shared_from_this()));
            return;
        }
        ws_.text(true);
        ws_.async_write(asio::buffer(*item.text), beast::bind_front_handler(&WsConnection::on_written, shared_from_this()));
    }

    void on_written(beast::error_code ec, std::size_t) {
        if (ec || finished_) {
            writing_ = false;
            return finish();
        }
        if (queue_.front().sender) release(queue_.front());
        else if (queue_.front().text) queued_bytes_ -= queue_.front().text->size();
        queue_.pop_front();
        write_next();
    }

    void on_closed(beast::error_code) { finish(); }

    // Gives an emitted event's bytes back to its sender's share.
    void release(const Outgoing& item) {
        if (item.sender && item.text) emit_shares_.release(*item.sender, item.text->size());
    }

    // Closes the socket without a close frame, which could not get through anyway; the
    // pending read or write then fails and finishes the connection.
    void drop() {
        closing_ = true;
        abort();
        if (!writing_) finish();
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        // A write still under way keeps its frame until its handler runs.
        if (writing_ && !queue_.empty()) queue_.erase(queue_.begin() + 1, queue_.end());
        else queue_.clear();
        queued_bytes_ = 0;
        // Gone: what is offered from now on is taken and dropped, no sender is refused.
        emit_shares_.close();
        grace_.cancel();
        server_.detach(id_);
        server_.untrack(id_);
    }

    Server& server_;
    const std::uint64_t id_;
    const WindowGrant grant_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<Outgoing> queue_;
    std::size_t queued_bytes_ = 0;  // of the core's frames
    // Bytes of emitted events queued, by sending window.
    EmitShares emit_shares_;
    bool writing_ = false;
    bool closing_ = false;
    bool finished_ = false;
    // Invocations (and emits that asked for an answer) passed on whose reply has not been
    // queued yet; counted on the strand, before the reply can be sent.
    std::size_t replies_owed_ = 0;
    // Set once the window is gone; the close waits for the owed replies.
    std::optional<websocket::close_code> pending_close_;
    asio::steady_timer grace_;
};

// ---------------------------------------------------------------------------------------------
// Plain HTTP: pages, assets and the upgrade to a WebSocket connection.

// What "/" answers: the windows' addresses carry their tokens and are printed only by the program.
constexpr std::string_view kStartPage =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Orvi Daruza</title>"
    "<body style=\"font-family:sans-serif;max-width:36em;margin:3em auto;line-height:1.5\">"
    "<h1>Orvi Daruza is running</h1>"
    "<p>This address opens no window. Open the address printed first by the program in its terminal, "
    "after \"application window:\".</p>"
    "<p lang=\"de\">Diese Adresse öffnet kein Fenster. Öffne die Adresse, die das Programm in seinem Terminal "
    "als erste ausgegeben hat, nach \"application window:\".</p></body></html>";

class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(Server& server, std::uint64_t id, tcp::socket&& socket)
        : server_(server), id_(id), stream_(std::move(socket)) {}

    void run() { do_read(); }

    void abort() override {
        beast::error_code ec;
        stream_.socket().close(ec);
    }

private:
    using Request = http::request<http::string_body>;
    using Response = http::response<http::string_body>;

    void do_read() {
        parser_.emplace();
        parser_->body_limit(kMaxRequestBodyBytes);
        stream_.expires_after(kHttpIdleTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&HttpSession::on_header, shared_from_this()));
    }

    void on_header(beast::error_code ec, std::size_t) {
        if (ec) return refuse_framing(ec);
        // Only a lone "chunked" frames a body by its chunks; any other coding list leaves the
        // body's end unknown (RFC 9112 6.3), so the request is refused before its body is read.
        const auto& header = parser_->get();
        const std::size_t codings = header.count(http::field::transfer_encoding);
        if (codings > 1 || (codings == 1 && !beast::iequals(header[http::field::transfer_encoding], "chunked"))) {
            return refuse_framing(http::error::bad_transfer_encoding);
        }
        http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec) return refuse_framing(ec);
        handle(parser_->release());
    }

    // A request whose framing cannot be read gets 400 and the connection ends; a connection
    // that ended or timed out just finishes.
    void refuse_framing(beast::error_code ec) {
        if (ec.category() != http::make_error_code(http::error::bad_method).category() ||
            ec == http::error::end_of_stream || ec == http::error::partial_message) {
            return finish();
        }
        Request request;
        request.version(11);
        request.keep_alive(false);
        Response response = plain(request, http::status::bad_request);
        response.keep_alive(false);
        send(std::move(response));
    }

    // A page of ours names the loopback address it was loaded from; any other Host is a
    // foreign name pointed at this port (DNS rebinding) and gets nothing.
    bool host_allowed(const Request& request) const {
        const std::string port = std::to_string(server_.port());
        const std::string_view host = request[http::field::host];
        return host == "127.0.0.1:" + port || host == "localhost:" + port;
    }

    void handle(Request request) {
        if (!host_allowed(request)) {
            Response response = plain(request, http::status::forbidden);
            response.keep_alive(false);
            return send(std::move(response));
        }
        const std::string target(request.target());
        const TargetParts parts = split_target(target);
        if (parts.path == "/ipc") {
            if (websocket::is_upgrade(request)) return upgrade(std::move(request), parts);
            return send(plain(request, http::status::bad_request));
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            Response response = plain(request, http::status::method_not_allowed);
            response.set(http::field::allow, "GET, HEAD");
            return send(std::move(response));
        }
        constexpr std::string_view asset_prefix = "/asset/";
        if (parts.path.substr(0, asset_prefix.size()) == asset_prefix)
            return serve_asset(request, parts.path.substr(asset_prefix.size() - 1), parts.query);
        if (parts.path == "/") return serve_start_page(request);
        serve_page(request, parts.path);
    }

    // The bare origin: a page without scripts that sends the user to the window address the
    // program printed. It never holds a token.
    void serve_start_page(const Request& request) {
        Response response = base(request, http::status::ok);
        response.set(http::field::content_type, "text/html; charset=utf-8");
        response.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
        set_body(request, response, std::string(kStartPage));
        send(std::move(response));
    }

    void upgrade(Request request, const TargetParts& parts) {
        std::optional<WindowGrant> grant;
        if (auto token = query_parameter(parts.query, "token")) grant = server_.config_.hooks.authenticate(*token);
        const bool origin_ok = request[http::field::origin] == server_.origin();
        if (!grant || !origin_ok) {
            Response response = plain(request, http::status::forbidden);
            response.keep_alive(false);
            return send(std::move(response));
        }
        if (!server_.websocket_room(grant->window_id)) {
            Response response = plain(request, http::status::service_unavailable);
            response.keep_alive(false);
            return send(std::move(response));
        }
        auto connection = std::make_shared<WsConnection>(server_, server_.next_session_id(), std::move(*grant),
                                                         stream_.release_socket());
        server_.untrack(id_);
        if (!server_.track(connection->id(), connection)) return;
        connection->accept(request);
    }

    void serve_page(const Request& request, std::string_view raw_path) {
        auto path = percent_decode(raw_path);
        if (!path) return send(plain(request, http::status::bad_request));
        FileLookup found = resolve_page_path(server_.config_.web_root, *path);
        if (found.status != 200) return send(plain(request, static_cast<http::status>(found.status)));
        std::error_code fec;
        const std::uint64_t size = fs::file_size(found.file, fec);
        auto bytes = fec ? std::nullopt : read_bytes(found.file, 0, size);
        if (!bytes) return send(plain(request, http::status::not_found));

        Response response = base(request, http::status::ok);
        response.set(http::field::content_type, page_content_type(found.file));
        if (found.file.extension() == ".html")
            response.set("Content-Security-Policy", content_security_policy(server_.port()));
        set_body(request, response, std::move(*bytes));
        send(std::move(response));
    }

    void serve_asset(const Request& request, std::string_view raw_path, std::string_view query) {
        auto refuse = [&](http::status status) {
            Response response = plain(request, status);
            response.set(http::field::accept_ranges, "bytes");
            send(std::move(response));
        };
        auto token = query_parameter(query, "token");
        if (!token || !server_.config_.hooks.authenticate(*token)) return refuse(http::status::unauthorized);
        auto path = percent_decode(raw_path.substr(1));
        if (!path) return refuse(http::status::bad_request);
        FileLookup found = resolve_asset_path(*server_.config_.asset_scope, *path);
        if (found.status != 200) return refuse(static_cast<http::status>(found.status));
        std::error_code fec;
        const std::uint64_t size = fs::file_size(found.file, fec);
        if (fec) return refuse(http::status::not_found);

        const RangeRequest range = parse_range(request[http::field::range], size);
        if (range.kind == RangeRequest::Kind::Unsatisfiable) {
            Response response = plain(request, http::status::range_not_satisfiable);
            response.set(http::field::accept_ranges, "bytes");
            response.set(http::field::content_range, "bytes */" + std::to_string(size));
            return send(std::move(response));
        }
        const bool partial = range.kind == RangeRequest::Kind::Partial;
        const std::uint64_t first = partial ? range.first : 0;
        const std::uint64_t count = partial ? range.last - range.first + 1 : size;
        auto bytes = read_bytes(found.file, first, count);
        if (!bytes) return refuse(http::status::not_found);

        Response response = base(request, partial ? http::status::partial_content : http::status::ok);
        response.set(http::field::accept_ranges, "bytes");
        response.set(http::field::content_type, asset_content_type(found.file));
        if (partial)
            response.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                         std::to_string(range.last) + "/" + std::to_string(size));
        set_body(request, response, std::move(*bytes));
        send(std::move(response));
    }

    static Response base(const Request& request, http::status status) {
        Response response{status, request.version()};
        response.set("X-Content-Type-Options", "nosniff");
        response.set(http::field::cache_control, "no-store");
        response.keep_alive(request.keep_alive());
        return response;
    }

    static Response plain(const Request& request, http::status status) {
        Response response = base(request, status);
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        set_body(request, response, std::string(http::obsolete_reason(status)));
        return response;
    }

    // HEAD answers the length of the body it leaves out.
    static void set_body(const Request& request, Response& response, std::string body) {
        response.content_length(body.size());
        if (request.method() != http::verb::head) response.body() = std::move(body);
    }

    void send(Response response) {
        auto message = std::make_shared<Response>(std::move(response));
        http::async_write(stream_, *message, [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
            if (ec || message->need_eof()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return self->finish();
            }
            self->do_read();
        });
    }

    void finish() { server_.untrack(id_); }

    Server& server_;
    const std::uint64_t id_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

// ---------------------------------------------------------------------------------------------

Server::Server(ServerConfig config) : config_(std::move(config)) {}

Server::~Server() {
    stop();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
}

std::string Server::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

Result<std::uint16_t> Server::start() {
    if (started_.load()) return port();
    if (stopped_.load()) return fail("the server has been stopped");
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), config_.port);
    beast::error_code ec;
    auto failed = [&] {
        return fail("could not listen on 127.0.0.1:" + std::to_string(config_.port) + ": " + ec.message());
    };
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return failed();
    // No program this one starts may hold the windows' port or their channels.
    platform::set_close_on_exec(acceptor_.native_handle());
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) return failed();
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed();
    port_ = acceptor_.local_endpoint(ec).port();
    if (ec) return failed();
    started_ = true;
    do_accept();
    thread_ = std::thread([this] { ioc_.run(); });
    return port();
}

void Server::do_accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
        if (!acceptor_.is_open()) return;
        if (ec) return accept_failed(ec);
        platform::set_close_on_exec(socket.native_handle());
        admit(std::move(socket));
        do_accept();
    });
}

void Server::accept_failed(const beast::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors: the oldest connections that never upgraded make room, so idle
    // connections cannot lock the windows out. Either way the next try waits a moment
    // instead of failing again at once.
    const bool out_of_descriptors = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                                    ec == asio::error::no_memory ||
                                    ec == beast::error_code(ENFILE, boost::system::system_category());
    if (out_of_descriptors) {
        std::vector<std::shared_ptr<Session>> doomed;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            std::size_t count = std::max<std::size_t>(1, waiting_.size() / 4);
            for (auto it = waiting_.begin(); it != waiting_.end() && count > 0; --count) {
                if (auto s = it->second.session.lock()) doomed.push_back(std::move(s));
                it = waiting_.erase(it);
            }
        }
        for (auto& s : doomed) s->abort();
    }
    accept_retry_.expires_after(kAcceptRetryDelay);
    accept_retry_.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && acceptor_.is_open()) do_accept();
    });
}

void Server::admit(tcp::socket socket) {
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    const std::string peer = remote.address().to_string();
    const std::uint64_t id = next_session_id();
    auto session = std::make_shared<HttpSession>(*this, id, std::move(socket));
    std::vector<std::shared_ptr<Session>> doomed;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (stopping_) return;
        // At a cap the oldest waiting connection (of the peer, or of all) gives way to the new
        // one, so a flood of idle connections cannot keep a window's page out.
        std::size_t of_peer = 0;
        for (const auto& [wid, w] : waiting_) of_peer += w.peer == peer ? 1 : 0;
        auto evict = [&](bool same_peer) {
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
                if (same_peer && it->second.peer != peer) continue;
                if (auto s = it->second.session.lock()) doomed.push_back(std::move(s));
                waiting_.erase(it);
                return;
            }
        };
        if (of_peer >= kMaxWaitingPerPeer) evict(true);
        else if (waiting_.size() >= kMaxWaiting) evict(false);
        sessions_[id] = session;
        waiting_[id] = Waiting{peer, session};
    }
    for (auto& s : doomed) s->abort();
    session->run();
}

std::size_t Server::connections_of(std::uint64_t window_id) const {
    std::size_t count = 0;
    for (const auto& [id, weak] : connections_) {
        auto c = weak.lock();
        count += c && c->window_id() == window_id ? 1 : 0;
    }
    return count;
}

bool Server::websocket_room(std::uint64_t window_id) {
    std::lock_guard<std::mutex> lk(mutex_);
    return connections_of(window_id) < kMaxWebSocketsPerWindow;
}

bool Server::track(std::uint64_t id, const std::shared_ptr<Session>& session) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (stopping_) return false;
    sessions_[id] = session;
    return true;
}

void Server::untrack(std::uint64_t id) {
    std::lock_guard<std::mutex> lk(mutex_);
    sessions_.erase(id);
    waiting_.erase(id);
}

bool Server::attach(const std::shared_ptr<WsConnection>& connection) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (stopping_) return false;
        // Upgrades of one window that raced past the check before the handshake stop here.
        if (connections_of(connection->window_id()) >= kMaxWebSocketsPerWindow) return false;
        connections_[connection->id()] = connection;
    }
    // Listed before the check: a destroy that removes the window after this check still
    // finds the connection in the table and closes it.
    if (config_.hooks.window_alive && config_.hooks.window_alive(connection->window_id())) {
        if (config_.hooks.page_attached) config_.hooks.page_attached(connection->window_id());
        return true;
    }
    detach(connection->id());
    return false;
}

void Server::detach(std::uint64_t id) {
    std::lock_guard<std::mutex> lk(mutex_);
    connections_.erase(id);
}

void Server::broadcast(const EventTarget& target, std::shared_ptr<const std::string> frame) {
    std::vector<std::shared_ptr<WsConnection>> receivers;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        for (auto& [id, weak] : connections_)
            if (auto c = weak.lock(); c && target.includes(c->label())) receivers.push_back(std::move(c));
    }
    for (auto& c : receivers) c->send(frame);
}

bool Server::has_page(std::string_view label) {
    std::lock_guard<std::mutex> lk(mutex_);
    for (auto& [id, weak] : connections_)
        if (auto c = weak.lock(); c && c->label() == label) return true;
    return false;
}

std::optional<std::string> Server::forward_emit(const std::string& sender, const EventTarget& target,
                                                std::shared_ptr<const std::string> frame) {
    std::vector<std::shared_ptr<WsConnection>> receivers;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        for (auto& [id, weak] : connections_)
            if (auto c = weak.lock(); c && target.includes(c->label())) receivers.push_back(std::move(c));
    }
    // Every receiver's room first: a refused emit reaches no window at all.
    std::vector<EmitShares*> shares;
    for (auto& c : receivers) shares.push_back(&c->emit_shares());
    std::vector<std::size_t> taken;
    if (auto full = reserve_emit_everywhere(shares, sender, frame->size(), taken)) return receivers[*full]->label();
    for (std::size_t t : taken) receivers[t]->send_emit(sender, frame);
    return std::nullopt;
}

void Server::emit(const EventTarget& target, std::string_view event, const OrderedJson& payload) {
    broadcast(target, std::make_shared<const std::string>(event_frame(event, payload)));
}

void Server::close_window(std::uint64_t window_id) {
    std::vector<std::shared_ptr<WsConnection>> doomed;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto c = it->second.lock();
            if (!c || c->window_id() == window_id) {
                if (c) doomed.push_back(std::move(c));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : doomed) c->close(websocket::close_code::going_away);
}

void Server::stop() {
    if (stopped_.exchange(true) || !started_.load()) return;
    asio::post(ioc_, [this] {
        std::vector<std::shared_ptr<Session>> live;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            stopping_ = true;
            for (auto& [id, weak] : sessions_)
                if (auto s = weak.lock()) live.push_back(std::move(s));
            sessions_.clear();
            waiting_.clear();
            connections_.clear();
        }
        beast::error_code ec;
        acceptor_.close(ec);
        accept_retry_.cancel();
        for (auto& s : live) s->abort();
        // Handlers still queued are dropped with the io_context.
        ioc_.stop();
    });
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    // Frames still being read are finished and dropped; nothing they would post runs.
    workers_.stop();
}

}  // namespace orvi::shell::headless
