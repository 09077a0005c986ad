// PortAudio keeps process-wide state (its host APIs and device list). It is started once per
// process and never terminated (terminating while another stream lives would tear it down), and
// every call that touches that state runs under `portaudio_lock`: the start, the device queries
// and the opening, starting, stopping and closing of a stream, whichever thread makes them (the
// microphone's worker, a cue's thread). Reading or writing an open stream, and a stream's own
// callbacks, take no lock.
// Internal to src/platform.
#pragma once

#include <portaudio.h>

#include <mutex>

namespace orvi::platform {

std::unique_lock<std::mutex> portaudio_lock();
// PortAudio's start, made once per process by the first caller; answers its result. Called with
// the lock held.
PaError portaudio_started(const std::unique_lock<std::mutex>& held);

}  // namespace orvi::platform
