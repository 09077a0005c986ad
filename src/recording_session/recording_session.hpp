// The recordings of the shortcut, the keyboard hook and the recording commands.
#pragma once

#include "recording_session/detail/escape_target.hpp"
#include "recording_session/detail/local_route.hpp"
#include "recording_session/detail/requests.hpp"
#include "recording_session/detail/session.hpp"
