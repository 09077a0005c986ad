// The answers and events of the updater commands, as the windows receive them.
#pragma once

#include <cstdint>

#include "base/json.hpp"
#include "updater/update_service.hpp"

namespace orvi::commands {

// `updater_check`'s answer for a found update: {handle, version, currentVersion, date, body}.
OrderedJson update_found_value(const updater::HeldUpdate& held);
// One "updater-download-progress" event: {handle, event, data}.
OrderedJson progress_payload(std::uint64_t handle, const updater::DownloadEvent& event);

}  // namespace orvi::commands
