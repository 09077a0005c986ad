#include "platform/detail/portaudio_owner.hpp"

namespace orvi::platform {

std::unique_lock<std::mutex> portaudio_lock() {
    static std::mutex mutex;
    return std::unique_lock<std::mutex>(mutex);
}

PaError portaudio_started(const std::unique_lock<std::mutex>&) {
    static bool started = false;
    static PaError result = paNoError;
    if (!started) {
        result = Pa_Initialize();
        started = true;
    }
    return result;
}

}  // namespace orvi::platform
