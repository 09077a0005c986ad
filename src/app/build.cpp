#include "app/detail/build.hpp"

#include "base/build_info.hpp"

namespace orvi::app {

std::string_view app_version() { return build::kVersion; }
std::string_view build_date() { return build::kBuildDate; }

std::string_view distribution_channel() {
    std::string_view marker = build::kDistributionChannelMarker;
    auto eq = marker.find('=');
    return eq == std::string_view::npos ? marker : marker.substr(eq + 1);
}

std::string_view os_name() { return "linux"; }

bool service_override_allowed() { return build::kServiceOverride; }

}  // namespace orvi::app
