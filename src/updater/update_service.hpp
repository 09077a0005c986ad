// The updater as the windows use it: a check hands out a handle for the update it found, a
// later install names that handle, and closing it releases it. Handles belong to the window
// that checked; another window cannot install or close them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "updater/detail/updater.hpp"

namespace orvi::updater {

struct HeldUpdate {
    std::uint64_t handle = 0;
    UpdateInfo info;
};

class UpdateService {
public:
    UpdateService(UpdaterConfig config, std::shared_ptr<http::HttpClient> client);

    // None when the manifest offers nothing newer.
    runtime::Task<Result<std::optional<HeldUpdate>>> check(std::string window, std::vector<http::HttpHeader> headers,
                                                           std::chrono::milliseconds timeout_ms);
    // An update of a program the package manager owns is refused with a text that names the version.
    runtime::Task<Status> download_and_install(std::string window, std::uint64_t handle, DownloadListener listener);
    // Releasing an unknown or foreign handle changes nothing.
    void close(const std::string& window, std::uint64_t handle);
    // Whether this build can verify, and so install, an update: it carries an update key.
    bool installs() const { return installs_; }

private:
    std::optional<UpdateInfo> held(const std::string& window, std::uint64_t handle) const;

    std::shared_ptr<http::HttpClient> client_;
    bool installs_;
    Updater updater_;
    mutable std::mutex mutex_;
    std::uint64_t next_handle_ = 1;
    std::map<std::uint64_t, std::pair<std::string, UpdateInfo>> held_;
};

// The service of the running program: the updater plugin's settings, the running version and
// executable, and an HTTP client of its own (a package download outlasts the shared client's
// request limit).
Result<std::shared_ptr<UpdateService>> make_update_service(const Json& plugin_settings, std::string current_version,
                                                           Result<std::filesystem::path> executable);

}  // namespace orvi::updater
