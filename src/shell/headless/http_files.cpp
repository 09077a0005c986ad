// Request-target handling of the headless shell's HTTP server (see http_files.hpp).
#include "shell/headless/detail/http_files.hpp"

#include "shell/detail/app_config.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace orvi::shell::headless {

namespace fs = std::filesystem;

namespace {

// Turns the text of a request into a file and a byte range, or into a refusal. A target has to be
// split while still encoded, so that an escaped question mark cannot end the path; percent
// decoding follows, once, and the resolvers take the decoded path. They resolve symlinks first and
// then test containment with path_within(), page files against the web root and assets against the
// folders of AssetScope. The views split_target() returns point into the caller's text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string lower_extension(const fs::path& file) {
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Both tests are needed: 12x converts to 12 but stops before the x, while a number beyond 64
    // bits consumes all its digits and reports an error.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // An escape needs two more characters, so a text ending in %4 is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            // Skips the two digits so the result is not decoded again: %252e becomes %2e, not a
            // dot.
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    return out;
}

TargetParts split_target(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

// Names are compared undecoded and the first match decides: a=1&a=2 gives 1, a= gives an empty
// string, and a malformed first value gives nothing even if a later one is well formed. A pair
// without = is skipped.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = pair.find('=');
        if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
        return percent_decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

// Compares whole components, not characters: /data/musicbox/a.ogg is not within /data/music,
// though the text starts the same.
bool path_within(const fs::path& file, const fs::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (d->empty()) continue;  // a trailing separator
        if (f == file.end() || *f != *d) return false;
    }
    return true;
}

FileLookup resolve_page_path(const fs::path& canonical_root, std::string_view decoded_path) {
    if (decoded_path.size() < 2 || decoded_path.front() != '/') return {};
    fs::path candidate = canonical_root;
    std::string_view rest = decoded_path.substr(1);
    while (true) {
        auto slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        // A trailing or doubled slash leaves an empty segment and is refused too. An escaped slash
        // has been decoded by now, so it separates segments like a plain one.
        if (segment.empty() || segment == "." || segment == "..") return {};
        candidate /= fs::path(std::string(segment));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(candidate, ec);
    // Tested on the resolved path, since a symlink inside the root passes the segment test and may
    // still lead out.
    if (ec || !path_within(canonical, canonical_root)) return {};
    if (!fs::is_regular_file(canonical, ec)) return {};
    return {200, canonical};
}

void AssetScope::allow(const fs::path& folder) {
    std::error_code ec;
    // A relative folder is taken from the current directory at the time of the call; on failure
    // nothing is added.
    fs::path absolute = fs::absolute(folder, ec);
    if (ec) return;
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    if (ec) canonical = absolute.lexically_normal();
    std::lock_guard<std::mutex> lk(mutex_);
    if (std::find(folders_.begin(), folders_.end(), canonical) == folders_.end())
        folders_.push_back(std::move(canonical));
}

bool AssetScope::contains(const fs::path& canonical_file) const {
    std::lock_guard<std::mutex> lk(mutex_);
    return std::any_of(folders_.begin(), folders_.end(),
                       [&](const fs::path& folder) { return path_within(canonical_file, folder); });
}

// Dot segments are accepted, unlike in page paths, because the scope is tested on the canonical
// result: with music a plain folder, /data/music/../x.ogg is judged as /data/x.ogg.
FileLookup resolve_asset_path(const AssetScope& scope, std::string_view decoded_path) {
    if (decoded_path.empty() || decoded_path.front() != '/') return {403, {}};
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(std::string(decoded_path)), ec);
    if (ec) return {404, {}};
    if (!fs::is_regular_file(canonical, ec)) return {404, {}};
    if (!scope.contains(canonical)) return {403, {}};
    return {200, canonical};
}

// For a file of 1000 bytes, bytes=900-2000 gives 900 to 999, bytes=-200 gives 800 to 999 and
// bytes=1000- is unsatisfiable. An empty header means the whole file.
RangeRequest parse_range(std::string_view header, std::uint64_t size_bytes) {
    using Kind = RangeRequest::Kind;
    header = trim(header);
    constexpr std::string_view unit = "bytes=";
    if (header.substr(0, unit.size()) != unit) return {};
    std::string_view ranges = trim(header.substr(unit.size()));
    if (ranges.find(',') != std::string_view::npos) return {};
    auto dash = ranges.find('-');
    if (dash == std::string_view::npos) return {};
    std::string_view first_text = trim(ranges.substr(0, dash));
    std::string_view last_text = trim(ranges.substr(dash + 1));

    if (first_text.empty()) {  // suffix: the last n bytes
        auto n = parse_decimal(last_text);
        if (!n) return {};
        // Without the size test, size_bytes - 1 would wrap round for an empty file.
        if (*n == 0 || size_bytes == 0) return {Kind::Unsatisfiable};
        return {Kind::Partial, size_bytes - std::min(*n, size_bytes), size_bytes - 1};
    }
    auto first = parse_decimal(first_text);
    if (!first) return {};
    std::uint64_t last = size_bytes == 0 ? 0 : size_bytes - 1;
    if (!last_text.empty()) {
        auto requested_last = parse_decimal(last_text);
        // A reversed range counts as malformed even beyond the end: bytes=2000-1500 on 1000 bytes
        // serves the whole file instead of being unsatisfiable.
        if (!requested_last || *requested_last < *first) return {};
        last = std::min(last, *requested_last);
    }
    // Also catches every start position on an empty file, so the last of 0 set above for that case
    // is not returned.
    if (*first >= size_bytes) return {Kind::Unsatisfiable};
    return {Kind::Partial, *first, last};
}

// Browsers refuse module scripts that lack a JavaScript type, so a new script extension needs an
// entry here rather than the binary fallback.
std::string_view page_content_type(const fs::path& file) {
    const std::string ext = lower_extension(file);
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json" || ext == ".map") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".wasm") return "application/wasm";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

std::string_view asset_content_type(const fs::path& file) {
    const std::string ext = lower_extension(file);
    if (ext == ".ogg" || ext == ".opus") return "audio/ogg";
    if (ext == ".wav") return "audio/wav";
    if (ext == ".mp3") return "audio/mpeg";
    if (ext == ".m4a") return "audio/mp4";
    if (ext == ".flac") return "audio/flac";
    if (ext == ".webm") return "audio/webm";
    return "application/octet-stream";
}

// The leading space makes the address one more source of the directive before it. A directive
// placed after connect-src, or a closing semicolon in the configured text, would detach it and
// block the pages' WebSocket. The port must be the bound one, not a requested 0.
std::string content_security_policy(std::uint16_t port) {
    // The configured policy; connect-src, its last directive, also admits this shell's own
    // command channel.
    return app_config().content_security_policy + " ws://127.0.0.1:" + std::to_string(port);
}

}  // namespace orvi::shell::headless
