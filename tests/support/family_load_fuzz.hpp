// The shared body of a family's load fuzzer: the seed check run once at start and the load of
// one mutated file. Any input must end in a status, never a crash.
#pragma once

#include "api.hpp"
#include "transcribe.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace orvi::testing {

// Silences the engine log; when the environment names a seed path, writes the seed there with
// write_seed(path) and aborts unless it loads (a seed refused at the first check would leave the
// fuzzer there).
template <class WriteSeed>
void fuzz_initialize_with_seed(const char * env_name, WriteSeed write_seed) {
    transcribe::engine_set_log_sink(&transcribe::engine_silent_log_sink, nullptr);
    const char * seed = std::getenv(env_name);
    if (seed == nullptr) return;
    write_seed(seed);
    transcribe_model * model = nullptr;
    const transcribe_status st = transcribe_model_load_file(seed, nullptr, &model);
    transcribe_model_free(model);
    if (st != TRANSCRIBE_OK) {
        std::fprintf(stderr, "the seed model does not load (status %d)\n", static_cast<int>(st));
        std::abort();
    }
}

// Writes the bytes to a scratch file (in /dev/shm when writable) and loads it as a model.
inline void fuzz_load_bytes(const char * name, const uint8_t * data, size_t size) {
    static const std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/" + name +
                                    "-" + std::to_string(getpid()) + ".gguf";
    std::FILE * f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    transcribe_model * model = nullptr;
    transcribe_model_load_file(path.c_str(), nullptr, &model);
    transcribe_model_free(model);
    std::remove(path.c_str());
}

}  // namespace orvi::testing
