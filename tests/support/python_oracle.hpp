// Runs an independent reference written in Python (Debian's python3 with numpy, torch,
// sentencepiece and regex) for the engine tests, in a temporary folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace orvi::testing {

class OracleDir {
public:
    OracleDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("orvi-oracle-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~OracleDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    OracleDir(const OracleDir&) = delete;
    OracleDir& operator=(const OracleDir&) = delete;

    std::filesystem::path file(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Runs /usr/bin/python3 <script> <args...> with stdout and stderr in dir/oracle.log; true on
// exit code 0. The log is attached to the failure message by the caller through oracle_log.
inline bool run_python(const OracleDir& dir, const std::filesystem::path& script,
                       const std::vector<std::string>& args) {
    std::string cmd = "/usr/bin/python3 " + shell_quote(script.string());
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " >" + shell_quote(dir.file("oracle.log").string()) + " 2>&1";
    return std::system(cmd.c_str()) == 0;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string oracle_log(const OracleDir& dir) { return read_file(dir.file("oracle.log")); }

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
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// The test folder, where its oracle scripts live (set by tests/CMakeLists.txt).
#ifndef ORVI_TEST_SOURCE_DIR
#error "ORVI_TEST_SOURCE_DIR is set for tests/engine_* programs only"
#endif
inline std::filesystem::path test_source_dir() { return ORVI_TEST_SOURCE_DIR; }

}  // namespace orvi::testing
