// Environment switches, the options the graphs and weights are built with, and tensor dumps. With TRANSCRIBE_DUMP_DIR set (read once, at the first
// dump_init), marked graph tensors and host arrays are written as <prefix><name>.f32 (raw
// little-endian floats) plus <prefix><name>.json; otherwise every dump call is one flag test.
// The dump state has no lock: dumps run on the interface's calling thread.
#pragma once

#include "transcribe.h"

#include <ggml.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace transcribe {

// Set, not empty and not starting with the digit 0.
bool env_flag(const char * name);
// The value, or nothing when unset or empty.
std::optional<std::string> env_value(const char * name);
// env_flag(on) -> true; else env_flag(off) -> false; else def.
bool env_override(const char * on_name, const char * off_name, bool def);

// The one reader of the environment overrides of the parameter records: each field still at its
// default takes the value its variable asks for (see transcribe.h); a caller's choice stays.
void apply_env_overrides(transcribe_model_params & params);
void apply_env_overrides(transcribe_session_params & params);

// The load parameters of the model at work and the flash-attention choice of its session.
struct EngineOptions {
    transcribe_model_params load{};
    int32_t flash_attn = TRANSCRIBE_FLASH_DEFAULT;
};
// Makes `options` those of this thread while it lives (parallel_for hands them to its workers).
// The interface sets them for a load, a session's creation and a run.
class OptionsScope {
public:
    explicit OptionsScope(const EngineOptions & options);
    ~OptionsScope();
    OptionsScope(const OptionsScope &) = delete;
    OptionsScope & operator=(const OptionsScope &) = delete;

private:
    EngineOptions options_;
    const EngineOptions * previous_;
};
// The options of the innermost scope on this thread; outside every scope, the defaults with the
// environment's overrides as they stand now.
EngineOptions current_options();
const EngineOptions * current_options_scope();

// A TRANSCRIBE_CONV_* choice: direct for 2, im2col for 1, else `def`.
bool direct_conv(int32_t choice, bool def);
// The session's flash choice applied to a family's two flags: 1 clears both, 2 sets both.
void flash_attn_override(bool & encoder_flash, bool & decoder_flash);

bool dump_init();
bool dump_enabled();
void dump_mark_output(ggml_tensor * tensor);
// With dumping on, marks each tensor (nulls skipped) as an output and adds it with what it reads to
// the graph: a tap that only a fused node reads past (a norm the next product takes itself) is
// then computed too. With dumping off the graph stays as built.
void dump_expand(ggml_cgraph * graph, std::initializer_list<ggml_tensor *> tensors);
void dump_expand(ggml_cgraph * graph, const std::vector<ggml_tensor *> & tensors);
void dump_push_stage(const char * prefix);
void dump_pop_stage();
void dump_tensor(const char * name, const ggml_tensor * tensor, const char * stage = nullptr);
void dump_host_f32(const char * name, const float * data, int64_t count, const int64_t * shape, int dims,
                   const char * stage = nullptr);
// "transcribe-debug: " + text + newline on stderr.
void debug_log(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
// Extents of a tensor as written to the dump metadata, outermost first.
std::vector<int64_t> dump_tensor_shape(const ggml_tensor * tensor);

// Test hook: forget the once-per-process decision so dump_init reads the variable again.
void dump_reset_for_tests();

}  // namespace transcribe
