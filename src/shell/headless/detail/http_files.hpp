// Request-target handling of the headless shell's HTTP server, free of networking: percent
// decoding, query parameters, confining page paths to the web root, the asset scope, byte
// ranges, content types and the pages' content security policy.
// AssetScope invariant: every folder it holds is absolute and canonical (symlinks resolved), so
// a canonical file path is inside the scope exactly when one folder is a component prefix of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::shell::headless {

// Decodes %XX escapes once ("+" stays "+"). A malformed escape or a decoded NUL answers nothing.
std::optional<std::string> percent_decode(std::string_view text);

// Splits a request target into its raw path and raw query (without the "?").
struct TargetParts {
    std::string_view path;
    std::string_view query;
};
TargetParts split_target(std::string_view target);

// The decoded value of the first `name=` parameter of a raw query, if present and well formed.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name);

// True when `file` equals `folder` or lies below it; both must be canonical.
bool path_within(const std::filesystem::path& file, const std::filesystem::path& folder);

// Outcome of looking a path up: the canonical file to serve, or an HTTP status to answer.
struct FileLookup {
    unsigned status = 404;  // 200 when `file` is set
    std::filesystem::path file;
};

// Maps a decoded page path ("/assets/x.js") to a regular file inside `canonical_root`.
// Refused (404): "/", empty, "." or ".." segments, escapes through symlinks, folders, missing.
FileLookup resolve_page_path(const std::filesystem::path& canonical_root, std::string_view decoded_path);

// Folders the asset protocol may serve from, at any depth; safe to use from any thread.
class AssetScope {
public:
    // Canonicalises `folder` (a folder that does not exist yet is resolved as far as it exists).
    void allow(const std::filesystem::path& folder);
    bool contains(const std::filesystem::path& canonical_file) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> folders_;
};

// Resolves a decoded absolute asset path: 404 missing or not a regular file, 403 outside the
// scope, else 200 with the canonical file.
FileLookup resolve_asset_path(const AssetScope& scope, std::string_view decoded_path);

// A single "bytes=" range against a file of `size_bytes`. A header that is not a single
// well-formed byte range is ignored (the whole file is served), as HTTP allows.
struct RangeRequest {
    enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
    std::uint64_t first = 0;  // inclusive
    std::uint64_t last = 0;   // inclusive
};
RangeRequest parse_range(std::string_view header, std::uint64_t size_bytes);

// Content types by file extension.
std::string_view page_content_type(const std::filesystem::path& file);
std::string_view asset_content_type(const std::filesystem::path& file);

// The policy sent with every HTML page served on `port`.
std::string content_security_policy(std::uint16_t port);

}  // namespace orvi::shell::headless
