// orvi-tiny-model OUT: writes the tests' tiny random-weight Whisper model (it says "a"s to the
// end of its short context) as a package file, for the end-to-end runners' loopback model hub.
#include <cstdio>
#include <fstream>

#include "local_models/tiny_packages.hpp"
#include "support/tool_options.hpp"

namespace {
constexpr const char* kUsage = "orvi-tiny-model OUT.gguf";
}

int main(int argc, char** argv) {
    if (auto answered = orvi::testing::answer_tool_options(argc, argv, "orvi-tiny-model", kUsage)) return *answered;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s\n", kUsage);
        return 2;
    }
    const std::string& bytes = orvi::local_models::testing::tiny_whisper_bytes();
    if (bytes.empty()) {
        std::fprintf(stderr, "the tiny model could not be written\n");
        return 1;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
