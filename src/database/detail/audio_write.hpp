// Internal to the audio store and the lab copy: writing a file through its hidden temporary
// and keeping the name out of the sweep while it is being stored.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "database/detail/database.hpp"

namespace orvi::database {

// Writes ".{name}.tmp" in `folder` and renames it to `name` (replacing what is there).
Status write_via_temporary(const std::filesystem::path& folder, const std::string& name, std::string_view bytes);

// Calls `visit` for every regular file directly in `folder` (not directories, not symbolic
// links; an entry that vanished while listed is passed over). Listing errors: the system text.
Status for_each_regular_file(const std::filesystem::path& folder,
                             const std::function<Status(const std::filesystem::path&)>& visit);

// Registers a file name as being stored; removes it again when dropped.
class InFlightName {
public:
    InFlightName(AudioInFlight& registry, std::string name) : registry_(registry), name_(std::move(name)) {
        std::lock_guard<std::mutex> lk(registry_.mutex);
        registry_.names.insert(name_);
    }
    ~InFlightName() {
        std::lock_guard<std::mutex> lk(registry_.mutex);
        auto it = registry_.names.find(name_);
        if (it != registry_.names.end()) registry_.names.erase(it);
    }
    InFlightName(const InFlightName&) = delete;
    InFlightName& operator=(const InFlightName&) = delete;

private:
    AudioInFlight& registry_;
    std::string name_;
};

}  // namespace orvi::database
