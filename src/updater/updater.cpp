/*
 * Finds, downloads and installs a newer version of the running executable. check() asks the
 * configured endpoints for a JSON manifest, read_manifest() turns it into an UpdateInfo if its
 * version is newer, and download_and_install() fetches the package named there, verifies its
 * minisign signature and swaps the file on disk. One version parser serves both the manifest and
 * the signed comment, so the two are judged by the same rules. Failures travel as Result texts,
 * and the executable is replaced only after the signature and version checks have passed.
 */
#include "updater/detail/updater.hpp"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <system_error>

#include "base/files.hpp"
#include "http/url.hpp"
#include "updater/detail/minisign.hpp"

namespace orvi::updater {
namespace fs = std::filesystem;
namespace {

// pre holds the dot-separated pre-release identifiers and is empty for a release. Build metadata
// is dropped while parsing, so 1.2.0+a and 1.2.0+b are equal.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
};

// Accepts a whole decimal number without leading zeros: 0 and 10 pass, while 01, 1x, an empty text
// and a value beyond 64 bits do not. from_chars stops at the first foreign character, hence the
// test that it reached the end.
bool read_number(std::string_view s, std::uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

std::optional<Version> parse_version(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    // The build part is cut first because it may contain a dash itself: in 1.0.0+a-b the dash
    // starts no pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    std::string_view pre;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        text = text.substr(0, dash);
        if (pre.empty()) return std::nullopt;
    }
    Version v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        if (!read_number(text.substr(0, dot), *parts[i])) return std::nullopt;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    while (!pre.empty()) {
        const auto dot = pre.find('.');
        std::string_view id = pre.substr(0, dot);
        if (id.empty()) return std::nullopt;
        v.pre.emplace_back(id);
        pre = dot == std::string_view::npos ? std::string_view() : pre.substr(dot + 1);
    }
    return v;
}

// Numbers compare by value, so 9 ranks below 10, while texts compare byte by byte. An identifier
// that read_number refuses, such as rc1, counts as text.
int compare_identifier(const std::string& a, const std::string& b) {
    std::uint64_t x = 0, y = 0;
    const bool a_num = read_number(a, x), b_num = read_number(b, y);
    if (a_num && b_num) return x < y ? -1 : (x > y ? 1 : 0);
    if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers rank lower
    return a < b ? -1 : (a > b ? 1 : 0);
}

std::string http_status_text(long status) {
    const char* side = status >= 500 ? "server" : "client";
    return "http status " + std::string(side) + " error (" + std::to_string(status) + ")";
}

std::string transport_text(const http::HttpFailure& failure) {
    if (failure.kind == http::HttpFailureKind::Timeout) return "operation timed out: " + failure.text;
    return "error sending request: " + failure.text;
}

constexpr std::string_view kRefused = "the update was refused: ";

// The "version:" field of a release signature's trusted comment. The comment is minisign's
// fields ("timestamp:…", "file:…", …), separated by tabs as minisign writes them or by spaces.
Result<std::string> signed_version(std::string_view comment) {
    // Optional, so that a second version field is noticed instead of replacing the first. Empty
    // fields from repeated separators simply fail the prefix test.
    std::optional<std::string_view> found;
    while (!comment.empty()) {
        const auto end = comment.find_first_of("\t ");
        const std::string_view field = comment.substr(0, end);
        comment = end == std::string_view::npos ? std::string_view() : comment.substr(end + 1);
        if (!field.starts_with("version:")) continue;
        if (found) return fail(std::string(kRefused) + "its signature's trusted comment names more than one version");
        // Eight is the length of the prefix, so version:1.4.0 yields 1.4.0.
        found = field.substr(8);
    }
    if (!found) return fail(std::string(kRefused) + "its signature's trusted comment names no version");
    if (!parse_version(*found)) {
        return fail(std::string(kRefused) + "its signature's trusted comment names no valid version (`" +
                    std::string(*found) + "`)");
    }
    return std::string(*found);
}

// The manifest is unsigned, so the signed version decides: it must be newer than the running
// version, and it must be the version the manifest offered (what the user was told).
Status accept_signed_version(std::string_view comment, const UpdateInfo& update, std::string_view running) {
    ORVI_TRY(const std::string version, signed_version(comment));
    const auto newer = compare_versions(version, running);
    if (!newer) return fail("the running version " + std::string(running) + " is no valid version");
    if (*newer == 0) {
        return fail(std::string(kRefused) + "the package is signed as version " + version +
                    ", the version already running");
    }
    if (*newer < 0) {
        return fail(std::string(kRefused) + "the package is signed as version " + version +
                    ", older than the running version " + std::string(running));
    }
    // The comparison yields an optional, so an offered version that does not parse counts as
    // unequal and is refused too. Build metadata makes no difference: a signed 1.2.0+b matches an
    // offered 1.2.0.
    if (compare_versions(version, update.version) != 0) {
        return fail(std::string(kRefused) + "the package is signed as version " + version +
                    ", but the release manifest offers " + update.version);
    }
    return {};
}

}  // namespace

// Returns -1, 0 or 1 for a below, equal to or above b, and no value when either text is no valid
// version. Callers must keep that last case apart from equality.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto x = parse_version(a), y = parse_version(b);
    if (!x || !y) return std::nullopt;
    auto cmp = [](std::uint64_t p, std::uint64_t q) { return p < q ? -1 : (p > q ? 1 : 0); };
    if (int c = cmp(x->major, y->major)) return c;
    if (int c = cmp(x->minor, y->minor)) return c;
    if (int c = cmp(x->patch, y->patch)) return c;
    // With equal numbers a release ranks above its pre-releases: 2.0.0 against 2.0.0-rc.1 gives 1.
    // Two releases are equal.
    if (x->pre.empty() || y->pre.empty()) return x->pre.empty() == y->pre.empty() ? 0 : (x->pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i) {
        if (int c = compare_identifier(x->pre[i], y->pre[i])) return c;
    }
    // The shared identifiers are all equal here, so the longer list wins: 1.0.0-rc ranks below
    // 1.0.0-rc.1.
    return cmp(x->pre.size(), y->pre.size());
}

// Returns the reason to refuse an address, or no value when it may be used. check() applies it to
// the endpoints and download() to the package address from the manifest, so plain http is limited
// to the two loopback names in both.
std::optional<std::string> endpoint_refusal(std::string_view url) {
    auto parsed = http::parse_absolute_url(url);
    if (!parsed) return "the update endpoint is no valid URL: relative url without a base";
    const auto scheme = http::url_part(parsed, CURLUPART_SCHEME).value_or("");
    const auto host = http::url_part(parsed, CURLUPART_HOST).value_or("");
    if (host.empty()) return "the update endpoint is no valid URL: empty host";
    if (scheme == "https") return std::nullopt;
    if (scheme == "http" && (host == "127.0.0.1" || host == "localhost")) return std::nullopt;
    return "the update endpoint must use a secure protocol (https)";
}

bool apply_loopback_override(Json& settings, const std::optional<std::string>& endpoint,
                             const std::optional<std::string>& public_key) {
    if (!endpoint || endpoint->empty()) return false;
    auto parsed = http::parse_absolute_url(*endpoint);
    if (!parsed) return false;
    const auto scheme = http::url_part(parsed, CURLUPART_SCHEME).value_or("");
    const auto host = http::url_part(parsed, CURLUPART_HOST).value_or("");
    if (scheme != "http" || (host != "127.0.0.1" && host != "localhost")) return false;
    if (!settings.is_object()) settings = Json::object();
    settings["endpoints"] = Json::array({*endpoint});
    if (public_key && !public_key->empty()) settings["pubkey"] = *public_key;
    return true;
}

Result<UpdaterConfig> config_from_plugin_settings(const Json& settings, std::string current_version,
                                                  fs::path executable) {
    UpdaterConfig config;
    config.current_version = std::move(current_version);
    config.executable = std::move(executable);
    if (settings.is_object()) {
        if (auto it = settings.find("endpoints"); it != settings.end() && it->is_array()) {
            for (const auto& e : *it) {
                // Entries that are no strings are skipped, so a list made up of such entries ends
                // in the same error as a missing list.
                if (e.is_string()) config.endpoints.push_back(e.get<std::string>());
            }
        }
        if (auto it = settings.find("pubkey"); it != settings.end() && it->is_string()) {
            config.public_key = it->get<std::string>();
        }
    }
    if (config.endpoints.empty()) return fail("the updater does not have any endpoints set");
    return config;
}

Result<std::optional<UpdateInfo>> read_manifest(std::string_view body, std::string_view current_version,
                                                std::string_view target) {
    Json doc;
    try {
        doc = Json::parse(body);
    } catch (const Json::parse_error& e) {
        // nlohmann reports a byte offset; the line and column help whoever publishes the feed.
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i + 1 < e.byte && i < body.size(); ++i) {
            if (body[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return fail("error decoding response body: the release manifest is no JSON at line " + std::to_string(line) +
                    " column " + std::to_string(column));
    }
    // Gives a pointer into the document, valid only while doc lives, or null when the member is
    // missing or no string. The caller decides what null means: an error for version, url and
    // signature, an unset field for notes and pub_date.
    auto text_member = [&](const Json& object, const char* key) -> const std::string* {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    if (!doc.is_object()) return fail("could not fetch a valid release JSON from the remote");
    const std::string* version = text_member(doc, "version");
    if (version == nullptr || !parse_version(*version)) {
        return fail("could not fetch a valid release JSON from the remote: no valid `version`");
    }
    auto newer = compare_versions(*version, current_version);
    if (!newer) return fail("the running version " + std::string(current_version) + " is no valid version");
    // Decided before the platforms are looked at, so a manifest that offers nothing newer needs no
    // entry for this target.
    if (*newer <= 0) return std::optional<UpdateInfo>();

    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(target)) {
        return fail("the platform `" + std::string(target) + "` was not found in the response platforms object");
    }
    // operator[] on a const Json requires the key to exist, which the contains test above
    // guarantees.
    const Json& entry = (*platforms)[std::string(target)];
    const std::string* url = entry.is_object() ? text_member(entry, "url") : nullptr;
    const std::string* signature = entry.is_object() ? text_member(entry, "signature") : nullptr;
    if (url == nullptr || signature == nullptr) {
        return fail("could not fetch a valid release JSON from the remote: the platform entry lacks `url` or `signature`");
    }
    UpdateInfo info;
    info.version = *version;
    info.current_version = std::string(current_version);
    if (const std::string* notes = text_member(doc, "notes")) info.notes = *notes;
    if (const std::string* date = text_member(doc, "pub_date")) info.pub_date = *date;
    info.url = *url;
    info.signature = *signature;
    return std::optional<UpdateInfo>(std::move(info));
}

Updater::Updater(UpdaterConfig config, http::HttpClient& client) : config_(std::move(config)), client_(client) {}

runtime::Task<Result<std::optional<UpdateInfo>>> Updater::check(std::vector<http::HttpHeader> headers,
                                                                std::chrono::milliseconds timeout_ms) {
    if (config_.endpoints.empty()) co_return fail("the updater does not have any endpoints set");
    std::string last_error;
    // Endpoints are tried in order; the first that answers with a manifest decides.
    for (const auto& endpoint : config_.endpoints) {
        // A refused address ends the whole check, unlike a failed request, which moves on to the
        // next endpoint.
        if (auto refusal = endpoint_refusal(endpoint)) co_return fail(*refusal);
        http::HttpRequest request;
        request.url = endpoint;
        // Copied rather than moved, since the next endpoint may need the same headers.
        request.headers = headers;
        request.header("Accept", "application/json");
        request.total_time_limit_ms = timeout_ms;
        auto sent = co_await client_.send(std::move(request));
        if (!sent) {
            last_error = transport_text(sent.error());
            continue;
        }
        if (sent->status() != 200) {
            last_error = http_status_text(sent->status());
            continue;
        }
        auto body = co_await sent->read_all(config_.max_manifest_bytes);
        if (!body) {
            last_error = body.error().kind == http::HttpFailureKind::BodyTooLarge
                             ? "error decoding response body: the release manifest is too large"
                             : transport_text(body.error());
            continue;
        }
        // A 200 answer whose body could be read is final, even if read_manifest() rejects its
        // content; later endpoints are not asked.
        co_return read_manifest(*body, config_.current_version, config_.target);
    }
    // Reached when no endpoint delivered a manifest; the text is that of the last one tried.
    co_return fail(std::move(last_error));
}

// Searches the .list files of the package database for a line equal to the program's path. Both
// the resolved and the configured path are compared, because they differ when a symbolic link
// leads to the program.
bool Updater::managed_by_system() const {
    std::error_code ec;
    fs::path exe = fs::weakly_canonical(config_.executable, ec);
    if (ec) exe = config_.executable;
    const std::string wanted = exe.string();
    // If the directory cannot be opened, ec takes the error and the iterator starts at its end, so
    // the program counts as not managed.
    for (const auto& item : fs::directory_iterator(config_.package_database, ec)) {
        if (item.path().extension() != ".list") continue;
        std::ifstream list(item.path());
        std::string line;
        while (std::getline(list, line)) {
            if (line == wanted || line == config_.executable.string()) return true;
        }
    }
    return false;
}

// Collects the package in memory while reporting to the listener. Nothing is verified here, so
// Finished means that the bytes have arrived, not that they were accepted.
runtime::Task<Result<std::string>> Updater::download(const UpdateInfo& update, const DownloadListener& listener,
                                                     std::vector<http::HttpHeader> headers) {
    if (auto refusal = endpoint_refusal(update.url)) co_return fail("the update package " + *refusal);
    http::HttpRequest request;
    request.url = update.url;
    request.headers = std::move(headers);
    request.header("Accept", "application/octet-stream");
    auto sent = co_await client_.send(std::move(request));
    if (!sent) co_return fail(transport_text(sent.error()));
    if (sent->status() != 200) co_return fail(http_status_text(sent->status()));
    // The announced length serves the listener and an early refusal. A missing or unreadable
    // header leaves it empty, and the limit is applied again to the bytes received.
    std::optional<std::uint64_t> length;
    if (auto header = sent->header("Content-Length")) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), n);
        if (ec == std::errc() && end == header->data() + header->size()) length = n;
    }
    if (length && *length > config_.max_package_bytes) co_return fail("the update package is too large");
    if (listener) listener({DownloadEvent::Kind::Started, length, 0});
    std::string package;
    for (;;) {
        auto chunk = co_await sent->next_body_chunk();
        if (!chunk) co_return fail("request or response body error: " + chunk.error().text);
        if (!chunk->has_value()) break;
        // Tested before appending, so package never grows past the limit, whatever length was
        // announced.
        if (package.size() + (*chunk)->size() > config_.max_package_bytes) {
            co_return fail("the update package is too large");
        }
        package += **chunk;
        // Progress carries the size of this chunk, not the running total; the listener has to add
        // them up.
        if (listener) listener({DownloadEvent::Kind::Progress, length, (*chunk)->size()});
    }
    if (listener) listener({DownloadEvent::Kind::Finished, length, 0});
    co_return package;
}

Status Updater::replace_executable(const std::string& package) const {
    std::error_code ec;
    // Links are resolved first so that the rename replaces the real file; renaming onto a symbolic
    // link would replace the link itself.
    fs::path target = fs::weakly_canonical(config_.executable, ec);
    if (ec) target = config_.executable;
    struct stat info {};
    mode_t mode = 0755;
    // The new file takes over the permission bits of the present one; 0755 serves when that cannot
    // be queried.
    if (::stat(target.c_str(), &info) == 0) mode = info.st_mode & 07777;
    fs::path staged = target;
    // Appends to the file name, so /opt/demo/app becomes /opt/demo/app.update. The shared
    // directory lets rename replace the target in one step, which it cannot do across file
    // systems.
    staged += ".update";
    ORVI_CHECK(files::write_atomic(staged, package));
    if (::chmod(staged.c_str(), mode) != 0) {
        // Saved at once, because the removal that follows may change errno.
        const int err = errno;
        fs::remove(staged, ec);
        return fail("the new executable could not be made runnable: " + files::os_error_text(err));
    }
    fs::rename(staged, target, ec);
    if (ec) {
        // A separate error code, so that the cleanup does not overwrite ec, whose text is reported
        // next.
        std::error_code ignored;
        fs::remove(staged, ignored);
        return fail("the executable could not be replaced: " + files::os_error_text(ec));
    }
    return {};
}

runtime::Task<Result<InstallOutcome>> Updater::download_and_install(UpdateInfo update, DownloadListener listener,
                                                                    std::vector<http::HttpHeader> headers) {
    // The package manager's copy is never replaced, so there is nothing to fetch for it.
    if (managed_by_system()) co_return InstallOutcome::ManagedBySystem;
    auto package = co_await download(update, listener, std::move(headers));
    if (!package) co_return fail(std::move(package).error());
    if (config_.public_key.empty()) {
        co_return fail("signature verification failed: the updater has no public key");
    }
    // Verification hands back the signature's comment. It has to come first, since the version in
    // that comment means something only once the signature has been checked.
    auto comment = verify_minisign(*package, update.signature, config_.public_key);
    if (!comment) co_return fail(std::move(comment).error());
    // A valid signature alone is not enough: an older release also carries one, and this step
    // keeps it from replacing a newer program.
    if (Status accepted = accept_signed_version(*comment, update, config_.current_version); !accepted) {
        co_return fail(std::move(accepted).error());
    }
    if (Status replaced = replace_executable(*package); !replaced) co_return fail(std::move(replaced).error());
    co_return InstallOutcome::Installed;
}

}  // namespace orvi::updater
