// Settings state: load, save, reset and the legacy store copy; see the header.
#include "settings_state/detail/settings_state.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/ignore_result.hpp"
#include "settings_state/detail/atomic_write.hpp"
#include "settings_state/detail/settings_document.hpp"
#include "settings_state/detail/settings_merge.hpp"
#include "settings_state/detail/settings_upgrade.hpp"

namespace orvi::settings_state {
namespace {

namespace fs = std::filesystem;

enum class Presence { Missing, Present, Unknown };

Presence presence(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) return Presence::Missing;
    if (ec) return Presence::Unknown;
    return Presence::Present;
}

bool file_exists(const fs::path& path) { return presence(path) == Presence::Present; }

Status check_window_value(const Json& value) {
    if (!value.is_object() || compact_size_bytes(value) > kMaxDocumentSizeBytes) return fail(kInvalidSettingsText);
    return {};
}

bool is_current_document(const Json& document) {
    if (!document.is_object()) return false;
    auto it = document.find("version");
    return it != document.end() && is_unsigned_integer(*it, kSchemaVersion);
}

}  // namespace

SettingsState::SettingsState(const platform::KnownFolders& folders, shell::StoreRegistry& stores,
                             platform::RandomSource& random)
    : folders_(folders), stores_(stores), random_(random) {}

Result<fs::path> SettingsState::config_folder() const {
    return platform::app_folder(folders_, platform::KnownFolder::RoamingAppData);
}

Result<Json> SettingsState::load_typing_settings() {
    ORVI_TRY(auto io, io_lock_.lock());
    // Only the first load (set-up's, before any window exists) may take the store's entry.
    const StoreEntry entry = std::exchange(store_entry_adoptable_, false) ? StoreEntry::Adopt : StoreEntry::Ignore;
    return load_locked(entry);
}

Result<Json> SettingsState::load_locked(StoreEntry entry) {
    {
        ORVI_TRY(auto cache, cache_.lock());
        if (cache->has_value()) return **cache;
    }
    ORVI_TRY(auto store, read_typing_settings_file());
    ORVI_TRY(Json stored, migrate_typing_settings(*store, entry));
    ORVI_TRY(Json upgraded, upgrade_typing_settings(stored));
    ORVI_TRY(fs::path folder, config_folder());
    const bool has_file = file_exists(folder / kSettingsFileName);

    if (!json::same_value(upgraded, stored)) {
        ORVI_CHECK(save_typing_settings(*store, upgraded));
    } else if (is_current_document(upgraded)) {
        if (has_file) {
            cache_typing_settings(upgraded);
        } else {
            ORVI_CHECK(save_typing_settings(*store, upgraded));
        }
    } else if (has_file) {
        cache_typing_settings(upgraded);
    } else if (entry == StoreEntry::Adopt && store->get(kStoreSettingsKey)) {
        // An earlier document the front end still converts: kept in the file, so that later
        // loads, which never read the store's entry, still find it.
        ORVI_CHECK(save_typing_settings(*store, upgraded));
    }
    return upgraded;
}

Result<std::shared_ptr<shell::Store>> SettingsState::read_typing_settings_file() {
    ORVI_TRY(fs::path folder, config_folder());
    const fs::path store_path = folder / kStoreFileName;
    if (!file_exists(folder / kSettingsFileName) && file_exists(store_path)) {
        // Checked before the store opens it, so a damaged file is never loaded or rewritten.
        ORVI_TRY(std::string text, files::read_file(store_path));
        if (!json::parse(text)) return fail(kDamagedText);
    }
    shell::StoreOptions options;
    options.auto_save = shell::AutoSave::AfterDelay;
    options.auto_save_delay_ms = std::chrono::milliseconds(100);
    return stores_.open(store_path, options);
}

Result<Json> SettingsState::migrate_typing_settings(shell::Store& store, StoreEntry entry) {
    ORVI_TRY(fs::path folder, config_folder());
    const fs::path file = folder / kSettingsFileName;
    // Pages may write the store, so its entry is never taken after set-up.
    if (!file_exists(file)) {
        if (entry == StoreEntry::Ignore) return Json::object();
        return store.get(kStoreSettingsKey).value_or(Json::object());
    }

    ORVI_TRY(std::string text, files::read_file(file));
    auto parsed = json::parse(text);
    if (!parsed) return fail(kDamagedText);
    if (!parsed->is_object()) return fail(kInvalidFileText);
    auto settings = parsed->find(kStoreSettingsKey);
    if (settings == parsed->end() || !settings->is_object()) return fail(kInvalidFileText);

    Json document = std::move(*settings);
    auto stored_entry = store.get(kStoreSettingsKey);
    if (!stored_entry || !json::same_value(*stored_entry, document)) store.set(kStoreSettingsKey, document);
    return document;
}

Status SettingsState::save_typing_settings(shell::Store& store, const Json& document) {
    ORVI_TRY(fs::path folder, config_folder());
    Json mirror = Json::object();
    for (auto& [key, value] : store.entries()) mirror[key] = std::move(value);
    mirror[kStoreSettingsKey] = document;
    ORVI_CHECK(write_file_atomically(folder, mirror, random_));
    store.set(kStoreSettingsKey, document);
    cache_typing_settings(document);
    return {};
}

void SettingsState::cache_typing_settings(Json document) {
    auto cache = cache_.lock();
    if (!cache) return;  // a poisoned cache stays as it is
    **cache = std::move(document);
}

Result<Json> SettingsState::save_typing_settings_merged(const Json& base, const Json& value) {
    ORVI_CHECK(check_window_value(value));
    ORVI_TRY(auto io, io_lock_.lock());
    ORVI_TRY(auto store, read_typing_settings_file());
    ORVI_TRY(Json merged, migrate_typing_settings(*store, StoreEntry::Ignore));
    if (merged.is_object()) {
        auto version = unsigned_version(merged);
        if (version && *version > kSchemaVersion) return fail(kNewerStoredText);
    }
    ORVI_CHECK(check_settings_conflict(merged, base, value));
    ORVI_TRY(Json upgraded, upgrade_typing_settings(std::move(merged)));
    if (!is_current_document(upgraded)) return fail(kInvalidVersionText);
    ORVI_CHECK(save_typing_settings(*store, upgraded));
    return upgraded;
}

Result<Json> SettingsState::reset_typing_settings(const Json& value) {
    ORVI_CHECK(check_window_value(value));
    ORVI_TRY(Json document, upgrade_typing_settings(value));
    if (!is_current_document(document)) return fail(kInvalidVersionText);
    ORVI_TRY(auto io, io_lock_.lock());
    ORVI_TRY(auto store, read_typing_settings_file());
    ORVI_TRY(fs::path folder, config_folder());
    Json file = Json::object();
    file[kStoreSettingsKey] = document;
    ORVI_CHECK(write_file_atomically(folder, file, random_));
    cache_typing_settings(document);
    store->clear();
    store->set(kStoreSettingsKey, document);
    ORVI_CHECK(store->save());
    return document;
}

void SettingsState::migrate_legacy_settings_store() {
    auto roaming = folders_.resolve(platform::KnownFolder::RoamingAppData);
    if (!roaming) return;
    const fs::path old_file = *roaming / kLegacyAppIdentifier / kStoreFileName;
    const fs::path new_folder = *roaming / platform::kAppIdentifier;
    const fs::path new_file = new_folder / kStoreFileName;
    if (presence(old_file) != Presence::Present) return;

    auto io = io_lock_.lock();
    if (!io) return;
    // Only while this product has no store of its own: an existing one (readable or not)
    // holds entries such as "settings.backup" and "systemColors" that a copy would destroy.
    if (presence(new_file) != Presence::Missing) return;
    auto open_store = stores_.find(new_file);
    if (open_store && open_store->size() > 0) return;  // entries not yet written

    auto bytes = files::read_file(old_file);
    if (!bytes) return;
    if (!files::create_folders(new_folder)) return;
    if (!files::write_atomic(new_file, *bytes)) return;
    // The store opened by the first load read no file; it takes the copy so that its next
    // save does not write the empty state back over it.
    if (open_store) ignore_result(open_store->reload(), "a store that cannot be read keeps its last state");
    // The copied document is taken over now; no later load reads the store's entry.
    ignore_result(load_locked(StoreEntry::Adopt), "a document that cannot be loaded keeps the defaults");
}

void SettingsState::remove_stale_temporaries() {
    auto folder = config_folder();
    if (!folder) return;
    auto io = io_lock_.lock();
    if (!io) return;
    // Saves hold the I/O lock, so no temporary of this process is in flight now.
    std::error_code ec;
    for (auto it = fs::directory_iterator(*folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (is_settings_temporary_name(name) && it->symlink_status(type_ec).type() == fs::file_type::regular)
            fs::remove(it->path(), type_ec);
    }
    files::remove_stale_temporaries(*folder);
}

Result<Json> load_settings_snapshot(SettingsState& state) {
    ORVI_TRY(Json document, state.load_typing_settings());
    if (!is_current_document(document)) return fail(kNotSetUpText);
    return document;
}

Result<Json> load_settings_snapshot(shell::Shell& shell) {
    auto state = shell.state().try_get<SettingsState>();
    if (!state) return fail(kNotInitializedText);
    return load_settings_snapshot(*state);
}

}  // namespace orvi::settings_state
