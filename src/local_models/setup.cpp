#include "local_models/detail/setup.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "base/files.hpp"
#include "local_models/detail/activation.hpp"
#include "platform/platform.hpp"
#include "runtime/timer.hpp"

namespace orvi::local_models {

Result<std::shared_ptr<LocalModelManager>> build_local_model_manager(const platform::KnownFolders& folders,
                                                                     runtime::Runtime* runtime, std::string hub_base_url,
                                                                     IdleSleep idle_sleep) {
    ORVI_TRY(auto local, platform::app_folder(folders, platform::KnownFolder::LocalAppData));
    const auto root = local / kModelsFolderName;
    ORVI_TRY(auto persisted, load_local_models_state(root));
    LocalModelManager::Options options;
    options.models_root = root;
    options.persisted = std::move(persisted);
    options.runtime = runtime;
    options.hub_base_url = std::move(hub_base_url);
    options.idle_sleep = std::move(idle_sleep);
    options.network_available = [] { return platform::network_available(); };
    return LocalModelManager::create(std::move(options));
}

bool test_catalog_honoured() {
#if defined(ORVI_TEST_HOOKS)
    return true;
#else
    return false;
#endif
}

Result<IdleSleep> test_idle_sleep(const std::optional<std::string>& milliseconds) {
    if (!test_catalog_honoured() || !milliseconds || milliseconds->empty()) return IdleSleep{};
    std::uint64_t ms = 0;
    const auto* end = milliseconds->data() + milliseconds->size();
    const auto [at, error] = std::from_chars(milliseconds->data(), end, ms);
    if (error != std::errc{} || at != end || ms < 1 || ms > 600000) {
        return fail(std::string(kTestIdleUnloadVariable) + ": not a number of milliseconds from 1 to 600000");
    }
    return IdleSleep([ms](std::chrono::milliseconds) { return runtime::sleep_for(std::chrono::milliseconds(ms)); });
}

Status apply_test_catalog(const std::optional<std::string>& path) {
    if (!test_catalog_honoured() || !path || path->empty()) return {};
    auto text = files::read_file(*path);
    if (!text) return fail(std::string(kTestCatalogVariable) + ": " + text.error());
    if (auto replaced = replace_catalog_rows(*text); !replaced) {
        return fail(std::string(kTestCatalogVariable) + ": " + replaced.error());
    }
    return {};
}

void emit_local_models_changed(shell::Shell& shell, const LocalModelsSnapshot& snapshot) {
    shell.emit(shell::EventTarget::all(), kLocalModelsChangedEvent, local_models_snapshot_value(snapshot));
}

ResourceWatchers::~ResourceWatchers() { stop(); }

Status ResourceWatchers::start(std::shared_ptr<LocalModelManager> manager,
                               std::unique_ptr<platform::MemoryNotifications> memory,
                               std::unique_ptr<platform::PowerSaving> power) {
    memory_ = std::move(memory);
    power_ = std::move(power);
    try {
        if (memory_) {
            memory_thread_ = std::thread([manager, source = memory_.get()] { watch_low_memory(manager, *source); });
        }
        if (power_) {
            power_thread_ = std::thread([manager, source = power_.get()] {
                if (auto on = source->read()) apply_resource_pressure(*manager, *on ? 1 : 0, 2);
                while (source->wait_for_change()) {
                    if (auto on = source->read()) apply_resource_pressure(*manager, *on ? 1 : 0, 2);
                }
            });
        }
    } catch (const std::system_error& e) {
        return fail(std::string("Ressourcenwaechter konnte nicht starten: ") + e.what());
    }
    return {};
}

void ResourceWatchers::stop() {
    if (memory_) memory_->close();
    if (power_) power_->close();
    if (memory_thread_.joinable()) memory_thread_.join();
    if (power_thread_.joinable()) power_thread_.join();
}

}  // namespace orvi::local_models
