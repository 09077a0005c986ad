// Connectivity: whether the machine reports a network connection, from the desktop's network
// monitor. Never blocks; without a monitor the machine counts as connected.
#pragma once

namespace orvi::platform {

bool network_available();

}  // namespace orvi::platform
