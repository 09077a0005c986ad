// Activation, leases and unloading of the local model. An activation verifies the package
// (SHA-256, skipped when the file time is the one last verified), loads it on the blocking pool
// and answers a `ModelLease`. A lease owns the activation lock, so at most one job uses the
// model at a time; its release starts the 180 s idle unload, or unloads at once when local
// models are off, power saving is on, memory is low or the package waits for removal.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "local_models/detail/manager.hpp"
#include "runtime/oneshot.hpp"

namespace orvi::platform {
class MemoryNotifications;
}

namespace orvi::local_models {

class ModelLease {
public:
    ModelLease(std::shared_ptr<LocalModelManager> manager, runtime::AsyncMutex<bool>::Guard guard,
               std::shared_ptr<LoadedModel> model);
    ~ModelLease();  // release_model_lease
    ModelLease(const ModelLease&) = delete;
    ModelLease& operator=(const ModelLease&) = delete;

    const std::shared_ptr<LoadedModel>& model() const { return model_; }

private:
    std::shared_ptr<LocalModelManager> manager_;
    std::optional<runtime::AsyncMutex<bool>::Guard> guard_;
    std::shared_ptr<LoadedModel> model_;
};

using ActivationOutcome = Result<std::unique_ptr<ModelLease>>;
using ActivationReceiver = runtime::OneshotReceiver<ActivationOutcome>;

// Starts an activation as a detached task; dropping the receiver unread abandons it.
ActivationReceiver spawn_model_activation(std::shared_ptr<LocalModelManager> manager, LocalModelId id);
runtime::Task<void> activate_local_model(std::shared_ptr<LocalModelManager> manager, LocalModelId id,
                                         runtime::OneshotSender<ActivationOutcome> sender);

// Where an activation answers when its caller waits on a channel of its own: `abandoned` is
// asked before and after the activation lock is taken (true: nothing is loaded), `deliver`
// gets the outcome once (a lease it drops is released at once).
struct ActivationDelivery {
    std::function<bool()> abandoned;
    std::function<void(ActivationOutcome)> deliver;
};
void spawn_model_activation_to(std::shared_ptr<LocalModelManager> manager, LocalModelId id, ActivationDelivery delivery);
// On the blocking pool: version check, load, family and abort-support checks.
Result<std::shared_ptr<EngineModel>> load_local_model(const std::filesystem::path& path, LocalModelId id);
// SHA-256 of the whole file as 64 lower-case hexadecimal digits, or the system's error text.
Result<std::string> hash_model_file(const std::filesystem::path& path);
void spawn_idle_unload(std::shared_ptr<LocalModelManager> manager, std::uint64_t generation);
// Each flag: 0 false, 1 true, 2 unchanged.
void apply_resource_pressure(LocalModelManager& manager, int power_saving, int low_memory);
// The memory watcher thread's body: low memory sets the flag, the following high-memory
// notification clears it; ends when a wait fails.
void watch_low_memory(std::shared_ptr<LocalModelManager> manager, platform::MemoryNotifications& notifications);
// One diagnostics line for a timed local step ("load", "decode", "transcribe"); a run names the
// threads its graphs and its decoder steps took (the session's count is only their ceiling).
void log_local_runtime_op(LocalModelId id, std::string_view operation, std::chrono::steady_clock::time_point start,
                          bool succeeded, std::optional<std::array<std::int32_t, 2>> threads = std::nullopt);

}  // namespace orvi::local_models
