// The shared body of a family's load fuzzer: the seed check run once at start and the load of
// one mutated file. Any input must end in a status, never a crash.
#pragma once

#include "api.hpp"
#include "transcribe.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace orvi::testing {

// The -max_len the fuzzer was started with (the last one given), or nothing.
inline std::optional<unsigned long long> fuzz_max_len(int argc, char ** argv) {
    constexpr std::string_view flag = "-max_len=";
    std::optional<unsigned long long> limit;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.substr(0, flag.size()) != flag) continue;
        unsigned long long value = 0;
        const std::string_view digits = arg.substr(flag.size());
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc() && end == digits.data() + digits.size()) limit = value;
    }
    return limit;
}

// Silences the engine log; when the environment names a seed path, writes the seed there with
// write_seed(path) and aborts unless it loads (a seed refused at the first check would leave the
// fuzzer there) and fits the run's -max_len (libFuzzer would cut a longer one, and the cut file
// stops at the first check).
template <class WriteSeed>
void fuzz_initialize_with_seed(int argc, char ** argv, const char * env_name, WriteSeed write_seed) {
    transcribe::engine_set_log_sink(&transcribe::engine_silent_log_sink, nullptr);
    const char * seed = std::getenv(env_name);
    if (seed == nullptr) return;
    write_seed(seed);
    std::error_code ec;
    const auto size_bytes = std::filesystem::file_size(seed, ec);
    if (ec) {
        std::fprintf(stderr, "the seed %s was not written: %s\n", seed, ec.message().c_str());
        std::abort();
    }
    if (const auto limit = fuzz_max_len(argc, argv); limit && size_bytes > *limit) {
        std::fprintf(stderr, "the seed %s is %llu bytes, over the fuzzer's -max_len of %llu\n", seed,
                     static_cast<unsigned long long>(size_bytes), *limit);
        std::abort();
    }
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
