// Services of the families whose transcript comes from a language-model decoder (and of the
// encoder-decoder families with the same model defaults): the model defaults and the
// re-creation of a session's graph-building context.
#pragma once

#include "model.hpp"

#include <ggml.h>

#include <cstddef>

namespace transcribe {

// Sample rate 16000, timestamp level 0, no translation, feature bit 3 (other bits kept).
void set_model_defaults_lm(transcribe_model & model);

// Frees *ctx and creates a context of mib MiB that holds tensor metadata only; 0, or 4 when the
// new context cannot be made (*ctx is then null).
transcribe_status recreate_compute_ctx(ggml_context *& ctx, size_t mib);

}  // namespace transcribe
