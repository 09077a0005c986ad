// Managed state by type: each record type is registered once for the process lifetime and
// looked up by commands. Lookups of a type that was never registered find nothing.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace orvi::shell {

class ManagedState {
public:
    // Registers `value` for `T`. Answers false (and keeps the first) when `T` is registered.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard<std::mutex> lk(mutex_);
        return entries_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }

    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = entries_.find(std::type_index(typeid(T)));
        if (it == entries_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

}  // namespace orvi::shell
