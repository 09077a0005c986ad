// The desktop integration: window events, audio suppression, the disk-full notice.
#pragma once

#include "desktop/detail/audio_suppression.hpp"
#include "desktop/detail/disk_full_notice.hpp"
#include "desktop/detail/integration.hpp"
#include "desktop/detail/window_events.hpp"
