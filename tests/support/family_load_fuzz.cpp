// libFuzzer target of one speech-model family: a mutated model file (seeded with small valid
// files of the family) goes through the registry's load; a model that loads is given a session
// and a short run, so hyper-parameters that pass the checks must also build and compute.
// Any input must end in a status, never an abort or a memory error.
#include "api.hpp"
#include "transcribe.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string scratch_path() {
    const char * dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/engine-family-fuzz-" + std::to_string(getpid()) + ".gguf";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    transcribe::engine_set_log_sink(&transcribe::engine_silent_log_sink, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const std::string path = scratch_path();
    static const std::vector<float> audio = [] {
        std::vector<float> a(8000);
        for (size_t i = 0; i < a.size(); ++i) a[i] = 0.3f * static_cast<float>(std::sin(0.07 * static_cast<double>(i)));
        return a;
    }();
    std::FILE * f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) == TRANSCRIBE_OK) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 1;
        transcribe_session * session = nullptr;
        if (transcribe_session_init(model, &sp, &session) == TRANSCRIBE_OK)
            transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
        transcribe_session_free(session);
    }
    transcribe_model_free(model);
    std::remove(path.c_str());
    return 0;
}
