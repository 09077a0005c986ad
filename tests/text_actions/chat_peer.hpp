// A scriptable chat-completions peer on 127.0.0.1: each request is recorded, and the test's
// script writes the raw reply (a status with a body, or an event stream in pieces).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/detail/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/scripted_peer.hpp"

namespace orvi::text_actions::testing {

using http::testing::Gate;
using http::testing::ServerConnection;
using http::testing::ServerRequest;

inline std::string reply(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra_headers + "Connection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}
// The head of an event stream whose body the script writes (ended by closing the connection).
inline std::string stream_head() { return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"; }
inline std::string sse(const std::string& json) { return "data: " + json + "\n\n"; }
inline std::string delta(const std::string& text) { return sse(R"({"choices":[{"delta":{"content":")" + text + R"("}}]})"); }
inline std::string stop() { return sse(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"); }
inline std::string done() { return "data: [DONE]\n\n"; }

class ChatPeer : public http::testing::ScriptedPeer {
public:
    using ScriptedPeer::ScriptedPeer;
    std::string base() const { return address("/v1"); }
};

inline std::shared_ptr<http::HttpClient> loopback_client() {
    http::HttpClientOptions options;
    options.proxy = http::ProxyUse::None;
    auto made = http::HttpClient::create(options);
    if (!made.ok()) throw std::runtime_error(made.error());
    return std::move(made).value();
}

}  // namespace orvi::text_actions::testing
