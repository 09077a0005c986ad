/*
 * Brings a model package from the hub onto the disk: the body goes into a partial file, is checked
 * against the catalogue's size and SHA-256, and is then renamed to the model file.
 * `local_models_download` registers the job in the manager's state, runs the transfer without
 * holding the state lock, and settles the result under it. `download_model_package` repeats
 * `transfer_once` after network failures, and each try resumes from the partial file's length, so
 * the file itself carries the progress between tries. A cancel arrives by two ways, a flag read
 * between steps and a signal that ends waits. File work that may take long mostly runs on the
 * blocking pool.
 */
#include "local_models/detail/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/ignore_result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "http/http.hpp"
#include "http/url.hpp"
#include "local_models/detail/activation.hpp"
#include "runtime/timer.hpp"

namespace orvi::local_models {
namespace fs = std::filesystem;

namespace {

// Each report builds a snapshot under the state lock and sends it out, so reports are spaced at
// least 1 MiB apart instead of one per chunk.
constexpr std::uint64_t kProgressStepBytes = 1'048'576;
constexpr const char* kCancelledText = "Modelldownload wurde abgebrochen";
// Left free beside a downloaded package (it is used as downloaded, never unpacked), so that the
// history, the settings and the log still have room afterwards.
constexpr std::uint64_t kFreeSpaceHeadroomBytes = 32ull * 1024 * 1024;
// The receiving speed follows the last seconds: a sample's weight fades with this time.
constexpr double kRateSmoothingSeconds = 5.0;

using Outcome = Result<void, ModelError>;

// The failed `Status` values that reach this point carry text alone, so the error number is
// searched for in the text. The closing bracket is part of the pattern, so 28 does not match 280.
bool is_disk_full_text(std::string_view text) {
    return text.find("(os error 28)") != std::string_view::npos ||  // ENOSPC
           text.find("(os error 122)") != std::string_view::npos;   // EDQUOT
}

// A local file error: no space, or any other.
Failure<ModelError> local_failure(std::string text) {
    const ModelErrorKind kind = is_disk_full_text(text) ? ModelErrorKind::DiskFull : ModelErrorKind::Storage;
    return fail(ModelError{std::move(text), kind, std::nullopt});
}
// The third member stays empty here; `missing_space` fills it with the needed and the free bytes.
Failure<ModelError> failure_of(ModelErrorKind kind, std::string text) {
    return fail(ModelError{std::move(text), kind, std::nullopt});
}

// Any failure becomes a DiskFull or Storage error, so this fits the results of local file work and
// not those of the network.
Outcome from_status(Status status) {
    if (status) return {};
    return local_failure(std::move(status).error());
}

// An address that does not parse gives an empty host, so a log entry is still written for it.
std::string host_of(std::string_view url) {
    auto parsed = http::parse_absolute_url(url);
    return parsed ? http::url_part(parsed, CURLUPART_HOST).value_or("") : std::string();
}

void log_download(diagnostics::LogLevel level, const LocalModelSpec& spec, std::string_view url, std::string message) {
    diagnostics::NetworkFields fields;
    fields.host = host_of(url);
    fields.method = "GET";
    // The path is built from the catalogue entry even when `url` is the address a redirect led to.
    // The entry then names the answering host beside the hub's path, and the fields take nothing
    // but the host from the redirect address.
    fields.path = fmt::format("/{}/resolve/{}/{}", spec.repository, spec.revision, spec.file);
    diagnostics::log_event(diagnostics::LogCategory::Network, level, "local_models",
                           fmt::format("{}: {}", model_id_text(spec.id), message), std::move(fields));
}


// Any failure of stat, a missing file included, gives no length; `transfer_once` counts that as 0
// bytes and starts from the beginning.
std::optional<std::uint64_t> file_length(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Bytes a new file in `folder` can still take; none when the file system does not say.
std::optional<std::uint64_t> free_bytes_in(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged processes, without the reserve that f_bfree
    // includes, and its unit is f_frsize.
    const auto blocks = static_cast<std::uint64_t>(info.f_bavail);
    const auto size = static_cast<std::uint64_t>(info.f_frsize);
    // The product is capped at the largest value instead of wrapping to a small one, which would
    // refuse a download on a huge disk. The test for 0 keeps the division valid.
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
        return std::numeric_limits<std::uint64_t>::max();
    return blocks * size;
}

// A download whose remaining bytes (and the headroom) do not fit on the disk is refused before
// its request, instead of filling the disk and failing at the last byte that fits.
std::optional<ModelError> missing_space(const fs::path& folder, std::uint64_t remaining) {
    const auto free = free_bytes_in(folder);
    // An unknown amount of free space does not block the download; a disk that does fill up is
    // then caught when writing.
    if (!free || remaining == 0) return std::nullopt;
    // With 100 MiB remaining, 132 MiB must be free, and exactly 132 MiB is enough. A sum that
    // would overflow is capped at the largest value.
    const std::uint64_t needed = remaining > std::numeric_limits<std::uint64_t>::max() - kFreeSpaceHeadroomBytes
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : remaining + kFreeSpaceHeadroomBytes;
    if (*free >= needed) return std::nullopt;
    return ModelError{fmt::format("Nicht genug Speicherplatz fuer das Modellpaket: {} Byte noetig, {} Byte frei",
                                  needed, *free),
                      ModelErrorKind::DiskFull, MissingSpace{needed, *free}};
}

// Accepts tab and the ASCII characters from space to tilde; one other byte makes the whole value
// unusable. An empty value passes.
bool printable_header(std::string_view value) {
    for (unsigned char c : value) {
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
    }
    return true;
}

// The partial file, closed on every path.
class PartFile {
public:
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    Status open(const fs::path& path, bool append) {
        // Appending keeps the bytes already there for a resumed transfer, while truncating drops
        // them for a fresh one. The file is readable and writable by its owner alone and is not
        // inherited by a program started with exec. Open once per object, because `fd_` is
        // overwritten without closing an earlier descriptor.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
        if (fd_ < 0) return fail("Teildatei konnte nicht geoeffnet werden: " + files::os_error_text(errno));
        return {};
    }
    Status write(std::string_view bytes) {
        // A write may take fewer bytes than offered, so the loop goes on with the rest: of 10
        // bytes with 4 taken, the next call offers 6. A call interrupted by a signal is repeated.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail("Modelldownload konnte nicht gespeichert werden: " + files::os_error_text(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Without this the destructor would close the same number again, which by then may belong
        // to another file.
        fd_ = -1;
    }
    // Writes go straight to the file, so flushing is forcing its data to disk.
    Status sync_and_close() {
        // The descriptor leaves the object first, so the destructor does not close it a second
        // time on any of the returns below.
        const int fd = fd_;
        fd_ = -1;
        // EINVAL means that this kind of file does not support fsync; it is no sign of lost data
        // and counts as success.
        if (::fsync(fd) != 0 && errno != EINVAL) {
            // Closing may overwrite errno, so the reason fsync failed is kept first.
            const int err = errno;
            ::close(fd);
            return fail(files::os_error_text(err));
        }
        // Some file systems report a failed write as late as close, so its result counts too.
        if (::close(fd) != 0) return fail(files::os_error_text(errno));
        return {};
    }

private:
    int fd_ = -1;
};

Status remove_partial(const fs::path& part) {
    std::error_code ec;
    // A file that is not there is no error for `fs::remove`, so callers need not check for it
    // first.
    fs::remove(part, ec);
    if (ec) return fail(files::os_error_text(ec));
    return {};
}

// The verified partial file becomes the model file; a failure is `prefix` and the system's text.
Status rename_partial(const fs::path& part, const fs::path& target, const char* prefix) {
    std::error_code ec;
    // Replaces an existing target in one step, so a reader sees either the old file or the
    // complete new one. It fails if the two paths lie on different file systems.
    fs::rename(part, target, ec);
    if (ec) return fail(prefix + files::os_error_text(ec));
    return {};
}

}  // namespace

std::string download_address(std::string_view hub_base_url, const LocalModelSpec& spec) {
    // The parts are joined as they stand, with no escaping, so the hub address is expected without
    // a slash at its end. The revision in the path ties the address to the files of one revision.
    return fmt::format("{}/{}/resolve/{}/{}", hub_base_url, spec.repository, spec.revision, spec.file);
}

// HTTP/2 sends no reason phrase, so the text for the error message is derived from the number
// alone. A code outside the table gets the placeholder at the end.
std::string_view http_reason_phrase(long status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "<unknown status code>";
    }
}

void publish_download_progress(LocalModelManager& manager, std::string_view model_id, std::uint64_t downloaded) {
    auto locked = manager.state().lock();
    if (!locked) return;
    auto job = (*locked)->downloads.find(std::string(model_id));
    // A job that is no longer in the map changes nothing here, but a snapshot still goes out.
    if (job != (*locked)->downloads.end()) {
        ModelDownloadJob& j = job->second;
        j.downloaded_bytes = downloaded;
        const auto now = std::chrono::steady_clock::now();
        // No sample time is set before a body begins or while a retry waits, and then the byte
        // count alone is updated. The second test keeps the unsigned subtraction below from
        // wrapping.
        if (j.rate_sample_at && downloaded >= j.rate_sample_bytes) {
            const double seconds = std::chrono::duration<double>(now - *j.rate_sample_at).count();
            // If the clock has not moved, the old sample stays as it is and its bytes are counted
            // with the next report; this also avoids dividing by zero.
            if (seconds > 0) {
                const double recent = static_cast<double>(downloaded - j.rate_sample_bytes) / seconds;
                // The older rate fades by how long this sample took; the first sample stands alone.
                const double keep = j.bytes_per_second > 0 ? std::exp(-seconds / kRateSmoothingSeconds) : 0.0;
                // With 4,000,000 bytes per second so far and 10,000,000 new bytes in 5 s, `recent`
                // is 2,000,000 and `keep` is exp(-1), about 0.37, which gives about 2,736,000.
                j.bytes_per_second = keep * j.bytes_per_second + (1.0 - keep) * recent;
                j.rate_sample_at = now;
                j.rate_sample_bytes = downloaded;
            }
        }
    }
    // The event goes out while the lock is held, so snapshots leave in the order of the changes
    // they show.
    manager.emit_changed(manager.build_snapshot(**locked));
}

namespace {

// The body begins at `offset`: the speed counts from here. Emits only when it ends a wait.
void start_download_rate(LocalModelManager& manager, std::string_view model_id, std::uint64_t offset) {
    auto locked = manager.state().lock();
    if (!locked) return;
    auto job = (*locked)->downloads.find(std::string(model_id));
    if (job == (*locked)->downloads.end()) return;
    job->second.rate_sample_at = std::chrono::steady_clock::now();
    // Resumed bytes must not count as received now: after a resume at 800 MB, a report of 801 MB
    // one second later means 1 MB/s, not 801.
    job->second.rate_sample_bytes = offset;
    if (job->second.waiting) {
        job->second.waiting.reset();
        manager.emit_changed(manager.build_snapshot(**locked));
    }
}

// No body is coming in (a retry waits, for `wait`): the speed is 0, and the windows hear it.
void stop_download_rate(LocalModelManager& manager, std::string_view model_id, DownloadWait wait) {
    auto locked = manager.state().lock();
    if (!locked) return;
    auto job = (*locked)->downloads.find(std::string(model_id));
    if (job == (*locked)->downloads.end()) return;
    job->second.bytes_per_second = 0;
    // A partial file found complete on the next try reports progress before any body begins. With
    // the sample time cleared, that report does not compute a speed across the wait.
    job->second.rate_sample_at.reset();
    job->second.waiting = wait;
    manager.emit_changed(manager.build_snapshot(**locked));
}

}  // namespace

Status remove_old_revisions(const fs::path& models_root, const LocalModelSpec& spec) {
    std::error_code ec;
    fs::directory_iterator it(models_root / std::string(model_id_text(spec.id)), ec);
    // A model folder that cannot be opened, for example because it does not exist, counts as
    // nothing to remove.
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(files::os_error_text(ec));
        if (it->path().filename() == spec.revision) continue;
        std::error_code type_ec;
        // `is_directory` follows links, so the second test is what leaves a linked folder alone.
        // Plain files are left as well.
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        fs::remove_all(it->path(), ec);
        if (ec) return fail("Alte Modellrevision konnte nicht entfernt werden: " + files::os_error_text(ec));
    }
    // A failed increment can leave the iterator at its end, which finishes the loop before the
    // check inside it runs; the error is caught here.
    if (ec) return fail(files::os_error_text(ec));
    return {};
}

namespace {

runtime::Task<Outcome> remove_partial_async(runtime::Runtime& rt, fs::path part) {
    auto remove = [part] { return remove_partial(part); };
    Status removed = co_await rt.spawn_blocking(std::move(remove));
    co_return from_status(std::move(removed));
}

// One try of the transfer: steps from the partial file's length to the renamed model file.
runtime::Task<Outcome> transfer_once(LocalModelManager& manager, const LocalModelSpec& spec, std::string address,
                                     std::shared_ptr<std::atomic<bool>> cancelled,
                                     std::shared_ptr<runtime::CancelSource> cancel_signal,
                                     std::function<void(std::uint64_t)> progress) {
    // `manager` and `spec` are references held across the waits, so the caller must keep both
    // alive until the task ends. The kind of the returned error steers the caller: Network may be
    // tried again, any other kind ends the download.
    runtime::Runtime& rt = manager.runtime();
    const fs::path root = manager.models_root();
    const fs::path dir = package_dir(root, spec);
    const fs::path part = partial_download_path(root, spec);
    const fs::path target = package_file_path(root, spec);
    const runtime::CancelToken cancel = cancel_signal->token();
    const std::string model_id(model_id_text(spec.id));

    auto prepare = [dir, part]() -> Result<std::uint64_t> {
        if (auto made = files::create_folders(dir); !made) return fail("Modellordner konnte nicht angelegt werden: " + made.error());
        return file_length(part).value_or(0);
    };
    auto prepared = co_await rt.spawn_blocking(std::move(prepare));
    if (!prepared) co_return local_failure(prepared.error());
    std::uint64_t offset = *prepared;

    // All bytes can already be there, for example when an earlier run was cancelled after hashing
    // or its rename failed. The file is then checked and renamed without a request; a range
    // starting at its end would have no bytes to ask for.
    if (offset == spec.size_bytes) {
        auto hash = [part] { return hash_model_file(part); };
        auto digest = co_await rt.spawn_blocking(std::move(hash));
        if (!digest) co_return local_failure(digest.error());
        // Hashing a large file takes a while, so a cancel may have come in meanwhile.
        if (cancelled->load()) co_return failure_of(ModelErrorKind::Cancelled, kCancelledText);
        if (*digest == spec.sha256) {
            auto rename = [part, target] { return rename_partial(part, target, ""); };
            auto renamed = co_await rt.spawn_blocking(std::move(rename));
            if (!renamed) co_return local_failure(renamed.error());
            progress(offset);
            co_return Outcome{};
        }
    }
    // Reached with a full-length file whose checksum is wrong, or with one that is too long;
    // neither can be resumed. With a catalogue size of 1000, partial files of 1000 or 1200 bytes
    // are removed and the offset returns to 0, while one of 600 bytes is kept.
    if (offset >= spec.size_bytes && offset > 0) {
        auto removed = co_await remove_partial_async(rt, part);
        if (!removed) co_return removed;
        offset = 0;
    }
    {
        // The bytes of the partial file already occupy the disk, so only the rest is counted: 400
        // bytes plus the headroom for 600 of 1000.
        auto check = [dir, remaining = spec.size_bytes - offset] { return missing_space(dir, remaining); };
        auto refused = co_await rt.spawn_blocking(std::move(check));
        // The outer value holds the result of the check, the inner one a refusal. If either is
        // empty, the download goes on.
        if (refused && *refused) co_return fail(std::move(**refused));
    }

    http::HttpClientOptions options;
    // Connecting may take 15 s and a read may stay silent for 60 s. No limit for the whole
    // transfer is set here, as a large package on a slow line can rightly take long.
    options.connect_time_limit_ms = std::chrono::milliseconds(15'000);
    options.read_idle_limit_ms = std::chrono::milliseconds(60'000);
    // The hub answers a file's address with a redirect to the host that holds its content.
    options.follow_redirects = true;
    auto client = http::HttpClient::create(options);
    if (!client) co_return failure_of(ModelErrorKind::Network, client.error());
    http::HttpRequest request;
    request.method = http::HttpMethod::Get;
    request.url = address;
    // Byte positions count from 0, so with 600 bytes on disk "bytes=600-" asks for the first
    // missing byte onwards.
    if (offset > 0) request.header("Range", fmt::format("bytes={}-", offset));
    auto sent = co_await (*client)->send(std::move(request), cancel);
    if (!sent) {
        const http::HttpFailure& failure = sent.error();
        if (failure.kind == http::HttpFailureKind::Cancelled) co_return failure_of(ModelErrorKind::Cancelled, kCancelledText);
        // A failed redirect is counted as the server's error and is therefore not retried, unlike
        // the other failures here.
        const ModelErrorKind kind =
            failure.kind == http::HttpFailureKind::Redirect ? ModelErrorKind::Server : ModelErrorKind::Network;
        co_return failure_of(kind, "Modelldownload fehlgeschlagen: " + failure.text);
    }
    http::HttpResponse response = std::move(sent).value();
    if (response.url() != address) {
        log_download(diagnostics::LogLevel::Debug, spec, response.url(),
                     fmt::format("download answered by {} with HTTP {}", host_of(response.url()), response.status()));
    }
    bool append = false;
    if (offset > 0) {
        if (response.status() == 206) {
            const auto range = response.header("Content-Range");
            const std::string expected = fmt::format("bytes {}-", offset);
            // The answer must begin exactly where the partial file ends, or its bytes would be
            // appended in the wrong place. For offset 600, "bytes 600-999/1000" is accepted, while
            // "bytes 0-999/1000" and "bytes 6000-9999/10000" are not; the dash closes the number.
            if (!range || !printable_header(*range) || range->rfind(expected, 0) != 0) {
                co_return failure_of(ModelErrorKind::Server, "Server lieferte einen unpassenden Fortsetzungsbereich");
            }
            append = true;
        } else {
            // Any other status means that the range was not honoured. A success then carries the
            // file from its first byte, so the partial file is rewritten.
            offset = 0;
        }
    }
    // This stands before the file is opened, because opening without append truncates it: an error
    // answer such as 503 leaves the partial file's bytes for a later try.
    if (!append && (response.status() < 200 || response.status() > 299)) {
        co_return failure_of(ModelErrorKind::Server, fmt::format("Modelldownload antwortete mit HTTP {} {}", response.status(),
                                                                 http_reason_phrase(response.status())));
    }
    PartFile file;
    if (auto opened = file.open(part, append); !opened) {
        Failure<ModelError> failure = local_failure(opened.error());
        // On a full disk the partial file is given up to free its space; after other errors it
        // stays.
        if (failure.error.kind == ModelErrorKind::DiskFull)
            ignore_result(co_await remove_partial_async(rt, part),
                          "a partial file left behind is replaced by the next download");
        co_return failure;
    }
    // Both counters include the bytes resumed from disk, so progress and the size checks refer to
    // the whole package.
    std::uint64_t downloaded = offset;
    std::uint64_t last_reported = offset;
    start_download_rate(manager, model_id, offset);
    for (;;) {
        auto chunk = co_await response.next_body_chunk(cancel);
        // The chunks before this one were written straight to the file, so the next try can resume
        // after them.
        if (!chunk) {
            if (chunk.error().kind == http::HttpFailureKind::Cancelled) {
                co_return failure_of(ModelErrorKind::Cancelled, kCancelledText);
            }
            co_return failure_of(ModelErrorKind::Network, "Modelldownload wurde unterbrochen: " + chunk.error().text);
        }
        if (!chunk->has_value()) break;
        const std::string& bytes = **chunk;
        // The chunk just received is dropped. What was written before it is forced to disk and
        // kept, so that a later download can resume from it.
        if (cancelled->load()) {
            if (auto synced = file.sync_and_close(); !synced) co_return local_failure(synced.error());
            co_return failure_of(ModelErrorKind::Cancelled, kCancelledText);
        }
        if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - downloaded) {
            co_return failure_of(ModelErrorKind::Server, "Modelldownload ist zu gross");
        }
        downloaded += bytes.size();
        // Tested before the write, so the partial file does not grow past the catalogue's size.
        if (downloaded > spec.size_bytes) {
            co_return failure_of(ModelErrorKind::Server, "Modelldownload ist groesser als der Katalogeintrag");
        }
        if (auto written = file.write(bytes); !written) {
            // A partial file that could not be written (a full disk) would keep the disk full.
            file.close();
            ignore_result(remove_partial(part), "a partial file left behind is replaced by the next download");
            co_return local_failure(written.error());
        }
        if (downloaded - last_reported >= kProgressStepBytes) {
            progress(downloaded);
            last_reported = downloaded;
        }
    }
    {
        // Capturing `file` by reference works because it lives in the coroutine's frame, which
        // waits here until the lambda has run.
        auto sync = [&file] { return file.sync_and_close(); };
        auto synced = co_await rt.spawn_blocking(std::move(sync));
        if (!synced) {
            ignore_result(co_await remove_partial_async(rt, part),
                          "a partial file left behind is replaced by the next download");
            co_return local_failure(synced.error());
        }
    }
    // Only a body that is too short gets here, since one that is too long has returned inside the
    // loop.
    if (downloaded != spec.size_bytes) {
        // The hub's body does not fit the catalogue; the partial file stays, so only a removed
        // file (a wrong checksum) counts as a failed verification.
        co_return failure_of(ModelErrorKind::Server,
                             fmt::format("Modelldownload ist unvollstaendig: {} von {} Byte", downloaded, spec.size_bytes));
    }
    // The last stretch is usually shorter than the reporting step, so the final count is reported
    // separately.
    progress(downloaded);
    // The hash is taken over the file on disk, so bytes kept from earlier tries are verified
    // together with the new ones.
    auto hash = [part] { return hash_model_file(part); };
    auto digest = co_await rt.spawn_blocking(std::move(hash));
    if (!digest) co_return local_failure(digest.error());
    if (*digest != spec.sha256) {
        auto removed = co_await remove_partial_async(rt, part);
        if (!removed) co_return removed;
        co_return failure_of(ModelErrorKind::Verification, "SHA256 des Modellpakets stimmt nicht");
    }
    // This is the last point at which a cancel keeps the model file from appearing. The complete
    // partial file stays, and the next download needs only to hash and rename it.
    if (cancelled->load()) co_return failure_of(ModelErrorKind::Cancelled, kCancelledText);
    auto rename = [part, target] { return rename_partial(part, target, "Modellpaket konnte nicht aktiviert werden: "); };
    co_return from_status(co_await rt.spawn_blocking(std::move(rename)));
}

}  // namespace

runtime::Task<Result<void, ModelError>> download_model_package(LocalModelManager& manager, const LocalModelSpec& spec,
                                                               std::string address,
                                                               std::shared_ptr<std::atomic<bool>> cancelled,
                                                               std::shared_ptr<runtime::CancelSource> cancel_signal,
                                                               std::function<void(std::uint64_t)> progress) {
    // Each delay allows one more try: with three delays there are up to four tries, not counting
    // those that fail while the machine is offline.
    const std::vector<std::chrono::milliseconds> delays = manager.download_retry_delays();
    const std::string model_id(model_id_text(spec.id));
    // The offline waits of one download, together, end at this time.
    std::optional<std::chrono::steady_clock::time_point> offline_until;
    for (std::size_t attempt = 0;;) {
        Outcome outcome = co_await transfer_once(manager, spec, address, cancelled, cancel_signal, progress);
        // Success and errors other than Network end the loop. If the flag is set, the network
        // error is returned unchanged, and the caller recognises the cancel by the flag.
        if (outcome || outcome.error().kind != ModelErrorKind::Network || cancelled->load()) co_return outcome;
        if (!manager.network_available()) {
            // Offline: the download waits for the connection and resumes, its tries untouched.
            log_download(diagnostics::LogLevel::Info, spec, address,
                         fmt::format("the machine is offline; the download resumes once it is back: {}",
                                     outcome.error().text));
            stop_download_rate(manager, model_id, DownloadWait::Network);
            // Set at the first outage and then kept, so later outages share the limit. With a
            // limit of 10 minutes, an outage that begins 8 minutes after the first one did has 2
            // minutes left.
            if (!offline_until) offline_until = std::chrono::steady_clock::now() + manager.reconnect_limit();
            while (!manager.network_available() && std::chrono::steady_clock::now() < *offline_until) {
                const runtime::SleepEnd slept = co_await runtime::sleep_for(manager.reconnect_poll(), cancel_signal->token());
                if (slept == runtime::SleepEnd::Cancelled || cancelled->load()) {
                    co_return failure_of(ModelErrorKind::Cancelled, kCancelledText);
                }
            }
            // Once the connection is back the next try starts at once, with neither a delay nor a
            // count; otherwise the last network error is the result.
            if (manager.network_available()) continue;
            co_return outcome;
        }
        if (attempt >= delays.size()) co_return outcome;
        // A lost connection: wait, then go on from what the partial file holds.
        log_download(diagnostics::LogLevel::Warn, spec, address,
                     fmt::format("download try {} of {} failed, next in {} ms: {}", attempt + 1, delays.size() + 1,
                                 delays[attempt].count(), outcome.error().text));
        stop_download_rate(manager, model_id, DownloadWait::Connection);
        const runtime::SleepEnd slept = co_await runtime::sleep_for(delays[attempt], cancel_signal->token());
        // The signal ends the sleep early, while the flag also catches a cancel that arrives just
        // as the sleep runs out.
        if (slept == runtime::SleepEnd::Cancelled || cancelled->load()) {
            co_return failure_of(ModelErrorKind::Cancelled, kCancelledText);
        }
        ++attempt;
    }
}

runtime::Task<Result<LocalModelsSnapshot>> local_models_download(std::shared_ptr<LocalModelManager> manager,
                                                                 std::string model_id, bool activate) {
    // Read before the first wait, so the value handed on at publishing is the one from the start
    // of the call, even if it changes during a long transfer.
    const std::uint64_t epoch = manager->account_epoch();
    auto found = find_offered_model(model_id);
    if (!found) co_return fail(found.error());
    const LocalModelSpec& spec = **found;

    auto finish = [&](Result<LocalModelsSnapshot> outcome) -> Result<LocalModelsSnapshot> {
        if (outcome && activate) {
            // Runs only after a success with `activate`; if publishing fails, its error replaces
            // the successful outcome.
            if (auto published = manager->publish_state_after_model_change(epoch); !published) return fail(published.error());
        }
        return outcome;
    };

    // An installed package needs no job and no transfer: it is selected on request, or the current
    // state is returned.
    if (is_package_installed(manager->models_root(), spec)) {
        co_return finish(activate ? select_local_model(*manager, model_id) : snapshot_local_models(*manager));
    }
    const std::string address = download_address(manager->hub_base_url(), spec);
    // The map gets a copy of this job, but both copies share the cancel flag and signal through
    // pointers, so a cancel made on the entry reaches the transfer. `activate` is a plain value
    // and can change in the entry alone.
    ModelDownloadJob job;
    job.activate = activate;
    {
        auto locked = manager->state().lock();
        if (!locked) co_return fail(locked.error());
        ModelState& state = **locked;
        // The check and the insertion below happen under one lock, so two calls cannot both start
        // this model and write to the same partial file.
        if (state.downloads.count(model_id) != 0) co_return fail("Dieses Modell wird bereits heruntergeladen");
        if (activate) {
            // If several downloads run, the one most recently started with `activate` is to be
            // selected, so the earlier ones lose their claim.
            for (auto& [id, other] : state.downloads) other.activate = false;
        }
        state.errors.erase(model_id);
        state.downloads.emplace(model_id, job);
        manager->emit_changed(manager->build_snapshot(state));
    }
    // The lambda holds its own share of the manager and a copy of the id, so it depends on no
    // local of this function.
    auto progress = [manager, model_id](std::uint64_t downloaded) {
        publish_download_progress(*manager, model_id, downloaded);
    };
    Outcome transfer = co_await download_model_package(*manager, spec, address, job.cancelled, job.cancel_signal, progress);
    // A cancel can arrive after the last check in `transfer_once`, when the file is already
    // renamed; the call still ends as cancelled and leaves the saved selection as it was.
    if (transfer && job.cancel_signal->cancelled()) transfer = failure_of(ModelErrorKind::Cancelled, kCancelledText);

    // Steps under the lock: outcome, state.json, old revisions, snapshot.
    auto settle = [&]() -> Result<LocalModelsSnapshot> {
        ORVI_TRY(auto locked, manager->state().lock());
        ModelState& state = *locked;
        bool activate_now = false;
        if (auto it = state.downloads.find(model_id); it != state.downloads.end()) {
            // Read from the entry and not from the parameter, as a download started later may have
            // cleared it. The entry is then removed, so the snapshots below no longer show the
            // job.
            activate_now = it->second.activate;
            state.downloads.erase(it);
        }
        Outcome outcome = transfer;
        if (outcome) {
            if (auto mtime = file_mtime_seconds(package_file_path(manager->models_root(), spec))) {
                state.verified_mtimes[model_id] = *mtime;
            }
            // The changes are made on a copy, which replaces the state in memory only after it has
            // been saved; if saving fails, the selection in memory stays as it was.
            PersistedState next = state.persisted();
            if (activate_now) {
                next.selected_model_id = model_id;
                next.enabled = true;
            }
            outcome = from_status(save_local_models_state(manager->state_file(), next));
            if (outcome) {
                state.take_persisted(next);
                // Old revisions go only after the new state has been saved. If removing one fails,
                // the call reports an error although the new selection is already in effect.
                outcome = from_status(remove_old_revisions(manager->models_root(), spec));
            }
        }
        // A cancelled download leaves no error entry: it falls through to the ordinary snapshot,
        // now without the job.
        if (!outcome && !job.cancelled->load()) {
            const ModelError& error = outcome.error();
            log_download(diagnostics::LogLevel::Warn, spec, address,
                         fmt::format("download failed ({}): {}", model_error_kind_name(error.kind), error.text));
            state.errors[model_id] = error;
            manager->emit_changed(manager->build_snapshot(state));
            return fail(error.text);
        }
        LocalModelsSnapshot snapshot = manager->build_snapshot(state);
        manager->emit_changed(snapshot);
        return snapshot;
    };
    // The lock belongs to `settle` and is released when it returns, so publishing in `finish` runs
    // without it.
    co_return finish(settle());
}

}  // namespace orvi::local_models
