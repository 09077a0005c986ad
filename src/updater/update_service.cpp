/*
 * Lets windows look for an update and later install it by a numbered handle, while one Updater
 * does the network and file work. A successful check stores a copy of the found update in held_
 * with the window's name; installing and closing look the handle up again and act only when the
 * window matches. mutex_ guards held_ and next_handle_ and is taken around map access only, not
 * across a co_await. The factory at the end builds the config from the plugin settings.
 */
#include "updater/update_service.hpp"

namespace orvi::updater {

// installs_ has to read public_key before config is moved into updater_, and client_ must be set
// before *client_ is used. Both rest on the declaration order of the members, not on the order
// written here.
UpdateService::UpdateService(UpdaterConfig config, std::shared_ptr<http::HttpClient> client)
    : client_(std::move(client)), installs_(!config.public_key.empty()), updater_(std::move(config), *client_) {}

runtime::Task<Result<std::optional<HeldUpdate>>> UpdateService::check(std::string window,
                                                                      std::vector<http::HttpHeader> headers,
                                                                      std::chrono::milliseconds timeout_ms) {
    auto found = co_await updater_.check(std::move(headers), timeout_ms);
    if (!found) co_return fail(std::move(found).error());
    if (!found->has_value()) co_return std::optional<HeldUpdate>();
    std::lock_guard lock(mutex_);
    const std::uint64_t handle = next_handle_++;
    held_[handle] = {std::move(window), **found};
    co_return std::optional<HeldUpdate>(HeldUpdate{handle, **found});
}

std::optional<UpdateInfo> UpdateService::held(const std::string& window, std::uint64_t handle) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(handle);
    if (it == held_.end() || it->second.first != window) return std::nullopt;
    return it->second.second;
}

runtime::Task<Status> UpdateService::download_and_install(std::string window, std::uint64_t handle,
                                                          DownloadListener listener) {
    // held() returns a copy, so a close() during the download drops the handle without touching
    // the update being installed.
    auto update = held(window, handle);
    if (!update) co_return fail("the update is no longer available; check for updates again");
    auto outcome = co_await updater_.download_and_install(*update, std::move(listener));
    if (!outcome) co_return fail(std::move(outcome).error());
    if (*outcome == InstallOutcome::ManagedBySystem) {
        co_return fail("Orvi Daruza " + update->version +
                       " is available; this copy was installed by the system's package manager, so update it there");
    }
    co_return Status{};
}

void UpdateService::close(const std::string& window, std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(handle);
    if (it != held_.end() && it->second.first == window) held_.erase(it);
}

Result<std::shared_ptr<UpdateService>> make_update_service(const Json& plugin_settings, std::string current_version,
                                                           Result<std::filesystem::path> executable) {
    if (!executable) return fail("the program's own file is unknown: " + executable.error());
    ORVI_TRY(UpdaterConfig config,
             config_from_plugin_settings(plugin_settings, std::move(current_version), std::move(executable).value()));
    http::HttpClientOptions options;
    options.connect_time_limit_ms = std::chrono::milliseconds(30'000);
    options.read_idle_limit_ms = std::chrono::milliseconds(60'000);
    ORVI_TRY(auto client, http::HttpClient::create(options));
    return std::make_shared<UpdateService>(std::move(config), std::move(client));
}

}  // namespace orvi::updater
