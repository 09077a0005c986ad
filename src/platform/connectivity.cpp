#include "platform/detail/connectivity.hpp"

#include <gio/gio.h>

namespace orvi::platform {

bool network_available() {
    GNetworkMonitor* monitor = g_network_monitor_get_default();  // owned by GIO, cached
    if (monitor == nullptr) return true;
    return g_network_monitor_get_network_available(monitor) != FALSE;
}

}  // namespace orvi::platform
