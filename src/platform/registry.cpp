/*
 * Keeps registry-style keys and typed values in an in-memory hive and offers them through two
 * backends that answer with registry status codes. MemoryHive does no locking, so each backend
 * holds its mutex for the whole of an operation. The simulated backend keeps one hive alive and
 * can be told to fail chosen operations before the hive is touched. The file backend keeps no hive
 * between calls: it loads the JSON file into a local hive, answers from it or edits it, and writes
 * the whole document back after a change.
 */
#include "platform/detail/registry.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "base/unicode.hpp"

namespace orvi::platform {

namespace {

// Builds the form under which keys_ stores a key: ASCII letters lowered and trailing backslashes
// dropped, so "Software\App\" becomes "software\app". Every subkey given to MemoryHive passes
// through here, because a raw spelling would miss the stored key. Leading or doubled inner
// backslashes stay and make a different key.
std::string key_name(std::string_view subkey) {
    std::string out = unicode::ascii_lower(subkey);
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

// These words become the "type" field in the JSON form. MemoryHive::from_json compares against the
// same literals, so a change here must be made there too or stored values stop loading.
const char* type_word(RegistryType type) {
    switch (type) {
        case RegistryType::String: return "REG_SZ";
        case RegistryType::ExpandString: return "REG_EXPAND_SZ";
        case RegistryType::Dword: return "REG_DWORD";
    }
    // Reached only by a value outside the three cases, which is then written as a plain string
    // type.
    return "REG_SZ";
}

}  // namespace

// An empty result covers both a missing key and a missing value; has_key tells the two apart.
std::optional<RegistryValue> MemoryHive::value(std::string_view subkey, std::string_view name) const {
    auto key = keys_.find(key_name(subkey));
    if (key == keys_.end()) return std::nullopt;
    auto found = key->second.find(name);
    if (found == key->second.end()) return std::nullopt;
    return found->second;
}

bool MemoryHive::has_key(std::string_view subkey) const { return keys_.count(key_name(subkey)) > 0; }

// Adds the missing parts of the path. A key that already exists keeps its values, since
// try_emplace does nothing for it.
void MemoryHive::create_key(std::string_view subkey) {
    // Parents exist with their children.
    std::string name = key_name(subkey);
    // For "a\b\c" the separators at 1 and 3 create "a" and "a\b"; the full name follows after the
    // loop.
    for (std::size_t pos = name.find('\\'); pos != std::string::npos; pos = name.find('\\', pos + 1)) {
        keys_.try_emplace(name.substr(0, pos));
    }
    keys_.try_emplace(name);
}

// Going through create_key brings in the parents, which operator[] alone would not do. An existing
// value of that name is replaced, type included.
void MemoryHive::set(std::string_view subkey, std::string_view name, RegistryValue value) {
    create_key(subkey);
    keys_[key_name(subkey)].insert_or_assign(std::string(name), std::move(value));
}

// The key stays even when its last value goes, so has_key still answers true for it.
bool MemoryHive::erase(std::string_view subkey, std::string_view name) {
    auto key = keys_.find(key_name(subkey));
    if (key == keys_.end()) return false;
    auto found = key->second.find(name);
    if (found == key->second.end()) return false;
    key->second.erase(found);
    return true;
}

Json MemoryHive::to_json() const {
    Json out = Json::object();
    for (const auto& [key, values] : keys_) {
        Json entries = Json::object();
        for (const auto& [name, value] : values) {
            Json entry = {{"type", type_word(value.type)}};
            // The kind of JSON data must fit the type word: from_json wants an unsigned number for
            // REG_DWORD and a string for the other two, and skips a mismatch.
            if (value.type == RegistryType::Dword) {
                entry["data"] = value.number;
            } else {
                entry["data"] = value.text;
            }
            entries[name] = std::move(entry);
        }
        out[key] = std::move(entries);
    }
    return out;
}

// Reads the layout that to_json writes. A document that is not an object gives an empty hive, and
// entries with an unknown type word or unfitting data are left out without an error.
MemoryHive MemoryHive::from_json(const Json& document) {
    MemoryHive hive;
    if (!document.is_object()) return hive;
    for (const auto& [key, values] : document.items()) {
        hive.create_key(key);
        // The key was created just before this test, so it exists without values when its content
        // is not an object.
        if (!values.is_object()) continue;
        for (const auto& [name, entry] : values.items()) {
            if (!entry.is_object()) continue;
            const std::string type = entry.value("type", "");
            const Json data = entry.value("data", Json());
            // A negative or fractional number is not unsigned, so REG_DWORD with data -1 is left
            // out.
            if (type == "REG_DWORD" && data.is_number_unsigned()) {
                hive.set(key, name, RegistryValue::dword(data.get<std::uint32_t>()));
            } else if ((type == "REG_SZ" || type == "REG_EXPAND_SZ") && data.is_string()) {
                hive.set(key, name,
                         RegistryValue{type == "REG_SZ" ? RegistryType::String : RegistryType::ExpandString,
                                       data.get<std::string>(), 0});
            }
        }
    }
    return hive;
}

// ---- simulated ----

long SimulatedRegistry::failure(Op op) const {
    // Zero stands for no failure, which lets callers test the result directly in an if. The caller
    // must already hold mutex_, as fail() changes the same map.
    auto it = failures_.find(op);
    return it == failures_.end() ? 0 : it->second;
}

long SimulatedRegistry::query_value(std::string_view subkey, std::string_view name, RegistryValue& out) const {
    std::lock_guard<std::mutex> lk(mutex_);
    // A set failure wins even when the value exists, and out then keeps its old content.
    if (long status = failure(Op::Query)) return status;
    auto found = hive_.value(subkey, name);
    if (!found) return kRegistryFileNotFound;
    out = *found;
    return kRegistrySuccess;
}

long SimulatedRegistry::create_key(std::string_view subkey) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (long status = failure(Op::CreateKey)) return status;
    hive_.create_key(subkey);
    return kRegistrySuccess;
}

long SimulatedRegistry::set_value(std::string_view subkey, std::string_view name, const RegistryValue& value) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (long status = failure(Op::SetValue)) return status;
    // MemoryHive::set would create the missing key by itself, so this test is what makes a write
    // to an absent key fail. Callers have to use create_key first.
    if (!hive_.has_key(subkey)) return kRegistryFileNotFound;
    hive_.set(subkey, name, value);
    return kRegistrySuccess;
}

long SimulatedRegistry::open_key(std::string_view subkey) const {
    std::lock_guard<std::mutex> lk(mutex_);
    if (long status = failure(Op::OpenKey)) return status;
    return hive_.has_key(subkey) ? kRegistrySuccess : kRegistryFileNotFound;
}

long SimulatedRegistry::delete_value(std::string_view subkey, std::string_view name) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (long status = failure(Op::DeleteValue)) return status;
    return hive_.erase(subkey, name) ? kRegistrySuccess : kRegistryFileNotFound;
}

// A failure stays in force for later calls of that operation until it is replaced, or cleared with
// status 0.
void SimulatedRegistry::fail(Op op, long status) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (status == 0) {
        failures_.erase(op);
    } else {
        failures_[op] = status;
    }
}

// Like get, this reaches the hive without consulting failures_, so state can be prepared or
// inspected while operations are set to fail. It also creates the key if needed.
void SimulatedRegistry::put(std::string_view subkey, std::string_view name, RegistryValue value) {
    std::lock_guard<std::mutex> lk(mutex_);
    hive_.set(subkey, name, std::move(value));
}

std::optional<RegistryValue> SimulatedRegistry::get(std::string_view subkey, std::string_view name) const {
    std::lock_guard<std::mutex> lk(mutex_);
    return hive_.value(subkey, name);
}

// ---- file ----

FileRegistry::FileRegistry(std::filesystem::path file) : file_(std::move(file)) {}

long FileRegistry::load(MemoryHive& hive) const {
    std::error_code ec;
    // A false result has two meanings: a missing file is a valid empty hive, while a failed lookup
    // sets ec and is returned as an error.
    if (!std::filesystem::exists(file_, ec)) {
        hive = MemoryHive();
        return ec ? (ec.value() ? ec.value() : kRegistryAccessDenied) : kRegistrySuccess;
    }
    auto text = files::read_file(file_);
    if (!text) return kRegistryAccessDenied;
    auto document = json::parse(text.value());
    // A damaged hive is never overwritten: every access fails until it is repaired.
    if (!document || !document->is_object()) return 1009;  // ERROR_BADDB
    hive = MemoryHive::from_json(document.value());
    return kRegistrySuccess;
}

// Replaces the whole document, so the hive passed in must be one that load filled. Folders come
// first so that the first write to a new location can succeed.
long FileRegistry::store(const MemoryHive& hive) {
    if (!files::create_folders(file_.parent_path())) return kRegistryAccessDenied;
    if (!files::write_atomic(file_, json::pretty(hive.to_json()))) return kRegistryAccessDenied;
    return kRegistrySuccess;
}

long FileRegistry::query_value(std::string_view subkey, std::string_view name, RegistryValue& out) const {
    std::lock_guard<std::mutex> lk(mutex_);
    MemoryHive hive;
    if (long status = load(hive)) return status;
    auto found = hive.value(subkey, name);
    if (!found) return kRegistryFileNotFound;
    out = *found;
    return kRegistrySuccess;
}

long FileRegistry::create_key(std::string_view subkey) {
    std::lock_guard<std::mutex> lk(mutex_);
    MemoryHive hive;
    if (long status = load(hive)) return status;
    // Returning before store keeps repeated creation of the same key from rewriting the file.
    if (hive.has_key(subkey)) return kRegistrySuccess;
    hive.create_key(subkey);
    return store(hive);
}

long FileRegistry::set_value(std::string_view subkey, std::string_view name, const RegistryValue& value) {
    // The lock spans load, change and store. Releasing it in between would let another call on
    // this object store its own change, which this one would then overwrite.
    std::lock_guard<std::mutex> lk(mutex_);
    MemoryHive hive;
    if (long status = load(hive)) return status;
    if (!hive.has_key(subkey)) return kRegistryFileNotFound;
    hive.set(subkey, name, value);
    return store(hive);
}

long FileRegistry::open_key(std::string_view subkey) const {
    std::lock_guard<std::mutex> lk(mutex_);
    MemoryHive hive;
    if (long status = load(hive)) return status;
    return hive.has_key(subkey) ? kRegistrySuccess : kRegistryFileNotFound;
}

long FileRegistry::delete_value(std::string_view subkey, std::string_view name) {
    std::lock_guard<std::mutex> lk(mutex_);
    MemoryHive hive;
    if (long status = load(hive)) return status;
    // Nothing was removed, so the file is left as it is.
    if (!hive.erase(subkey, name)) return kRegistryFileNotFound;
    return store(hive);
}

}  // namespace orvi::platform
