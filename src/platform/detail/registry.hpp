// The per-user registry: keys named by backslash paths ("Software\orvi\Orvi Daruza") holding
// named values of a type (text, expandable text, 32-bit number). Operations answer the
// Windows status numbers the callers' algorithms speak: 0 success, 2 (file not found) for a
// missing key or value, other numbers for failures (5 access denied, or the system's errno).
// `FileRegistry` keeps the hive as one JSON file replaced atomically on every change;
// `SimulatedRegistry` keeps it in memory and can be told to fail an operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace orvi::platform {

inline constexpr long kRegistrySuccess = 0;
inline constexpr long kRegistryFileNotFound = 2;
inline constexpr long kRegistryPathNotFound = 3;
inline constexpr long kRegistryAccessDenied = 5;
inline constexpr long kRegistryMoreData = 234;

enum class RegistryType { String, ExpandString, Dword };

struct RegistryValue {
    RegistryType type = RegistryType::String;
    std::string text;
    std::uint32_t number = 0;

    static RegistryValue string(std::string text) { return {RegistryType::String, std::move(text), 0}; }
    static RegistryValue dword(std::uint32_t number) { return {RegistryType::Dword, {}, number}; }
};

class Registry {
public:
    virtual ~Registry() = default;
    // Fills `out` when the value exists.
    virtual long query_value(std::string_view subkey, std::string_view name, RegistryValue& out) const = 0;
    // Creates the key (and its parents) when missing.
    virtual long create_key(std::string_view subkey) = 0;
    // The key must exist.
    virtual long set_value(std::string_view subkey, std::string_view name, const RegistryValue& value) = 0;
    // Opening a key for changes: 0, or 2 when it does not exist.
    virtual long open_key(std::string_view subkey) const = 0;
    virtual long delete_value(std::string_view subkey, std::string_view name) = 0;
};

// Keys compare ignoring ASCII case, as on Windows.
class MemoryHive {
public:
    using Values = std::map<std::string, RegistryValue, std::less<>>;
    std::optional<RegistryValue> value(std::string_view subkey, std::string_view name) const;
    bool has_key(std::string_view subkey) const;
    void create_key(std::string_view subkey);
    void set(std::string_view subkey, std::string_view name, RegistryValue value);
    bool erase(std::string_view subkey, std::string_view name);
    Json to_json() const;
    static MemoryHive from_json(const Json& document);

private:
    std::map<std::string, Values, std::less<>> keys_;
};

class SimulatedRegistry final : public Registry {
public:
    enum class Op { Query, CreateKey, SetValue, OpenKey, DeleteValue };

    long query_value(std::string_view subkey, std::string_view name, RegistryValue& out) const override;
    long create_key(std::string_view subkey) override;
    long set_value(std::string_view subkey, std::string_view name, const RegistryValue& value) override;
    long open_key(std::string_view subkey) const override;
    long delete_value(std::string_view subkey, std::string_view name) override;

    // Every later call of `op` answers `status` (0 clears it).
    void fail(Op op, long status);
    void put(std::string_view subkey, std::string_view name, RegistryValue value);
    std::optional<RegistryValue> get(std::string_view subkey, std::string_view name) const;

private:
    long failure(Op op) const;

    mutable std::mutex mutex_;
    MemoryHive hive_;
    std::map<Op, long> failures_;
};

class FileRegistry final : public Registry {
public:
    explicit FileRegistry(std::filesystem::path file);

    long query_value(std::string_view subkey, std::string_view name, RegistryValue& out) const override;
    long create_key(std::string_view subkey) override;
    long set_value(std::string_view subkey, std::string_view name, const RegistryValue& value) override;
    long open_key(std::string_view subkey) const override;
    long delete_value(std::string_view subkey, std::string_view name) override;

private:
    // Reads the file (missing: empty hive); a status when it cannot be read or parsed.
    long load(MemoryHive& hive) const;
    long store(const MemoryHive& hive);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

}  // namespace orvi::platform
