// GELU with the exact (erf) form, 0.5·x·(1 + erf(x/√2)), vectorised for the CPU.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace transcribe {

// The erf GELU of x. On the CPU (on_cpu) and for a contiguous F32 x, a custom op of ours with
// AVX2/FMA lanes; otherwise ggml's own ggml_gelu_erf. Both follow the same formula with erff.
ggml_tensor * gelu_erf(ggml_context * ctx, ggml_tensor * x, bool on_cpu);

// True when the tensor's data lives in host memory (weights of the CPU backend).
bool on_host(const ggml_tensor * t);

// y[i] = GELU(x[i]) for n values: AVX2/FMA lanes where the processor has them, the same
// arithmetic one value at a time otherwise and for the tail.
void gelu_erf_row(const float * x, float * y, int64_t n);
// The one-value form of the same arithmetic.
float gelu_erf_value(float x);

}  // namespace transcribe
