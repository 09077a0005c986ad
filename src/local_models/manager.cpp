/*
 * Keeps the selection, downloads, errors and loaded engine model in one locked state and turns it
 * into numbered snapshots and JSON. Selecting, removing and disabling build their snapshot while
 * they hold the lock and hand it to the emitter only after releasing it. Work in progress is
 * respected: a model with active jobs is neither unloaded nor deleted at once, and downloads are
 * stopped by signalling them. The selection is saved to a state file, while downloads, errors and
 * the loaded model are tracked in memory.
 */
#include "local_models/detail/manager.hpp"

#include <sys/stat.h>

#include <utility>

#include "runtime/timer.hpp"

namespace orvi::local_models {
namespace fs = std::filesystem;

namespace {

// A missing file and any other stat failure count as 0 bytes. The size is signed, so a negative
// value is ruled out before the cast, which would turn it into a huge number.
std::uint64_t partial_length(const fs::path& models_root, const LocalModelSpec& spec) {
    struct stat st{};
    if (::stat(partial_download_path(models_root, spec).c_str(), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

OrderedJson catalog_entry(const LocalModelSpec& spec) {
    OrderedJson e = OrderedJson::object();
    e["id"] = model_id_text(spec.id);
    e["revision"] = spec.revision;
    e["file"] = spec.file;
    e["bytes"] = spec.size_bytes;
    e["sha256"] = spec.sha256;
    OrderedJson languages = OrderedJson::array();
    for (auto code : spec.languages) languages.push_back(code);
    e["languages"] = std::move(languages);
    e["automaticLanguage"] = spec.automatic_language;
    e["runtimeVersion"] = kRuntimeVersion;
    e["tier"] = model_tier(spec.id);
    return e;
}

// A missing value becomes JSON null, so the key stays in the object instead of disappearing.
OrderedJson optional_text(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); }

// The first matching check decides, so the order is part of the result: a disabled state without a
// selection reports "disabled", not "no_model_selected". An id missing from the catalogue and a
// package that is not installed give the same reason. No value means the model can be used. The
// caller holds the state lock.
std::optional<std::string> unavailable_reason(const fs::path& models_root, const ModelState& state) {
    if (!state.enabled) return "disabled";
    if (!state.selected_model_id) return "no_model_selected";
    auto spec = find_catalog_model(*state.selected_model_id);
    if (!spec || !is_package_installed(models_root, **spec)) return "model_not_installed";
    if (state.pending_removals.count(*state.selected_model_id) != 0) return "pending_removal";
    if (state.power_saving) return "power_saving";
    if (state.low_memory) return "low_memory";
    return std::nullopt;
}

// The downloads themselves go on; they only stop counting as the ones that activate their model.
void clear_activate_flags(ModelState& state) {
    for (auto& [id, job] : state.downloads) job.activate = false;
}

}  // namespace

// These names go into the snapshot JSON as errorKind, so changing one changes what readers of the
// snapshot receive. The last return covers values outside the enum.
std::string_view model_error_kind_name(ModelErrorKind kind) {
    switch (kind) {
        case ModelErrorKind::Network: return "network";
        case ModelErrorKind::Server: return "server";
        case ModelErrorKind::Verification: return "verification";
        case ModelErrorKind::DiskFull: return "diskFull";
        case ModelErrorKind::Storage: return "storage";
        case ModelErrorKind::Cancelled: return "cancelled";
    }
    return "storage";
}

std::string_view download_wait_name(DownloadWait wait) {
    switch (wait) {
        case DownloadWait::Network: return "network";
        case DownloadWait::Connection: return "connection";
    }
    return "connection";
}

OrderedJson local_models_snapshot_value(const LocalModelsSnapshot& snapshot) {
    OrderedJson out = OrderedJson::object();
    out["revision"] = snapshot.revision;
    out["enabled"] = snapshot.enabled;
    out["selectedModelId"] = optional_text(snapshot.selected_model_id);
    out["activatingModelId"] = optional_text(snapshot.activating_model_id);
    OrderedJson catalog = OrderedJson::array();
    // The catalogue is read from offered_models() at this point and is not part of the snapshot,
    // whereas the packages below come from the snapshot.
    for (const auto& spec : offered_models()) catalog.push_back(catalog_entry(spec));
    out["catalog"] = std::move(catalog);
    OrderedJson packages = OrderedJson::array();
    for (const auto& p : snapshot.packages) {
        OrderedJson e = OrderedJson::object();
        e["id"] = p.id;
        e["installed"] = p.installed;
        e["selected"] = p.selected;
        e["loaded"] = p.loaded;
        e["activeJobs"] = p.active_jobs;
        e["pendingRemoval"] = p.pending_removal;
        e["partialBytes"] = p.partial_bytes;
        e["downloading"] = p.downloading;
        e["downloadedBytes"] = p.downloaded_bytes;
        e["bytesPerSecond"] = p.bytes_per_second;
        e["waitingFor"] = p.waiting ? OrderedJson(download_wait_name(*p.waiting)) : OrderedJson();
        e["error"] = optional_text(p.error);
        e["errorKind"] = p.error_kind ? OrderedJson(model_error_kind_name(*p.error_kind)) : OrderedJson();
        // Both byte counts come from the same optional, so they are either both numbers or both
        // null.
        e["errorNeededBytes"] = p.error_space ? OrderedJson(p.error_space->needed_bytes) : OrderedJson();
        e["errorFreeBytes"] = p.error_space ? OrderedJson(p.error_space->free_bytes) : OrderedJson();
        if (p.device) {
            OrderedJson d = OrderedJson::object();
            d["backend"] = p.device->backend;
            d["name"] = p.device->name;
            e["device"] = std::move(d);
        } else {
            e["device"] = OrderedJson();
        }
        packages.push_back(std::move(e));
    }
    out["packages"] = std::move(packages);
    out["unavailableReason"] = optional_text(snapshot.unavailable_reason);
    return out;
}

std::string local_models_snapshot_json(const LocalModelsSnapshot& snapshot) {
    return json::compact(local_models_snapshot_value(snapshot));
}

std::shared_ptr<LocalModelManager> LocalModelManager::create(Options options) {
    return std::shared_ptr<LocalModelManager>(new LocalModelManager(std::move(options)));
}

LocalModelManager::LocalModelManager(Options options)
    : models_root_(std::move(options.models_root)),
      state_file_(models_root_ / kStateFileName),
      hub_base_url_(std::move(options.hub_base_url)),
      download_retry_delays_(std::move(options.download_retry_delays)),
      network_available_(std::move(options.network_available)),
      reconnect_poll_(options.reconnect_poll),
      reconnect_limit_(options.reconnect_limit),
      runtime_(options.runtime),
      idle_sleep_(std::move(options.idle_sleep)),
      activation_lock_(false),
      state_(ModelState{}, kStateLockedText) {
    auto guard = state_.lock();
    // Applies the selection saved earlier. If the lock cannot be taken, the state keeps its
    // defaults.
    if (guard) (*guard)->take_persisted(options.persisted);
}

// A sleep function given in the options replaces the real timer, which lets the waiting be
// controlled from outside.
runtime::Task<void> LocalModelManager::idle_sleep(std::chrono::milliseconds delay) const {
    if (idle_sleep_) return idle_sleep_(delay);
    return runtime::sleep_for(delay);
}

// Must be called with the state lock held, since it reads the state by reference. It also looks at
// the disk for each offered model, so the lock is held during those file checks.
LocalModelsSnapshot LocalModelManager::build_snapshot(const ModelState& state) {
    LocalModelsSnapshot out;
    // With the counter at 4, this snapshot gets 5. Snapshots are emitted after the lock is
    // released and may arrive out of order, so the higher revision marks the newer one. A snapshot
    // that is not emitted uses up a number too.
    out.revision = revision_.fetch_add(1) + 1;
    out.enabled = state.enabled;
    out.selected_model_id = state.selected_model_id;
    for (const auto& [id, job] : state.downloads) {
        if (job.activate) {
            // If several downloads are marked, the first in the map's order is reported.
            out.activating_model_id = id;
            break;
        }
    }
    const auto loaded = state.loaded_id();
    for (const auto& spec : offered_models()) {
        LocalModelPackageState p;
        p.id = std::string(model_id_text(spec.id));
        p.installed = is_package_installed(models_root_, spec);
        // An empty optional never equals a value, so without a selection no package is marked as
        // selected. The comparison with the loaded id works the same way.
        p.selected = state.selected_model_id == p.id;
        p.loaded = loaded == spec.id;
        // There is one job counter for the whole state, and it is shown on the loaded model and on
        // the one named by job_model. With two jobs on the loaded model, that package shows 2 and
        // unrelated ones 0.
        p.active_jobs = (loaded == spec.id || state.job_model == static_cast<std::uint8_t>(spec.id)) ? state.active_jobs : 0;
        p.pending_removal = state.pending_removals.count(p.id) != 0;
        p.partial_bytes = partial_length(models_root_, spec);
        if (auto job = state.downloads.find(p.id); job != state.downloads.end()) {
            p.downloading = true;
            p.downloaded_bytes = job->second.downloaded_bytes;
            // Adding 0.5 before the cast rounds to the nearest whole number: 1023.6 becomes 1024
            // and 1023.4 becomes 1023.
            p.bytes_per_second = static_cast<std::uint64_t>(job->second.bytes_per_second + 0.5);
            p.waiting = job->second.waiting;
        }
        if (auto error = state.errors.find(p.id); error != state.errors.end()) {
            p.error = error->second.text;
            p.error_kind = error->second.kind;
            p.error_space = error->second.space;
        }
        if (auto device = state.devices.find(p.id); device != state.devices.end()) p.device = device->second;
        out.packages.push_back(std::move(p));
    }
    out.unavailable_reason = unavailable_reason(models_root_, state);
    return out;
}

// The first non-empty function stays and later ones are ignored. Neither this setter nor
// emit_changed locks, so the function has to be set before other threads use the manager. The
// publisher and the epoch reader follow the same rule.
void LocalModelManager::set_change_emitter(std::function<void(const LocalModelsSnapshot&)> emitter) {
    if (!emitter_) emitter_ = std::move(emitter);
}
void LocalModelManager::emit_changed(const LocalModelsSnapshot& snapshot) const {
    if (emitter_) emitter_(snapshot);
}
void LocalModelManager::set_model_change_publisher(std::function<Status(std::uint64_t)> publisher) {
    if (!publisher_) publisher_ = std::move(publisher);
}
// Without a publisher this counts as success, so selecting a model also works where nothing has to
// be published.
Status LocalModelManager::publish_state_after_model_change(std::uint64_t account_epoch) const {
    if (!publisher_) return {};
    return publisher_(account_epoch);
}
void LocalModelManager::set_account_epoch_reader(std::function<std::uint64_t()> reader) {
    if (!epoch_reader_) epoch_reader_ = std::move(reader);
}
std::uint64_t LocalModelManager::account_epoch() const { return epoch_reader_ ? epoch_reader_() : 0; }

Result<LocalModelsSnapshot> snapshot_local_models(LocalModelManager& manager) {
    ORVI_TRY(auto guard, manager.state().lock());
    return manager.build_snapshot(*guard);
}

// A failed lock is ignored and simply means no notification. The lock is already released when the
// emitter runs, because the guard ended inside snapshot_local_models.
void notify_local_models_changed(LocalModelManager& manager) {
    auto snapshot = snapshot_local_models(manager);
    if (snapshot) manager.emit_changed(*snapshot);
}

// An empty value means that nothing usable is selected; an error means that the lock failed or the
// saved id is not in the catalogue. Unlike unavailable_reason, this does not look at pending
// removal, power saving or low memory.
Result<std::optional<LocalModelId>> selected_local_model(LocalModelManager& manager) {
    ORVI_TRY(auto guard, manager.state().lock());
    if (!guard->enabled || !guard->selected_model_id) return std::optional<LocalModelId>();
    ORVI_TRY(const LocalModelSpec* spec, find_catalog_model(*guard->selected_model_id));
    if (!is_package_installed(manager.models_root(), *spec)) return std::optional<LocalModelId>();
    return std::optional<LocalModelId>(spec->id);
}

Result<LocalModelsSnapshot> select_local_model(LocalModelManager& manager, std::string_view model_id) {
    ORVI_TRY(const LocalModelSpec* spec, find_offered_model(model_id));
    if (!is_package_installed(manager.models_root(), *spec)) {
        return fail("Das Modell muss zuerst vollständig heruntergeladen werden");
    }
    ORVI_TRY(auto guard, manager.state().lock());
    const std::string id(model_id);
    if (guard->pending_removals.count(id) != 0) return fail("Dieses Modell wird nach der Nutzung entfernt");
    // The change is made on a copy and saved first, and only then taken into memory. If saving
    // fails, the state in memory still matches the old file.
    PersistedState next = guard->persisted();
    next.selected_model_id = id;
    next.enabled = true;
    ORVI_CHECK(save_local_models_state(manager.state_file(), next));
    guard->take_persisted(next);
    // An explicit choice wins over downloads that were to activate their own model when done.
    clear_activate_flags(*guard);
    return manager.build_snapshot(*guard);
}

Result<LocalModelsSnapshot> local_models_select(LocalModelManager& manager, std::string_view model_id) {
    // Read before the selection, so the publisher receives the epoch under which the request
    // began, even if the account changes meanwhile.
    const std::uint64_t epoch = manager.account_epoch();
    ORVI_TRY(auto snapshot, select_local_model(manager, model_id));
    // When publishing fails, the caller gets that error and nothing is emitted, although the
    // selection has already been saved.
    ORVI_CHECK(manager.publish_state_after_model_change(epoch));
    manager.emit_changed(snapshot);
    return snapshot;
}

Status local_models_cancel_download(LocalModelManager& manager, std::string_view model_id) {
    ORVI_CHECK(find_catalog_model(model_id));
    ORVI_TRY(auto guard, manager.state().lock());
    auto job = guard->downloads.find(std::string(model_id));
    if (job == guard->downloads.end()) return fail("Fuer dieses Modell laeuft kein Download");
    // The flag is set before the signal, so code woken by the signal already finds it set. The
    // entry stays in downloads, and snapshots keep showing the download until it is taken out.
    job->second.cancelled->store(true);
    job->second.cancel_signal->cancel();
    return {};
}

// Looks the id up with find_catalog_model, not with the find_offered_model used for selecting. A
// running download has to be cancelled first, since it could still be writing files of this model.
Result<LocalModelsSnapshot> local_models_remove(LocalModelManager& manager, std::string_view model_id) {
    ORVI_TRY(const LocalModelSpec* spec, find_catalog_model(model_id));
    const std::string id(model_id);
    LocalModelsSnapshot snapshot;
    {
        ORVI_TRY(auto guard, manager.state().lock());
        ModelState& state = *guard;
        if (state.downloads.count(id) != 0) return fail("Ein laufender Modelldownload muss zuerst abgebrochen werden");
        bool save = true;
        if (state.selected_model_id == id) {
            state.enabled = false;
            state.selected_model_id.reset();
            state.verified_mtimes.erase(id);
        } else {
            // For a model that is not selected, the file needs rewriting only if an entry was
            // really erased; erase returns 0 when there was none.
            save = state.verified_mtimes.erase(id) != 0;
        }
        if (save) ORVI_CHECK(save_local_models_state(manager.state_file(), state.persisted()));
        state.errors.erase(id);
        // Being loaded is not enough to count as in use: a loaded but idle model can be removed at
        // once.
        const bool in_use = (state.loaded_id() == spec->id || state.job_model == static_cast<std::uint8_t>(spec->id)) &&
                            state.active_jobs > 0;
        if (in_use) {
            // The files stay for the running jobs. While the id is in this set, select_local_model
            // refuses the model and snapshots show it as pending removal.
            state.pending_removals.insert(id);
        } else {
            // The manager lets go of the loaded model before its files are deleted.
            if (state.loaded_id() == spec->id) state.loaded.reset();
            if (auto removed = remove_model_package(manager.models_root(), *spec); !removed) {
                // A failed deletion does not fail the call. It is recorded before the snapshot is
                // built, so the caller and the emitter see it there.
                state.errors[id] = ModelError{removed.error(), ModelErrorKind::Storage, std::nullopt};
            }
        }
        snapshot = manager.build_snapshot(state);
    }
    // Emitted outside the block above, so a listener that asks for the state again does not meet a
    // lock held by this call.
    manager.emit_changed(snapshot);
    return snapshot;
}

Result<LocalModelsSnapshot> local_models_disable(LocalModelManager& manager) {
    LocalModelsSnapshot snapshot;
    {
        ORVI_TRY(auto guard, manager.state().lock());
        ModelState& state = *guard;
        // A default PersistedState replaces everything saved, not just the enabled flag. It is
        // written to disk before memory changes, so a failed write leaves the state as it was.
        const PersistedState off{};
        ORVI_CHECK(save_local_models_state(manager.state_file(), off));
        state.take_persisted(off);
        for (auto& [id, job] : state.downloads) {
            // Plain downloads continue; only those that would have activated their model are
            // cancelled.
            if (!job.activate) continue;
            job.activate = false;
            job.cancelled->store(true);
            job.cancel_signal->cancel();
        }
        state.generation += 1;
        // Running jobs still need the engine model, so it is dropped here only when there are
        // none.
        if (state.active_jobs == 0) state.loaded.reset();
        snapshot = manager.build_snapshot(state);
    }
    manager.emit_changed(snapshot);
    return snapshot;
}

// Stops all downloads, including those that local_models_disable would let continue, and emits no
// snapshot. If the lock cannot be taken, it returns without doing anything.
void shut_down_local_models(LocalModelManager& manager) {
    std::shared_ptr<LoadedModel> unloaded;
    {
        auto guard = manager.state().lock();
        if (!guard) return;
        (*guard)->exit_counter += 1;
        for (auto& [id, job] : (*guard)->downloads) {
            job.cancelled->store(true);
            job.cancel_signal->cancel();
        }
        // With jobs still active the model stays in the state, because they may be using it.
        if ((*guard)->active_jobs == 0) unloaded = std::move((*guard)->loaded);
    }
    unloaded.reset();  // the engine model is freed outside the lock
}

}  // namespace orvi::local_models
