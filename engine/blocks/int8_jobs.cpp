// How the 8-bit product's work is cut: a job is a panel of four weight groups against a chunk
// of activation rows, the chunks sized for the threads and the last round's jobs cut into parts;
// each job calls the layout's kernels (portable or x86) tile by tile and finishes its sums (bias,
// residual, GELU, quantised for the next product). gemm splits the jobs evenly, gemm_shared
// hands them out in turn, gemm_owned gives each thread a range of weight rows of its own.
#include "blocks/int8_internal.hpp"

#include "blocks/gelu.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

namespace transcribe::int8 {
namespace {

// How a product's activation rows are cut into chunks: a job is a panel of four weight groups
// against one chunk. Fewer, longer chunks read and widen each panel fewer times; shorter ones
// give the threads more jobs to share. The jobs of the last round are cut into `parts` across
// their rows: where the jobs do not share out evenly (32 panels on six threads leave two for a
// round that four threads sit out), two panels cut into parts give all six threads a share; where
// they do, a thread that other work or its caches slowed would end the product late with a
// whole job. A decoder step's rows are too few to cut: its last round's panels are cut into
// their groups instead.
struct Chunks {
    int64_t count, rows;
    int64_t whole = 0;       // jobs before the cut ones
    int64_t parts = 1;       // jobs each later one is cut into
    bool by_groups = false;  // across the panel's weight groups rather than its rows
};

// A part more of a job reads its panel once more: about this share of the job's time.
constexpr double kPartCost = 0.04;
constexpr int64_t kLeastParts = 3;
// Parts a cut job takes where its rows allow. A product's jobs do not take equal times (caches,
// other work), and the threads done first wait at the node's end for the last part: in sixths
// rather than thirds, the threads of products of a few rounds (126 frames on eight threads:
// four) wait about a fifth less.
constexpr int64_t kTailParts = 6;

Chunks chunks_of(int64_t n, int64_t m, int threads, bool whole_blocks = false) {
    const int64_t panels = panels_of(n);
    const int64_t fewest = (m + kMaxChunk - 1) / kMaxChunk;
    const int64_t most = std::max(fewest, (m + kMinChunk - 1) / kMinChunk);
    const int64_t nth = std::max(threads, 1);
    const int64_t wanted = (kJobsPerThread * nth + panels - 1) / panels;
    const int64_t count = std::clamp(wanted, fewest, most);
    const int64_t rows = ((m + count - 1) / count + kChunkStep - 1) / kChunkStep * kChunkStep;
    const int64_t n_chunks = (m + rows - 1) / rows, jobs = panels * n_chunks;
    const int64_t last = jobs % nth == 0 ? nth : jobs % nth;
    Chunks c{n_chunks, rows, jobs};
    auto fits = [&](int64_t parts) { return (rows + parts - 1) / parts >= kChunkStep; };
    if (nth == 1 || jobs < 2 * nth) return c;
    if (!fits(kLeastParts)) {
        // Too few rows to cut: a group a job, where the product's outputs need not be whole
        // blocks of 32 (quantised for the next product).
        if (whole_blocks) return c;
        c.parts = kPanelGroups;
        c.by_groups = true;
        c.whole = jobs - last;
        return c;
    }
    // A thread's time in the last round, in jobs: its share of the parts and what cutting costs.
    auto round_time = [&](int64_t parts) {
        const double share = static_cast<double>((last * parts + nth - 1) / nth) / static_cast<double>(parts);
        return share + kPartCost * static_cast<double>(last * (parts - 1)) / static_cast<double>(nth);
    };
    c.parts = kLeastParts;
    while (c.parts < kTailParts && fits(c.parts + 1)) ++c.parts;
    for (int64_t parts = c.parts + 1; parts <= nth && fits(parts); ++parts)
        if (round_time(parts) < round_time(c.parts)) c.parts = parts;
    c.whole = jobs - last;
    return c;
}

int64_t jobs_of(const Chunks & c, int64_t panels) { return c.whole + (panels * c.count - c.whole) * c.parts; }

// Calls tile(rows, cols, at) for the activation rows [c_begin, c_end) kCols at a time (rows from
// row_at, `at` the first one's place in the chunk).
template <int kCols, typename RowOf, typename Tile>
void for_tiles(const void * xq, int64_t k, int64_t c_begin, int64_t c_end, RowOf row_at, Tile tile) {
    for (int64_t c0 = c_begin; c0 < c_end; c0 += kCols) {
        const int cols = static_cast<int>(std::min<int64_t>(kCols, c_end - c0));
        decltype(row_at(xq, k, 0)) rows[kCols];
        for (int c = 0; c < cols; ++c) rows[c] = row_at(xq, k, c0 + c);
        tile(rows, cols, c0 - c_begin);
    }
}

// The bytes layout's sums of one job: the panel against every tile of the chunk.
void byte_job_sums(const uint8_t * wg, size_t gbytes, int pg, const void * xq, int64_t k, int64_t c_begin,
                   int64_t c_end, int64_t nb, float * const * out, Isa isa) {
#if ORVI_INT8_X86
    if (isa != Isa::Scalar) {
        for (int64_t b0 = 0; b0 < nb; b0 += kBlockChunk) {
            const int64_t b1 = std::min(nb, b0 + kBlockChunk);
            for_tiles<kByteTileCols>(xq, k, c_begin, c_end, byte_row, [&](const ByteRow * rows, int cols, int64_t at) {
                kByteTiles[pg - 1][cols - 1](wg, gbytes, rows, b0, b1, out + at);
            });
        }
        return;
    }
#endif
    (void)isa;  // the portable kernel only, off x86
    for_tiles<kTileCols>(xq, k, c_begin, c_end, byte_row, [&](const ByteRow * rows, int cols, int64_t at) {
        byte_tile_scalar(wg, gbytes, pg, rows, cols, nb, out + at);
    });
}

// The nibbles layout's sums of one job, as byte_job_sums.
void nibble_job_sums(const uint8_t * wg, size_t gbytes, int pg, const void * xq, int64_t k, int64_t c_begin,
                     int64_t c_end, int64_t nb, float * const * out, Isa isa) {
#if ORVI_INT8_X86
    if (isa != Isa::Scalar) {
        prefetch_start(wg, gbytes, pg, nb, kNibbleBlockBytes);
        for (int64_t b0 = 0; b0 < nb; b0 += kBlockChunk) {
            const int64_t b1 = std::min(nb, b0 + kBlockChunk);
            for_tiles<kNibbleTileCols>(xq, k, c_begin, c_end, nibble_row,
                                       [&](const NibbleRow * rows, int cols, int64_t at) {
                                           kNibbleTiles[pg - 1][cols - 1](wg, gbytes, rows, b0, b1, out + at);
                                       });
        }
        return;
    }
#endif
    (void)isa;  // the portable kernel only, off x86
    for_tiles<kTileCols>(xq, k, c_begin, c_end, nibble_row, [&](const NibbleRow * rows, int cols, int64_t at) {
        nibble_tile_scalar(wg, gbytes, pg, rows, cols, nb, out + at);
    });
}

// The halves layout's sums of one job: weight rows [r0, r0 + rows) against activation rows
// [c_begin, c_end), each weight row against every activation row while it is in the first-level
// cache.
void half_job_sums(const void * w, int64_t k, int64_t r0, int64_t rows, const void * xq, int64_t c_begin, int64_t c_end,
                   float * const * out, Isa isa) {
    const auto * wr = static_cast<const ggml_fp16_t *>(w) + static_cast<size_t>(r0 * k);
    const auto * x = static_cast<const float *>(xq);
#if ORVI_INT8_X86
    if (isa != Isa::Scalar) {
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t c0 = c_begin; c0 < c_end; c0 += kHalfTileCols) {
                const int cols = static_cast<int>(std::min<int64_t>(kHalfTileCols, c_end - c0));
                const float * xs[kHalfTileCols];
                float * os[kHalfTileCols];
                for (int c = 0; c < cols; ++c) {
                    xs[c] = x + static_cast<size_t>((c0 + c) * k);
                    os[c] = out[c0 + c - c_begin] + r;
                }
                kHalfRows[cols - 1](wr + static_cast<size_t>(r * k), k, xs, os);
            }
        return;
    }
#endif
    (void)isa;  // the portable kernel only, off x86
    thread_local std::vector<float> row;
    row.resize(static_cast<size_t>(k));
    for (int64_t r = 0; r < rows; ++r) {
        ggml_fp16_to_fp32_row(wr + static_cast<size_t>(r * k), row.data(), k);
        for (int64_t c = c_begin; c < c_end; ++c) {
            const float * xc = x + static_cast<size_t>(c * k);
            float sum = 0.0f;
            for (int64_t i = 0; i < k; ++i) sum += row[static_cast<size_t>(i)] * xc[i];
            out[c - c_begin][r] = sum;
        }
    }
}

// The weight groups [g0, g0 + pg) (pg <= 4) against activation rows [c_begin, c_end) (at most
// kMaxChunk of them).
void run_groups(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride,
                int64_t g0, int pg, int64_t c_begin, int64_t c_end, Isa isa, Layout layout, int64_t head_rows,
                Finish finish) {
    const int64_t nb = blocks_of(k);
    const size_t gbytes = group_bytes(k, layout);
    constexpr int64_t kPanelRows = kPanelGroups * kGroup;
    const int64_t r0 = g0 * kGroup;
    const int64_t rows_here = std::min<int64_t>(pg * kGroup, n - r0);
    const uint8_t * wg = static_cast<const uint8_t *>(w) + static_cast<size_t>(g0) * gbytes;
    // By heads, a panel's rows lie within one head: they go to that head's row of column c.
    auto out_at = [&](int64_t c) {
        if (head_rows == 0) return dst + static_cast<size_t>(c) * dst_stride + r0;
        return dst + static_cast<size_t>(((r0 / head_rows) * m + c) * head_rows + r0 % head_rows);
    };
    // The sums of each activation row: kept together here, as rows of dst a power of two apart
    // would all fall in the same sets of the first-level cache.
    alignas(32) float sums[kMaxChunk * kPanelRows];
    float * out[kMaxChunk];
    for (int64_t c = c_begin; c < c_end; ++c) {
        out[c - c_begin] = sums + (c - c_begin) * kPanelRows;
        std::fill(out[c - c_begin], out[c - c_begin] + pg * kGroup, 0.0f);
    }
    if (layout == Layout::Halves16) {
        half_job_sums(w, k, r0, rows_here, xq, c_begin, c_end, out, isa);
    } else if (layout == Layout::Bytes8x8) {
        byte_job_sums(wg, gbytes, pg, xq, k, c_begin, c_end, nb, out, isa);
    } else if (layout == Layout::Nibbles4x8) {
        nibble_job_sums(wg, gbytes, pg, xq, k, c_begin, c_end, nb, out, isa);
    } else
#if ORVI_INT8_X86
        if (isa != Isa::Scalar) {
        const bool vnni = isa == Isa::Vnni && layout == Layout::Pairs16;
        // Bytes against more than two tiles: each part of the panel is widened once to pairs
        // on the stack and multiplied as pairs; against fewer, the kernel widens as it reads.
        const bool widen_once = layout == Layout::Bytes8 && c_end - c_begin > 2 * kTileCols;
        const bool bytes = layout == Layout::Bytes8 && !widen_once;
        const int64_t step = vnni ? kVnniCols : kTileCols;
        alignas(32) uint8_t widened[kPanelGroups * kBlockChunk * kWeightBlockBytes];
        if (bytes) prefetch_start(wg, gbytes, pg, nb);
        if (widen_once) {
            PartPrefetch first_part(wg, gbytes, pg, 0, std::min(nb, kBlockChunk));
            first_part.fetch(first_part.lines());
        }
        // A few blocks of the panel at a time against every tile of the chunk, so that part of
        // the panel stays in the first-level cache.
        for (int64_t b0 = 0; b0 < nb; b0 += kBlockChunk) {
            const int64_t b1 = std::min(nb, b0 + kBlockChunk);
            const uint8_t * panel_part = wg;
            size_t part_bytes = gbytes;
            int64_t first = b0;
            if (widen_once) {
                widen_panel_part(wg, gbytes, pg, b0, b1, widened);
                panel_part = widened;
                part_bytes = kBlockChunk * kWeightBlockBytes;
                first = 0;
            }
            // The next part's bytes are fetched a slice a tile while these tiles run: widened
            // straight from memory, each part would wait for its lines first.
            PartPrefetch next(wg, gbytes, pg, b1, widen_once ? std::min(nb, b1 + kBlockChunk) : b1);
            const int64_t tiles = (c_end - c_begin + step - 1) / step;
            const int64_t per_tile = (next.lines() + tiles - 1) / tiles;
            for (int64_t c0 = c_begin; c0 < c_end; c0 += step) {
                next.fetch(per_tile);
                const int cols = static_cast<int>(std::min<int64_t>(step, c_end - c0));
                Row rows[kVnniCols];
                for (int c = 0; c < cols; ++c) {
                    const Row row = activation_row(xq, k, c0 + c);
                    rows[c] = {row.values + (b0 - first) * kBlock, row.scales + (b0 - first)};
                }
                const TileFn tile = vnni    ? kVnniTiles[pg - 1][static_cast<size_t>(cols - 1)]
                                    : bytes ? kAvx2Tiles[1][pg - 1][cols - 1]
                                            : kAvx2Tiles[0][pg - 1][cols - 1];
                tile(panel_part, part_bytes, rows, first, first + (b1 - b0), out + (c0 - c_begin));
            }
        }
    } else
#endif
    {
        for_tiles<kTileCols>(xq, k, c_begin, c_end, activation_row, [&](const Row * rows, int cols, int64_t at) {
            if (layout == Layout::Bytes8) tile_scalar<true>(wg, gbytes, pg, rows, cols, nb, out + at);
            else tile_scalar<false>(wg, gbytes, pg, rows, cols, nb, out + at);
        });
    }
    const float * bias = finish.bias != nullptr ? finish.bias + r0 : nullptr;
    for (int64_t c = c_begin; c < c_end; ++c) {
        float * sum = out[c - c_begin];
        const float * from =
            finish.residual != nullptr ? finish.residual + static_cast<size_t>(c) * dst_stride + r0 : nullptr;
        int64_t done = 0;
#if ORVI_INT8_X86
        if (isa != Isa::Scalar && (bias != nullptr || from != nullptr))
            done = finish_sums_avx2(sum, bias, from, finish.residual_scale, rows_here);
#endif
        if (bias != nullptr)
            for (int64_t i = done; i < rows_here; ++i) sum[i] += bias[i];
        if (from != nullptr) {
            if (finish.residual_scale != 1.0f)
                for (int64_t i = done; i < rows_here; ++i) sum[i] *= finish.residual_scale;
            for (int64_t i = done; i < rows_here; ++i) sum[i] = from[i] + sum[i];
        }
        if (finish.quantised != nullptr) {
            if (finish.gelu) gelu_erf_row(sum, sum, rows_here);
            quantise_block(sum, finish.quantised, n, c, r0 / kBlock, isa, finish.quantised_layout);
        } else if (finish.gelu) {
            gelu_erf_row(sum, out_at(c), rows_here);
        } else {
            std::memcpy(out_at(c), sum, static_cast<size_t>(rows_here) * sizeof(float));
        }
    }
    (void)isa;
}

// One job: a panel of four weight groups against a chunk of activation rows.
void run_job(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride,
             int64_t job, Chunks chunks, Isa isa, Layout layout, int64_t head_rows, Finish finish) {
    // A cut job: part `part` of the job `base` of the uncut list.
    const bool cut = job >= chunks.whole;
    const int64_t base = cut ? chunks.whole + (job - chunks.whole) / chunks.parts : job;
    const int64_t part = cut ? (job - chunks.whole) % chunks.parts : 0;
    const int64_t panel = base / chunks.count, chunk = base % chunks.count;
    const int64_t span = cut && chunks.by_groups ? kPanelGroups / chunks.parts : kPanelGroups;
    const int64_t g0 = panel * kPanelGroups + (cut && chunks.by_groups ? part * span : 0);
    const int64_t groups = groups_of(n);
    if (g0 >= groups) return;
    const int pg = static_cast<int>(std::min<int64_t>(span, groups - g0));
    int64_t c_begin = chunk * chunks.rows, c_end = std::min(m, c_begin + chunks.rows);
    if (cut && !chunks.by_groups) {
        const int64_t share =
            ((c_end - c_begin + chunks.parts - 1) / chunks.parts + kChunkStep - 1) / kChunkStep * kChunkStep;
        c_begin += part * share;
        c_end = std::min(c_end, c_begin + share);
        if (c_begin >= c_end) return;
    }
    run_groups(w, xq, n, k, m, dst, dst_stride, g0, pg, c_begin, c_end, isa, layout, head_rows, finish);
}

}  // namespace

void gemm(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride, int ith,
          int nth, Isa isa, Layout layout) {
    const Chunks chunks = chunks_of(n, m, nth);
    const int64_t jobs = jobs_of(chunks, panels_of(n));
    for (int64_t job = jobs * ith / nth; job < jobs * (ith + 1) / nth; ++job)
        run_job(w, xq, n, k, m, dst, dst_stride, job, chunks, isa, layout, 0, {});
}

bool owns_ranges(int64_t m, int threads) { return m <= kOwnedRows && threads > 1 && threads <= kOwners; }

// A product of few activation rows (a decoder step's) reads each weight once and is bound by
// memory. Each thread owns a range of the weight rows, the same every time the product runs, so
// that what its own caches kept of them from the last step is read from there: where threads
// take the next job in turn, a job's weights lie in another core's cache as often as not, and
// on a processor whose last-level cache is split between groups of cores that costs more than
// reading memory. A thread done with its own range takes jobs from the others' ranges (a thread
// other work slowed leaves its rest to them). A range is cut into jobs of four groups; with
// outputs by heads or quantised, whose jobs must be whole panels, ranges are whole panels too.
void gemm_owned(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride,
                int ith, int threads, int64_t * counters, Isa isa, Layout layout, int64_t head_rows, Finish finish) {
    if (!owns_ranges(m, threads)) {
        gemm_shared(w, xq, n, k, m, dst, dst_stride, threads, counters[0], isa, layout, head_rows, finish);
        return;
    }
    const int64_t unit = head_rows > 0 || finish.quantised != nullptr ? kPanelGroups : 1;
    const int64_t groups = groups_of(n), units = (groups + unit - 1) / unit;
    auto range = [&](int64_t t) {
        const int64_t begin = std::min(groups, units * t / threads * unit);
        return std::pair{begin, std::min(groups, units * (t + 1) / threads * unit)};
    };
    for (int64_t i = 0; i < threads; ++i) {
        const int64_t t = (ith + i) % threads;
        const auto [begin, end] = range(t);
        std::atomic_ref<int64_t> next(counters[static_cast<size_t>(t) * kOwnedCounterStride]);
        for (int64_t g0 = begin + kPanelGroups * next.fetch_add(1, std::memory_order_relaxed); g0 < end;
             g0 = begin + kPanelGroups * next.fetch_add(1, std::memory_order_relaxed))
            run_groups(w, xq, n, k, m, dst, dst_stride, g0, static_cast<int>(std::min<int64_t>(kPanelGroups, end - g0)),
                       0, m, isa, layout, head_rows, finish);
    }
}

void gemm_shared(const void * w, const void * xq, int64_t n, int64_t k, int64_t m, float * dst, size_t dst_stride,
                 int threads, int64_t & next, Isa isa, Layout layout, int64_t head_rows, Finish finish) {
    const Chunks chunks = chunks_of(n, m, threads, finish.quantised != nullptr);
    const int64_t jobs = jobs_of(chunks, panels_of(n));
    std::atomic_ref<int64_t> counter(next);
    for (int64_t job = counter.fetch_add(1, std::memory_order_relaxed); job < jobs;
         job = counter.fetch_add(1, std::memory_order_relaxed))
        run_job(w, xq, n, k, m, dst, dst_stride, job, chunks, isa, layout, head_rows, finish);
}

bool head_rows_fit(int64_t n, int64_t head_rows) {
    return head_rows > 0 && head_rows % (kPanelGroups * kGroup) == 0 && n % head_rows == 0;
}

}  // namespace transcribe::int8
