// A scriptable stand-in for the vendor's transcription service on 127.0.0.1: each request is
// recorded with its multipart parts, and the test's script writes the raw reply for it.
#pragma once

#include <chrono>
#include <cmath>
#include <memory>
#include <functional>
#include <stdexcept>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audio/detail/pipeline/encode.hpp"
#include "http/detail/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/scripted_peer.hpp"

namespace orvi::transport::testing {

using http::testing::ServerConnection;
using http::testing::ServerRequest;

// A real Opus-in-Ogg archive of a quiet tone, `samples` long at 16 kHz.
inline std::string tone_ogg(std::size_t samples) {
    std::vector<float> tone(samples);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    auto archive = audio::encode_opus_archive(tone);
    if (!archive.ok()) throw std::runtime_error(archive.error());
    return std::string(archive->bytes->begin(), archive->bytes->end());
}

// Text as a shared archive buffer, the form the requests take their audio in.
inline audio::SharedBytes shared_bytes(const std::string& text) {
    return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

// A client that reaches the loopback peers directly, whatever proxy the environment names.
inline std::shared_ptr<http::HttpClient> loopback_client() {
    http::HttpClientOptions options;
    options.proxy = http::ProxyUse::None;
    options.total_time_limit_ms = std::chrono::seconds(20);
    auto made = http::HttpClient::create(options);
    if (!made.ok()) throw std::runtime_error(made.error());
    return std::move(made).value();
}

struct FormPart {
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// The parts of a multipart/form-data body; empty when it does not parse.
inline std::vector<FormPart> parse_form(const std::string& content_type, const std::string& body) {
    const auto at = content_type.find("boundary=");
    if (at == std::string::npos) return {};
    const std::string delimiter = "--" + content_type.substr(at + 9);
    std::vector<FormPart> parts;
    std::size_t pos = body.find(delimiter);
    if (pos != 0) return {};
    for (;;) {
        pos += delimiter.size();
        if (body.compare(pos, 2, "--") == 0) return parts;
        if (body.compare(pos, 2, "\r\n") != 0) return {};
        pos += 2;
        const std::size_t head_end = body.find("\r\n\r\n", pos);
        const std::size_t next = body.find("\r\n" + delimiter, pos);
        if (head_end == std::string::npos || next == std::string::npos || head_end > next) return {};
        FormPart part;
        std::size_t line = pos;
        while (line < head_end) {
            std::size_t end = body.find("\r\n", line);
            if (end > head_end) end = head_end;
            const std::string text = body.substr(line, end - line);
            const auto colon = text.find(':');
            if (colon != std::string::npos) {
                std::string name = text.substr(0, colon);
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                part.headers[name] = text.substr(text.find_first_not_of(' ', colon + 1));
            }
            line = end + 2;
        }
        part.body = body.substr(head_end + 4, next - head_end - 4);
        parts.push_back(std::move(part));
        pos = next + 2;
    }
}

inline std::string http_reply(int status, const std::string& reason, const std::vector<std::string>& headers,
                              const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    out += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
}

// The head of an event-stream reply whose body follows in chunks the script writes.
inline std::string stream_head(bool idempotent = true) {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n";
    if (idempotent) out += "X-Orvi-Transcription-Idempotency: 1\r\n";
    return out + "\r\n";
}

class VendorPeer : public http::testing::ScriptedPeer {
public:
    using ScriptedPeer::ScriptedPeer;
    std::string url() const { return address("/transcribe"); }
};

}  // namespace orvi::transport::testing
