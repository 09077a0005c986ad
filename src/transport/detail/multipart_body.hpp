// A multipart upload body sent from its pieces: the text before and after the audio is held
// here, the audio stays in the buffer it came in, so an upload and every resend of it share
// the recording's bytes instead of copying them into the body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/audio.hpp"
#include "base/result.hpp"
#include "http/http.hpp"

namespace orvi::transport {

// Bytes viewed in place, kept alive by whoever owns their buffer.
struct SharedView {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
};
SharedView share_bytes(const audio::SharedBytes& bytes);  // empty for none
SharedView share_bytes(std::string bytes);                // takes the text over

// The bytes of a shared archive in place, as text or as bytes (none: empty).
std::string_view bytes_view(const audio::SharedBytes& bytes);
std::span<const std::uint8_t> bytes_span(const audio::SharedBytes& bytes);

class MultipartSource final : public http::BodySource {
public:
    MultipartSource(std::string head, SharedView audio, std::string tail);

    std::optional<std::uint64_t> size_bytes() const override { return size(); }
    Result<std::size_t> read(std::span<char> into) override;
    bool rewind() override;

    std::uint64_t size() const { return head_.size() + audio_.bytes.size() + tail_.size(); }
    // The audio as sent: a view into the shared buffer.
    std::string_view audio() const { return audio_.bytes; }
    // The whole body in one string (logs and tests).
    std::string joined() const;

private:
    std::string head_;
    SharedView audio_;
    std::string tail_;
    std::uint64_t at_ = 0;
};

}  // namespace orvi::transport
