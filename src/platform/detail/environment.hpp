// The process environment as an interface, and the web engine's argument variable.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::platform {

class Environment {
public:
    virtual ~Environment() = default;
    // The raw bytes of the variable, or nothing when it is unset.
    virtual std::optional<std::string> get(std::string_view name) const = 0;
    virtual void set(std::string_view name, std::string_view value) = 0;
};

class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override;
    void set(std::string_view name, std::string_view value) override;
};

class SimulatedEnvironment final : public Environment {
public:
    SimulatedEnvironment() = default;
    explicit SimulatedEnvironment(std::map<std::string, std::string, std::less<>> values);
    std::optional<std::string> get(std::string_view name) const override;
    void set(std::string_view name, std::string_view value) override;
    void unset(std::string_view name);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
};

inline constexpr const char* kWebEngineArgumentsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr const char* kBackgroundThrottlingSwitches =
    "--disable-background-timer-throttling --disable-renderer-backgrounding "
    "--disable-backgrounding-occluded-windows";

// Appends the background-throttling switches to the web engine's argument variable: a
// non-empty value that is valid UTF-8 keeps its place in front, separated by one space;
// an unset, empty or invalid value is replaced by the switches alone.
void extend_web_engine_arguments(Environment& env);

}  // namespace orvi::platform
