#include "platform/detail/environment.hpp"

#include <cstdlib>
#include <string>

#include "base/unicode.hpp"

namespace orvi::platform {

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void ProcessEnvironment::set(std::string_view name, std::string_view value) {
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

SimulatedEnvironment::SimulatedEnvironment(std::map<std::string, std::string, std::less<>> values)
    : values_(std::move(values)) {}

std::optional<std::string> SimulatedEnvironment::get(std::string_view name) const {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void SimulatedEnvironment::set(std::string_view name, std::string_view value) {
    std::lock_guard<std::mutex> lk(mutex_);
    values_[std::string(name)] = std::string(value);
}

void SimulatedEnvironment::unset(std::string_view name) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = values_.find(name);
    if (it != values_.end()) values_.erase(it);
}

void extend_web_engine_arguments(Environment& env) {
    auto current = env.get(kWebEngineArgumentsVariable);
    if (current && !current->empty() && unicode::is_valid_utf8(*current)) {
        env.set(kWebEngineArgumentsVariable, *current + " " + kBackgroundThrottlingSwitches);
    } else {
        env.set(kWebEngineArgumentsVariable, kBackgroundThrottlingSwitches);
    }
}

}  // namespace orvi::platform
