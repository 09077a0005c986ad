// Tiny random-weight models of the catalogue's engine families as package bytes: Whisper
// (scripted: it always says a word of "a"s), Parakeet and Canary, each written once per program.
#pragma once

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "base/files.hpp"
#include "engine_canary/tiny_model.hpp"
#include "engine_parakeet/tiny_model.hpp"
#include "engine_whisper/tiny_model.hpp"
#include "gguf.h"
#include "support/temp_dir.hpp"

namespace orvi::local_models::testing {

inline std::string read_bytes(const std::filesystem::path& path) {
    auto text = files::read_file(path);
    return text ? *text : std::string();
}

// Tiny models of the engine's families as file bytes, written once per program; empty when one
// could not be written.
// `text_ctx` bounds the tokens a window decodes: a short one keeps a run cheap where only the
// route matters.
inline const std::string& tiny_whisper_bytes(int text_ctx = 64) {
    static std::mutex mutex;
    static std::map<int, std::string> written;
    std::lock_guard lock(mutex);
    if (auto found = written.find(text_ctx); found != written.end()) return found->second;
    const std::string& bytes = written[text_ctx] = [text_ctx] {
        orvi::testing::TempDir dir;
        whisper_test::Geometry g;
        g.scripted = true;
        g.n_text_ctx = text_ctx;
        gguf_writer::GgufBuilder b;
        whisper_test::fill_gguf(b, g);
        std::string error;
        const auto path = dir.file("whisper.gguf");
        if (!b.write(path.string(), &error)) return std::string();
        std::string file = read_bytes(path);
        // End of text never wins, also when a fallback samples: every window says "a"s to the
        // end of its short context, whatever the thread count does to the sums.
        gguf_init_params params{true, nullptr};
        gguf_context* gguf = gguf_init_from_file(path.c_str(), params);
        const int64_t tensor = gguf ? gguf_find_tensor(gguf, "dec.token_embd.weight") : -1;
        if (tensor < 0) {
            file.clear();
        } else {
            const std::size_t at = gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, tensor) +
                                   static_cast<std::size_t>(whisper_test::ids_for(g).eot) * g.d * sizeof(float);
            const float never = -30.0f;
            std::memcpy(file.data() + at, &never, sizeof never);
        }
        if (gguf) gguf_free(gguf);
        return file;
    }();
    return bytes;
}

inline const std::string& tiny_parakeet_bytes() {
    static const std::string bytes = [] {
        orvi::testing::TempDir dir;
        return read_bytes(parakeet_test::write_tiny(dir.path(), parakeet_test::TinySpec{}));
    }();
    return bytes;
}

inline const std::string& tiny_canary_bytes() {
    static const std::string bytes = [] {
        orvi::testing::TempDir dir;
        // A long decoder context and a likely end of text, so that it ends its words on any thread
        // count (the default count follows the machine's load, and the sums with it).
        canary_test::TinySpec spec;
        spec.max_position = 128;
        spec.eos_bias = -1.0f;
        return read_bytes(canary_test::write_tiny(dir.path(), spec));
    }();
    return bytes;
}

}  // namespace orvi::local_models::testing
