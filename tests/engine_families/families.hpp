// The tiny model of every engine family, for the tests that hold for all of them alike.
#pragma once

#include <functional>
#include <vector>

#include "gguf_writer.hpp"

namespace families_test {

// What the family computes its features with from the file's stt.frontend.* keys.
enum class Frontend {
    None,    // the samples themselves
    LogMel,  // a log-mel spectrum: n_fft and num_mels
    Fbank,   // Kaldi filter banks: num_mels (the FFT follows the window length)
};

struct Family {
    const char* name;  // its log lines begin "<name>: "
    std::function<void(gguf_writer::GgufBuilder&)> build;
    Frontend frontend;
    int clip_samples;  // a clip its run takes
};

// All sixteen, in the order of their names.
const std::vector<Family>& all_families();

}  // namespace families_test
