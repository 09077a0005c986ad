// Key-value store: one JSON object of entries per file, opened once per file for the whole
// process (the same canonical path answers the same store, with the options it was first
// opened with). Changes are saved automatically a short delay after the last change
// (several changes within the delay give one save), or only by `save()` when automatic
// saving is off. Saves replace the file atomically with two-space indented JSON.
//
// Invariants:
// - A store exists only for a file that was missing (empty store) or held a JSON object;
//   a file that cannot be parsed is never opened and never written.
// - `revision` counts changes; a save writes a snapshot of one revision and records it, so
//   the store is clean when the saved revision is the latest one.
// - Lock order: a store's save lock, then its data lock; the registry's scheduler lock is
//   never held while a store lock is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace orvi::shell {

enum class AutoSave { Off, AfterDelay };

struct StoreOptions {
    AutoSave auto_save = AutoSave::AfterDelay;
    std::chrono::milliseconds auto_save_delay_ms{100};
};

class SaveScheduler;

class Store : public std::enable_shared_from_this<Store> {
public:
    Store(std::filesystem::path path, StoreOptions options, Json entries, std::weak_ptr<SaveScheduler> scheduler);

    const std::filesystem::path& path() const { return path_; }
    const StoreOptions& options() const { return options_; }

    std::optional<Json> get(std::string_view key) const;
    bool has(std::string_view key) const;
    std::vector<std::string> keys() const;
    std::vector<std::pair<std::string, Json>> entries() const;
    std::size_t size() const;

    void set(std::string key, Json value);
    // Answers whether the key was there.
    bool remove(std::string_view key);
    void clear();

    // Reads the file again (missing: empty). On an error the entries stay as they were.
    Status reload();
    // Writes the entries now.
    Status save();
    // Writes when there are changes not yet saved.
    Status save_if_changed();

    // Completed writes of the file, and whether changes are waiting to be saved.
    std::uint64_t save_count() const;
    bool has_unsaved_changes() const;

private:
    void changed_locked();
    // Moves the automatic save to "now + delay"; call without holding the data lock.
    void schedule_save();

    const std::filesystem::path path_;
    const StoreOptions options_;
    std::weak_ptr<SaveScheduler> scheduler_;

    std::mutex save_mutex_;
    mutable std::mutex mutex_;
    Json entries_;
    std::uint64_t revision_ = 0;
    std::uint64_t saved_revision_ = 0;
    std::uint64_t save_count_ = 0;
};

// Reads a store file: missing gives an empty object; anything but a JSON object is the error
// "failed to parse store file {path}: {message}".
Result<Json> read_store_file(const std::filesystem::path& path);

class StoreRegistry {
public:
    // Relative paths given to `open` are taken below `base_folder` (or the working folder
    // when it is empty). Save delays are measured on `clock`.
    explicit StoreRegistry(std::filesystem::path base_folder = {},
                           const MonotonicClock& clock = system_monotonic_clock());
    // Stops the timer and saves every store with unsaved changes.
    ~StoreRegistry();
    StoreRegistry(const StoreRegistry&) = delete;
    StoreRegistry& operator=(const StoreRegistry&) = delete;

    // The one store of that file; opened (and its file read) on the first call.
    Result<std::shared_ptr<Store>> open(const std::filesystem::path& path, StoreOptions options = {});
    // The store already open for that file, if any.
    std::shared_ptr<Store> find(const std::filesystem::path& path) const;
    // Saves every store with unsaved changes; answers the first error.
    Status save_all();

    std::filesystem::path canonical(const std::filesystem::path& path) const;

private:
    std::filesystem::path base_folder_;
    std::shared_ptr<SaveScheduler> scheduler_;
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
};

}  // namespace orvi::shell
