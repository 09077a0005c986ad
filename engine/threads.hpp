// Worker threads and batched decoding helpers. Extra threads exist only inside one call and are
// joined before it returns. The one state kept between calls is the idle-processor estimate's
// last sample of the processors' load (process-wide, behind a lock).
#pragma once

#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <sched.h>

#include <cstdint>
#include <functional>
#include <vector>

struct transcribe_session;

namespace transcribe {

// Processors the process may run on (affinity mask, else hardware concurrency), at least 1.
int available_processors();
// The available processors for requested <= 0, else the smaller of requested and available.
int default_thread_count(int requested);
// Default thread counts for `available` processors. Large products (an encoder pass) take every
// processor, at most 8 (beyond that the glue between products gains less than the barriers
// cost). Every graph node ends in a barrier where all threads wait for the slowest, so a thread
// that shares its core with other work stalls the whole graph: graph_threads_for cuts the count to
// the processors other work leaves idle. Per-token steps of a small recurrent decoder gain little
// from more threads: half of that, at most 4.
int default_graph_threads(int available);
int default_step_threads(int available);
// Threads a graph runs on: default_graph_threads(available) for requested < 1, else requested
// (at most the available processors); either way never more than the `idle` processors, since
// one thread more than the free cores makes every barrier wait for a preempted thread (a run ten
// times slower). At least 1.
int graph_threads_for(int requested, int available, int idle);
// The counts a run takes when it was given none: the defaults for this process's processors, and
// never more threads than processors other work leaves idle.
int auto_graph_threads();
int auto_step_threads();
// Threads of a per-token step when a run was given `requested` threads for its large graphs:
// half of them, at least 1, at most 4, at most the idle processors; requested < 1 means
// auto_step_threads().
int step_threads(int requested);

// Processor time of a set of processors as /proc/stat counts it (clock ticks), and this
// process's own processor time.
struct CpuLoadSample {
    int64_t busy_ticks = 0;   // user, nice, system, irq, softirq and steal
    int64_t total_ticks = 0;  // the same plus idle and iowait
    int64_t own_cpu_ns = 0;   // this process, all its threads
    int cpus = 0;             // processors of the set found in the table
};
// Sums the per-processor lines of /proc/stat's `text` for the processors in `set`; false when
// none of them is listed.
bool parse_cpu_times(const char * text, const cpu_set_t & set, CpuLoadSample & out);
// Processors' worth of work other than this process's between two samples of one set (0 when
// no time passed).
double busy_processors(const CpuLoadSample & before, const CpuLoadSample & after, long ticks_per_second);
// Processors of `available` left idle by `busy` processors' worth of other work: a fraction from
// 0.3 up holds a whole processor (a task that ran most of the time will run again); at least 1.
int idle_processors(int available, double busy);
// The idle count in use between estimates. A look that shows two or more processors fewer idle,
// or half as many, applies at once; smaller moves, up or down, follow the work over a span of at least
// kIdleSpanMs since the count was last set. Over a short look the clock's 10 ms ticks make the
// count flap by one, and other work that shares a processor with threads of ours runs less and
// looks smaller, so a count raised on such a look puts threads beside it again.
constexpr int64_t kIdleSpanMs = 500;
struct IdleHold {
    int idle = 0;  // 0 before the first estimate
    CpuLoadSample anchor;
    int64_t anchor_ms = 0;
};
// The count after the work between `before` and `now` (taken at now_ms, in milliseconds of a
// steady clock); `restart` drops what was held (the previous look is too old to compare with).
int hold_idle(IdleHold & hold, const CpuLoadSample & before, const CpuLoadSample & now, int64_t now_ms, int available,
              long ticks_per_second, bool restart);
// The same for this process's processors, measured: the other work on them since the previous
// measurement (at most one new estimate per 50 ms), or over a fresh 50 ms look when there is none
// from the last 30 s, held as hold_idle does. Without /proc/stat every available processor
// counts as idle.
int idle_processors();
// Makes idle_processors() answer `count` (at most the available processors) in place of
// measuring, for tests whose thread counts must not follow the machine's load; 0 measures again.
void fix_idle_processors(int count);

// The CPU threads the computations of one run took, as the timings report them.
struct RunThreads {
    int graphs = 0;  // the most threads a compute graph ran on
    int steps = 0;   // the most per-token decoder steps ran on, where they have a count of their own
};
// While one lives on a thread, the thread counts applied there are noted in `into` (the
// innermost one where they nest).
class RunThreadsNote {
public:
    explicit RunThreadsNote(RunThreads & into);
    ~RunThreadsNote();
    RunThreadsNote(const RunThreadsNote &) = delete;
    RunThreadsNote & operator=(const RunThreadsNote &) = delete;

private:
    RunThreads * previous_;
};
// Notes a graph's or a per-token step's thread count in the run on this thread, if any.
void note_graph_threads(int n);
void note_step_threads(int n);

// Tells every backend of the scheduler its CPU thread count, graph_threads_for(n) on this
// process's available and idle processors. Returns the count applied. Within a CallThreads on
// this thread, a CPU backend also gets that call's pool of worker threads while no other work
// cuts the count.
int set_backend_threads(ggml_backend_sched_t sched, int n);
// Its second half: every backend of the scheduler computes on n threads, a CPU backend within a
// CallThreads on the call's pool for `most` threads when n is that many, else on ggml's own.
void apply_backend_threads(ggml_backend_sched_t sched, int n, int most);

// Worker threads of the CPU backends kept for one call. Without a pool ggml's CPU backend starts
// and joins its workers for every graph, a fifth of a Whisper decoder step. While a CallThreads
// lives on a thread (the outermost one, where they nest), set_backend_threads gives each CPU
// backend a pool of that call, sized for the most threads the call may ask for, made through the
// backend registry (ggml_threadpool_new, ggml_backend_cpu_set_threadpool) where it offers them;
// between graphs its workers wait a short spell, then sleep. When the CallThreads goes, the
// backends are detached and the pools freed, their threads joined.
class CallThreads {
public:
    CallThreads();
    ~CallThreads();
    CallThreads(const CallThreads &) = delete;
    CallThreads & operator=(const CallThreads &) = delete;

    // The pool of the current call for a CPU backend, for `threads` workers or more, made here
    // when there is none and `make` is set; null outside a call, off the CPU, or where the
    // registry offers no pools.
    static ggml_threadpool_t pool_for(ggml_backend_t backend, int threads, bool make = true);
    // A pool the current call has already made, for any CPU backend, with `threads` workers or
    // more; null where there is none. A backend of the call's own may compute on it, on this
    // thread, between the graphs of the backend it was made for, and must be done with it before
    // that backend's next set_backend_threads (which may replace the pool) and the call's end.
    static ggml_threadpool_t existing_pool(int threads);

private:
    struct Pool {
        ggml_backend_t backend;
        ggml_threadpool_t pool;
        int threads;
    };
    std::vector<Pool> pools_;
    bool owner_ = false;
};

// Runs item(0..n-1) once each on up to max_threads threads (the caller is one of them); true
// when every item returned true. Items must not throw and must write only their own data.
bool parallel_for(int n, int max_threads, const std::function<bool(int)> & item);

// Decodes utterance i from base + i * stride, one after another, appending one batch result per
// utterance; total_mel_us and total_encode_us are split evenly. 0, or 13 when aborted.
int run_batch_sequential(transcribe_session * session, int n, const float * base, int64_t stride,
                         int64_t total_encode_us, int64_t total_mel_us,
                         const std::function<int(int, const float *)> & decode_one);

// The tensors of one batched decoder step graph, filled by the caller's builder.
struct StepGraph {
    ggml_tensor * tokens = nullptr;       // I32 [n]
    ggml_tensor * positions = nullptr;    // I32 [n]
    ggml_tensor * kv_rows = nullptr;      // I64 [n]
    ggml_tensor * kq_mask = nullptr;      // F16 [capacity, n] (n rows of capacity columns)
    ggml_tensor * next_tokens = nullptr;  // I32 [n], greedy choice per utterance
    ggml_cgraph * graph = nullptr;        // allocated on the scheduler by the builder
};

// Builds and allocates the step graph for a KV capacity; false on failure. The loop uploads only
// the four inputs above per step: any other input the builder uploads once (a cross mask) must
// be flagged with keep_input, or a later step reads memory the allocator gave to other nodes.
using StepGraphBuilder = std::function<bool(int capacity, StepGraph & out)>;

// Greedy lock-step decoding of n utterances: n_forced forced steps, then up to max_new
// generated tokens each (eos ends an utterance and is never appended), the KV capacity
// doubling up to max_positions. Status 0; 1 for arguments that cannot work (n < 1,
// n_forced < 1, sizes that disagree with n, capacities < 1, token ids < 0 or >= n_vocab when
// n_vocab > 0); 4 when the first build fails or the step graph's tensors do not match n and
// the capacity; compute_stage's status when a compute fails; 7 when a rebuild for more
// capacity fails; 13 when aborted.
// out_steps receives the number of graph computations, out_truncated per utterance 1 when it
// was active and ran out of budget or context, out_final_capacity the last capacity built.
int decode_batched_steps(transcribe_session * session, ggml_backend_sched_t sched, const StepGraphBuilder & build,
                         const std::vector<int32_t> & forced, int n_forced, int initial_capacity, int max_new,
                         int max_positions, int32_t eos, int n, const std::vector<uint8_t> & active,
                         std::vector<std::vector<int32_t>> & outputs, int * out_steps = nullptr,
                         std::vector<uint8_t> * out_truncated = nullptr, int * out_final_capacity = nullptr,
                         int32_t n_vocab = 0);

// Row r of an n x t_max F32 tensor: 0 where i < lengths[r], -inf after (added to scores).
void upload_padding_mask(ggml_tensor * tensor, const std::vector<int32_t> & lengths, int t_max, int n);
// Row r: 1 where i < lengths[r], 0 after (multiplies activations).
void upload_valid_mask(ggml_tensor * tensor, const std::vector<int32_t> & lengths, int t_max, int n);
// Packs channel-major rows (channels x lengths[i]) into rows.size() x channels x t_max, zero padded.
void pack_padded_rows(std::vector<float> & out, const std::vector<std::vector<float>> & rows,
                      const std::vector<int32_t> & lengths, int channels, int t_max);

}  // namespace transcribe
