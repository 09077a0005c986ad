// libFuzzer target: a mutated model file of the Moonshine families goes through the whole load
// path (structural check, ggml's reader, the registry, the family's key readers and checks,
// weight binding, allocation and copy), then a session is opened on whatever loaded. Any input
// must end in a status, never an abort or a memory error.
#include "api.hpp"
#include "transcribe.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string scratch_path() {
    const char * dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/engine-moonshine-fuzz-" + std::to_string(getpid()) + ".gguf";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // ORVI_FUZZ_LOG keeps the engine's messages (to see why a seed is refused).
    if (std::getenv("ORVI_FUZZ_LOG") == nullptr) transcribe::engine_set_log_sink(&transcribe::engine_silent_log_sink, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const std::string path = scratch_path();
    std::FILE * f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) == TRANSCRIBE_OK) {
        transcribe_session * session = nullptr;
        if (transcribe_session_init(model, nullptr, &session) == TRANSCRIBE_OK) transcribe_session_free(session);
    }
    transcribe_model_free(model);
    std::remove(path.c_str());
    return 0;
}
