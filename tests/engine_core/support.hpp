// Shared pieces of the engine core tests: a scoped environment variable, CPU tensors, and a
// small family registered from the tests to drive the registry, load path and run core.
#pragma once

#include "api.hpp"
#include "backend.hpp"
#include "gguf_kv.hpp"
#include "model.hpp"

#include <gguf_writer.hpp>

#include "support/engine_log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace engine_test {

using orvi::testing::EngineLogCapture;
using orvi::testing::TempDir;

// The stream is a temporary, so it is flushed and closed at the end of the statement and a read
// right after sees every byte.
inline void write_bytes(const std::string & path, const std::string & bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A path that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_bytes(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char * name, const char * value) : name_(name) {
        // The old value is copied before `setenv`, which may invalidate the pointer `getenv`
        // returned. `had_` keeps a variable that was set but empty apart from one that was unset.
        if (const char * old = std::getenv(name)) old_ = old, had_ = true;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// Tensors on the CPU backend: add them, then alloc() gives them storage.
class CpuTensors {
public:
    CpuTensors() {
        // A constructor cannot use the fatal ASSERT macros, so a failed selection is recorded and
        // construction goes on.
        EXPECT_EQ(transcribe::select_backend(1, 0, "test", set), 0);
        // The context has room for 16 tensor headers and, with no_alloc true, no data; storage
        // comes from `alloc()`.
        ggml_init_params ip{ggml_tensor_overhead() * 16, nullptr, true};
        ctx = ggml_init(ip);
    }
    // The buffer goes before the backend it was allocated on, so the set is released last.
    ~CpuTensors() {
        transcribe::release_backend_buffer(buffer);
        ggml_free(ctx);
        transcribe::release_backend_set(set);
    }
    // A copy would release the same buffer, context and backends twice.
    CpuTensors(const CpuTensors &) = delete;
    CpuTensors & operator=(const CpuTensors &) = delete;

    // The length of `ne` sets the number of dimensions, so {4, 2} makes a 2-D tensor. Add tensors
    // before `alloc()`, because one added later has no storage.
    ggml_tensor * add(ggml_type type, const std::vector<int64_t> & ne, const char * name = nullptr) {
        ggml_tensor * t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
        if (name != nullptr) ggml_set_name(t, name);
        return t;
    }
    void alloc() { buffer = ggml_backend_alloc_ctx_tensors(ctx, set.primary); }
    ggml_backend_t backend() const { return set.primary; }

    transcribe::BackendSet set;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
};

// --- the test family ---------------------------------------------------------------------
// "test_family": reads test.n_embd (required UINT32), binds the weight "test.w" [n_embd, 2],
// copies it from the file onto the chosen backend, and answers runs with a result describing
// the samples. Its knobs let tests make load, session creation or runs fail or throw.

struct TestKnobs {
    int load_throw = 0;      // 1 bad_alloc, 2 runtime_error, 3 an int
    int run_status = 0;      // status the run returns after filling the result
    bool run_fill = true;    // whether the run fills a result
    int init_status = 0;     // status init_context returns (with a session allocated)
    bool run_throw = false;  // the run throws after filling the result
    uint64_t features = 1u << TRANSCRIBE_FEATURE_ABORT;
    int timestamp_level = 2;
    bool translate_default = false;
    int run_calls = 0;
    // Pointers in this copy, such as `language`, still point at the caller's memory, so look at
    // them only while that lives.
    transcribe_run_params last_params{};
};
// An inline function's static is one object for the whole program, so the test and the family
// callbacks see the same knobs whichever source file they are in.
inline TestKnobs & knobs() {
    static TestKnobs k;
    return k;
}

struct TestModel : transcribe_model {
    ~TestModel() override {
        transcribe::release_backend_buffer(buffer);
        // The context is still null when a load stopped before creating it.
        if (tensors != nullptr) ggml_free(tensors);
    }
    ggml_context * tensors = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor * w = nullptr;
    uint32_t n_embd = 0;
};

struct TestSession : transcribe_session {
    using transcribe_session::transcribe_session;
};

const transcribe::FamilyDescriptor & test_family();

// The knob exceptions leave before anything is allocated and do not touch `*out`. Every error
// status returned later leaves the partly built model in `*out`, so the caller has it to dispose
// of.
inline transcribe_status test_load(transcribe::ModelLoadContext & ctx, const transcribe_model_params & params,
                                   transcribe_model ** out) {
    using namespace transcribe;
    const int64_t t0 = ggml_time_us();
    if (knobs().load_throw == 1) throw std::bad_alloc();
    if (knobs().load_throw == 2) throw std::runtime_error("weights exploded");
    if (knobs().load_throw == 3) throw 42;
    auto * m = new TestModel();
    *out = m;
    m->descriptor = &test_family();
    if (ctx.variant == "unknown-variant") return TRANSCRIBE_ERR_UNSUPPORTED_VARIANT;
    m->variant = ctx.variant.empty() ? "test-default" : ctx.variant;
    // The knob values go in before the two readers below, so whatever those take from the file has
    // the last word.
    m->translate = knobs().translate_default;
    m->timestamp_level = knobs().timestamp_level;
    m->features = knobs().features;
    if (transcribe_status st = read_capability_flags(ctx.gguf, *m)) return st;
    if (transcribe_status st = read_language_lists(ctx.gguf, *m)) return st;
    if (transcribe_status st = kv_require_u32(ctx.gguf, "test.n_embd", "test_family", m->n_embd)) return st;
    if (transcribe_status st = select_backend(params.backend, params.gpu_device, "test_family", m->backend_set))
        return st;
    m->primary_backend = m->backend_set.primary;
    m->backend_name = ggml_backend_name(m->primary_backend);
    // Create the weight tensors from the file's tensor table, then check the one we need.
    const int64_t id = gguf_find_tensor(ctx.gguf, "test.w");
    ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
    m->tensors = ggml_init(ip);
    // Without the weight in the file the context stays empty, and the check below has no tensor to
    // find.
    if (id >= 0) {
        const int64_t * ne = gguf_get_tensor_ne(ctx.gguf, id);
        // All four extents are passed, with unused ones being 1, so the default weight is [8, 2,
        // 1, 1].
        ggml_tensor * t = ggml_new_tensor(m->tensors, gguf_get_tensor_type(ctx.gguf, id), 4, ne);
        ggml_set_name(t, "test.w");
    }
    // The expected shape comes from `n_embd`, which must be read by now: 8 asks for [8, 2].
    m->w = check_weight_tensor(m->tensors, "test.w", {GGML_TYPE_F32, GGML_TYPE_F16},
                               {static_cast<int64_t>(m->n_embd), 2}, "test_family");
    if (m->w == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Storage is allocated only after the shape has passed, and must exist before the file's data
    // is copied in.
    m->buffer = ggml_backend_alloc_ctx_tensors(m->tensors, m->primary_backend);
    if (m->buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    if (transcribe_status st = load_tensor_data(ctx.path, ctx.gguf, m->tensors, "test_family")) return st;
    // The added 1 keeps the time above zero even when the clock did not advance during the load.
    m->load_us = ggml_time_us() - t0 + 1;
    return TRANSCRIBE_OK;
}

inline transcribe_status test_init_context(transcribe_model * model, const transcribe_session_params & p,
                                           transcribe_session ** out) {
    // The session is handed over before the status is returned, so a failing `init_status` comes
    // with a live session in `*out`.
    auto * s = new TestSession(model);
    *out = s;
    s->n_threads = p.n_threads;
    s->kv_type = p.kv_type;
    s->n_ctx = p.n_ctx;
    return knobs().init_status;
}

inline transcribe_status test_run(transcribe_session * s, const float * samples, int32_t n,
                                  const transcribe_run_params & p) {
    // Calls are counted and parameters recorded before the abort check, so an aborted run shows up
    // here too, but without times or a result.
    knobs().run_calls++;
    knobs().last_params = p;
    if (transcribe::check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    s->mel_us = 1500;
    s->encode_us = 2500;
    s->decode_us = 3500;
    if (knobs().run_fill) {
        // At least one sample is needed, as the first is read. One sample of 0.5 gives "n=1
        // first=0.500000".
        s->text = "n=" + std::to_string(n) + " first=" + std::to_string(samples[0]);
        s->language = p.language != nullptr ? p.language : "en";
        // Rows are appended, so results of an earlier run remain unless the session was cleared in
        // between.
        s->tokens.push_back({7, "tok", 0.5f, 10, 20, 0, 0});
        s->words.push_back({"word", 10, 20, 0, 0, 1});
        s->segments.push_back({"seg", 0, 30, 0, 1, 0, 1});
        s->kind = 2;
        s->has_result = true;
    }
    if (knobs().run_throw) throw std::runtime_error("compute failed");
    return knobs().run_status;
}

inline bool test_supports_extension(const transcribe_model *, int32_t kind, uint32_t tag) {
    return kind == TRANSCRIBE_EXT_KIND_RUN && tag == TRANSCRIBE_TAG_WHRN;
}

inline transcribe_status test_validate_run_ext(transcribe_session *, const transcribe_run_params & p) {
    return transcribe::check_struct_size(p.ext, TRANSCRIBE_TAG_WHRN, sizeof(transcribe_whisper_run_ext));
}

inline const transcribe::FamilyDescriptor & test_family() {
    static const transcribe::FamilyDescriptor d = [] {
        // Fields not assigned here keep the defaults of `FamilyDescriptor`. The static gives
        // registering, unregistering and loaded models one and the same address.
        transcribe::FamilyDescriptor f;
        f.name = "test_family";
        f.load = &test_load;
        f.init_context = &test_init_context;
        f.run = &test_run;
        f.supports_extension = &test_supports_extension;
        f.validate_run_ext = &test_validate_run_ext;
        return f;
    }();
    return d;
}

// Registers the test family for one test and resets its knobs.
class TestFamilyScope {
public:
    TestFamilyScope() {
        // The reset happens on entry, so set knobs after creating the scope; `run_calls` and the
        // rest stay readable once it ends.
        knobs() = TestKnobs{};
        registered_ = transcribe::register_family(&test_family());
    }
    ~TestFamilyScope() {
        // If registration was refused, nothing is removed here.
        if (registered_) transcribe::unregister_family(&test_family());
    }

private:
    bool registered_ = false;
};

// A valid test-family file; `edit` changes the builder before writing.
template <class Edit> std::string write_test_model(const TempDir & dir, const std::string & name, Edit edit) {
    gguf_writer::GgufBuilder b;
    b.set_string("general.architecture", "test_family");
    // This must equal the first extent of "test.w". An edit that makes it 9 has the load expect
    // [9, 2], and the 8-wide weight then fails the shape check.
    b.set_u32("test.n_embd", 8);
    b.add_random_tensor("test.w", GGML_TYPE_F32, {8, 2}, 11, 0.5f);
    // The edit comes last, when the default keys and tensor are already in the builder.
    edit(b);
    const std::string path = dir.file(name);
    EXPECT_TRUE(b.write(path));
    return path;
}
inline std::string write_test_model(const TempDir & dir, const std::string & name) {
    return write_test_model(dir, name, [](gguf_writer::GgufBuilder &) {});
}

}  // namespace engine_test
