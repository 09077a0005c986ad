#include "updater/update_service.hpp"

namespace orvi::updater {

UpdateService::UpdateService(UpdaterConfig config, std::shared_ptr<http::HttpClient> client)
    : client_(std::move(client)), updater_(std::move(config), *client_) {}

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

}  // namespace orvi::updater
