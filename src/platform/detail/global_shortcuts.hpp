// Global shortcuts: system-wide key combinations, named by accelerator texts such as
// "Ctrl+Space", each with a handler called on every press and release while it is
// registered. A combination held by us or by another program cannot be registered again.
// `SimulatedGlobalShortcuts` keeps the registrations in memory (accelerators compare as
// written) and lets tests press and release keys and play another program.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orvi::platform {

enum class ShortcutState { Pressed, Released };

using ShortcutHandler = std::function<void(const std::string& accelerator, ShortcutState state)>;

// Whether the service can take registrations in this session, and why not when it cannot.
struct ShortcutAvailability {
    bool available = true;
    std::string reason;
};

// Errors are texts: "{accelerator} is already registered", "{accelerator} is held by
// another program", "{accelerator} is not registered", "empty accelerator".
class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    virtual Status register_shortcut(std::string_view accelerator, ShortcutHandler handler) = 0;
    // All of them or, on the first refusal, none (that refusal is the error).
    virtual Status register_all(const std::vector<std::string>& accelerators, ShortcutHandler handler) = 0;
    virtual Status unregister(std::string_view accelerator) = 0;
    virtual Status unregister_all() = 0;
    virtual bool is_registered(std::string_view accelerator) const = 0;
    virtual ShortcutAvailability availability() const = 0;
};

class SimulatedGlobalShortcuts final : public GlobalShortcuts {
public:
    Status register_shortcut(std::string_view accelerator, ShortcutHandler handler) override;
    Status register_all(const std::vector<std::string>& accelerators, ShortcutHandler handler) override;
    Status unregister(std::string_view accelerator) override;
    Status unregister_all() override;
    bool is_registered(std::string_view accelerator) const override;
    ShortcutAvailability availability() const override { return {}; }

    // Another program takes or lets go of a combination.
    void occupy(std::string accelerator);
    void vacate(std::string_view accelerator);

    // A key event; answers whether a handler was called (only for registered accelerators).
    bool fire(std::string_view accelerator, ShortcutState state);
    bool press(std::string_view accelerator) { return fire(accelerator, ShortcutState::Pressed); }
    bool release(std::string_view accelerator) { return fire(accelerator, ShortcutState::Released); }

    std::vector<std::string> registered() const;

private:
    Status check_free_locked(std::string_view accelerator) const;

    mutable std::mutex mutex_;
    std::map<std::string, ShortcutHandler, std::less<>> registered_;
    std::set<std::string, std::less<>> occupied_;
};

}  // namespace orvi::platform
