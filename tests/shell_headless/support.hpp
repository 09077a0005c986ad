// Test support for the headless shell: a temporary tree holding a web root, an asset folder
// and files outside both; a deterministic token source; a small Beast HTTP and WebSocket
// client whose every operation gives up after a few seconds instead of hanging; and a fixture
// that runs a started shell's main loop on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "platform/detail/random.hpp"
#include "shell/headless/detail/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace orvi::shell::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

constexpr auto kClientTimeout = std::chrono::seconds(30);  // generous: ASan builds on a loaded machine are slow

// xorshift64 over a counter: distinct, repeatable bytes.
class CountingRandom final : public platform::RandomSource {
public:
    Status fill(std::span<std::uint8_t> out) override {
        for (auto& b : out) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            b = static_cast<std::uint8_t>(state_ >> 24);
        }
        return {};
    }

private:
    std::uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// tmp/web/{index.html,pill.html,assets/x.js,escape.html -> ../secret.html}, tmp/secret.html,
// tmp/audio/{a.ogg,sub/b.wav,link.ogg -> ../outside/secret.ogg}, tmp/outside/secret.ogg.
struct TempTree {
    orvi::testing::TempDir dir;
    fs::path root = dir.path();
    std::string audio_bytes;  // a.ogg: 1000 bytes, byte i == i % 251

    TempTree() {
        write_file(web() / "index.html", "<!doctype html><title>index</title>");
        write_file(web() / "pill.html", "<!doctype html><title>pill</title>");
        write_file(web() / "assets" / "x.js", "console.log('x');");
        write_file(root / "secret.html", "SECRET-PAGE");
        fs::create_symlink(root / "secret.html", web() / "escape.html");
        for (int i = 0; i < 1000; ++i) audio_bytes.push_back(static_cast<char>(i % 251));
        write_file(audio() / "a.ogg", audio_bytes);
        write_file(audio() / "sub" / "b.wav", "RIFF-wave");
        write_file(root / "outside" / "secret.ogg", "SECRET-AUDIO");
        fs::create_symlink(root / "outside" / "secret.ogg", audio() / "link.ogg");
    }
    fs::path web() const { return root / "web"; }
    fs::path audio() const { return root / "audio"; }
};

// Runs `start(handler)` and the client's io_context until the handler ran or time is up.
template <class Start>
beast::error_code await(asio::io_context& ioc, Start&& start, std::chrono::milliseconds limit = kClientTimeout) {
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec, auto&&...) {
        result = ec;
        done = true;
    });
    ioc.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(std::chrono::milliseconds(100));
    if (!done) return beast::error::timeout;
    return result;
}

inline tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

using Response = http::response<http::string_body>;

// One request on a fresh connection; the target is sent exactly as given.
inline Response fetch(std::uint16_t port, const std::string& target, http::verb method = http::verb::get,
                      const std::vector<std::pair<http::field, std::string>>& headers = {}) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(kClientTimeout);
    Response out;
    if (auto ec = await(ioc, [&](auto h) { stream.async_connect(loopback(port), h); })) {
        ADD_FAILURE() << "connect: " << ec.message();
        return out;
    }
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [field, value] : headers) request.set(field, value);
    if (auto ec = await(ioc, [&](auto h) { http::async_write(stream, request, h); })) {
        ADD_FAILURE() << "write: " << ec.message();
        return out;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (method == http::verb::head) parser.skip(true);
    if (auto ec = await(ioc, [&](auto h) { http::async_read(stream, buffer, parser, h); })) {
        ADD_FAILURE() << "read: " << ec.message();
        return out;
    }
    return parser.release();
}

// Bytes sent as given on a fresh connection (for requests a Beast request cannot express,
// such as one without a Host header) and the response read back.
inline Response fetch_raw(std::uint16_t port, const std::string& bytes) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(kClientTimeout);
    Response out;
    if (auto ec = await(ioc, [&](auto h) { stream.async_connect(loopback(port), h); })) {
        ADD_FAILURE() << "connect: " << ec.message();
        return out;
    }
    if (auto ec = await(ioc, [&](auto h) { asio::async_write(stream, asio::buffer(bytes), h); })) {
        ADD_FAILURE() << "write: " << ec.message();
        return out;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    if (bytes.rfind("HEAD ", 0) == 0) parser.skip(true);
    if (auto ec = await(ioc, [&](auto h) { http::async_read(stream, buffer, parser, h); })) {
        ADD_FAILURE() << "read: " << ec.message();
        return out;
    }
    return parser.release();
}

// A page's command-channel connection.
class WsClient {
public:
    struct Handshake {
        std::string token;
        std::optional<std::string> origin;  // nothing: no Origin header
        std::string host;                   // empty: "127.0.0.1:<port>"
    };

    // Answers the handshake error; `status()` has the server's HTTP answer either way.
    beast::error_code connect(std::uint16_t port, Handshake h, std::chrono::milliseconds limit = kClientTimeout) {
        beast::get_lowest_layer(ws_).expires_after(limit);
        if (auto ec = await(
                ioc_, [&](auto handler) { beast::get_lowest_layer(ws_).async_connect(loopback(port), handler); }, limit))
            return ec;
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = limit;
        timeouts.idle_timeout = kClientTimeout;
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.read_message_max(16 * 1024 * 1024);
        if (h.origin) {
            ws_.set_option(websocket::stream_base::decorator(
                [origin = *h.origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
        }
        const std::string host = h.host.empty() ? "127.0.0.1:" + std::to_string(port) : h.host;
        return await(
            ioc_, [&](auto handler) { ws_.async_handshake(response_, host, "/ipc?token=" + h.token, handler); }, limit);
    }

    unsigned status() const { return response_.result_int(); }

    void send(const std::string& text) {
        ws_.text(true);
        auto ec = await(ioc_, [&](auto h) { ws_.async_write(asio::buffer(text), h); });
        ASSERT_FALSE(ec) << ec.message();
    }
    void send(const nlohmann::json& message) { send(message.dump()); }
    // Like send, but a failure (the server may close mid-message) is expected and ignored.
    void send_unchecked(const std::string& text) {
        ws_.text(true);
        (void)await(ioc_, [&](auto h) { ws_.async_write(asio::buffer(text), h); });
    }

    // The next message, parsed; null (and a test failure) when the connection ended.
    nlohmann::json read() {
        beast::flat_buffer buffer;
        if (auto ec = await(ioc_, [&](auto h) { ws_.async_read(buffer, h); })) {
            ADD_FAILURE() << "websocket read: " << ec.message();
            return nullptr;
        }
        return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    }

    // The next message as sent; nothing (and a test failure) when the connection ended.
    std::optional<std::string> read_text() {
        beast::flat_buffer buffer;
        if (auto ec = await(ioc_, [&](auto h) { ws_.async_read(buffer, h); })) {
            ADD_FAILURE() << "websocket read: " << ec.message();
            return std::nullopt;
        }
        return beast::buffers_to_string(buffer.data());
    }

    // The next message, parsed, or null when the connection ended first (no test failure).
    nlohmann::json read_or_end() {
        beast::flat_buffer buffer;
        if (await(ioc_, [&](auto h) { ws_.async_read(buffer, h); })) return nullptr;
        return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    }

    // Reads until the connection ends; answers why it ended.
    beast::error_code read_until_end() {
        for (int i = 0; i < 1000; ++i) {
            beast::flat_buffer buffer;
            if (auto ec = await(ioc_, [&](auto h) { ws_.async_read(buffer, h); })) return ec;
        }
        return {};
    }
    websocket::close_reason close_reason() const { return ws_.reason(); }
    std::uint16_t local_port() {
        beast::error_code ec;
        return beast::get_lowest_layer(ws_).socket().local_endpoint(ec).port();
    }
    // Whether anything the server sent waits unread in the socket.
    bool has_unread() {
        beast::error_code ec;
        return beast::get_lowest_layer(ws_).socket().available(ec) > 0;
    }

private:
    asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_{ioc_};
    http::response<http::string_body> response_;
};

inline std::string token_of(const WindowInfo& info) {
    const std::string marker = "#orvi-token=";
    auto at = info.address.find(marker);
    return at == std::string::npos ? std::string() : info.address.substr(at + marker.size());
}

// A started shell whose main loop runs on `main_thread`; torn down with exit(0).
class ShellFixture : public ::testing::Test {
protected:
    void SetUp() override {
        shell = std::make_unique<HeadlessShell>(HeadlessShellConfig{tree.web(), random});
        ASSERT_TRUE(shell->start().ok());
        main_thread = std::thread([this] { exit_code = shell->run(); });
        // Until run() starts, the constructing thread counts as the main thread.
        std::promise<void> running;
        shell->post_to_main_thread([&] { running.set_value(); });
        running.get_future().wait();
    }
    void TearDown() override {
        shell->exit(0);
        if (main_thread.joinable()) main_thread.join();
        shell.reset();
    }

    std::string token(const std::string& label) {
        auto info = shell->window(label);
        EXPECT_TRUE(info.has_value()) << label;
        return info ? token_of(*info) : std::string();
    }
    WsClient::Handshake proper(const std::string& label) { return {token(label), shell->origin(), ""}; }

    // A connection of `label`'s page, past its hello.
    std::unique_ptr<WsClient> open(const std::string& label) {
        auto client = std::make_unique<WsClient>();
        auto ec = client->connect(shell->port(), proper(label));
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(client->read(), (nlohmann::json{{"type", "hello"}, {"label", label}}));
        return client;
    }
    void create(const std::string& label, const std::string& url = "index.html") {
        WindowSpec spec;
        spec.label = label;
        spec.url = url;
        ASSERT_TRUE(shell->create_window(spec).ok()) << label;
    }

    TempTree tree;
    CountingRandom random;
    std::unique_ptr<HeadlessShell> shell;
    std::thread main_thread;
    int exit_code = -1;
};

}  // namespace orvi::shell::test
