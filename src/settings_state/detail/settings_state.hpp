// Settings state: the core's one keeper of the typing settings document.
//
// Two copies are kept in step in the configuration folder (de.orvi.typing in the roaming
// application folder): typing-settings.json, the copy the core trusts (every store entry, the
// document under "settings"), and the entry "settings" of the key-value store settings.json.
// A process-wide cache answers every load after the first one that found or wrote the file.
//
// Invariants:
// - After every successful save or reset, typing-settings.json, the store entry "settings"
//   and the cache hold the same document; a failed save changes none of them (a reset whose
//   final store save fails keeps the new file and cache).
// - The file is only ever replaced by an atomic rename, so it holds the old or the new text.
// - A damaged settings.json is never opened (so never rewritten) while typing-settings.json
//   is missing; a damaged typing-settings.json is never touched.
// - The store's "settings" entry stands in for a missing typing-settings.json only in the
//   first load and in the earlier product's store copy, both during set-up; later loads and
//   saves treat a missing file as an empty document, whatever a page wrote to the store.
//   Pages never set that entry (`kCoreSettingsEntry`), so at set-up it holds only what this
//   core or the earlier product wrote.
// - Lock order: the I/O lock, then the cache lock or the store's own lock. Load, save, reset
//   and the legacy store copy hold the I/O lock for their whole run.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace orvi::settings_state {

inline constexpr const char* kStoreFileName = "settings.json";
inline constexpr const char* kStoreSettingsKey = "settings";
// The store entry the pages' store commands may read but not set.
inline const shell::CoreStoreEntry kCoreSettingsEntry{kStoreFileName, kStoreSettingsKey};
// The earlier product's folder in the roaming application folder.
inline constexpr const char* kLegacyAppIdentifier = "de.kestin.varrowdesk";
inline constexpr const char* kNotInitializedText = "settings state is not initialized";

class SettingsState {
public:
    // The three facilities must outlive the state.
    SettingsState(const platform::KnownFolders& folders, shell::StoreRegistry& stores, platform::RandomSource& random);

    // The current document: the cached one, or read, upgraded and (when it changed or the
    // file is missing) saved. An empty store without a file gives the empty object, uncached.
    Result<Json> load_typing_settings();

    // The save path of a window: `value` merged into the stored document relative to `base`,
    // upgraded and saved. Answers the saved document.
    Result<Json> save_typing_settings_merged(const Json& base, const Json& value);

    // Replaces everything: the file holds {"settings": value} alone, the store only "settings".
    Result<Json> reset_typing_settings(const Json& value);

    // Copies the earlier product's store file into place while this product has none yet,
    // and takes its document over. Never fails; every problem ends the step quietly.
    void migrate_legacy_settings_store();

    // Removes temporaries of settings saves that a killed process left in the folder.
    void remove_stale_temporaries();

    Result<std::filesystem::path> config_folder() const;
    // The key-value stores the settings file lives among (others write their keys there too).
    shell::StoreRegistry& stores() const { return stores_; }

    // The I/O lock, exposed so tests can poison it as a failed holder would.
    PoisonableLock& io_lock() { return io_lock_; }

private:
    // Whether a missing typing-settings.json is stood in for by the store's entry: only
    // during set-up, since pages can write the store.
    enum class StoreEntry { Adopt, Ignore };

    Result<Json> load_locked(StoreEntry entry);
    Result<std::shared_ptr<shell::Store>> read_typing_settings_file();
    Result<Json> migrate_typing_settings(shell::Store& store, StoreEntry entry);
    Status save_typing_settings(shell::Store& store, const Json& document);
    void cache_typing_settings(Json document);

    const platform::KnownFolders& folders_;
    shell::StoreRegistry& stores_;
    platform::RandomSource& random_;
    PoisonableLock io_lock_;
    bool store_entry_adoptable_ = true;  // under the I/O lock
    Poisonable<std::optional<Json>> cache_;
};

// The one reader of settings for the rest of the core: a copy of the current document, or
// "Öffne Orvi Daruza, um die Einrichtung der Einstellungen abzuschließen." when it is not a
// version 9 document (as before the first save).
Result<Json> load_settings_snapshot(SettingsState& state);
// As above, with the state found among the shell's managed states.
Result<Json> load_settings_snapshot(shell::Shell& shell);

}  // namespace orvi::settings_state
