// Backend selection on a CPU-only machine, guarded teardown, host tensor reads and the F16 to
// F32 promotion of pointwise weights.
#include "support.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>

using namespace engine_test;
using namespace transcribe;

// Runs select_backend over a table of requests; a row holds the request, the device index, the
// expected status and a piece of the expected log message. Accepted rows must give one CPU
// backend, refused rows an empty set. The out-of-range message stops at "[0, " because the upper
// limit depends on the devices present, and the first row has no message because its log is left
// unchecked.
TEST(Backend, CpuOnlyMachineRequests) {
    EngineLogCapture log;
    const struct {
        int32_t request, gpu_device;
        int want;
        const char * message;
    } cases[] = {
        {0, 0, 0, nullptr},
        {1, 0, 0, "fam: using cpu backend (strict)"},
        {4, 0, 0, "fam: using cpu backend (with accel)"},
        {2, 0, 8, "fam: metal backend requested but not available"},
        {3, 0, 8, "fam: vulkan backend requested but not available"},
        {5, 0, 8, "fam: cuda backend requested but not available"},
        {0, 1, 1, "fam: gpu_device 1 out of range [0, "},
        {1, 1, 1, "fam: gpu_device 1 is invalid for a CPU backend request"},
        {7, -1, 1, "fam: gpu_device must be >= 0 (got -1)"},  // checked before the request
        {9, 0, 1, "fam: invalid transcribe_backend_request value 9"},
    };
    for (const auto & c : cases) {
        // Without this, a message logged by an earlier row could satisfy the check of a later one.
        log.clear();
        BackendSet set;
        EXPECT_EQ(select_backend(c.request, c.gpu_device, "fam", set), c.want) << c.request << "/" << c.gpu_device;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message)) << c.message;
        }
        if (c.want == 0) {
            EXPECT_EQ(set.primary_kind, BACKEND_KIND_CPU);
            ASSERT_EQ(set.backends.size(), 1u);
            // The primary is the same handle as the list entry, not a second backend.
            EXPECT_EQ(set.backends[0], set.primary);
            EXPECT_EQ(set.request, c.request);
        } else {
            EXPECT_TRUE(set.backends.empty());
        }
        // Also reached by the refused rows, so releasing a set that was left empty has to work.
        release_backend_set(set);
    }
}

TEST(Backend, DeviceClassificationAndFaultSwitches) {
    // A null device is a valid argument and gives the unknown kind, as does an out-of-range number
    // for the name lookup below.
    EXPECT_EQ(classify_backend_device(nullptr), BACKEND_KIND_UNKNOWN);
    EXPECT_EQ(classify_backend_device(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)), BACKEND_KIND_CPU);
    EXPECT_STREQ(backend_kind_name(4), "cuda");
    EXPECT_STREQ(backend_kind_name(42), "unknown");

    // Every device initialised through the guard throws; the CPU backend does not go through it.
    ScopedEnv env("TRANSCRIBE_TEST_DEV_INIT_THROW", "*");
    EngineLogCapture log;
    // The exception must stay inside the guard: the caller sees a null backend and a log line, and
    // can go on to another device.
    EXPECT_EQ(init_device_guarded(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), "fam"), nullptr);
    EXPECT_TRUE(log.contains("fam: device \"CPU\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - "
                             "skipping it"));
    BackendSet set;
    // With the fault switch still on, an automatic request must still end on the CPU backend.
    EXPECT_EQ(select_backend(0, 0, "fam", set), 0);
    EXPECT_EQ(set.primary_kind, BACKEND_KIND_CPU);
    release_backend_set(set);
}

TEST(Backend, TeardownFaultsAreContained) {
    BackendSet set;
    ASSERT_EQ(select_backend(1, 0, "fam", set), 0);
    // Room for the metadata of two tensors. The last field is no_alloc: the context holds no
    // tensor data, so the data can be placed in a backend buffer below.
    ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, set.primary);
    // The null stands for the backends' default buffer types and 64 is the graph size; the
    // scheduler borrows the backends, so the set must outlive it.
    ggml_backend_sched_t sched = ggml_backend_sched_new(set.backends.data(), nullptr,
                                                        static_cast<int>(set.backends.size()), 64, false, true);
    // Set after the scheduler, buffer and backend exist, and the log capture starts later still,
    // so the captured lines come from the teardown alone.
    ScopedEnv env("TRANSCRIBE_TEST_TEARDOWN_THROW", "1");
    EngineLogCapture log;
    release_backend_sched(sched);
    release_backend_buffer(buf);
    release_backend_set(set);
    release_backend(nullptr);
    // Three lines for four calls: releasing a null backend must log nothing.
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[0], "ggml_backend_sched_free threw during teardown (contained; resource may leak): "
                              "TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
    EXPECT_NE(log.lines()[1].find("ggml_backend_buffer_free threw"), std::string::npos);
    EXPECT_NE(log.lines()[2].find("ggml_backend_free threw"), std::string::npos);
    // The context holds just the tensor's metadata and is freed directly, without a guarded
    // release.
    ggml_free(ctx);
}

TEST(Backend, ReadHostF32Tensor) {
    TempDir dir;
    gguf_writer::GgufBuilder b;
    // The reference is compared with the values read back, so the builder must keep this vector in
    // place while two more tensors are added.
    const std::vector<float> & f32 = b.add_random_tensor("f32", GGML_TYPE_F32, {3}, 5);
    b.add_random_tensor("f16", GGML_TYPE_F16, {4}, 6);
    b.add_random_tensor("two", GGML_TYPE_F32, {2}, 7);
    const std::string path = dir.file("h.gguf");
    ASSERT_TRUE(b.write(path));
    // no_alloc is true and no ggml context is asked for, so g carries metadata alone and the
    // values have to be read from the path.
    gguf_init_params p{true, nullptr};
    gguf_context * g = gguf_init_from_file(path.c_str(), p);
    ASSERT_NE(g, nullptr);
    EngineLogCapture log;
    // Starts with a stray value, so the comparison below also shows that old contents are replaced
    // and not appended to.
    std::vector<float> out{1.0f};
    EXPECT_EQ(read_host_f32_tensor(g, path, "f32", 3, "fam", out), HOST_READ_OK);
    EXPECT_EQ(out, f32);
    // An expected count of 0 switches the size check off; the same tensor with 3 was checked just
    // before.
    EXPECT_EQ(read_host_f32_tensor(g, path, "f32", 0, "fam", out), HOST_READ_OK);
    EXPECT_EQ(read_host_f32_tensor(g, path, "none", 0, "fam", out), HOST_READ_ABSENT);
    // The vector held three values from the previous read, so this shows that a failed read clears
    // it.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(read_host_f32_tensor(g, path, "f16", 0, "fam", out), HOST_READ_TYPE);
    EXPECT_TRUE(log.contains("fam: tensor \"f16\" has type 1, expected F32 (0)"));
    EXPECT_EQ(read_host_f32_tensor(g, path, "two", 3, "fam", out), HOST_READ_SIZE);
    EXPECT_TRUE(log.contains("fam: tensor \"two\" has 2 elements, expected 3"));
    // The metadata in g is still good; the failure comes from opening the path, which is reported
    // apart from an absent tensor.
    EXPECT_EQ(read_host_f32_tensor(g, dir.file("gone.gguf"), "f32", 0, "fam", out), HOST_READ_FILE);
    // A file cut inside the tensor's data.
    const size_t cut = gguf_get_data_offset(g) + gguf_get_tensor_offset(g, gguf_find_tensor(g, "two")) + 4;
    // The cut falls 4 bytes into "two", so one of its two floats is there and the other is
    // missing. Half a tensor must count as a file error and leave nothing in the output.
    write_bytes(dir.file("cut.gguf"), read_bytes(path).substr(0, cut));
    EXPECT_EQ(read_host_f32_tensor(g, dir.file("cut.gguf"), "two", 0, "fam", out), HOST_READ_FILE);
    EXPECT_TRUE(out.empty());
    gguf_free(g);
}

TEST(Backend, LoadTensorDataRefusesEntriesThatDoNotMatch) {
    TempDir dir;
    gguf_writer::GgufBuilder b;
    b.add_random_tensor("w", GGML_TYPE_F32, {4}, 1);
    const std::string path = dir.file("w.gguf");
    ASSERT_TRUE(b.write(path));
    gguf_init_params p{true, nullptr};
    gguf_context * g = gguf_init_from_file(path.c_str(), p);
    EngineLogCapture log;
    // The first row asks for 8 floats, 32 bytes, where the file holds 4 floats, 16 bytes; the
    // second names a tensor the file does not have.
    const struct {
        const char * name;
        int64_t ne;
        const char * message;
    } cases[] = {
        {"w", 8, "fam: tensor \"w\" in the file does not match its type or size"},  // would read past the tensor
        {"x", 4, "fam: tensor \"x\" not in gguf data"},
    };
    for (const auto & c : cases) {
        // A new set of tensors per row, so one row's target cannot be found by the next.
        CpuTensors t;
        t.add(GGML_TYPE_F32, {c.ne}, c.name);
        t.alloc();
        EXPECT_EQ(load_tensor_data(path, g, t.ctx, "fam"), 4) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
    // The file does not exist and no context is given, so the call has to fail on the file before
    // it looks at tensors.
    EXPECT_EQ(load_tensor_data(dir.file("gone"), g, nullptr, "fam"), 4);
    gguf_free(g);
}

// A promoted weight of several pages between two small neighbours: its whole pages leave the
// resident set, the neighbours and the promoted copy keep their values.
TEST(Backend, PromotionReleasesTheF16OriginalsPages) {
    // Asked of the system because page sizes differ between machines; the tensor is sized from it.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Enough F16 values for six pages: with 4096-byte pages, 6 * 4096 / 2 = 12288 values in a 6144
    // x 2 matrix.
    const int64_t n = static_cast<int64_t>(6 * page / sizeof(ggml_fp16_t));
    CpuTensors t;
    ggml_tensor * before = t.add(GGML_TYPE_F32, {16}, "before");
    ggml_tensor * w = t.add(GGML_TYPE_F16, {n / 2, 2}, "conv.pw1.weight");
    ggml_tensor * after = t.add(GGML_TYPE_F32, {16}, "after");
    t.alloc();
    std::vector<float> values(static_cast<size_t>(n)), edge(16, 7.0f);
    // The values run from -256 to 255 in whole steps. F16 holds such integers without rounding, so
    // the promoted copy can be compared for equality.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 512) - 256.0f;  // exact in F16
    std::vector<ggml_fp16_t> half(values.size());
    ggml_fp32_to_fp16_row(values.data(), half.data(), n);
    ggml_backend_tensor_set(w, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(before, edge.data(), 0, 64);
    ggml_backend_tensor_set(after, edge.data(), 0, 64);

    // mincore needs a page-aligned start, so begin is rounded down and the page count up. With
    // 4096-byte pages, a tensor of 24576 bytes that starts 64 bytes into a page spans 24640 bytes
    // and counts as 7 pages. The lowest bit of an entry says whether that page is in memory.
    auto resident_pages = [&](const ggml_tensor * x) {
        const uintptr_t begin = reinterpret_cast<uintptr_t>(x->data) / page * page;
        const uintptr_t end = reinterpret_cast<uintptr_t>(x->data) + ggml_nbytes(x);
        std::vector<unsigned char> in((end - begin + page - 1) / page);
        EXPECT_EQ(mincore(reinterpret_cast<void *>(begin), end - begin, in.data()), 0);
        return std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
    };
    // The pages must be in memory before the promotion; otherwise the low count checked afterwards
    // would prove nothing.
    ASSERT_GE(resident_pages(w), 6);
    ggml_tensor * slot = w;
    ggml_context * pctx = nullptr;
    ggml_backend_buffer_t pbuf = nullptr;
    // The promotion redirects slot to the F32 copy while w still points at the original. That is
    // why the pages are counted through w and the values are read through slot.
    ASSERT_EQ(promote_conv_pw_to_f32(t.set, {{&slot, w}}, "fam", &pctx, &pbuf), 0);
    EXPECT_LE(resident_pages(w), 2);  // at most the two partial pages at its ends
    std::vector<float> got(values.size()), got_edge(16);
    ggml_backend_tensor_get(slot, got.data(), 0, got.size() * sizeof(float));
    EXPECT_EQ(got, values);
    // The neighbours may share the partial pages at the ends of w, so releasing too much would
    // show up as lost values here.
    ggml_backend_tensor_get(before, got_edge.data(), 0, 64);
    EXPECT_EQ(got_edge, edge);
    ggml_backend_tensor_get(after, got_edge.data(), 0, 64);
    EXPECT_EQ(got_edge, edge);
    // The caller owns the copy's buffer and context, and frees the buffer first.
    release_backend_buffer(pbuf);
    ggml_free(pctx);
}

// The flags of the mapping that holds addr, as /proc/self/smaps lists them ("" if none does).
std::string mapping_flags(const void * addr) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(addr);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long lo = 0, hi = 0;
        // A mapping opens with a line such as "7f00-7fff rw-p ...". The dash must come before the
        // first space, which separates the address range from the field lines of the form "Name:
        // value" that follow it.
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find('-') < line.find(' ')) {
            // The upper address is exclusive. Each new header overwrites the answer, so flags are
            // taken from the mapping that holds the address and not from a later one.
            inside = at >= lo && at < hi;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            // Drops the 8 characters of "VmFlags:" but keeps the space after them, and adds one at
            // the end. A search for " hg " then matches a whole flag even if it is first or last.
            return line.substr(8) + " ";
        }
    }
    return "";
}

// A weight buffer asks for huge pages on its whole 2 MiB extents; a tensor whose pages are
// released no longer does, so they are not filled again as part of a huge page.
TEST(Backend, WeightBuffersAskForHugePages) {
    constexpr int64_t kMiB = 1 << 20;
    CpuTensors t;
    // The counts are in floats of 4 bytes, so the two tensors take 3 MiB and 5 MiB.
    ggml_tensor * first = t.add(GGML_TYPE_F32, {3 * kMiB / 4}, "first");
    ggml_tensor * second = t.add(GGML_TYPE_F32, {5 * kMiB / 4}, "second");
    t.alloc();
    ASSERT_NE(t.buffer, nullptr);
    // This address has 3 MiB of the tensor before it and 2 MiB after it. The aligned 2 MiB extent
    // around it therefore lies wholly inside the tensor, wherever the buffer starts.
    const auto * second_mid = static_cast<const uint8_t *>(second->data) + 3 * kMiB;
    // Baseline: without it, the check after advise_huge_pages could pass on a mapping that had the
    // flag from the start.
    EXPECT_EQ(mapping_flags(second_mid).find(" hg "), std::string::npos);
    advise_huge_pages(t.buffer);
    EXPECT_NE(mapping_flags(second_mid).find(" hg "), std::string::npos) << mapping_flags(second_mid);
    // Filled before the release, so the last comparison can show that giving up the second
    // tensor's pages left the first one untouched.
    std::vector<float> ones(static_cast<size_t>(ggml_nelements(first)), 1.0f);
    ggml_backend_tensor_set(first, ones.data(), 0, ggml_nbytes(first));
    // Whole pages alone can be released, so the result falls somewhat short of the full 5 MiB.
    EXPECT_GT(release_tensor_pages(second), size_t{4 * kMiB});
    // "nh" marks memory advised against huge pages; the release has to replace the earlier advice
    // on this range.
    EXPECT_NE(mapping_flags(second_mid).find(" nh "), std::string::npos) << mapping_flags(second_mid);
    std::vector<float> got(ones.size());
    ggml_backend_tensor_get(first, got.data(), 0, ggml_nbytes(first));
    EXPECT_EQ(got, ones);
    advise_huge_pages(nullptr);  // nothing to advise
}

// Quantised matrices become F16 copies holding the dequantised values; a tensor in two slots is
// copied once, other types stay, and nothing changes off the CPU or when asked to keep them.
TEST(Backend, PromotesQuantisedMatricesToF16OnCpu) {
    CpuTensors t;
    // Row lengths are whole numbers of quantisation blocks, as ggml requires: 64 is two Q8_0
    // blocks of 32, and 256 is one Q4_K block.
    ggml_tensor * q8 = t.add(GGML_TYPE_Q8_0, {64, 48}, "enc.fc1.weight");
    ggml_tensor * q4 = t.add(GGML_TYPE_Q4_K, {256, 4}, "enc.fc2.weight");
    ggml_tensor * f32 = t.add(GGML_TYPE_F32, {8, 2}, "enc.norm.weight");
    t.alloc();
    // Quantises `values` into `w` and returns what its F16 copy must hold.
    auto fill = [](ggml_tensor * w) {
        const int64_t n = ggml_nelements(w);
        std::vector<float> values(static_cast<size_t>(n));
        for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
        std::vector<uint8_t> packed(ggml_nbytes(w));
        // Starts at value 0, with ne[1] rows of ne[0] values and no importance matrix.
        ggml_quantize_chunk(w->type, values.data(), packed.data(), 0, w->ne[1], w->ne[0], nullptr);
        ggml_backend_tensor_set(w, packed.data(), 0, packed.size());
        std::vector<float> dequantised(values.size());
        // Quantising loses precision, so the expected copy is derived from the packed bytes and
        // not from the original values, then rounded to F16 with the same ggml routine.
        ggml_get_type_traits(w->type)->to_float(packed.data(), dequantised.data(), n);
        std::vector<ggml_fp16_t> half(values.size());
        ggml_fp32_to_fp16_row(dequantised.data(), half.data(), n);
        return half;
    };
    const auto want8 = fill(q8), want4 = fill(q4);
    // a and b both point at q8 to cover a tensor shared by two slots; d holds an F32 tensor that
    // must stay as it is.
    ggml_tensor *a = q8, *b = q8, *c = q4, *d = f32;
    const std::vector<ggml_tensor **> slots{&a, &b, &c, &d};

    // A copy of the set with just the kind changed; it refers to the same backends and is not
    // released separately.
    BackendSet other = t.set;
    other.primary_kind = BACKEND_KIND_VULKAN;
    PromotedMatrices none;
    EXPECT_EQ(promote_quantised_matrices(other, slots, "fam", none), 0);
    // Set for this one call and removed straight after, since it would also stop the promotions
    // tested below.
    setenv("TRANSCRIBE_KEEP_QUANTISED", "1", 1);
    EXPECT_EQ(promote_quantised_matrices(t.set, slots, "fam", none), 0);
    unsetenv("TRANSCRIBE_KEEP_QUANTISED");
    EXPECT_TRUE(a == q8 && b == q8 && c == q4 && d == f32);
    EXPECT_EQ(none.ctx, nullptr);

    EngineLogCapture log;
    // Copies that would take more than a quarter of the memory available are not made.
    const int64_t f16_bytes = (ggml_nelements(q8) + ggml_nelements(q4)) * 2;
    // The copies need (3072 + 1024) * 2 = 8192 bytes. A quarter of 4 * 8192 - 4 = 32764 is 8191,
    // just too little. The accepted call below passes 32768, whose quarter is exactly 8192, so the
    // limit itself is allowed.
    EXPECT_EQ(promote_quantised_matrices(t.set, slots, "fam", none, 4 * f16_bytes - 4), 0);
    EXPECT_TRUE(a == q8 && c == q4);
    EXPECT_TRUE(log.contains("fam: quantised matrix weights kept"));

    PromotedMatrices promoted;
    ASSERT_EQ(promote_quantised_matrices(t.set, slots, "fam", promoted, 4 * f16_bytes), 0);
    // Three slots hold quantised tensors but two copies are made, because a and b share one.
    EXPECT_EQ(promoted.count, 2u);
    ASSERT_NE(a, q8);
    // Both slots must move to the same copy; a second one would double the memory for q8.
    EXPECT_EQ(b, a);
    EXPECT_EQ(d, f32);
    for (const auto & [copy, want, original] :
         {std::tuple{a, &want8, q8}, std::tuple{c, &want4, q4}}) {
        EXPECT_EQ(copy->type, GGML_TYPE_F16);
        // The copy keeps the original's name and shape, so code that looks at either sees no
        // difference.
        EXPECT_STREQ(copy->name, original->name);
        EXPECT_TRUE(ggml_are_same_shape(copy, original));
        std::vector<ggml_fp16_t> got(want->size());
        ggml_backend_tensor_get(copy, got.data(), 0, got.size() * sizeof(ggml_fp16_t));
        EXPECT_EQ(got, *want) << copy->name;
    }
    EXPECT_TRUE(log.contains("fam: promoted 2 quantised matrix weights to F16 for the CPU backend"));
}

TEST(Backend, PromotesF16PointwiseWeightsOnCpu) {
    CpuTensors t;
    const BackendSet & set = t.set;
    ggml_tensor * w = t.add(GGML_TYPE_F16, {3, 2}, "conv.pw1.weight");
    t.alloc();
    const std::vector<float> values{0.5f, -1.25f, 2.0f, 0.0f, 3.5f, -0.75f};  // exact in F16
    std::vector<ggml_fp16_t> half(values.size());
    ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
    ggml_backend_tensor_set(w, half.data(), 0, half.size() * sizeof(ggml_fp16_t));

    ggml_tensor * slot = w;
    ggml_context * pctx = nullptr;
    ggml_backend_buffer_t pbuf = nullptr;
    // A non-CPU primary leaves everything as it is.
    BackendSet other = set;
    other.primary_kind = BACKEND_KIND_VULKAN;
    // The call still returns 0: having nothing to do is a success, with the slot and both outputs
    // unchanged.
    EXPECT_EQ(promote_conv_pw_to_f32(other, {{&slot, w}}, "fam", &pctx, &pbuf), 0);
    EXPECT_EQ(slot, w);
    EXPECT_EQ(pctx, nullptr);

    EngineLogCapture log;
    ASSERT_EQ(promote_conv_pw_to_f32(set, {{&slot, w}}, "fam", &pctx, &pbuf), 0);
    // The slot must now point at a new tensor; the checks that follow would otherwise read the F16
    // original.
    ASSERT_NE(slot, w);
    EXPECT_EQ(slot->type, GGML_TYPE_F32);
    EXPECT_STREQ(slot->name, "conv.pw1.weight");
    EXPECT_EQ(slot->ne[0], 3);
    EXPECT_EQ(slot->ne[1], 2);
    std::vector<float> got(values.size());
    ggml_backend_tensor_get(slot, got.data(), 0, got.size() * sizeof(float));
    // Equality is a fair demand here because the values were exact in F16 and widening to F32
    // loses nothing.
    EXPECT_EQ(got, values);
    EXPECT_TRUE(log.contains("fam: promoted 1 conv pointwise weights from F16 → F32 for CPU backend"));
    release_backend_buffer(pbuf);
    ggml_free(pctx);
}
