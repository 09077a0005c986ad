// The key-value store commands of the pages ("plugin:store|load", get, set, save, …) over the
// process's store registry. A page loads a store by a plain file name inside the program's data
// folder and then addresses it by the resource id `load` answered.
//
// Invariants:
// - Only plain file names reach the registry: no separators, no "." or "..", no absolute path,
//   so a page can never name a file outside the data folder; and only the store files the
//   program names, since the same folder holds files that are no stores of the pages (the
//   settings file the core trusts, the credentials fallback with its secrets).
// - A page never writes an entry the core keeps (the settings store's "settings", which stands
//   in for a missing settings file at set-up): `set` of such a key is refused from every window.
// - A resource id belongs to the window that loaded it; another window's id is refused as
//   unknown. One window loading the same file again gets the same id, so the table stays as
//   small as the set of (window, file) pairs.
// - Which window may call which command is decided before these handlers run (the shell's
//   access table); this file does not widen it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/detail/invocation.hpp"
#include "shell/detail/kv_store.hpp"

namespace orvi::shell {

// The file name itself when it is a plain name; else the error
// "The store file must be a plain file name inside the program's data folder: {path}".
Result<std::string> store_file_name(std::string_view path);

// The store's options as a page gives them ({"autoSave": false | true | milliseconds}).
Result<StoreOptions> store_options_from(const Json& options);

// An entry of a page store that only the core writes.
struct CoreStoreEntry {
    std::string file;  // plain file name
    std::string key;
};

class StorePlugin {
public:
    // `data_folder` is the folder the registry resolves plain names in (empty: unknown, and
    // every load is refused); `store_files` are the names the pages may open there, and
    // `core_entries` the entries of those files that pages may read but not set.
    StorePlugin(StoreRegistry& stores, std::filesystem::path data_folder, std::vector<std::string> store_files,
                std::vector<CoreStoreEntry> core_entries = {});

    // Answers "plugin:store|…" invocations; false (unanswered) for any other name.
    bool handle(Invocation& invocation);

    // The command without its "plugin:store|" prefix, for the calling window.
    Result<Json> run(std::string_view command, const Json& args, const std::string& window_label);

private:
    struct Resource {
        std::string window_label;
        std::string file;
        std::shared_ptr<Store> store;
    };

    Result<std::uint64_t> load(const Json& args, const std::string& window_label);
    Result<Json> get_store(const Json& args, const std::string& window_label);
    Result<Resource> resource(const Json& args, const std::string& window_label) const;
    // The plain file name of a store the pages may open, or the error.
    Result<std::string> page_store_name(const Json& args, std::string_view command) const;
    bool is_core_entry(const std::string& file, const std::string& key) const;
    std::uint64_t resource_id_for(const std::string& window_label, const std::string& file,
                                  const std::shared_ptr<Store>& store);

    StoreRegistry& stores_;
    const std::filesystem::path data_folder_;
    const std::vector<std::string> store_files_;
    const std::vector<CoreStoreEntry> core_entries_;

    mutable std::mutex mutex_;
    std::map<std::uint64_t, Resource> resources_;
    std::uint64_t next_id_ = 1;
};

}  // namespace orvi::shell
