#include "local_models/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/files.hpp"
#include "http/http_client.hpp"
#include "local_models/activation.hpp"

namespace orvi::local_models {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kProgressStepBytes = 1'048'576;
constexpr const char* kCancelledText = "Modelldownload wurde abgebrochen";


std::optional<std::uint64_t> file_length(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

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
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
        if (fd_ < 0) return fail("Teildatei konnte nicht geoeffnet werden: " + files::os_error_text(errno));
        return {};
    }
    Status write(std::string_view bytes) {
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
        fd_ = -1;
    }
    // Writes go straight to the file, so flushing is forcing its data to disk.
    Status sync_and_close() {
        const int fd = fd_;
        fd_ = -1;
        if (::fsync(fd) != 0 && errno != EINVAL) {
            const int err = errno;
            ::close(fd);
            return fail(files::os_error_text(err));
        }
        if (::close(fd) != 0) return fail(files::os_error_text(errno));
        return {};
    }

private:
    int fd_ = -1;
};

Status remove_partial(const fs::path& part) {
    std::error_code ec;
    fs::remove(part, ec);
    if (ec) return fail(files::os_error_text(ec));
    return {};
}

// The verified partial file becomes the model file; a failure is `prefix` and the system's text.
Status rename_partial(const fs::path& part, const fs::path& target, const char* prefix) {
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) return fail(prefix + files::os_error_text(ec));
    return {};
}

}  // namespace

std::string download_address(std::string_view hub_base_url, const LocalModelSpec& spec) {
    return fmt::format("{}/{}/resolve/{}/{}", hub_base_url, spec.repository, spec.revision, spec.file);
}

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
    if (job != (*locked)->downloads.end()) job->second.downloaded_bytes = downloaded;
    manager.emit_changed(manager.build_snapshot(**locked));
}

Status remove_old_revisions(const fs::path& models_root, const LocalModelSpec& spec) {
    std::error_code ec;
    fs::directory_iterator it(models_root / std::string(model_id_text(spec.id)), ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(files::os_error_text(ec));
        if (it->path().filename() == spec.revision) continue;
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        fs::remove_all(it->path(), ec);
        if (ec) return fail("Alte Modellrevision konnte nicht entfernt werden: " + files::os_error_text(ec));
    }
    if (ec) return fail(files::os_error_text(ec));
    return {};
}

runtime::Task<Status> download_model_package(LocalModelManager& manager, const LocalModelSpec& spec, std::string address,
                                             std::shared_ptr<std::atomic<bool>> cancelled,
                                             std::shared_ptr<runtime::CancelSource> cancel_signal,
                                             std::function<void(std::uint64_t)> progress) {
    runtime::Runtime& rt = manager.runtime();
    const fs::path root = manager.models_root();
    const fs::path dir = package_dir(root, spec);
    const fs::path part = partial_download_path(root, spec);
    const fs::path target = package_file_path(root, spec);
    const runtime::CancelToken cancel = cancel_signal->token();

    auto prepare = [dir, part]() -> Result<std::uint64_t> {
        if (auto made = files::create_folders(dir); !made) return fail("Modellordner konnte nicht angelegt werden: " + made.error());
        return file_length(part).value_or(0);
    };
    auto prepared = co_await rt.spawn_blocking(std::move(prepare));
    if (!prepared) co_return fail(prepared.error());
    std::uint64_t offset = *prepared;

    if (offset == spec.size_bytes) {
        auto hash = [part] { return hash_model_file(part); };
        auto digest = co_await rt.spawn_blocking(std::move(hash));
        if (!digest) co_return fail(digest.error());
        if (cancelled->load()) co_return fail(kCancelledText);
        if (*digest == spec.sha256) {
            auto rename = [part, target] { return rename_partial(part, target, ""); };
            auto renamed = co_await rt.spawn_blocking(std::move(rename));
            if (!renamed) co_return renamed;
            progress(offset);
            co_return Status{};
        }
    }
    if (offset >= spec.size_bytes && offset > 0) {
        auto remove = [part] { return remove_partial(part); };
        auto removed = co_await rt.spawn_blocking(std::move(remove));
        if (!removed) co_return removed;
        offset = 0;
    }

    http::HttpClientOptions options;
    options.connect_time_limit_ms = std::chrono::milliseconds(15'000);
    options.read_idle_limit_ms = std::chrono::milliseconds(60'000);
    auto client = http::HttpClient::create(options);
    if (!client) co_return fail(client.error());
    http::HttpRequest request;
    request.method = http::HttpMethod::Get;
    request.url = address;
    if (offset > 0) request.header("Range", fmt::format("bytes={}-", offset));
    auto sent = co_await (*client)->send(std::move(request), cancel);
    if (!sent) {
        if (sent.error().kind == http::HttpFailureKind::Cancelled) co_return fail(kCancelledText);
        co_return fail("Modelldownload fehlgeschlagen: " + sent.error().text);
    }
    http::HttpResponse response = std::move(sent).value();
    bool append = false;
    if (offset > 0) {
        if (response.status() == 206) {
            const auto range = response.header("Content-Range");
            const std::string expected = fmt::format("bytes {}-", offset);
            if (!range || !printable_header(*range) || range->rfind(expected, 0) != 0) {
                co_return fail("Server lieferte einen unpassenden Fortsetzungsbereich");
            }
            append = true;
        } else {
            offset = 0;
        }
    }
    if (!append && (response.status() < 200 || response.status() > 299)) {
        co_return fail(fmt::format("Modelldownload antwortete mit HTTP {} {}", response.status(),
                                   http_reason_phrase(response.status())));
    }
    PartFile file;
    if (auto opened = file.open(part, append); !opened) co_return opened;
    std::uint64_t downloaded = offset;
    std::uint64_t last_reported = offset;
    for (;;) {
        auto chunk = co_await response.next_body_chunk(cancel);
        if (!chunk) {
            if (chunk.error().kind == http::HttpFailureKind::Cancelled) co_return fail(kCancelledText);
            co_return fail("Modelldownload wurde unterbrochen: " + chunk.error().text);
        }
        if (!chunk->has_value()) break;
        const std::string& bytes = **chunk;
        if (cancelled->load()) {
            if (auto synced = file.sync_and_close(); !synced) co_return synced;
            co_return fail(kCancelledText);
        }
        if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - downloaded) co_return fail("Modelldownload ist zu gross");
        downloaded += bytes.size();
        if (downloaded > spec.size_bytes) co_return fail("Modelldownload ist groesser als der Katalogeintrag");
        if (auto written = file.write(bytes); !written) {
            // A partial file that could not be written (a full disk) would keep the disk full.
            file.close();
            (void)remove_partial(part);
            co_return written;
        }
        if (downloaded - last_reported >= kProgressStepBytes) {
            progress(downloaded);
            last_reported = downloaded;
        }
    }
    {
        auto sync = [&file] { return file.sync_and_close(); };
        auto synced = co_await rt.spawn_blocking(std::move(sync));
        if (!synced) {
            auto remove = [part] { return remove_partial(part); };
            (void)co_await rt.spawn_blocking(std::move(remove));
            co_return synced;
        }
    }
    if (downloaded != spec.size_bytes) {
        co_return fail(fmt::format("Modelldownload ist unvollstaendig: {} von {} Byte", downloaded, spec.size_bytes));
    }
    progress(downloaded);
    auto hash = [part] { return hash_model_file(part); };
    auto digest = co_await rt.spawn_blocking(std::move(hash));
    if (!digest) co_return fail(digest.error());
    if (*digest != spec.sha256) {
        auto remove = [part] { return remove_partial(part); };
        auto removed = co_await rt.spawn_blocking(std::move(remove));
        if (!removed) co_return removed;
        co_return fail("SHA256 des Modellpakets stimmt nicht");
    }
    if (cancelled->load()) co_return fail(kCancelledText);
    auto rename = [part, target] { return rename_partial(part, target, "Modellpaket konnte nicht aktiviert werden: "); };
    co_return co_await rt.spawn_blocking(std::move(rename));
}

runtime::Task<Result<LocalModelsSnapshot>> local_models_download(std::shared_ptr<LocalModelManager> manager,
                                                                 std::string model_id, bool activate) {
    const std::uint64_t epoch = manager->account_epoch();
    auto found = find_offered_model(model_id);
    if (!found) co_return fail(found.error());
    const LocalModelSpec& spec = **found;

    auto finish = [&](Result<LocalModelsSnapshot> outcome) -> Result<LocalModelsSnapshot> {
        if (outcome && activate) {
            if (auto published = manager->publish_state_after_model_change(epoch); !published) return fail(published.error());
        }
        return outcome;
    };

    if (is_package_installed(manager->models_root(), spec)) {
        co_return finish(activate ? select_local_model(*manager, model_id) : snapshot_local_models(*manager));
    }
    const std::string address = download_address(manager->hub_base_url(), spec);
    ModelDownloadJob job;
    job.activate = activate;
    {
        auto locked = manager->state().lock();
        if (!locked) co_return fail(locked.error());
        ModelState& state = **locked;
        if (state.downloads.count(model_id) != 0) co_return fail("Dieses Modell wird bereits heruntergeladen");
        if (activate) {
            for (auto& [id, other] : state.downloads) other.activate = false;
        }
        state.errors.erase(model_id);
        state.downloads.emplace(model_id, job);
        manager->emit_changed(manager->build_snapshot(state));
    }
    auto progress = [manager, model_id](std::uint64_t downloaded) {
        publish_download_progress(*manager, model_id, downloaded);
    };
    Status transfer = co_await download_model_package(*manager, spec, address, job.cancelled, job.cancel_signal, progress);
    if (transfer && job.cancel_signal->cancelled()) transfer = fail(kCancelledText);

    // Steps under the lock: outcome, state.json, old revisions, snapshot.
    auto settle = [&]() -> Result<LocalModelsSnapshot> {
        ORVI_TRY(auto locked, manager->state().lock());
        ModelState& state = *locked;
        bool activate_now = false;
        if (auto it = state.downloads.find(model_id); it != state.downloads.end()) {
            activate_now = it->second.activate;
            state.downloads.erase(it);
        }
        Status outcome = transfer;
        if (outcome) {
            if (auto mtime = file_mtime_seconds(package_file_path(manager->models_root(), spec))) {
                state.verified_mtimes[model_id] = *mtime;
            }
            PersistedState next = state.persisted();
            if (activate_now) {
                next.selected_model_id = model_id;
                next.enabled = true;
            }
            outcome = save_local_models_state(manager->state_file(), next);
            if (outcome) {
                state.take_persisted(next);
                outcome = remove_old_revisions(manager->models_root(), spec);
            }
        }
        if (!outcome && !job.cancelled->load()) {
            state.errors[model_id] = outcome.error();
            manager->emit_changed(manager->build_snapshot(state));
            return fail(outcome.error());
        }
        LocalModelsSnapshot snapshot = manager->build_snapshot(state);
        manager->emit_changed(snapshot);
        return snapshot;
    };
    co_return finish(settle());
}

}  // namespace orvi::local_models
