/*
 * Presents a head, shared audio bytes and a tail as one continuous body that is read in pieces and
 * can be rewound for another send. The audio is held through its shared owner and is copied only
 * into the reader's buffer or by joined().
 */
#include "transport/detail/multipart_body.hpp"

#include <algorithm>

namespace orvi::transport {

std::string_view bytes_view(const audio::SharedBytes& bytes) {
    if (!bytes) return {};
    return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

std::span<const std::uint8_t> bytes_span(const audio::SharedBytes& bytes) {
    if (!bytes) return {};
    return {bytes->data(), bytes->size()};
}

SharedView share_bytes(const audio::SharedBytes& bytes) { return {bytes, bytes_view(bytes)}; }

SharedView share_bytes(std::string bytes) {
    // The string moves to the heap before the view is taken; a view of the parameter would dangle
    // after return.
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    const std::string_view view(*owned);
    return {std::move(owned), view};
}

MultipartSource::MultipartSource(std::string head, SharedView audio, std::string tail)
    : head_(std::move(head)), audio_(std::move(audio)), tail_(std::move(tail)) {}

Result<std::size_t> MultipartSource::read(std::span<char> into) {
    std::size_t written = 0;
    std::uint64_t start = 0;
    for (const std::string_view piece : {std::string_view(head_), audio_.bytes, std::string_view(tail_)}) {
        const std::uint64_t end = start + piece.size();
        // at_ counts across all three pieces. With a head of 10, audio of 100, at_ 8 and room for
        // 20, this copies 2 head bytes, then 18 audio bytes, leaving at_ at 28. At the end of the
        // body nothing matches and read returns 0.
        if (at_ < end && written < into.size()) {
            const auto offset = static_cast<std::size_t>(at_ - start);
            const std::size_t n = std::min(piece.size() - offset, into.size() - written);
            std::copy_n(piece.data() + offset, n, into.data() + written);
            written += n;
            at_ += n;
        }
        start = end;
    }
    return written;
}

bool MultipartSource::rewind() {
    at_ = 0;
    return true;
}

std::string MultipartSource::joined() const {
    std::string out;
    out.reserve(static_cast<std::size_t>(size()));
    out += head_;
    out += audio_.bytes;
    out += tail_;
    return out;
}

}  // namespace orvi::transport
