// Thread counts, the fork-join loop, and the batched decoding helpers.
#include "threads.hpp"

#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "debug.hpp"
#include "model.hpp"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace transcribe {

// Decides how many threads work may use and runs it on them. Counts start from the processors the
// calling thread may run on, and graph and step counts are then capped by an estimate of idle
// processors drawn from /proc/stat. That estimate is shared by the process under a mutex, while
// thread pools and thread notes belong to the calling thread. set_backend_threads applies a count
// to a scheduler's backends, with a pool if the load allows the full count. The rest is a
// fork-join loop and helpers for batches: sequential decoding, a stepwise token decoder, masks and
// padding.
int available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int count = 0;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) count = CPU_COUNT(&set);
    // hardware_concurrency may return 0, so the result is still raised to at least 1.
    if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(count, 1);
}

// A request counts only below the available number: with 8 processors, 3 gives 3, while 0, 8 and
// 20 all give 8.
int default_thread_count(int requested) {
    const int available = available_processors();
    return (requested > 0 && requested < available) ? requested : available;
}

int default_graph_threads(int available) { return std::clamp(available, 1, 8); }

// Half the graph threads, from 1 to 4: 16 processors give 8 / 2 = 4, 6 give 3, and 1 gives 0,
// which is raised to 1.
int default_step_threads(int available) { return std::clamp(default_graph_threads(available) / 2, 1, 4); }

// The request is capped by the processors, then by the idle ones. With 8 available and 5 idle, a
// request of 12 becomes 8 and then 5; a request below 1 takes the default first.
int graph_threads_for(int requested, int available, int idle) {
    available = std::max(available, 1);
    const int wanted = requested >= 1 ? std::min(requested, available) : default_graph_threads(available);
    return std::max(1, std::min(wanted, idle));
}

int auto_graph_threads() { return graph_threads_for(0, available_processors(), idle_processors()); }

int auto_step_threads() {
    return std::max(1, std::min(default_step_threads(available_processors()), idle_processors()));
}

// An explicit request is halved like the default: 6 gives 3 and 12 gives 4, before the idle cap.
int step_threads(int requested) {
    return requested >= 1 ? std::max(1, std::min(std::clamp(requested / 2, 1, 4), idle_processors()))
                          : auto_step_threads();
}

// Sums the ticks of the processors in set and returns false if none was found. The output is reset
// first, so a failed parse leaves zeros.
bool parse_cpu_times(const char * text, const cpu_set_t & set, CpuLoadSample & out) {
    out.busy_ticks = out.total_ticks = 0;
    out.cpus = 0;
    if (text == nullptr) return false;
    for (const char * line = text; *line != '\0';) {
        const char * end = std::strchr(line, '\n');
        // The last line may lack a newline; its end is then the terminating zero.
        if (end == nullptr) end = line + std::strlen(line);
        // "cpuN user nice system idle iowait irq softirq steal ..."; the "cpu " total line is skipped.
        if (std::strncmp(line, "cpu", 3) == 0 && line[3] >= '0' && line[3] <= '9') {
            char * next = nullptr;
            const long cpu = std::strtol(line + 3, &next, 10);
            long long v[8] = {};
            int fields = 0;
            for (; fields < 8 && next != nullptr && next < end; ++fields) {
                char * after = nullptr;
                v[fields] = std::strtoll(next, &after, 10);
                if (after == next || after > end) break;
                next = after;
            }
            // Four fields reach up to the idle count, the least that makes a load figure.
            // Processors outside the set are skipped, as their load does not compete with this
            // process.
            if (fields >= 4 && cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(static_cast<int>(cpu), &set)) {
                // Indexes 3 and 4, idle and iowait, count as free time. For "cpu3 100 0 50 800 20
                // 0 5 0" busy grows by 155 and the total by 975.
                const int64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
                out.busy_ticks += busy;
                out.total_ticks += busy + v[3] + v[4];
                ++out.cpus;
            }
        }
        line = *end == '\n' ? end + 1 : end;
    }
    return out.cpus > 0;
}

// Average number of processors kept busy by other work between two samples. With 8 processors and
// 800 total ticks gone by, each saw 100; if 300 were busy and this process used 1 s at 100 ticks a
// second, the others used 200, which is 2.0 processors.
double busy_processors(const CpuLoadSample & before, const CpuLoadSample & after, long ticks_per_second) {
    const int cpus = std::max(after.cpus, 1);
    const double elapsed = static_cast<double>(after.total_ticks - before.total_ticks) / cpus;  // ticks per processor
    // Two samples taken within one tick show no progress; the result is then no load rather than a
    // division by zero.
    if (elapsed <= 0 || ticks_per_second <= 0) return 0.0;
    const double own = static_cast<double>(after.own_cpu_ns - before.own_cpu_ns) * 1e-9 * ticks_per_second;
    const double others = static_cast<double>(after.busy_ticks - before.busy_ticks) - std::max(own, 0.0);
    // The tick counters and the process clock differ in resolution, so the difference can fall
    // slightly outside the possible range.
    return std::clamp(others / elapsed, 0.0, static_cast<double>(cpus));
}

int idle_processors(int available, double busy) {
    available = std::max(available, 1);
    // The 0.3 forgives light background load: busy 0.2 holds no processor, 2.2 holds 2, and 2.4
    // holds 3, which leaves 5 of 8.
    const double held = std::ceil(std::max(busy, 0.0) - 0.3);
    return std::max(available - static_cast<int>(std::min(held, static_cast<double>(available))), 1);
}

// Keeps the idle count steady between runs. A marked drop is taken at once, while a small drop or
// a rise waits until kIdleSpanMs has passed since the anchor. The caller must serialise access to
// hold.
int hold_idle(IdleHold & hold, const CpuLoadSample & before, const CpuLoadSample & now, int64_t now_ms, int available,
              long ticks_per_second, bool restart) {
    const int estimate = idle_processors(available, busy_processors(before, now, ticks_per_second));
    // A changed number of processors makes the anchor's ticks incomparable, so the hold starts
    // afresh.
    const bool start = restart || hold.idle < 1 || hold.anchor.cpus != now.cpus;
    // The estimate is near enough if it is less than 2 below the held count and more than half of
    // it. From 6, an estimate of 5 waits and 4 is taken at once; from 2, an estimate of 1 is taken
    // at once by the second test.
    if (!start && estimate > hold.idle - 2 && 2 * estimate > hold.idle) {
        if (estimate == hold.idle || now_ms - hold.anchor_ms < kIdleSpanMs) return hold.idle;
        // After the span the count comes from the load since the anchor, so one short burst weighs
        // little.
        hold.idle = idle_processors(available, busy_processors(hold.anchor, now, ticks_per_second));
    } else {
        hold.idle = estimate;
    }
    hold.anchor = now;
    hold.anchor_ms = now_ms;
    return hold.idle;
}

namespace {

// This process's processors and a sample of their load; false when /proc/stat cannot be read.
bool sample_cpu_load(CpuLoadSample & out) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
    std::FILE * f = std::fopen("/proc/stat", "r");
    if (f == nullptr) return false;
    std::string text;
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
    std::fclose(f);
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return false;
    // CPU time of all threads of this process, which busy_processors subtracts so that our own
    // work does not count as foreign load.
    out.own_cpu_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return parse_cpu_times(text.c_str(), set, out);
}

// The last sample and the estimate made from it, shared by every session of the process.
struct LoadEstimate {
    // Guards the fields below. It is released while the first look sleeps.
    std::mutex mutex;
    bool have = false;
    CpuLoadSample last;
    std::chrono::steady_clock::time_point at;
    IdleHold hold;  // its count is the estimate in use
};

}  // namespace

namespace {

// 0 means measure; a positive count replaces the measurement.
std::atomic<int> g_fixed_idle{0};
// Where the current thread's notes go; null when nobody is collecting.
thread_local RunThreads * t_run_threads = nullptr;

}  // namespace

void fix_idle_processors(int count) { g_fixed_idle.store(std::max(count, 0)); }

// Notes nest: the destructor puts the previous target back. The target must outlive the note, and
// the note must end on the thread that made it.
RunThreadsNote::RunThreadsNote(RunThreads & into) : previous_(t_run_threads) { t_run_threads = &into; }

RunThreadsNote::~RunThreadsNote() { t_run_threads = previous_; }

// Keeps the largest count seen, so a later graph on fewer threads does not lower it.
void note_graph_threads(int n) {
    if (t_run_threads != nullptr) t_run_threads->graphs = std::max(t_run_threads->graphs, n);
}

void note_step_threads(int n) {
    if (t_run_threads != nullptr) t_run_threads->steps = std::max(t_run_threads->steps, n);
}

// Returns from 1 to the available count. The first call, or one after a long pause, sleeps for 50
// ms to take two samples; later calls compare with the stored sample.
int idle_processors() {
    using namespace std::chrono_literals;
    const int available = available_processors();
    if (const int fixed = g_fixed_idle.load(); fixed > 0) return std::min(fixed, available);
    const long ticks = sysconf(_SC_CLK_TCK);
    static LoadEstimate state;
    auto at = std::chrono::steady_clock::now();
    {
        // Several asks at a run's start: the estimate of a moment ago stands, without a new read.
        std::lock_guard<std::mutex> lock(state.mutex);
        // A changed affinity makes the stored sample useless, hence the processor count in the
        // test.
        if (state.have && state.last.cpus == available && at - state.at < 50ms)
            return std::min(state.hold.idle, available);
    }
    CpuLoadSample now;
    // Without load figures all processors are taken as idle.
    if (!sample_cpu_load(now)) return available;
    at = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(state.mutex);
    // Between dictations the previous sample is seconds old: the work over that span is the
    // load the desktop keeps up, and a fresh look would delay every run.
    const bool fresh = state.have && state.last.cpus == now.cpus && at - state.at <= 30s;
    // Another thread may have stored a newer estimate while this one was reading /proc/stat.
    if (fresh && at - state.at < 50ms) return std::min(state.hold.idle, available);
    CpuLoadSample before = state.last;
    if (!fresh) {
        // Ticks are 10 ms: a look shorter than a few of them tells little.
        lock.unlock();
        // The sample just read becomes the starting point. Both ends are local, so the lock can
        // stay open during the sleep.
        before = now;
        std::this_thread::sleep_for(50ms);
        if (!sample_cpu_load(now)) return available;
        at = std::chrono::steady_clock::now();
        lock.lock();
    }
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // A look that was not fresh also restarts the hold, since its anchor is missing, too old or
    // from another processor set.
    hold_idle(state.hold, before, now, now_ms, available, ticks, !fresh);
    state.last = now;
    state.at = at;
    state.have = true;
    return std::min(state.hold.idle, available);
}

namespace {

using PoolNew = ggml_threadpool_t (*)(ggml_threadpool_params *);
using PoolFree = void (*)(ggml_threadpool_t);
using SetPool = void (*)(ggml_backend_t, ggml_threadpool_t);

// A short spell of waiting for the next graph (ggml's polling level: 1 is about 128 thousand
// pause instructions, a few milliseconds) covers the host's work between decoder steps; ggml's
// default of 50 would keep every worker spinning for a tenth of a second after each graph.
constexpr uint32_t kPoolPolling = 1;

// The outermost CallThreads on this thread, the one that owns the pools.
thread_local CallThreads * t_call = nullptr;

}  // namespace

// A nested object leaves the outer one in charge and its own owner_ unset, so pools last for the
// whole outer call.
CallThreads::CallThreads() {
    if (t_call != nullptr) return;
    t_call = this;
    owner_ = true;
}

CallThreads::~CallThreads() {
    if (!owner_) return;
    t_call = nullptr;
    for (const Pool & p : pools_) {
        auto set_pool = registry_proc<SetPool>(p.backend, "ggml_backend_cpu_set_threadpool");
        auto pool_free = registry_proc<PoolFree>(p.backend, "ggml_threadpool_free");
        // The backend must let go of the pool before it is freed, so the backends have to outlive
        // this object.
        if (set_pool != nullptr) set_pool(p.backend, nullptr);
        if (pool_free != nullptr) pool_free(p.pool);
    }
}

// Finds a pool of at least the given size for a CPU backend, or creates one if make is set. Null
// means the backend runs without a pool: no CallThreads is alive here, fewer than 2 threads are
// wanted, or the device is not a CPU. The pool stays owned by the outermost CallThreads.
ggml_threadpool_t CallThreads::pool_for(ggml_backend_t backend, int threads, bool make) {
    CallThreads * call = t_call;
    if (call == nullptr || backend == nullptr || threads < 2) return nullptr;
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    if (dev == nullptr || ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) return nullptr;
    for (const Pool & p : call->pools_)
        if (p.backend == backend && p.threads >= threads) return p.pool;
    if (!make) return nullptr;
    // All three functions are looked up before anything is created, so a pool that exists can also
    // be attached and freed.
    auto pool_new = registry_proc<PoolNew>(backend, "ggml_threadpool_new");
    auto pool_free = registry_proc<PoolFree>(backend, "ggml_threadpool_free");
    if (pool_new == nullptr || pool_free == nullptr ||
        registry_proc<SetPool>(backend, "ggml_backend_cpu_set_threadpool") == nullptr)
        return nullptr;
    ggml_threadpool_params params = ggml_threadpool_params_default(threads);
    params.poll = kPoolPolling;
    ggml_threadpool_t pool = pool_new(&params);
    if (pool == nullptr) return nullptr;
    // A smaller pool of the same backend goes: the backend is given the new one before its next
    // graph, on this thread.
    for (auto it = call->pools_.begin(); it != call->pools_.end(); ++it)
        if (it->backend == backend) {
            auto set_pool = registry_proc<SetPool>(backend, "ggml_backend_cpu_set_threadpool");
            // Attaching the new pool first means the backend never refers to a freed one.
            set_pool(backend, pool);
            pool_free(it->pool);
            call->pools_.erase(it);
            // erase invalidates the iterator, and a backend has one entry at most.
            break;
        }
    call->pools_.push_back({backend, pool, threads});
    return pool;
}

// Unlike pool_for, looks at no particular backend and never creates a pool.
ggml_threadpool_t CallThreads::existing_pool(int threads) {
    const CallThreads * call = t_call;
    if (call == nullptr || threads < 2) return nullptr;
    for (const Pool & p : call->pools_)
        if (p.threads >= threads) return p.pool;
    return nullptr;
}

// n is the count for the next graph and most is the size of the pool. The pool is used when n
// reaches most; below that an existing one is detached but kept for later graphs.
void apply_backend_threads(ggml_backend_sched_t sched, int n, int most) {
    if (sched == nullptr) return;
    const int count = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < count; ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        if (auto set = registry_proc<ggml_backend_set_n_threads_t>(backend, "ggml_backend_set_n_threads"))
            set(backend, n);
        // Where other work leaves fewer processors idle than the run may take, the graph runs on
        // ggml's own threads: the kernel places each on an idle processor as it starts it, where a
        // pool's workers wake on the processors they last ran on, beside that work (a Whisper step
        // took twice as long as on ggml's threads with two of eight processors busy).
        ggml_threadpool_t pool = CallThreads::pool_for(backend, most, n >= most);
        if (pool != nullptr)
            registry_proc<SetPool>(backend, "ggml_backend_cpu_set_threadpool")(backend, n >= most ? pool : nullptr);
    }
}

// Returns the count in use. By default on 16 processors most is 8: with 10 idle n is 8 and the
// pool runs the graph, with 5 idle n is 5 and ggml's own threads do.
int set_backend_threads(ggml_backend_sched_t sched, int n) {
    const int available = available_processors();
    // The most a graph of this call may take, whatever the load: the pool's size.
    const int most = graph_threads_for(n, available, available);
    n = graph_threads_for(n, available, idle_processors());
    apply_backend_threads(sched, n, most);
    if (sched != nullptr) note_graph_threads(n);
    return n;
}

// Calls item once for each index below n, on several threads at once and in no fixed order. A
// false result does not stop the others; it makes the return value false. An empty range is a
// success.
bool parallel_for(int n, int max_threads, const std::function<bool(int)> & item) {
    if (n < 1) return true;
    if (max_threads < 1) max_threads = available_processors();
    const int threads = std::min(max_threads, n);
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    // Workers build their graphs with the caller's options.
    const EngineOptions * options = current_options_scope();
    auto work = [&] {
        for (;;) {
            // The shared counter hands out each index once, so slow items do not hold up a fixed
            // share of the others.
            const int index = next.fetch_add(1);
            if (index >= n) return;
            if (!item(index)) ok.store(false, std::memory_order_relaxed);
        }
    };
    auto worker = [&] {
        if (options == nullptr) return work();
        const OptionsScope scope(*options);
        work();
    };
    std::vector<std::thread> extra;
    // Reserved before any thread starts, so a failed allocation here leaves nothing to join.
    extra.reserve(static_cast<size_t>(threads > 1 ? threads - 1 : 0));
    try {
        for (int t = 1; t < threads; ++t) extra.emplace_back(worker);
    } catch (...) {
        // Let the started threads finish the remaining items, then report the failure.
        worker();
        // A std::thread destroyed while joinable ends the program, so all are joined before the
        // throw.
        for (std::thread & th : extra) th.join();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "parallel_for: cannot start a worker thread");
    }
    // The caller works too, which is why one thread fewer was started.
    worker();
    for (std::thread & th : extra) th.join();
    // The joins above make every worker's store visible, so relaxed order was enough there.
    return ok.load();
}

// Decodes utterance i from base + i * stride and appends a snapshot of the session to
// batch_results. A failing utterance has its status stored in its entry and the loop goes on; an
// abort ends it and keeps the entries made so far.
int run_batch_sequential(transcribe_session * session, int n, const float * base, int64_t stride,
                         int64_t total_encode_us, int64_t total_mel_us,
                         const std::function<int(int, const float *)> & decode_one) {
    // The divisions run before n is checked, so the divisor is kept at 1 or more. The shares are
    // equal whatever the lengths: 900 us over 4 utterances gives 225 each.
    const int64_t div = std::max(n, 1);
    const int64_t share_encode = total_encode_us / div;
    const int64_t share_mel = total_mel_us / div;
    if (n <= 0 || session == nullptr) return 0;
    for (int i = 0; i < n; ++i) {
        if (check_abort(session)) return TRANSCRIBE_ERR_ABORTED;
        // Each utterance starts from an empty result, or its snapshot would include the one
        // before.
        clear_session_result(session);
        const int status = decode_one(i, base + static_cast<int64_t>(i) * stride);
        BatchResult entry;
        snapshot_batch_result(session, entry, status);
        entry.mel_us = share_mel;
        entry.encode_us = share_encode;
        entry.decode_us = session->decode_us;
        session->batch_results.push_back(std::move(entry));
    }
    return 0;
}

namespace {

// A null buffer means the tensor was not allocated. Larger tensors pass.
bool tensor_is(const ggml_tensor * t, ggml_type type, int64_t elements) {
    return t != nullptr && t->type == type && t->buffer != nullptr &&
           ggml_nbytes(t) >= static_cast<size_t>(elements) * ggml_type_size(type);
}

// The builder's tensors must hold what this loop uploads and reads back, or ggml would assert.
bool step_graph_fits(const StepGraph & g, int n, int capacity) {
    return g.graph != nullptr && tensor_is(g.tokens, GGML_TYPE_I32, n) && tensor_is(g.positions, GGML_TYPE_I32, n) &&
           tensor_is(g.kv_rows, GGML_TYPE_I64, n) &&
           tensor_is(g.kq_mask, GGML_TYPE_F16, static_cast<int64_t>(n) * capacity) &&
           tensor_is(g.next_tokens, GGML_TYPE_I32, n);
}

constexpr const char * kStepAllocFailed =
    "batched decode: step graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx or the "
    "batch size.";

}  // namespace

// Greedy decoding of n sequences in lockstep: all share position s, and finished rows are computed
// along until the last one ends. The forced tokens go in one step each, then up to max_new tokens
// per sequence are appended to outputs, without eos. The capacity starts small and grows through
// build.
int decode_batched_steps(transcribe_session * session, ggml_backend_sched_t sched, const StepGraphBuilder & build,
                         const std::vector<int32_t> & forced, int n_forced, int initial_capacity, int max_new,
                         int max_positions, int32_t eos, int n, const std::vector<uint8_t> & active,
                         std::vector<std::vector<int32_t>> & outputs, int * out_steps,
                         std::vector<uint8_t> * out_truncated, int * out_final_capacity, int32_t n_vocab) {
    // Refuse what no step graph could take before anything is built.
    if (!build || sched == nullptr || n < 1 || n_forced < 1 || static_cast<size_t>(n_forced) > forced.size() || initial_capacity < 1 ||
        max_positions < 1 || initial_capacity > max_positions || active.size() != static_cast<size_t>(n) ||
        outputs.size() != static_cast<size_t>(n) || n_forced > max_positions)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Bounds the mask's n * capacity cells, since capacity never exceeds max_positions.
    if (static_cast<int64_t>(n) * max_positions > std::numeric_limits<int32_t>::max())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // A vocabulary size of 0 or less turns the upper check off.
    auto id_ok = [&](int32_t id) { return id >= 0 && (n_vocab <= 0 || id < n_vocab); };
    if (!id_ok(eos)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    for (int i = 0; i < n_forced; ++i)
        if (!id_ok(forced[static_cast<size_t>(i)])) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

    const ggml_fp16_t f16_zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t f16_neg_inf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());

    StepGraph graph;
    int capacity = initial_capacity;
    if (!build(capacity, graph) || !step_graph_fits(graph, n, capacity)) return TRANSCRIBE_ERR_GGUF_LOAD;

    const size_t un = static_cast<size_t>(n);
    std::vector<int32_t> tokens(un), positions(un), next(un, 0), last(un, 0);
    std::vector<int64_t> rows(un);
    std::vector<uint8_t> done(un);
    // Every column starts hidden at minus infinity; each step opens its own.
    std::vector<ggml_fp16_t> mask(un * static_cast<size_t>(capacity), f16_neg_inf);
    // Inactive sequences count as finished from the start: they keep their row in the batch but
    // produce no output.
    for (size_t u = 0; u < un; ++u) done[u] = active[u] == 0 ? 1 : 0;

    int s = 0;
    int computed = 0;

    // Reports steps and capacity on every exit once the first graph is built. The truncation flags
    // are written on success alone, and mark active sequences that hit a limit before eos.
    auto finish = [&](int status) {
        if (out_steps != nullptr) *out_steps = computed;
        if (out_final_capacity != nullptr) *out_final_capacity = capacity;
        if (status == 0 && out_truncated != nullptr) {
            out_truncated->assign(un, 0);
            for (size_t u = 0; u < un; ++u) (*out_truncated)[u] = (active[u] != 0 && done[u] == 0) ? 1 : 0;
        }
        return status;
    };

    // Grows the capacity when position p does not fit (p + 1 > capacity), so the row written
    // at p always lies inside the mask and the KV cache.
    auto ensure_capacity = [&](int p) -> bool {
        if (p + 1 <= capacity) return true;
        int64_t d = capacity;
        while (d < max_positions && d * 2 < p + 1) d *= 2;
        // Doubling keeps rebuilds rare: from 64, position 64 leads to 128 and position 200 to 256.
        // With max_positions at 100 the limit below gives 100.
        if (d < p + 1) d *= 2;
        const int grown = static_cast<int>(std::min<int64_t>(d, max_positions));
        if (grown == capacity || grown < p + 1) return false;
        std::vector<ggml_fp16_t> fresh(un * static_cast<size_t>(grown), f16_neg_inf);
        // The p positions already decoded stay visible in the new graph, so build has to carry
        // their KV rows over.
        for (size_t u = 0; u < un; ++u)
            for (int c = 0; c < p; ++c) fresh[u * static_cast<size_t>(grown) + static_cast<size_t>(c)] = f16_zero;
        mask.swap(fresh);
        capacity = grown;
        // The builder replaces the graph, so its new tensors are checked again before anything is
        // uploaded.
        return build(capacity, graph) && step_graph_fits(graph, n, capacity);
    };

    // One step at position s; 0, or the status to return.
    auto step = [&]() -> int {
        for (size_t u = 0; u < un; ++u) {
            positions[u] = s;
            rows[u] = s;
            // Opens column s for the token being written; the earlier columns were opened by the
            // steps before.
            mask[u * static_cast<size_t>(capacity) + static_cast<size_t>(s)] = f16_zero;
        }
        ggml_backend_tensor_set(graph.tokens, tokens.data(), 0, un * sizeof(int32_t));
        ggml_backend_tensor_set(graph.positions, positions.data(), 0, un * sizeof(int32_t));
        ggml_backend_tensor_set(graph.kv_rows, rows.data(), 0, un * sizeof(int64_t));
        ggml_backend_tensor_set(graph.kq_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (const ggml_status cs = ggml_backend_sched_graph_compute(sched, graph.graph); cs != GGML_STATUS_SUCCESS)
            return compute_stage(cs);
        // The graph picks the next token itself, so one id per sequence comes back instead of all
        // logits.
        ggml_backend_tensor_get(graph.next_tokens, next.data(), 0, un * sizeof(int32_t));
        ++computed;
        return 0;
    };

    for (int i = 0; i < n_forced; ++i) {
        if (check_abort(session)) return finish(TRANSCRIBE_ERR_ABORTED);
        if (!ensure_capacity(s)) {
            engine_log(LOG_ERROR, "%s", kStepAllocFailed);
            return finish(TRANSCRIBE_ERR_OUT_OF_MEMORY);
        }
        // The prompt is the same for every sequence.
        std::fill(tokens.begin(), tokens.end(), forced[static_cast<size_t>(i)]);
        if (int st = step(); st != 0) return finish(st);
        ++s;
    }
    auto take = [&] {
        // Stores the newest token of each unfinished sequence; eos ends the sequence and is not
        // stored.
        for (size_t u = 0; u < un; ++u) {
            if (done[u]) continue;
            last[u] = next[u];
            if (last[u] == eos)
                done[u] = 1;
            else
                outputs[u].push_back(last[u]);
        }
    };
    // The last forced step already predicted the first new token, so the loop below starts at 1:
    // with max_new = 3 it makes two more steps.
    take();
    for (int generated = 1; generated < max_new; ++generated) {
        if (check_abort(session)) return finish(TRANSCRIBE_ERR_ABORTED);
        if (std::all_of(done.begin(), done.end(), [](uint8_t d) { return d != 0; })) break;
        // All positions are used up. This is a normal end, and sequences still open are reported
        // as truncated.
        if (s + 1 > max_positions) break;
        if (!ensure_capacity(s)) {
            engine_log(LOG_ERROR, "%s", kStepAllocFailed);
            return finish(TRANSCRIBE_ERR_OUT_OF_MEMORY);
        }
        // Finished rows are fed eos to fill their place; take ignores what they predict.
        for (size_t u = 0; u < un; ++u) tokens[u] = done[u] ? eos : last[u];
        if (int st = step(); st != 0) return finish(st);
        take();
        ++s;
    }
    return finish(0);
}

namespace {

// Row r of an n x t_max F32 tensor: `inside` where i < lengths[r], `outside` after.
void upload_length_mask(ggml_tensor * tensor, const std::vector<int32_t> & lengths, int t_max, int n, float inside,
                        float outside) {
    // An unpadded graph may have no mask tensor, and then there is nothing to upload.
    if (tensor == nullptr || t_max < 1 || n < 1) return;
    const size_t total = static_cast<size_t>(n) * static_cast<size_t>(t_max);
    if (tensor->type != GGML_TYPE_F32 || ggml_nbytes(tensor) < total * sizeof(float)) return;
    std::vector<float> host(total);
    for (int r = 0; r < n; ++r) {
        // A row without a length counts as empty and becomes all outside.
        const int32_t len = static_cast<size_t>(r) < lengths.size() ? lengths[static_cast<size_t>(r)] : 0;
        for (int i = 0; i < t_max; ++i) host[static_cast<size_t>(r) * t_max + i] = i < len ? inside : outside;
    }
    ggml_backend_tensor_set(tensor, host.data(), 0, total * sizeof(float));
}

}  // namespace

// The values suit a mask added to attention scores: 0 changes nothing and minus infinity gives
// weight 0 after softmax. Length 3 of 5 gives 0 0 0 -inf -inf.
void upload_padding_mask(ggml_tensor * tensor, const std::vector<int32_t> & lengths, int t_max, int n) {
    upload_length_mask(tensor, lengths, t_max, n, 0.0f, -std::numeric_limits<float>::infinity());
}

// The factor form of the same mask: length 3 of 5 gives 1 1 1 0 0.
void upload_valid_mask(ggml_tensor * tensor, const std::vector<int32_t> & lengths, int t_max, int n) {
    upload_length_mask(tensor, lengths, t_max, n, 1.0f, 0.0f);
}

// Packs rows stored channel by channel into equal planes of channels * t_max, cutting long rows
// and padding short ones with zeros.
void pack_padded_rows(std::vector<float> & out, const std::vector<std::vector<float>> & rows,
                      const std::vector<int32_t> & lengths, int channels, int t_max) {
    if (channels < 0) channels = 0;
    if (t_max < 0) t_max = 0;
    const size_t plane = static_cast<size_t>(channels) * static_cast<size_t>(t_max);
    out.assign(rows.size() * plane, 0.0f);
    for (size_t i = 0; i < rows.size(); ++i) {
        const int32_t raw = i < lengths.size() ? lengths[i] : 0;
        const size_t len = static_cast<size_t>(std::clamp<int32_t>(raw, 0, t_max));
        // Channels in the source are spaced by the full length even if the copy is cut: with
        // length 5 and t_max 4, channel 1 is read from offset 5 and written at offset 4.
        const size_t src_len = static_cast<size_t>(std::max<int32_t>(raw, 0));
        for (int j = 0; j < channels; ++j) {
            const size_t src = static_cast<size_t>(j) * src_len;
            // Later channels lie further on and cannot fit either; they stay zero.
            if (src + len > rows[i].size()) break;
            std::copy_n(rows[i].begin() + static_cast<std::ptrdiff_t>(src), len,
                        out.begin() + static_cast<std::ptrdiff_t>(i * plane + static_cast<size_t>(j) * t_max));
        }
    }
}

}  // namespace transcribe
