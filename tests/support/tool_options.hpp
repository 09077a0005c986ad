// The command line of the tests' tools: "--help" (or "-h") prints the usage and ends with 0;
// any other argument that begins with "-" is an unknown option, refused with the usage and 2.
// Both are answered before the tool reads or writes anything.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

namespace orvi::testing {

// The exit code when the arguments hold an answer of their own; nothing otherwise.
inline std::optional<int> answer_tool_options(int argc, char** argv, const char* name, const char* usage) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("usage: %s\n", usage);
            return 0;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "%s: unknown option %s\nusage: %s\n", name, argv[i], usage);
            return 2;
        }
    }
    return std::nullopt;
}

}  // namespace orvi::testing
