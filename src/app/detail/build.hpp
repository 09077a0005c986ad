// Facts about this build of the program: version, build time, distribution channel and options.
#pragma once

#include <string_view>

namespace orvi::app {

std::string_view app_version();
// RFC 3339 in UTC with milliseconds, fixed when the program is built.
std::string_view build_date();
// The value part of the distribution-channel marker ("direct").
std::string_view distribution_channel();
// The operating system this build runs on, as reported to the front end and in the log.
std::string_view os_name();
// Whether this build lets the front end take the service address from the settings; such a
// build also shows the front end's development controls.
bool service_override_allowed();

}  // namespace orvi::app
