// Thread counts, parallel_for, the sequential batch loop, the batched step loop (on a real ggml
// step graph whose KV write asserts when a row lies outside the capacity) and the mask packers.
#include "support.hpp"

#include "threads.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

using namespace engine_test;
using namespace transcribe;

TEST(Threads, CountsFollowTheAvailableProcessors) {
    const int available = available_processors();
    ASSERT_GE(available, 1);
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    EXPECT_EQ(available, CPU_COUNT(&set));
    EXPECT_EQ(default_thread_count(0), available);
    EXPECT_EQ(default_thread_count(-3), available);
    EXPECT_EQ(default_thread_count(1), 1);
    EXPECT_EQ(default_thread_count(available + 60), available);
    EXPECT_GE(set_backend_threads(nullptr, 0), 1);
    EXPECT_LE(set_backend_threads(nullptr, 0), default_graph_threads(available));
    // An explicit count holds unless other work leaves fewer processors idle.
    EXPECT_GE(set_backend_threads(nullptr, 3), 1);
    EXPECT_LE(set_backend_threads(nullptr, 3), std::min(3, available));

    BackendSet backends;
    ASSERT_EQ(select_backend(1, 0, "fam", backends), 0);
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends.backends.data(), nullptr, 1, 64, false, true);
    const int applied = set_backend_threads(sched, 2);
    EXPECT_GE(applied, 1);
    EXPECT_LE(applied, 2);
    release_backend_sched(sched);
    release_backend_set(backends);
}

// Threads of this process, as /proc lists them.
int process_threads() {
    int count = 0;
    for (const auto & entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// The threads that ran a graph's node of record_threads_op, by ith (the list is sized first).
std::vector<pid_t> g_graph_threads;
void record_threads_op(ggml_tensor * /*dst*/, int ith, int /*nth*/, void * /*userdata*/) {
    g_graph_threads[static_cast<size_t>(ith)] = gettid();
}

// Within a call the CPU backend computes every graph on one pool of workers, made at the call's
// first graph for the most threads it may take: the same workers run each graph (ggml starts new
// ones for every graph otherwise), an inner call adds none, and the results are those of ggml's
// own threads. A graph on fewer threads than the pool's runs on ggml's own. When the call ends
// the workers are joined and the backend computes on its own threads again.
TEST(Threads, CallThreadsKeepOnePoolForTheCall) {
    const int most = graph_threads_for(4, available_processors(), available_processors());
    if (most < 2) GTEST_SKIP() << "one processor: graphs run on the calling thread";
    BackendSet backends;
    ASSERT_EQ(select_backend(1, 0, "fam", backends), 0);
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends.backends.data(), nullptr, 1, 64, false, true);
    ASSERT_NE(sched, nullptr);
    ggml_context * ctx = ggml_init({ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true});
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 96);
    ggml_set_input(x);
    ggml_tensor * y = ggml_mul_mat(ctx, x, ggml_scale(ctx, x, 0.5f));
    ggml_set_output(y);
    ggml_tensor * args[] = {y};
    ggml_tensor * seen =
        ggml_custom_4d(ctx, GGML_TYPE_F32, 1, 1, 1, 1, args, 1, record_threads_op, GGML_N_TASKS_MAX, nullptr);
    ggml_set_output(seen);
    ggml_cgraph * graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    ggml_build_forward_expand(graph, seen);
    std::vector<float> xv(static_cast<size_t>(ggml_nelements(x)));
    for (size_t i = 0; i < xv.size(); ++i) xv[i] = std::sin(0.1f * static_cast<float>(i));
    ggml_backend_t cpu = backends.primary;
    int threads = most;
    auto run = [&] {
        apply_backend_threads(sched, threads, most);  // whatever else the machine runs
        g_graph_threads.assign(static_cast<size_t>(most), 0);
        ggml_backend_sched_reset(sched);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
        ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
        EXPECT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
        std::vector<float> out(static_cast<size_t>(ggml_nelements(y)));
        ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
        return out;
    };
    const int base = process_threads();
    const std::vector<float> want = run();
    EXPECT_EQ(process_threads(), base);
    const std::vector<pid_t> own = g_graph_threads;
    EXPECT_EQ(run(), want);
    EXPECT_NE(g_graph_threads, own);  // ggml's workers are new for every graph
    EXPECT_EQ(CallThreads::pool_for(cpu, most), nullptr);
    {
        const CallThreads call;
        // A graph cut by other work at the call's start makes no pool.
        threads = most - 1;
        EXPECT_EQ(run(), want);
        EXPECT_EQ(CallThreads::pool_for(cpu, most, false), nullptr);
        EXPECT_EQ(process_threads(), base);
        threads = most;
        EXPECT_EQ(run(), want);
        EXPECT_EQ(process_threads(), base + most - 1);
        ggml_threadpool_t pool = CallThreads::pool_for(cpu, most);
        EXPECT_NE(pool, nullptr);
        EXPECT_EQ(CallThreads::pool_for(cpu, 2), pool);  // fewer threads: the same pool
        const std::vector<pid_t> pooled = g_graph_threads;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(run(), want);
            EXPECT_EQ(process_threads(), base + most - 1);
            EXPECT_EQ(g_graph_threads, pooled);
        }
        {
            const CallThreads inner;
            EXPECT_EQ(run(), want);
        }
        EXPECT_EQ(process_threads(), base + most - 1);
        // Fewer threads than the pool's (other work on the machine): ggml's own, new each graph.
        threads = most - 1;
        EXPECT_EQ(run(), want);
        const std::vector<pid_t> cut = g_graph_threads;
        EXPECT_EQ(run(), want);
        if (threads > 1) {
            EXPECT_NE(g_graph_threads, cut);  // one thread is the caller's
        }
        threads = most;
        EXPECT_EQ(run(), want);
        EXPECT_EQ(g_graph_threads, pooled);
        EXPECT_EQ(CallThreads::pool_for(cpu, most), pool);
    }
    EXPECT_EQ(process_threads(), base);
    EXPECT_EQ(CallThreads::pool_for(cpu, most), nullptr);
    EXPECT_EQ(run(), want);
    EXPECT_EQ(process_threads(), base);
    ggml_free(ctx);
    release_backend_sched(sched);
    release_backend_set(backends);
}

// A CPU backend of the call's own (a decoder's) computes on the pool the call made for another:
// its graphs run on the same workers and start no threads, and once it is released the pool
// still runs the first backend's graphs.
TEST(Threads, ABackendOfTheCallsOwnComputesOnItsPool) {
    const int most = graph_threads_for(4, available_processors(), available_processors());
    if (most < 2) GTEST_SKIP() << "one processor: graphs run on the calling thread";
    using SetPool = void (*)(ggml_backend_t, ggml_threadpool_t);
    using SetThreads = void (*)(ggml_backend_t, int);
    ggml_context * ctx = ggml_init({ggml_tensor_overhead() * 4 + ggml_graph_overhead() + 1024, nullptr, false});
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor * args[] = {x};
    ggml_tensor * seen =
        ggml_custom_4d(ctx, GGML_TYPE_F32, 1, 1, 1, 1, args, 1, record_threads_op, GGML_N_TASKS_MAX, nullptr);
    ggml_cgraph * graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, seen);
    auto on = [&](ggml_backend_t backend, ggml_threadpool_t pool) {
        registry_proc<SetThreads>(backend, "ggml_backend_set_n_threads")(backend, most);
        registry_proc<SetPool>(backend, "ggml_backend_cpu_set_threadpool")(backend, pool);
    };
    auto threads_of = [&](ggml_backend_t backend) {
        g_graph_threads.assign(static_cast<size_t>(most), 0);
        EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
        return g_graph_threads;
    };
    EXPECT_EQ(CallThreads::existing_pool(2), nullptr);
    ggml_backend_t first = init_cpu_backend("fam");
    ASSERT_NE(first, nullptr);
    {
        const CallThreads call;
        EXPECT_EQ(CallThreads::existing_pool(2), nullptr);  // none made yet
        ggml_threadpool_t pool = CallThreads::pool_for(first, most);
        ASSERT_NE(pool, nullptr);
        on(first, pool);
        const std::vector<pid_t> workers = threads_of(first);
        EXPECT_EQ(CallThreads::existing_pool(most), pool);
        EXPECT_EQ(CallThreads::existing_pool(2), pool);
        EXPECT_EQ(CallThreads::existing_pool(most + 1), nullptr);
        const int base = process_threads();
        ggml_backend_t own = init_cpu_backend("fam");
        ASSERT_NE(own, nullptr);
        on(own, CallThreads::existing_pool(most));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(threads_of(own), workers);
        EXPECT_EQ(process_threads(), base);
        release_backend(own);
        EXPECT_EQ(threads_of(first), workers);
        // Another thread is outside the call.
        std::thread([] { EXPECT_EQ(CallThreads::existing_pool(2), nullptr); }).join();
    }
    EXPECT_EQ(CallThreads::existing_pool(2), nullptr);
    release_backend(first);
    ggml_free(ctx);
}

TEST(Threads, DefaultsTakeIdleProcessorsUpToEight) {
    struct Case {
        int available, graph, step;
    };
    for (const Case & c : {Case{1, 1, 1}, Case{2, 2, 1}, Case{3, 3, 1}, Case{4, 4, 2}, Case{6, 6, 3}, Case{7, 7, 3},
                           Case{8, 8, 4}, Case{12, 8, 4}, Case{16, 8, 4}, Case{64, 8, 4}, Case{0, 1, 1}}) {
        EXPECT_EQ(default_graph_threads(c.available), c.graph) << c.available;
        EXPECT_EQ(default_step_threads(c.available), c.step) << c.available;
    }
    // A run given n threads takes half of them for its per-token steps, while processors are idle.
    for (const auto & [requested, step] : {std::pair{1, 1}, std::pair{2, 1}, std::pair{3, 1}, std::pair{6, 3},
                                           std::pair{8, 4}, std::pair{32, 4}}) {
        EXPECT_GE(step_threads(requested), 1) << requested;
        EXPECT_LE(step_threads(requested), step) << requested;
    }
    // Requested, available and idle processors; neither the default nor a request outruns the idle ones.
    struct Applied {
        int requested, available, idle, threads;
    };
    for (const Applied & c : {Applied{0, 7, 7, 7}, Applied{0, 8, 8, 8}, Applied{0, 8, 7, 7}, Applied{0, 7, 5, 5},
                              Applied{0, 16, 16, 8}, Applied{0, 2, 2, 2}, Applied{3, 8, 8, 3}, Applied{7, 7, 5, 5},
                              Applied{64, 4, 4, 4}, Applied{2, 8, 1, 1}, Applied{0, 7, 0, 1}, Applied{-1, 0, 0, 1}})
        EXPECT_EQ(graph_threads_for(c.requested, c.available, c.idle), c.threads)
            << c.requested << " requested, " << c.available << " available, " << c.idle << " idle";
    const int available = available_processors();
    for (const int n : {auto_graph_threads(), set_backend_threads(nullptr, 0)}) {
        EXPECT_GE(n, 1);
        EXPECT_LE(n, default_graph_threads(available));
    }
    for (const int n : {auto_step_threads(), step_threads(0)}) {
        EXPECT_GE(n, 1);
        EXPECT_LE(n, default_step_threads(available));
    }
}

TEST(Threads, IdleProcessorsCountOnlyOtherWorkOnThisProcessSet) {
    // Two of four listed processors are in the set; the machine total and other lines are skipped.
    const char * table =
        "cpu  900 9 900 9000 90 9 9 9 0 0\n"
        "cpu0 100 1 50 1000 10 1 1 1 0 0\n"
        "cpu1 200 2 60 2000 20 2 2 2 0 0\n"
        "cpu2 300 3 70 3000 30 3 3 3 0 0\n"
        "cpu3 400 4 80 4000 40 4 4 4 0 0\n"
        "intr 123 4 5\n"
        "ctxt 99\n";
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(1, &set);
    CPU_SET(3, &set);
    CpuLoadSample sample;
    ASSERT_TRUE(parse_cpu_times(table, set, sample));
    EXPECT_EQ(sample.cpus, 2);
    EXPECT_EQ(sample.busy_ticks, (200 + 2 + 60 + 2 + 2 + 2) + (400 + 4 + 80 + 4 + 4 + 4));
    EXPECT_EQ(sample.total_ticks, sample.busy_ticks + 2000 + 20 + 4000 + 40);
    CPU_ZERO(&set);
    CPU_SET(7, &set);
    EXPECT_FALSE(parse_cpu_times(table, set, sample));
    EXPECT_FALSE(parse_cpu_times("cpu  1 2 3 4\n", set, sample));

    // Four processors for one second (100 ticks each): 250 busy ticks, half a second of them ours.
    CpuLoadSample before, after;
    before.cpus = after.cpus = 4;
    after.total_ticks = 400;
    after.busy_ticks = 250;
    after.own_cpu_ns = 500'000'000;
    EXPECT_DOUBLE_EQ(busy_processors(before, after, 100), 2.0);
    after.own_cpu_ns = 4'000'000'000;  // our own threads used more than was counted busy
    EXPECT_DOUBLE_EQ(busy_processors(before, after, 100), 0.0);
    after.total_ticks = 0;
    EXPECT_DOUBLE_EQ(busy_processors(before, after, 100), 0.0);

    struct Idle {
        int available;
        double busy;
        int idle;
    };
    for (const Idle & c : {Idle{8, 0.0, 8}, Idle{8, 0.29, 8}, Idle{8, 0.4, 7}, Idle{8, 1.9, 6}, Idle{7, 2.0, 5},
                           Idle{7, 2.25, 5}, Idle{7, 2.35, 4}, Idle{4, 10.0, 1}, Idle{4, -1.0, 4}, Idle{0, 0.0, 1}})
        EXPECT_EQ(idle_processors(c.available, c.busy), c.idle) << c.available << " with " << c.busy << " busy";
}

// The held count on eight processors, fed spans of other work (and our own threads' time).
TEST(Threads, IdleCountFollowsLargeDropsAtOnceAndSmallMovesOverASpan) {
    constexpr long kTicks = 100;
    CpuLoadSample sample;
    sample.cpus = 8;
    int64_t ms = 1'000'000;
    IdleHold hold;
    // `others` processors' worth of other work and `own` of ours for `span` ms; the held count.
    auto look = [&](int64_t span, double others, double own = 0.0, bool restart = false) {
        const CpuLoadSample before = sample;
        sample.total_ticks += 8 * span * kTicks / 1000;
        sample.busy_ticks += static_cast<int64_t>((others + own) * static_cast<double>(span) * kTicks / 1000.0);
        sample.own_cpu_ns += static_cast<int64_t>(own * static_cast<double>(span) * 1e6);
        ms += span;
        return hold_idle(hold, before, sample, ms, 8, kTicks, restart);
    };
    EXPECT_EQ(look(50, 2.0, 6.0), 6);
    // Other work that ran less beside our threads looks smaller for a moment: no rise, nor a
    // drop for a look with one processor more busy.
    EXPECT_EQ(look(50, 1.0, 7.0), 6);
    EXPECT_EQ(look(50, 3.0, 5.0), 6);
    EXPECT_EQ(look(300, 2.0, 6.0), 6);
    // 550 ms since the count was set, two processors busy over them: it stays.
    EXPECT_EQ(look(150, 1.0, 7.0), 6);
    EXPECT_EQ(look(50, 4.0, 3.0), 4) << "two processors more busy apply at once";
    EXPECT_EQ(look(200, 3.5), 4);
    // 600 ms since the count was set: the span's work (3.5 processors for 200 ms, then none)
    // leaves 7 idle although the last look shows none busy.
    EXPECT_EQ(look(400, 0.0), 7);
    EXPECT_EQ(look(600, 0.0), 8);
    // A quiet machine's look that flaps by one does not move it.
    EXPECT_EQ(look(50, 0.6), 8);
    EXPECT_EQ(look(500, 0.0), 8);
    // Half as many idle is a large drop on a small machine too.
    IdleHold two;
    CpuLoadSample a, b;
    a.cpus = b.cpus = 2;
    b.total_ticks = 10;
    EXPECT_EQ(hold_idle(two, a, b, 0, 2, kTicks, false), 2);
    a = b;
    b.total_ticks += 10;
    b.busy_ticks += 5;
    EXPECT_EQ(hold_idle(two, a, b, 50, 2, kTicks, false), 1);
    // A look after a long pause starts over from whatever it shows.
    EXPECT_EQ(look(50, 4.0, 0.0, true), 4);
    EXPECT_EQ(look(50, 0.0, 0.0, true), 8);
}

TEST(Threads, IdleProcessorsSeeOtherProcessesSpinningOnTheSet) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    const int available = CPU_COUNT(&set);
    const int before = idle_processors();
    EXPECT_GE(before, 1);
    EXPECT_LE(before, available);
    // One spinning child per processor of the set (the children inherit the affinity).
    std::vector<pid_t> children;
    for (int i = 0; i < available; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
            volatile uint64_t spin = 0;
            while (std::chrono::steady_clock::now() < end) spin = spin + 1;
            _exit(0);
        }
        children.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const int loaded = idle_processors();
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    EXPECT_GE(loaded, 1);
    EXPECT_LE(loaded, std::max(1, (available + 1) / 2)) << "children spinning on all " << available;
}

TEST(Threads, ParallelForRunsEveryItemOnceAndReportsFailure) {
    EXPECT_TRUE(parallel_for(0, 8, [](int) -> bool { ADD_FAILURE(); return true; }));
    std::vector<std::atomic<int>> runs(100);
    std::mutex m;
    std::set<std::thread::id> threads;
    const bool ok = parallel_for(100, 4, [&](int i) {
        runs[static_cast<size_t>(i)]++;
        {
            std::lock_guard<std::mutex> lock(m);
            threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return i != 37;
    });
    EXPECT_FALSE(ok);
    for (auto & r : runs) EXPECT_EQ(r.load(), 1);
    EXPECT_LE(threads.size(), 4u);
    EXPECT_GE(threads.size(), 2u);
    // Never more threads than items.
    std::set<std::thread::id> few;
    EXPECT_TRUE(parallel_for(3, 8, [&](int) {
        std::lock_guard<std::mutex> lock(m);
        few.insert(std::this_thread::get_id());
        return true;
    }));
    EXPECT_LE(few.size(), 3u);
}

TEST(Threads, RunBatchSequentialSplitsTheSharedTimes) {
    transcribe_model model;
    transcribe_session s(&model);
    const std::vector<float> data{1, 2, 3, 4, 5, 6};
    std::vector<float> seen;
    const int st = run_batch_sequential(&s, 3, data.data(), 2, 900, 301, [&](int i, const float * slice) {
        seen.push_back(slice[0]);
        s.text = "u" + std::to_string(i);
        s.has_result = true;
        s.decode_us = 10 * (i + 1);
        return i == 1 ? 8 : 0;
    });
    EXPECT_EQ(st, 0);
    EXPECT_EQ(seen, (std::vector<float>{1, 3, 5}));
    ASSERT_EQ(s.batch_results.size(), 3u);
    EXPECT_EQ(s.batch_results[1].text, "u1");
    EXPECT_EQ(s.batch_results[1].status, 8);
    EXPECT_EQ(s.batch_results[2].encode_us, 300);
    EXPECT_EQ(s.batch_results[2].mel_us, 100);
    EXPECT_EQ(s.batch_results[2].decode_us, 30);

    // Abort before the second utterance: the first entry stays.
    s.batch_results.clear();
    static int calls = 0;
    calls = 0;
    s.abort_callback = [](void *) { return ++calls > 1; };
    EXPECT_EQ(run_batch_sequential(&s, 3, data.data(), 2, 0, 0, [](int, const float *) { return 0; }), 13);
    EXPECT_EQ(s.batch_results.size(), 1u);
    EXPECT_TRUE(s.aborted);
    EXPECT_EQ(run_batch_sequential(&s, 0, data.data(), 2, 0, 0, [](int, const float *) { return 0; }), 0);
}

namespace {

// A step graph whose greedy choice at position s is s + 1 (the number of visible mask columns),
// unless an utterance's bias forces another token. Every input is used: tokens pick embedding
// rows, positions pick (zero) position rows, and kv_rows writes those rows into a per-utterance
// cache of `capacity` rows, which ggml refuses for a row outside the capacity.
class CountingStepModel {
public:
    static constexpr int kVocab = 64;
    static constexpr int kMaxPos = 128;

    CountingStepModel(int n, const std::vector<int> & forced_eos_utterances, int32_t eos) : n_(n) {
        EXPECT_EQ(select_backend(1, 0, "test", backends_), 0);
        ggml_init_params ip{ggml_tensor_overhead() * 8, nullptr, true};
        consts_ = ggml_init(ip);
        ramp_ = ggml_new_tensor_2d(consts_, GGML_TYPE_F32, kVocab, 1);
        bias_ = ggml_new_tensor_2d(consts_, GGML_TYPE_F32, kVocab, n);
        embed_ = ggml_new_tensor_2d(consts_, GGML_TYPE_F32, 4, kVocab);
        pos_ = ggml_new_tensor_2d(consts_, GGML_TYPE_F32, 1, kMaxPos);
        const_buf_ = ggml_backend_alloc_ctx_tensors(consts_, backends_.primary);
        std::vector<float> ramp(kVocab), bias(static_cast<size_t>(kVocab) * n, 0.0f), embed(4 * kVocab),
            pos(kMaxPos, 0.0f);
        for (int v = 0; v < kVocab; ++v) ramp[static_cast<size_t>(v)] = static_cast<float>(v);
        for (int u : forced_eos_utterances) bias[static_cast<size_t>(u) * kVocab + static_cast<size_t>(eos)] = 1e6f;
        for (size_t i = 0; i < embed.size(); ++i) embed[i] = static_cast<float>(i % 7);
        ggml_backend_tensor_set(ramp_, ramp.data(), 0, ramp.size() * 4);
        ggml_backend_tensor_set(bias_, bias.data(), 0, bias.size() * 4);
        ggml_backend_tensor_set(embed_, embed.data(), 0, embed.size() * 4);
        ggml_backend_tensor_set(pos_, pos.data(), 0, pos.size() * 4);
        sched_ = ggml_backend_sched_new(backends_.backends.data(), nullptr, 1, 256, false, true);
    }
    ~CountingStepModel() {
        if (graph_ctx_ != nullptr) ggml_free(graph_ctx_);
        release_backend_sched(sched_);
        release_backend_buffer(const_buf_);
        ggml_free(consts_);
        release_backend_set(backends_);
    }

    ggml_backend_sched_t sched() const { return sched_; }
    std::vector<int> capacities;  // every capacity the builder was asked for
    int fail_at_capacity = -1;
    bool wrong_mask_type = false;

    StepGraphBuilder builder() {
        return [this](int capacity, StepGraph & g) { return build(capacity, g); };
    }

private:
    bool build(int capacity, StepGraph & g) {
        capacities.push_back(capacity);
        if (capacity == fail_at_capacity) return false;
        if (graph_ctx_ != nullptr) ggml_free(graph_ctx_);
        ggml_init_params ip{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
        graph_ctx_ = ggml_init(ip);
        ggml_context * c = graph_ctx_;
        g.tokens = ggml_new_tensor_1d(c, GGML_TYPE_I32, n_);
        g.positions = ggml_new_tensor_1d(c, GGML_TYPE_I32, n_);
        g.kv_rows = ggml_new_tensor_1d(c, GGML_TYPE_I64, n_);
        g.kq_mask = ggml_new_tensor_2d(c, wrong_mask_type ? GGML_TYPE_F32 : GGML_TYPE_F16, capacity, n_);
        for (ggml_tensor * t : {g.tokens, g.positions, g.kv_rows, g.kq_mask}) ggml_set_input(t);
        ggml_tensor * cache = ggml_new_tensor_3d(c, GGML_TYPE_F32, 4, capacity, n_);
        ggml_tensor * rows = ggml_reshape_3d(c, ggml_get_rows(c, embed_, g.tokens), 4, 1, n_);
        ggml_tensor * written = ggml_set_rows(c, cache, rows, ggml_reshape_2d(c, g.kv_rows, 1, n_));
        ggml_tensor * mask = wrong_mask_type ? g.kq_mask : ggml_cast(c, g.kq_mask, GGML_TYPE_F32);
        ggml_tensor * visible = ggml_sum_rows(c, ggml_exp(c, mask));  // [1, n]
        ggml_tensor * diff = ggml_sub(c, ggml_repeat(c, ramp_, bias_), visible);
        ggml_tensor * logits = ggml_add(c, ggml_scale(c, ggml_sqr(c, diff), -1.0f), bias_);
        logits = ggml_add(c, logits, ggml_get_rows(c, pos_, g.positions));
        g.next_tokens = ggml_argmax(c, logits);
        ggml_set_output(g.next_tokens);
        g.graph = ggml_new_graph(c);
        ggml_build_forward_expand(g.graph, written);
        ggml_build_forward_expand(g.graph, g.next_tokens);
        ggml_backend_sched_reset(sched_);
        return ggml_backend_sched_alloc_graph(sched_, g.graph);
    }

    int n_;
    BackendSet backends_;
    ggml_context * consts_ = nullptr;
    ggml_backend_buffer_t const_buf_ = nullptr;
    ggml_tensor *ramp_ = nullptr, *bias_ = nullptr, *embed_ = nullptr, *pos_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context * graph_ctx_ = nullptr;
};

std::vector<int32_t> iota_tokens(int32_t from, int32_t to) {
    std::vector<int32_t> v;
    for (int32_t t = from; t <= to; ++t) v.push_back(t);
    return v;
}

}  // namespace

TEST(BatchedSteps, DecodesToEosWhileTheCapacityDoubles) {
    transcribe_model model;
    transcribe_session s(&model);
    const int32_t eos = 40;
    CountingStepModel step(3, {1}, eos);
    std::vector<std::vector<int32_t>> out(3);
    std::vector<uint8_t> truncated;
    int computed = 0, final_capacity = 0;
    const int st = decode_batched_steps(&s, step.sched(), step.builder(), {5, 6}, 2, 4, 100, 64, eos, 3, {1, 1, 0},
                                        out, &computed, &truncated, &final_capacity, CountingStepModel::kVocab);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(out[0], iota_tokens(2, 39));  // the step at position s chooses s + 1, eos at s = 39
    EXPECT_TRUE(out[1].empty());            // eos at once
    EXPECT_TRUE(out[2].empty());            // not active
    EXPECT_EQ(truncated, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(computed, 40);  // positions 0..39
    EXPECT_EQ(step.capacities, (std::vector<int>{4, 8, 16, 32, 64}));
    EXPECT_EQ(final_capacity, 64);
}

TEST(BatchedSteps, BudgetAndContextLimitTruncate) {
    transcribe_model model;
    transcribe_session s(&model);
    const int32_t eos = 60;
    {
        CountingStepModel step(1, {}, eos);
        std::vector<std::vector<int32_t>> out(1);
        std::vector<uint8_t> truncated;
        ASSERT_EQ(decode_batched_steps(&s, step.sched(), step.builder(), {1}, 1, 4, 5, 448, eos, 1, {1}, out, nullptr,
                                       &truncated),
                  0);
        EXPECT_EQ(out[0], iota_tokens(1, 5));  // max_new tokens, counting the first
        EXPECT_EQ(truncated, std::vector<uint8_t>{1});
    }
    {
        CountingStepModel step(1, {}, eos);
        std::vector<std::vector<int32_t>> out(1);
        std::vector<uint8_t> truncated;
        int final_capacity = 0;
        ASSERT_EQ(decode_batched_steps(&s, step.sched(), step.builder(), {1}, 1, 4, 100, 10, eos, 1, {1}, out, nullptr,
                                       &truncated, &final_capacity),
                  0);
        EXPECT_EQ(out[0], iota_tokens(1, 10));  // positions 0..9 fill the context
        EXPECT_EQ(truncated, std::vector<uint8_t>{1});
        EXPECT_EQ(step.capacities, (std::vector<int>{4, 8, 10}));
        EXPECT_EQ(final_capacity, 10);
    }
}

TEST(BatchedSteps, FailuresGiveTheirStatuses) {
    transcribe_model model;
    transcribe_session s(&model);
    EngineLogCapture log;
    std::vector<std::vector<int32_t>> out(1);
    {
        CountingStepModel step(1, {}, 60);
        step.fail_at_capacity = 4;
        log.clear();
        EXPECT_EQ(decode_batched_steps(&s, step.sched(), step.builder(), {1}, 1, 4, 100, 64, 60, 1, {1}, out), 4);
        EXPECT_TRUE(log.lines().empty());
    }
    {
        CountingStepModel step(1, {}, 60);
        step.fail_at_capacity = 16;
        out.assign(1, {});
        EXPECT_EQ(decode_batched_steps(&s, step.sched(), step.builder(), {1}, 1, 4, 100, 64, 60, 1, {1}, out), 7);
        EXPECT_TRUE(log.contains("batched decode: step graph allocation failed — out of memory. Lower "
                                 "transcribe_session_params.n_ctx or the batch size."));
        EXPECT_EQ(out[0], iota_tokens(1, 8));  // what was decoded before the failure stays
    }
    {
        CountingStepModel step(1, {}, 60);
        step.wrong_mask_type = true;  // F32 where the loop uploads F16
        EXPECT_EQ(decode_batched_steps(&s, step.sched(), step.builder(), {1}, 1, 4, 100, 64, 60, 1, {1}, out), 4);
    }
    {
        CountingStepModel step(1, {}, 60);
        static int calls = 0;
        calls = 0;
        s.abort_callback = [](void *) { return ++calls > 3; };
        out.assign(1, {});
        EXPECT_EQ(decode_batched_steps(&s, step.sched(), step.builder(), {1}, 1, 4, 100, 64, 60, 1, {1}, out), 13);
        EXPECT_TRUE(s.aborted);
        s.abort_callback = nullptr;
    }
    // Arguments no step graph could take are refused before anything is built.
    CountingStepModel step(2, {}, 60);
    const std::vector<uint8_t> active{1, 1};
    std::vector<std::vector<int32_t>> two(2);
    const struct {
        const char * what;
        std::vector<int32_t> forced;
        int n_forced, initial, max_positions;
        int32_t eos;
        int n;
    } bad[] = {
        {"no forced token", {1}, 0, 4, 64, 60, 2},
        {"more forced than given", {1}, 2, 4, 64, 60, 2},
        {"forced id past the vocabulary", {64}, 1, 4, 64, 60, 2},
        {"negative forced id", {-1}, 1, 4, 64, 60, 2},
        {"eos past the vocabulary", {1}, 1, 4, 64, 99, 2},
        {"capacity 0", {1}, 1, 0, 64, 60, 2},
        {"capacity above the context", {1}, 1, 128, 64, 60, 2},
        {"n differs from the flags", {1}, 1, 4, 64, 60, 3},
    };
    for (const auto & b : bad) {
        EXPECT_EQ(decode_batched_steps(&s, step.sched(), step.builder(), b.forced, b.n_forced, b.initial, 10,
                                       b.max_positions, b.eos, b.n, active, two, nullptr, nullptr, nullptr,
                                       CountingStepModel::kVocab),
                  1)
            << b.what;
    }
    EXPECT_TRUE(step.capacities.empty());
}

TEST(Threads, MaskUploadsAndRowPacking) {
    CpuTensors t;
    ggml_tensor * pad = t.add(GGML_TYPE_F32, {4, 2});
    ggml_tensor * valid = t.add(GGML_TYPE_F32, {4, 2});
    t.alloc();
    upload_padding_mask(pad, {2, 4}, 4, 2);
    upload_valid_mask(valid, {2, 4}, 4, 2);
    upload_padding_mask(nullptr, {2, 4}, 4, 2);
    std::vector<float> p(8), v(8);
    ggml_backend_tensor_get(pad, p.data(), 0, 32);
    ggml_backend_tensor_get(valid, v.data(), 0, 32);
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(p, (std::vector<float>{0, 0, -inf, -inf, 0, 0, 0, 0}));
    EXPECT_EQ(v, (std::vector<float>{1, 1, 0, 0, 1, 1, 1, 1}));

    std::vector<float> out{9, 9};
    pack_padded_rows(out, {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}}, {2, 3}, 2, 3);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 0, 3, 4, 0, 5, 6, 7, 8, 9, 10}));
}
