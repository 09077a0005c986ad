// The settings: the document, its state and the window records.
#pragma once

#include "settings_state/detail/settings_document.hpp"
#include "settings_state/detail/settings_state.hpp"
#include "settings_state/detail/window_records.hpp"
