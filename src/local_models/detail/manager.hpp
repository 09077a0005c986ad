// The local model manager: one per process, shared by reference counting. It holds the
// persisted state, the running downloads, the loaded model with its leases and the resource
// flags behind one plain lock ("Modellzustand ist gesperrt" when poisoned), an asynchronous
// activation lock that serialises activation and local jobs, and the snapshot revision counter.
//
// Lock order: the activation lock (owned by a lease for a whole job) before the state lock; the
// state lock is held only for short sections and never across a wait; the engine model's run
// lock nests inside neither.
//
// Loaded model lifecycle: not loaded -> loading (job model set, active jobs 1) -> loaded with one
// lease -> loaded, idle (an idle unload sleeps 180 s) -> not loaded. Disabling, power saving, low
// memory and a removal waiting for the job unload at once when no lease is out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "local_models/detail/catalog.hpp"
#include "local_models/detail/engine_binding.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"

namespace orvi::local_models {

inline constexpr std::chrono::milliseconds kIdleUnloadDelayMs{180'000};

struct LoadedModel {
    std::shared_ptr<EngineModel> engine;
    LocalModelId id;
};

// Why a running download has no body coming in, for the windows to tell the user:
//   network     the machine reports no network; the download resumes once it is back
//   connection  a try failed on the connection; the next try comes after a pause
enum class DownloadWait { Network, Connection };
std::string_view download_wait_name(DownloadWait wait);  // "network", "connection"

struct ModelDownloadJob {
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<runtime::CancelSource> cancel_signal = std::make_shared<runtime::CancelSource>();
    std::uint64_t downloaded_bytes = 0;
    bool activate = false;
    // The receiving speed: bytes per second smoothed over the last seconds, and the sample it
    // was last moved from (none while no body is coming in).
    double bytes_per_second = 0;
    std::optional<std::chrono::steady_clock::time_point> rate_sample_at;
    std::uint64_t rate_sample_bytes = 0;
    // Set while the download waits between tries; cleared when a body starts coming in.
    std::optional<DownloadWait> waiting;
};

// What kind of failure a model's error is, for the windows to word it in their language:
//   network       no connection, an interrupted or timed-out transfer
//   server        an unexpected status, a refused or endless redirect, a wrong resume range, a
//                 body shorter or longer than the catalogue size (its partial file stays)
//   verification  the file's SHA-256 does not match the catalogue; the file is removed
//   disk_full     no space (ENOSPC, EDQUOT); what the download wrote is removed
//   storage       another local file error (folder, partial file, hashing, removal, loading)
//   cancelled     the download was stopped
enum class ModelErrorKind { Network, Server, Verification, DiskFull, Storage, Cancelled };
std::string_view model_error_kind_name(ModelErrorKind kind);  // "network", ..., "diskFull", ...

// Space a download was refused for: what it needs free and what the disk had.
struct MissingSpace {
    std::uint64_t needed_bytes = 0;
    std::uint64_t free_bytes = 0;
};

struct ModelError {
    std::string text;
    ModelErrorKind kind = ModelErrorKind::Storage;
    std::optional<MissingSpace> space;  // a download refused before its first byte
};

struct ModelState {
    // Persisted (state.json).
    bool enabled = false;
    std::optional<std::string> selected_model_id;
    std::map<std::string, std::uint64_t> verified_mtimes;
    // The loaded model: the slot's reference, none when not loaded.
    std::shared_ptr<LoadedModel> loaded;
    std::map<std::string, ModelError> errors;
    // The device each model last ran on in this process, by model id; kept after an unload.
    std::map<std::string, EngineDevice> devices;
    std::set<std::string> pending_removals;
    std::map<std::string, ModelDownloadJob> downloads;
    std::uint64_t active_jobs = 0;
    std::uint8_t job_model = kNoModel;  // the model being loaded while its load runs
    std::uint64_t generation = 0;
    bool power_saving = false;
    bool low_memory = false;
    // Raised by the shutdown path; activations after it are refused.
    std::uint64_t exit_counter = 0;

    PersistedState persisted() const { return {enabled, selected_model_id, verified_mtimes}; }
    void take_persisted(const PersistedState& p) {
        enabled = p.enabled;
        selected_model_id = p.selected_model_id;
        verified_mtimes = p.verified_mtimes;
    }
    std::optional<LocalModelId> loaded_id() const {
        return loaded ? std::optional<LocalModelId>(loaded->id) : std::nullopt;
    }
};

struct LocalModelPackageState {
    std::string id;
    bool installed = false;
    bool selected = false;
    bool loaded = false;
    std::uint64_t active_jobs = 0;
    bool pending_removal = false;
    std::uint64_t partial_bytes = 0;
    bool downloading = false;
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t bytes_per_second = 0;   // 0 when not downloading
    std::optional<DownloadWait> waiting;  // a download between tries
    std::optional<std::string> error;
    std::optional<ModelErrorKind> error_kind;  // set exactly when `error` is
    std::optional<MissingSpace> error_space;   // a download refused for want of space
    std::optional<EngineDevice> device;        // where it last ran in this process
};

struct LocalModelsSnapshot {
    std::uint64_t revision = 0;
    bool enabled = false;
    std::optional<std::string> selected_model_id;
    std::optional<std::string> activating_model_id;
    std::vector<LocalModelPackageState> packages;  // the catalog part is fixed: offered_models()
    // Why local recognition cannot run now, none when it can: "disabled", "no_model_selected",
    // "model_not_installed", "pending_removal", "power_saving", "low_memory".
    std::optional<std::string> unavailable_reason;
};

OrderedJson local_models_snapshot_value(const LocalModelsSnapshot& snapshot);
std::string local_models_snapshot_json(const LocalModelsSnapshot& snapshot);

// Sleeps for the idle unload; tests hand in a clock they move by hand.
using IdleSleep = std::function<runtime::Task<void>(std::chrono::milliseconds)>;

class LocalModelManager : public std::enable_shared_from_this<LocalModelManager> {
public:
    struct Options {
        std::filesystem::path models_root;
        PersistedState persisted;
        runtime::Runtime* runtime = nullptr;
        IdleSleep idle_sleep;                                 // empty: the runtime's timers
        std::string hub_base_url = "https://huggingface.co";  // scheme and host of the model hub
        // The waits before a download that failed on the network tries again, resuming.
        std::vector<std::chrono::milliseconds> download_retry_delays{std::chrono::seconds(2), std::chrono::seconds(4),
                                                                     std::chrono::seconds(8)};
        // Whether the machine reports a network connection (empty: always). A download that lost
        // its connection while the machine is offline waits for it to come back, asking every
        // `reconnect_poll`, at most `reconnect_limit`, and resumes then.
        std::function<bool()> network_available;
        std::chrono::milliseconds reconnect_poll{std::chrono::seconds(1)};
        std::chrono::milliseconds reconnect_limit{std::chrono::minutes(30)};
    };
    static std::shared_ptr<LocalModelManager> create(Options options);

    const std::filesystem::path& models_root() const { return models_root_; }
    const std::filesystem::path& state_file() const { return state_file_; }
    const std::string& hub_base_url() const { return hub_base_url_; }
    const std::vector<std::chrono::milliseconds>& download_retry_delays() const { return download_retry_delays_; }
    bool network_available() const { return !network_available_ || network_available_(); }
    std::chrono::milliseconds reconnect_poll() const { return reconnect_poll_; }
    std::chrono::milliseconds reconnect_limit() const { return reconnect_limit_; }
    runtime::Runtime& runtime() const { return *runtime_; }
    Poisonable<ModelState>& state() { return state_; }
    runtime::AsyncMutex<bool>& activation_lock() { return activation_lock_; }
    runtime::Task<void> idle_sleep(std::chrono::milliseconds delay) const;

    // Builds a snapshot from the locked state; takes a new revision every time.
    LocalModelsSnapshot build_snapshot(const ModelState& state);

    // Set once at set-up: hands a snapshot to the windows as `local-models-changed`.
    void set_change_emitter(std::function<void(const LocalModelsSnapshot&)> emitter);
    void emit_changed(const LocalModelsSnapshot& snapshot) const;
    // Set once at set-up: the dictation state is published again after the selection changed
    // (its argument is the sign-in change counter read when the command began).
    void set_model_change_publisher(std::function<Status(std::uint64_t)> publisher);
    Status publish_state_after_model_change(std::uint64_t account_epoch) const;
    // Set once at set-up: the sign-in change counter.
    void set_account_epoch_reader(std::function<std::uint64_t()> reader);
    std::uint64_t account_epoch() const;

private:
    explicit LocalModelManager(Options options);

    std::filesystem::path models_root_;
    std::filesystem::path state_file_;
    std::string hub_base_url_;
    std::vector<std::chrono::milliseconds> download_retry_delays_;
    std::function<bool()> network_available_;
    std::chrono::milliseconds reconnect_poll_;
    std::chrono::milliseconds reconnect_limit_;
    runtime::Runtime* runtime_;
    IdleSleep idle_sleep_;
    runtime::AsyncMutex<bool> activation_lock_;
    Poisonable<ModelState> state_;
    std::atomic<std::uint64_t> revision_{0};
    std::function<void(const LocalModelsSnapshot&)> emitter_;
    std::function<Status(std::uint64_t)> publisher_;
    std::function<std::uint64_t()> epoch_reader_;
};

Result<LocalModelsSnapshot> snapshot_local_models(LocalModelManager& manager);
// For background steps: a snapshot to the emitter; a poisoned lock or no emitter sends nothing.
void notify_local_models_changed(LocalModelManager& manager);
// The selected model when local models are on and its package is installed.
Result<std::optional<LocalModelId>> selected_local_model(LocalModelManager& manager);

// The bodies of the local model commands; each emits `local-models-changed` where it changes
// the state. Download is in download.hpp.
Result<LocalModelsSnapshot> select_local_model(LocalModelManager& manager, std::string_view model_id);
Result<LocalModelsSnapshot> local_models_select(LocalModelManager& manager, std::string_view model_id);
Status local_models_cancel_download(LocalModelManager& manager, std::string_view model_id);
Result<LocalModelsSnapshot> local_models_remove(LocalModelManager& manager, std::string_view model_id);
Result<LocalModelsSnapshot> local_models_disable(LocalModelManager& manager);
// The shutdown step: raises the exit counter and, with no lease out, unloads the model.
void shut_down_local_models(LocalModelManager& manager);

}  // namespace orvi::local_models
