// One conformer layer at real sizes over 30 s of audio (375 encoder frames at 80 ms): width
// 1024 with 8 heads and a 4096-wide feed-forward (the 0.6B transducer) and width 512 (the
// small encoder-decoder), half-precision weights, depthwise kernel 9, on the CPU backend.
// Each iteration builds the graph, allocates it and computes it, as a run does; the counters
// give the milliseconds per layer and the share of that time spent inside ggml's compute.
#include <benchmark/benchmark.h>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <random>
#include <vector>

#include "blocks/conformer.hpp"
#include "engine_bench_peak.hpp"

namespace {

using transcribe::ConformerContext;
using transcribe::ConformerLayer;

// Owns one layer's weights together with its two inputs. ctx holds the tensor descriptions and
// buffer their data; layer, x and pos only point into ctx, so none of them may be used once the
// destructor has run.
struct Weights {
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ConformerLayer layer;
    ggml_tensor * x = nullptr;
    ggml_tensor * pos = nullptr;

    Weights(ggml_backend_t backend, int d, int d_ff, int heads, int kernel, int frames) {
        // The last field is no_alloc: the context stores tensor headers only, and its room for 64
        // covers the 39 tensors made below. Raise it when adding many more.
        ggml_init_params p{64 * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(p);
        // Width per head, 1024 / 8 = 128 or 512 / 8 = 64; d must be a multiple of heads, as the
        // division drops any remainder.
        const int hd = d / heads;
        // ggml puts the row length first, so a matrix from in to out features has in as its first
        // dimension.
        auto mat = [&](int in, int out) { return ggml_new_tensor_2d(ctx, GGML_TYPE_F16, in, out); };
        auto vec = [&](int n) { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n); };
        ConformerLayer & l = layer;
        l.norm_ff1_w = vec(d), l.norm_ff1_b = vec(d);
        l.ff1_linear1_w = mat(d, d_ff), l.ff1_linear1_b = vec(d_ff);
        l.ff1_linear2_w = mat(d_ff, d), l.ff1_linear2_b = vec(d);
        l.norm_attn_w = vec(d), l.norm_attn_b = vec(d);
        l.linear_q_w = mat(d, d), l.linear_q_b = vec(d);
        l.linear_k_w = mat(d, d), l.linear_k_b = vec(d);
        l.linear_v_w = mat(d, d), l.linear_v_b = vec(d);
        l.linear_out_w = mat(d, d), l.linear_out_b = vec(d);
        l.linear_pos_w = mat(d, d);
        l.pos_bias_u = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hd, heads);
        l.pos_bias_v = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hd, heads);
        l.norm_conv_w = vec(d), l.norm_conv_b = vec(d);
        // Twice the width comes out here while the depthwise kernel below takes d channels: a
        // conformer's gated linear unit halves the channels in between.
        l.pointwise1_w = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 1, d, 2 * d), l.pointwise1_b = vec(2 * d);
        l.depthwise_w = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, kernel, 1, d), l.depthwise_b = vec(d);
        l.pointwise2_w = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 1, d, d), l.pointwise2_b = vec(d);
        l.bn_scale = vec(d), l.bn_shift = vec(d);
        l.norm_ff2_w = vec(d), l.norm_ff2_b = vec(d);
        l.ff2_linear1_w = mat(d, d_ff), l.ff2_linear1_b = vec(d_ff);
        l.ff2_linear2_w = mat(d_ff, d), l.ff2_linear2_b = vec(d);
        l.norm_out_w = vec(d), l.norm_out_b = vec(d);
        x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, frames, 1);
        // One row per relative offset between two frames, from -(frames - 1) to frames - 1: 375
        // frames give 749 rows.
        pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, 2 * frames - 1);
        // Gives data to the tensors already in ctx, so it has to follow the last creation and
        // precede the first write.
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
        // The fixed seed and the walk in creation order give rows of the same width identical
        // weights and inputs, whatever their flash and thread arguments.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
        for (ggml_tensor * t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
            std::vector<float> v(ggml_nelements(t));
            for (float & f : v) f = dist(rng);
            // Values are drawn in single precision and narrowed for F16 tensors; the others here
            // are F32 and take the floats unchanged.
            if (t->type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> h(v.size());
                ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
                ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
            } else {
                ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
            }
        }
    }
    ~Weights() {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }
};

void run_layer(benchmark::State & state, int d, int d_ff) {
    const int heads = 8, kernel = 9, frames = 375;
    const bool flash = state.range(0) != 0;
    const int threads = static_cast<int>(state.range(1));
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    {
        // The enclosing block ends the lives of the workers and the weights before the backend
        // they were made with is freed.
        const bench_peak::PooledWorkers workers(backend, threads);
        Weights w(backend, d, d_ff, heads, kernel, frames);
        // Kept across iterations, so its compute buffer is reused when the next graph has the same
        // shape; the first iteration also pays for reserving it.
        ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        // Room for the headers of 4096 tensors plus a graph of 4096 nodes; the graph size must
        // match the one passed to ggml_new_graph_custom.
        const size_t graph_bytes = 4096 * ggml_tensor_overhead() + ggml_graph_overhead_custom(4096, false);
        int64_t total_us = 0, compute_us = 0;
        for (auto _ : state) {
            const int64_t t0 = ggml_time_us();
            ggml_init_params p{graph_bytes, nullptr, true};
            ggml_context * ctx = ggml_init(p);
            ggml_cgraph * gf = ggml_new_graph_custom(ctx, 4096, false);
            ConformerContext cc;
            cc.d_model = d;
            cc.n_head = heads;
            cc.conv_kernel = kernel;
            cc.use_flash = flash;
            // The weights and inputs already have data in their own buffer, so the graph allocator
            // places only the intermediate results and the output.
            ggml_tensor * out = transcribe::build_conformer_block(ctx, w.x, w.pos, w.layer, cc, nullptr);
            ggml_build_forward_expand(gf, out);
            // Both error exits free this iteration's context by hand and break, so the allocator
            // and backend are still released below.
            if (!ggml_gallocr_alloc_graph(galloc, gf)) {
                state.SkipWithError("graph allocation failed");
                ggml_free(ctx);
                break;
            }
            const int64_t t1 = ggml_time_us();
            if (ggml_backend_graph_compute(backend, gf) != GGML_STATUS_SUCCESS) {
                state.SkipWithError("compute failed");
                ggml_free(ctx);
                break;
            }
            const int64_t t2 = ggml_time_us();
            ggml_free(ctx);
            // Read after ggml_free, so the total also covers tearing the graph down, while
            // compute_us spans the backend call alone.
            total_us += ggml_time_us() - t0;
            compute_us += t2 - t1;
        }
        ggml_gallocr_free(galloc);
        const double n = static_cast<double>(state.iterations());
        if (n > 0) {
            // Microseconds to milliseconds, then per iteration, each of which runs one layer:
            // 500,000 us over 10 iterations is 50 ms. With 480,000 us of it in compute, the share
            // is 0.96.
            state.counters["ms_per_layer"] = total_us / 1000.0 / n;
            state.counters["compute_share"] = total_us > 0 ? static_cast<double>(compute_us) / total_us : 0.0;
        }
        state.counters["frames"] = frames;
    }
    ggml_backend_free(backend);
}

void BM_ConformerLayer_d1024(benchmark::State & state) {
    run_layer(state, 1024, 4096);
}
void BM_ConformerLayer_d512(benchmark::State & state) {
    run_layer(state, 512, 2048);
}

// Arguments: flash attention (0/1), CPU threads.
BENCHMARK(BM_ConformerLayer_d1024)->ArgsProduct({{0, 1}, {1, 4}})->Unit(benchmark::kMillisecond)->UseRealTime();
// The product gives four rows per width, flash off and on with 1 and 4 threads each. Wall time is
// reported because the main thread's CPU time would miss the work of the other threads.
BENCHMARK(BM_ConformerLayer_d512)->ArgsProduct({{0, 1}, {1, 4}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
