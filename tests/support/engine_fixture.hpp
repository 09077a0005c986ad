// Small pieces the engine family tests share: an environment variable set for one scope, the
// relative error of a computed array against a reference, and the SentencePiece vocabulary of
// twenty pieces the tiny decoder models use ("</s>" 0, "<s>" 1, "<pad>" 2, then words).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvi::testing {

// Sets (or, with null, removes) an environment variable for one scope.
class ScopedEnvVar {
public:
    ScopedEnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnvVar() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

// max |got - want| / max |want|; infinite when the sizes differ or the reference is empty.
inline double max_relative_error(const std::vector<float>& got, const std::vector<float>& want) {
    if (got.size() != want.size() || want.empty()) return INFINITY;
    double diff = 0.0, scale = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        diff = std::max(diff, std::fabs(static_cast<double>(got[i]) - want[i]));
        scale = std::max(scale, std::fabs(static_cast<double>(want[i])));
    }
    return diff / std::max(scale, 1e-30);
}

inline const std::vector<std::string>& tiny_word_pieces() {
    static const std::vector<std::string> p = {
        "</s>", "<s>", "<pad>", "\xE2\x96\x81" "the", "\xE2\x96\x81" "cat", "s", "\xE2\x96\x81" "sat",
        "\xE2\x96\x81" "on", "\xE2\x96\x81" "a", "\xE2\x96\x81" "mat", "ing", "ed", "\xE2\x96\x81" "dog",
        "\xE2\x96\x81" "ran", "\xE2\x96\x81" "up", "\xE2\x96\x81" "hill", "er", "ly", "\xE2\x96\x81" "red",
        "\xE2\x96\x81" "sun"};
    return p;
}

}  // namespace orvi::testing
