// Attention of a decoder step: a few queries against a long cache. ggml's CPU flash attention
// walks the keys one at a time per query row (a dot product, a scalar exponential and a
// half-precision accumulation per key), which leaves a step's attention far from the memory's
// pace. Here the keys split into spans across the threads: each span's scores, partial softmax
// and weighted values are formed in single precision, eight keys at a time, and a second node
// joins the spans.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace transcribe {

// Queries of one step the op of ours takes; more go to ggml's flash attention.
constexpr int64_t kStepAttentionMaxQueries = 8;

// q [d, Nq, Hq, B] F32; k and v [d, Nk, Hkv, B or 1] F16 or F32 (the same type), query head h
// reading key head h / (Hq / Hkv); mask F16 [>= Nk, >= Nq, 1 or Hq, 1 or B] added to the scaled
// scores, or null -> [d, Hq, Nq, B], as ggml_flash_attn_ext(q, k, v, mask, scale, 0, 0) gives
// it. The ops of ours where on_cpu, the processor has AVX2/FMA, Nq <= kStepAttentionMaxQueries,
// every row's d <= 256 values (a multiple of 8) are adjacent and the heads divide; ggml's flash
// attention otherwise (whose precision the caller may set).
ggml_tensor * step_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                             float scale, bool on_cpu);

// The node of ours that joins a step attention's spans into [d, Hq, Nq, B], when t is its output
// or a contiguous reshape of all of it; else null. Its source: the partials [d + 2, spans,
// Nq * Hq, B].
const ggml_tensor * step_attention_output(const ggml_tensor * t);
// The joined values of query row i of head h of batch entry n from the partials, d floats at out,
// to the bit as the joining node writes them; hq the heads of its output.
void step_attention_join_head(const ggml_tensor * parts, int64_t n, int64_t h, int64_t i, int64_t hq, float * out);

// Whether this processor runs the op of ours (AVX2, FMA and F16C).
bool step_attention_supported();

// Whether a tensor's storage (through its views) is in host memory, as the CPU reads it.
bool stored_on_host(const ggml_tensor * t);

// Operations (a multiply-add counting 2) of a node when it is the op of ours, else 0.
double step_attention_flop(const ggml_tensor * node);

}  // namespace transcribe
