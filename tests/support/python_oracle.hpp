// Runs an independent reference written in Python (Debian's python3 with numpy, torch,
// sentencepiece and regex) for the engine tests, in a temporary folder of its own, and moves
// arrays of numbers between the test and the reference as raw files.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace orvi::testing {

// Runs /usr/bin/python3 <script> <args...> with stdout and stderr in dir/oracle.log; true on
// exit code 0. The log is attached to the failure message by the caller through oracle_log.
inline bool run_python(const TempDir& dir, const std::filesystem::path& script, const std::vector<std::string>& args) {
    return run_python(script, args, dir.file("oracle.log"));
}

inline std::string oracle_log(const TempDir& dir) { return read_file(dir.file("oracle.log")); }

template <typename T>
void write_binary(const std::filesystem::path& path, const std::vector<T>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(T)));
}

template <typename T>
std::vector<T> read_binary(const std::filesystem::path& path) {
    const std::string bytes = read_file(path);
    std::vector<T> values(bytes.size() / sizeof(T));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// The test folder, where its oracle scripts live (set for tests/engine_* programs).
inline std::filesystem::path test_source_dir() { return paths::source_dir; }

}  // namespace orvi::testing
