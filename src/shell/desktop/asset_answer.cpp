/*
 * Answers a request for a file, whole or in part, with the status, headers and body of an HTTP
 * reply. asset_answer() measures the file, lets parse_range() judge the Range header against that
 * size, and read_part() fetches the bytes. No value is returned if the file cannot be measured or
 * fully read.
 */
#include "shell/desktop/detail/asset_answer.hpp"

#include <fstream>
#include <system_error>

#include "shell/headless/detail/http_files.hpp"

namespace orvi::shell::desktop {

namespace {

std::optional<std::string> read_part(const std::filesystem::path& file, std::uint64_t first, std::uint64_t count) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(static_cast<std::streamoff>(first));
    std::string bytes(static_cast<std::size_t>(count), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    // A short read counts as failure, for instance when the file shrank after it was measured.
    // Otherwise the body would be padded with zero bytes.
    if (static_cast<std::uint64_t>(in.gcount()) != count) return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<AssetAnswer> asset_answer(const std::filesystem::path& file, std::string_view range_header) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(file, ec);
    if (ec) return std::nullopt;
    const headless::RangeRequest range = headless::parse_range(range_header, size);
    AssetAnswer answer;
    answer.headers.emplace_back("Accept-Ranges", "bytes");
    using Kind = headless::RangeRequest::Kind;
    if (range.kind == Kind::Unsatisfiable) {
        answer.status = 416;
        answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return answer;
    }
    const bool partial = range.kind == Kind::Partial;
    // `last` is inclusive, hence the + 1: for 100 to 199 of a 1000-byte file, 100 bytes are read
    // and the header says "bytes 100-199/1000".
    auto body = read_part(file, partial ? range.first : 0, partial ? range.last - range.first + 1 : size);
    if (!body) return std::nullopt;
    answer.body = std::move(*body);
    if (partial) {
        answer.status = 206;
        answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                         std::to_string(range.last) + "/" + std::to_string(size));
    }
    return answer;
}

}  // namespace orvi::shell::desktop
