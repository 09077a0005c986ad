#include "shell/detail/store_plugin.hpp"

#include <algorithm>
#include <limits>

namespace orvi::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "plugin:store|";

Result<std::string> text_arg(const Json& args, const char* name, std::string_view command) {
    if (!args.is_object() || !args.contains(name) || !args[name].is_string()) {
        return fail("store|" + std::string(command) + ": the argument `" + name + "` must be a text");
    }
    return args[name].get<std::string>();
}

}  // namespace

Result<std::string> store_file_name(std::string_view path) {
    const bool plain = !path.empty() && path != "." && path != ".." &&
                       path.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
    if (!plain) {
        return fail("The store file must be a plain file name inside the program's data folder: " + std::string(path));
    }
    return std::string(path);
}

Result<StoreOptions> store_options_from(const Json& options) {
    StoreOptions out;
    if (options.is_null()) return out;
    if (!options.is_object()) return fail("store|load: the argument `options` must be an object");
    const auto found = options.find("autoSave");
    if (found == options.end() || found->is_null()) return out;
    if (found->is_boolean()) {
        if (!found->get<bool>()) out.auto_save = AutoSave::Off;
        return out;
    }
    if (found->is_number_unsigned() || (found->is_number_integer() && found->get<std::int64_t>() >= 0)) {
        const auto ms = found->get<std::uint64_t>();
        if (ms <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            out.auto_save_delay_ms = std::chrono::milliseconds(ms);
            return out;
        }
    }
    return fail("store|load: `autoSave` must be true, false or a number of milliseconds");
}

StorePlugin::StorePlugin(StoreRegistry& stores, fs::path data_folder, std::vector<std::string> store_files,
                         std::vector<CoreStoreEntry> core_entries)
    : stores_(stores),
      data_folder_(std::move(data_folder)),
      store_files_(std::move(store_files)),
      core_entries_(std::move(core_entries)) {}

Result<std::string> StorePlugin::page_store_name(const Json& args, std::string_view command) const {
    ORVI_TRY(std::string path, text_arg(args, "path", command));
    ORVI_TRY(std::string name, store_file_name(path));
    if (std::find(store_files_.begin(), store_files_.end(), name) == store_files_.end()) {
        return fail("The file " + name + " is not a store of this program.");
    }
    return name;
}

bool StorePlugin::is_core_entry(const std::string& file, const std::string& key) const {
    return std::any_of(core_entries_.begin(), core_entries_.end(),
                       [&](const CoreStoreEntry& entry) { return entry.file == file && entry.key == key; });
}

bool StorePlugin::handle(Invocation& invocation) {
    const std::string_view name = invocation.command;
    if (!name.starts_with(kPrefix)) return false;
    auto answer = run(name.substr(kPrefix.size()), invocation.args, invocation.window_label);
    if (!answer) {
        invocation.reply.reject(OrderedJson(answer.error()));
    } else {
        invocation.reply.resolve(OrderedJson(*answer));
    }
    return true;
}

Result<std::uint64_t> StorePlugin::load(const Json& args, const std::string& window_label) {
    ORVI_TRY(std::string name, page_store_name(args, "load"));
    ORVI_TRY(StoreOptions options, store_options_from(args.is_object() ? args.value("options", Json()) : Json()));
    if (data_folder_.empty()) return fail("The program's data folder is unknown, so no store can be opened.");
    ORVI_TRY(std::shared_ptr<Store> store, stores_.open(data_folder_ / name, options));
    return resource_id_for(window_label, name, store);
}

Result<Json> StorePlugin::get_store(const Json& args, const std::string& window_label) {
    ORVI_TRY(std::string name, page_store_name(args, "get_store"));
    if (data_folder_.empty()) return Json();
    auto store = stores_.find(data_folder_ / name);
    if (!store) return Json();
    return Json(resource_id_for(window_label, name, store));
}

std::uint64_t StorePlugin::resource_id_for(const std::string& window_label, const std::string& file,
                                           const std::shared_ptr<Store>& store) {
    std::lock_guard<std::mutex> lk(mutex_);
    for (const auto& [id, entry] : resources_) {
        if (entry.window_label == window_label && entry.store == store) return id;
    }
    const std::uint64_t id = next_id_++;
    resources_.emplace(id, Resource{window_label, file, store});
    return id;
}

Result<StorePlugin::Resource> StorePlugin::resource(const Json& args, const std::string& window_label) const {
    const Json rid = args.is_object() ? args.value("rid", Json()) : Json();
    if (!rid.is_number_unsigned() && !(rid.is_number_integer() && rid.get<std::int64_t>() >= 0)) {
        return fail(std::string("the argument `rid` must be a resource id"));
    }
    const auto id = rid.get<std::uint64_t>();
    std::lock_guard<std::mutex> lk(mutex_);
    const auto found = resources_.find(id);
    if (found == resources_.end() || found->second.window_label != window_label) {
        return fail("resource id " + std::to_string(id) + " is invalid");
    }
    return found->second;
}

Result<Json> StorePlugin::run(std::string_view command, const Json& args, const std::string& window_label) {
    if (command == "load") {
        ORVI_TRY(std::uint64_t id, load(args, window_label));
        return Json(id);
    }
    if (command == "get_store") return get_store(args, window_label);

    ORVI_TRY(Resource opened, resource(args, window_label));
    const std::shared_ptr<Store>& store = opened.store;
    if (command == "get") {
        ORVI_TRY(std::string key, text_arg(args, "key", command));
        auto value = store->get(key);
        return Json::array({value ? *value : Json(), value.has_value()});
    }
    if (command == "set") {
        ORVI_TRY(std::string key, text_arg(args, "key", command));
        if (is_core_entry(opened.file, key)) {
            return fail("The entry " + key + " of " + opened.file + " is written by the program itself, not by a page.");
        }
        store->set(std::move(key), args.value("value", Json()));
        return Json();
    }
    if (command == "has") {
        ORVI_TRY(std::string key, text_arg(args, "key", command));
        return Json(store->has(key));
    }
    if (command == "delete") {
        ORVI_TRY(std::string key, text_arg(args, "key", command));
        return Json(store->remove(key));
    }
    if (command == "clear" || command == "reset") {
        // No store of ours has defaults, so a reset empties it as a clear does.
        store->clear();
        return Json();
    }
    if (command == "keys") return Json(store->keys());
    if (command == "length") return Json(store->size());
    if (command == "values" || command == "entries") {
        Json out = Json::array();
        for (auto& [key, value] : store->entries()) {
            out.push_back(command == "values" ? std::move(value) : Json::array({key, std::move(value)}));
        }
        return out;
    }
    if (command == "reload") {
        ORVI_CHECK(store->reload());
        return Json();
    }
    if (command == "save") {
        ORVI_CHECK(store->save());
        return Json();
    }
    return fail("command plugin:store|" + std::string(command) + " not found");
}

}  // namespace orvi::shell
