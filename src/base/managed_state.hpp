// Managed state by type: each record type is registered once for the process lifetime and
// looked up by commands.
//
// States: open (set-up registers; a lookup of a type not registered yet finds nothing) ->
// sealed (set-up is done). Once sealed, a lookup of a type that was never registered is a
// wiring fault, not a condition to handle: it is reported through the miss handler (by default
// a message on stderr, and in a debug build the process ends). A state that may be absent by
// design (one that set-up only registers when its service could be built) is looked up with
// `Presence::Optional` and never reported.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

namespace orvi {

enum class Presence { Required, Optional };

class ManagedState {
public:
    // Called with the type's name when a sealed registry is asked for a type it never had.
    using MissHandler = std::function<void(const char* type_name)>;

    // Registers `value` for `T`. Answers false (and keeps the first) when `T` is registered.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard<std::mutex> lk(mutex_);
        return entries_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }

    template <class T>
    std::shared_ptr<T> try_get(Presence presence = Presence::Required) const {
        MissHandler report;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            auto it = entries_.find(std::type_index(typeid(T)));
            if (it != entries_.end()) return std::static_pointer_cast<T>(it->second);
            if (!sealed_ || presence == Presence::Optional) return nullptr;
            const bool first = missed_.insert(std::type_index(typeid(T))).second;
            if (!on_miss_ && !first) return nullptr;  // the default report says it once
            report = on_miss_;
        }
        if (report) {
            report(typeid(T).name());
        } else {
            report_miss(typeid(T).name());
        }
        return nullptr;
    }

    // Ends set-up: from now on a required lookup of an unregistered type is reported.
    // `on_miss` empty: the default report.
    void seal(MissHandler on_miss = {}) {
        std::lock_guard<std::mutex> lk(mutex_);
        sealed_ = true;
        on_miss_ = std::move(on_miss);
    }
    bool sealed() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return sealed_;
    }

private:
    static void report_miss(const char* type_name) {
        std::fprintf(stderr, "managed state looked up but never registered: %s\n", type_name);
#ifndef NDEBUG
        std::abort();
#endif
    }

    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
    bool sealed_ = false;
    MissHandler on_miss_;
    mutable std::unordered_set<std::type_index> missed_;
};

}  // namespace orvi
