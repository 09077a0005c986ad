// A decoder step's flash attention on the CPU with the numbers of ggml's own. ggml's CPU flash
// attention takes one query row a head, key by key: the key's product with the query (its
// vector sums joined in a fixed order, the rest of the row added one value at a time), a running
// maximum and sum of the exponentials, and the value rows accumulated under them. Its time goes
// to that walk (a call, a horizontal sum and a serial tail a key), with a thread for a head. Here
// the same operations give the same numbers, but the products of eight keys are formed together
// (their tails across the keys, a vector a value) and a head's values stay in registers; only the
// exponentials remain one call a key.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace transcribe {

// ggml's CPU flash attention walks the keys of one chunk for a query up to this many keys; from
// here it splits the keys across its threads, with numbers that depend on their count.
constexpr int64_t kFlashStepMaxKeys = 512;

// q [d, 1, H] F32, k and v [d, n_kv, H] of one type (F16 or F32), each row's d values adjacent ->
// [d, H, 1], as ggml_flash_attn_ext(q, k, v, null, scale, 0, 0) gives it, to the bit. The op of
// ours where on_cpu, the processor has AVX2, FMA and F16C, ggml's CPU backend was built for
// 256-bit vectors (not AVX-512), d <= 256 (for F32 rows a multiple of four) and
// n_kv < kFlashStepMaxKeys; ggml's flash attention otherwise (its precision set to F32).
ggml_tensor * flash_step_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, float scale,
                                   bool on_cpu);

// The same where the op of ours takes it, with the step's new key and value rows (k_new, v_new:
// [d·H] F32 each, adjacent values) written first into the last rows of k and v (views of a
// cache), as ggml_cpy would write them (rounded to F16 for an F16 cache): each thread writes the
// heads it attends with. Null where the op does not take the tensors; the caller writes the rows
// and attends itself.
ggml_tensor * flash_step_attention_after_rows(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                              ggml_tensor * k_new, ggml_tensor * v_new, float scale, bool on_cpu);

// The node of ours that t is (or whose rows t reshapes), else null; its scale; and its output
// ([d·H] F32, head h's values at out + h·d) computed from its sources by thread ith of nth as the
// node computes it, for a node that takes the attention's place (every thread of it calls this).
const ggml_tensor * flash_step_node(const ggml_tensor * t);
float flash_step_scale(const ggml_tensor * node);
void flash_step_compute(const ggml_tensor * const * src, float scale, float * out, int ith, int nth);

// Whether flash_step_attention takes these tensors itself.
bool flash_step_fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v);

// Whether this processor and ggml's CPU build run the op of ours.
bool flash_step_supported();

}  // namespace transcribe
