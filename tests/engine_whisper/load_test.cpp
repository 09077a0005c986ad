// Whisper metadata validation, the extension and session entry points, and the reader of the
// older single-file format on hand-made files.
#include "fixture.hpp"
#include "blocks/int8_product.hpp"
#include "support/engine_fixture.hpp"
#include "support/repacked_weights.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>

namespace w = transcribe::whisper;
using namespace whisper_test;

namespace {

using SilentLog = orvi::testing::SilentEngineLog;

// Builds a metadata file from the default Geometry, lets the edit change it, writes it to a
// temporary directory and returns what w::read_hparams says about it. The edit runs after
// fill_hparam_keys, so a case can replace or remove a key that was valid before, and everything it
// leaves alone stays as filled.
transcribe_status read_keys(const std::function<void(gguf_writer::GgufBuilder &)> & edit, w::WhisperHParams & h) {
    orvi::testing::TempDir dir;
    gguf_writer::GgufBuilder b;
    fill_hparam_keys(b, Geometry{});
    edit(b);
    const std::string path = dir.file("keys.gguf").string();
    EXPECT_TRUE(b.write(path));
    gguf_init_params p{};
    // With no_alloc set, gguf_init_from_file reads the keys and tensor descriptions without
    // loading tensor data, which is all read_hparams is given here.
    p.no_alloc = true;
    gguf_context * g = gguf_init_from_file(path.c_str(), p);
    EXPECT_NE(g, nullptr);
    const transcribe_status st = w::read_hparams(g, h);
    gguf_free(g);
    return st;
}

// Bytes of an older-format file: header, mel block, vocabulary, then raw tensor records.
struct BinFile {
    // Written as consecutive int32 values. The cases below overwrite index 0 as the vocabulary
    // size, index 4 as the encoder layer count and index 9 as the mel band count. Index 9 is
    // separate from n_mel, so setting it to 81 leaves the mel block still declaring 80.
    std::vector<int32_t> header = {51865, 1500, 64, 4, 2, 448, 64, 4, 2, 80, 1};
    // The dimensions the mel block declares. Changing n_fft alters the declared number only, since
    // write() emits 201 values per band whatever it says.
    int32_t n_mel = 80, n_fft = 201;
    std::vector<std::string> vocab = {"a", "b"};
    int32_t vocab_count = -1;  // -1: the vocabulary size
    // Raw record bytes, kept apart from the header so that a case can append an incomplete record,
    // or another file can take the records alone.
    std::string tensors;

    // Appends one record: dimension count, name length, type, the dimensions, the name without a
    // terminator, then zero bytes as data. The payload is a byte count that is not checked against
    // ne, so a case can claim 64 floats (256 bytes) and supply 100.
    void add_tensor(const std::string & name, int32_t ttype, std::vector<int32_t> ne, size_t payload) {
        auto i32 = [&](int32_t v) { tensors.append(reinterpret_cast<const char *>(&v), 4); };
        i32(static_cast<int32_t>(ne.size()));
        i32(static_cast<int32_t>(name.size()));
        i32(ttype);
        for (int32_t e : ne) i32(e);
        tensors += name;
        tensors.append(payload, '\0');
    }
    // The order of writes is the file layout the reader expects. The stream closes when the
    // function returns, so the bytes are on disk before the caller uses the path.
    std::string write(const orvi::testing::TempDir & dir) const {
        const std::string path = dir.file("model.bin").string();
        std::ofstream f(path, std::ios::binary);
        auto i32 = [&](int32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
        i32(0x67676D6C);
        for (int32_t v : header) i32(v);
        i32(n_mel);
        i32(n_fft);
        // A negative n_mel counts as zero, because converting it to size_t would ask for a huge
        // vector. The default gives 80 * 201 = 16080 floats, or 64320 bytes.
        const std::vector<float> filters(static_cast<size_t>(n_mel > 0 ? n_mel : 0) * 201, 0.0f);
        f.write(reinterpret_cast<const char *>(filters.data()), static_cast<std::streamsize>(filters.size() * 4));
        // A count of zero or more replaces the real one, so a file can declare 51930 tokens and
        // still hold two.
        i32(vocab_count >= 0 ? vocab_count : static_cast<int32_t>(vocab.size()));
        for (const std::string & t : vocab) {
            i32(static_cast<int32_t>(t.size()));
            f << t;
        }
        f << tensors;
        return path;
    }
};

}  // namespace

TEST(WhisperLoad, MetadataIsReadStrictly) {
    SilentLog quiet;
    // Must come from the same Geometry that read_keys uses, or the expected start token would not
    // match the file.
    const Ids ids = ids_for(Geometry{});
    using B = gguf_writer::GgufBuilder;
    // The check may be null; it applies only to cases that expect status 0.
    struct Case {
        const char * what;
        std::function<void(B &)> edit;
        transcribe_status want;
        std::function<void(const w::WhisperHParams &)> check;
    };
    // Status 0 is acceptance and 4 refusal. The wrong-type cases keep plausible numbers (2 layers
    // as int32, 8000 as uint32), so it is the stored type that gets them refused rather than
    // converted. Negative zero equals 0.0 in IEEE comparison and is accepted as a dither, while
    // NaN is refused.
    const Case cases[] = {
        {"defaults of optional keys",
         [](B & b) {
             b.remove_key("stt.whisper.prev_sot_token_id");
             b.remove_key("stt.whisper.transcribe_token_id");
         },
         0,
         [&](const w::WhisperHParams & h) {
             EXPECT_EQ(h.sot_token_id, ids.sot);
             // Both optional token keys were removed by the edit, and -1 is how an absent one
             // reads back.
             EXPECT_EQ(h.prev_sot_token_id, -1);
             EXPECT_EQ(h.transcribe_token_id, -1);
             EXPECT_EQ(h.fe_f_max, 8000.0f);
             EXPECT_EQ(h.fe_pad_mode, "reflect");
             EXPECT_EQ(h.suppress_tokens, (std::vector<int32_t>{1, 2, 7}));
         }},
        {"empty int32 array", [](B & b) { b.set_i32_array("stt.whisper.suppress_tokens", {}); }, 0,
         [](const w::WhisperHParams & h) { EXPECT_TRUE(h.suppress_tokens.empty()); }},
        {"required key of the wrong type", [](B & b) { b.set_i32("stt.whisper.encoder.n_layers", 2); }, 4, nullptr},
        {"float key of the wrong type", [](B & b) { b.set_u32("stt.frontend.f_max", 8000); }, 4, nullptr},
        {"window hann", [](B & b) { b.set_string("stt.frontend.window", "hann"); }, 0, nullptr},
        {"window hann_symmetric", [](B & b) { b.set_string("stt.frontend.window", "hann_symmetric"); }, 4, nullptr},
        {"dither NaN", [](B & b) { b.set_f32("stt.frontend.dither", std::numeric_limits<float>::quiet_NaN()); }, 4, nullptr},
        {"dither -0.0", [](B & b) { b.set_f32("stt.frontend.dither", -0.0f); }, 0, nullptr},
        {"short window", [](B & b) { b.set_u32("stt.frontend.win_length", 300); }, 4, nullptr},
        {"widths differ",
         [](B & b) {
             // Both widths are set, so the mismatch does not depend on what Geometry supplies.
             b.set_u32("stt.whisper.encoder.d_model", 512);
             b.set_u32("stt.whisper.decoder.d_model", 768);
         },
         4, nullptr},
        {"scaled embedding", [](B & b) { b.set_bool("stt.whisper.decoder.scale_embedding", true); }, 4, nullptr},
        {"no start token", [](B & b) { b.remove_key("stt.whisper.decoder_start_token_id"); }, 4, nullptr},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each case, so no value read by an earlier one can satisfy a later
        // check.
        w::WhisperHParams h;
        EXPECT_EQ(read_keys(c.edit, h), c.want);
        if (c.check && c.want == 0) c.check(h);
    }
}

TEST(WhisperLoad, ExtensionChecksAndSessionEntry) {
    // The model pointer is null, so the answer rests on the kind and the tag, and both have to
    // match.
    EXPECT_TRUE(w::supports_extension(nullptr, TRANSCRIBE_EXT_KIND_RUN, TRANSCRIBE_TAG_WHRN));
    EXPECT_FALSE(w::supports_extension(nullptr, TRANSCRIBE_EXT_KIND_STREAM, TRANSCRIBE_TAG_WHRN));
    EXPECT_FALSE(w::supports_extension(nullptr, TRANSCRIBE_EXT_KIND_RUN, TRANSCRIBE_TAG_PKST));
    struct Case {
        uint64_t size;
        uint32_t tag;
        transcribe_status want;
    };
    // A wrong tag gives 1 even with a size of 80, while the right tag with too small a size gives
    // 14. Of the sizes tried with the right tag, 8 and 72 are refused and 96 is accepted.
    for (const Case & c : {Case{8, TRANSCRIBE_TAG_WHRN, 14}, Case{80, TRANSCRIBE_TAG_PKST, 1},
                           Case{72, TRANSCRIBE_TAG_WHRN, 14}, Case{96, TRANSCRIBE_TAG_WHRN, 0}}) {
        // As large as the biggest size declared below, so a validator that trusts the size field
        // stays inside the array. The alignment suits a structure that begins with a 64-bit size.
        alignas(8) unsigned char block[96] = {};
        // The extension header is the size at offset 0 followed by the tag at offset 8; the
        // remaining bytes stay zero.
        std::memcpy(block, &c.size, 8);
        std::memcpy(block + 8, &c.tag, 4);
        transcribe_run_params p = transcribe::default_run_params();
        p.ext = block;
        EXPECT_EQ(w::validate_run_ext(nullptr, p), c.want) << c.size;
    }
    // Having no extension at all is valid.
    transcribe_run_params none = transcribe::default_run_params();
    EXPECT_EQ(w::validate_run_ext(nullptr, none), 0);

    // init_context refuses this model until its descriptor is set to the Whisper one.
    w::WhisperModel other;
    transcribe_session * s = nullptr;
    const transcribe_session_params sp{sizeof(transcribe_session_params), 2, 1, 0, 0};
    EXPECT_EQ(w::init_context(&other, sp, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    other.descriptor = &w::descriptor();
    // Both variables are set at once to show that forcing wins: the session ends up with flash on
    // for encoder and decoder. They have to be in place before init_context runs.
    setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    setenv("TRANSCRIBE_FORCE_FLASH", "1", 1);
    ASSERT_EQ(w::init_context(&other, sp, &s), TRANSCRIBE_OK);
    unsetenv("TRANSCRIBE_NO_FLASH");
    unsetenv("TRANSCRIBE_FORCE_FLASH");
    auto * ws = dynamic_cast<w::WhisperSession *>(s);
    EXPECT_TRUE(ws->flash_enc && ws->flash_dec);
    EXPECT_EQ(ws->n_threads, 2);
    EXPECT_EQ(ws->kv_type, 1);
    // Opening a session creates neither the scheduler nor the compute context.
    EXPECT_EQ(ws->sched, nullptr);
    EXPECT_EQ(ws->compute_ctx, nullptr);
    // The caller owns the session, and it is released here while the model it was opened on still
    // exists.
    delete s;
}

TEST(WhisperLoad, OlderFormatReaderRefusesMalformedFiles) {
    SilentLog quiet;
    const std::string f32_name = "decoder.ln.bias";
    struct Case {
        const char * what;
        std::function<void(BinFile &)> edit;
        transcribe_status want;
    };
    // Sizes follow the ggml block layouts: 64 F32 values take 256 bytes, one Q2_K block holds 256
    // values in 84 bytes, and a Q4_0 block holds 32 values in 18 bytes, so 33 values do not fill
    // whole blocks. The vocabulary count of 51930 is one above the limit of 51929. Unsupported
    // header values give 5, unlike the 4 for a malformed body.
    const Case cases[] = {
        {"no tensors", [](BinFile &) {}, 4},
        {"ends after a complete record", [&](BinFile & b) { b.add_tensor(f32_name, 0, {64}, 256); }, 0},
        {"two bytes into the next record",
         [&](BinFile & b) {
             b.add_tensor(f32_name, 0, {64}, 256);
             b.tensors += "\x01\x00";
         },
         4},
        {"token of 1024 bytes", [&](BinFile & b) {
             // 1024 bytes is the longest token accepted; the next case goes one byte over.
             b.vocab.push_back(std::string(1024, 'x'));
             b.add_tensor(f32_name, 0, {64}, 256);
         }, 0},
        {"token of 1025 bytes", [](BinFile & b) { b.vocab.push_back(std::string(1025, 'x')); }, 4},
        {"vocabulary count past n_vocab + 64", [](BinFile & b) { b.vocab_count = 51865 + 65; }, 4},
        {"unknown tensor type", [](BinFile & b) { b.add_tensor("x", 4, {32}, 64); }, 4},
        {"Q2_K passes the reader", [](BinFile & b) { b.add_tensor("x", 10, {256}, 84); }, 0},
        {"Q4_0 not a whole block", [](BinFile & b) { b.add_tensor("x", 2, {33}, 18); }, 4},
        {"payload past the end", [](BinFile & b) { b.add_tensor("x", 0, {64}, 100); }, 4},
        {"mel block of 400 bins", [](BinFile & b) { b.n_fft = 400; }, 4},
        {"five encoder layers", [&](BinFile & b) {
             // The reader accepts a layer count that the single tensor present cannot back up, so
             // it does not compare the two.
             b.header[4] = 5;
             b.add_tensor(f32_name, 0, {64}, 256);
         }, 0},
        {"81 mel bands", [](BinFile & b) { b.header[9] = 81; }, 5},
        {"vocabulary size 51867", [](BinFile & b) { b.header[0] = 51867; }, 5},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // write() uses a fixed file name, so each case gets its own directory.
        orvi::testing::TempDir dir;
        BinFile b;
        c.edit(b);
        w::WhisperBinFile out;
        EXPECT_EQ(w::read_bin_file(b.write(dir).c_str(), out), c.want);
    }
    w::WhisperBinFile out;
    // An absent file and a null path are told apart by their status codes.
    EXPECT_EQ(w::read_bin_file("/nonexistent/model.bin", out), TRANSCRIBE_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(w::read_bin_file(nullptr, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// The appended record is well formed (4 F32 values in 16 bytes), so the refusal comes from a
// tensor the model does not expect. The shared model file is copied first because other tests may
// use it.
TEST(WhisperLoad, OlderFormatWithAnExtraTensorFailsTheLoad) {
    SilentLog quiet;
    ModelFiles & f = model_files();
    orvi::testing::TempDir dir;
    const std::string path = dir.file("extra.bin").string();
    std::filesystem::copy_file(f.bin_path, path);
    {
        // The enclosing block closes the stream, flushing the record before load_model opens the
        // file.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        // Used only to encode a record; its header and vocabulary are not written.
        BinFile extra;
        extra.add_tensor("decoder.extra.weight", 0, {4}, 16);
        out << extra.tensors;
    }
    // Starts as success, so the comparison below holds only if load_model stores the error.
    transcribe_status st = 0;
    EXPECT_FALSE(load_model(path, &st));
    EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
}

TEST(WhisperLoad, LayerCountsBeyondTheFilesTensorsAreRefused) {
    for (const char * key : {"stt.whisper.encoder.n_layers", "stt.whisper.decoder.n_layers"}) {
        SCOPED_TRACE(key);
        orvi::testing::TempDir dir;
        gguf_writer::GgufBuilder b;
        fill_gguf(b, Geometry{});
        // Replaces the count after fill_gguf has laid out the tensors, so the file claims far more
        // layers than it contains. Only one of the two counts is raised per pass.
        b.set_u32(key, 100000000);
        const std::string path = dir.file("layers.gguf").string();
        ASSERT_TRUE(b.write(path));
        // Has to exist before the load to catch its message. The expected text stops before the
        // part that could differ between encoder and decoder.
        orvi::testing::EngineLogCapture log{transcribe::LOG_ERROR};
        transcribe_status st = 0;
        EXPECT_FALSE(load_model(path, &st));
        EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.contains("whisper: a layer count of 100000000 exceeds the file's")) << log.all();
    }
}

// On the CPU the Q8_0 matrices load repacked for the 8-bit product: those that run over whole
// windows (as F16 copies with TRANSCRIBE_NO_INT8) and the decoder's per-token ones (kept
// quantised with TRANSCRIBE_NO_INT8), the token table (also the head) among them where weights
// are kept as bytes: only what the file stores in Q8_0, never the convolutions it stores in F32;
// TRANSCRIBE_KEEP_QUANTISED keeps them all.
TEST(WhisperLoad, QuantisedWindowMatricesLoadForTheEightBitProduct) {
    SilentLog quiet;
    orvi::testing::TempDir dir;
    Geometry g;
    g.matrix_type = GGML_TYPE_Q8_0;
    gguf_writer::GgufBuilder b;
    fill_gguf(b, g);
    const std::string path = dir.file("q8.gguf").string();
    ASSERT_TRUE(b.write(path));
    // Six matrices per encoder layer (q, k, v, out, fc1, fc2) and two per decoder layer (cross k
    // and v). With two layers on each side that is 12 + 4 = 16.
    const size_t window_count = static_cast<size_t>(6 * g.enc_layers + 2 * g.dec_layers);
    const bool table = transcribe::int8_repacks_heads();
    // Eight per decoder layer: four self-attention, cross q and out, fc1 and fc2. The token table
    // adds one where heads are repacked, so two decoder layers give 16 or 17.
    const size_t token_count = static_cast<size_t>(8 * g.dec_layers) + (table ? 1 : 0);
    // The load parameters, and once the environment's override a benchmark sets.
    const struct {
        const char * name;
        bool no_int8, keep_quantised;
        const char * env;
    } cases[] = {{"default", false, false, nullptr},
                 {"no_int8", true, false, nullptr},
                 {"keep_quantised", false, true, nullptr},
                 {"TRANSCRIBE_NO_INT8", false, false, "TRANSCRIBE_NO_INT8"}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        transcribe_model_params params;
        transcribe_model_params_init(&params);
        params.struct_size = sizeof(params);
        params.no_int8 = c.no_int8;
        params.keep_quantised = c.keep_quantised;
        // Declared outside the block so the model outlives the environment override, which only
        // the load needs.
        ModelPtr m;
        {
            orvi::testing::ScopedEnvVar env(c.env != nullptr ? c.env : "TRANSCRIBE_UNUSED", c.env ? "1" : nullptr);
            m = load_model(path, nullptr, &params);
        }
        ASSERT_TRUE(m);
        const auto & model = wmodel(m.get());
        // The parameter and the environment variable lead to the same expectations; int8 remains
        // only for the default case.
        const bool f16 = c.no_int8 || c.env != nullptr, int8 = !f16 && !c.keep_quantised;
        // For the environment case params.no_int8 was false, so this shows that the override is
        // recorded in the model's own load parameters.
        EXPECT_EQ(m->load_params.no_int8, f16);
        EXPECT_EQ(model.matrices.int8_count, int8 ? window_count + token_count : 0u);
        const size_t repacked = orvi::testing::expect_repacked_as_stored(path, {&model.matrices});
        // Every Q8_0 tensor of the file but the token table where heads are not repacked.
        if (int8) {
            // Where the table is not repacked it is the one Q8_0 tensor left over, and adding 1
            // brings the two counts level.
            EXPECT_EQ(repacked + (table ? 0 : 1), orvi::testing::stored_q8_0_count(path));
        }
        for (const ggml_tensor * conv : {model.weights.conv0_w, model.weights.conv1_w}) {
            EXPECT_FALSE(transcribe::is_int8_weight(conv));
            EXPECT_EQ(conv->type, GGML_TYPE_F32);
        }
        // Counts the F16 copies, which cover the window matrices alone; the per-token ones do not
        // add to it.
        EXPECT_EQ(model.matrices.count, f16 ? window_count : 0u);
        // Three outcomes for a window matrix: repacked by default, F16 without the 8-bit product,
        // and Q8_0 when quantised weights are kept.
        auto expect_window = [&](const ggml_tensor * t) {
            if (int8) EXPECT_TRUE(transcribe::is_int8_weight(t)) << t->name;
            else EXPECT_EQ(t->type, f16 ? GGML_TYPE_F16 : GGML_TYPE_Q8_0) << t->name;
        };
        for (const auto & e : model.weights.enc_blocks)
            for (const ggml_tensor * t : {e.q_w, e.k_w, e.v_w, e.out_w, e.fc1_w, e.fc2_w}) expect_window(t);
        // Without the 8-bit product the table stays Q8_0 and is not widened to F16.
        if (int8 && table) EXPECT_TRUE(transcribe::is_int8_weight(model.weights.token_embd));
        else EXPECT_EQ(model.weights.token_embd->type, GGML_TYPE_Q8_0);
        for (const auto & d : model.weights.dec_blocks) {
            expect_window(d.cross_k_w);
            expect_window(d.cross_v_w);
            // These differ from the cross k and v matrices above only when the 8-bit product is
            // off: they stay Q8_0 where those become F16.
            for (const ggml_tensor * t :
                 {d.self_q_w, d.self_k_w, d.self_v_w, d.self_out_w, d.cross_q_w, d.cross_out_w, d.fc1_w, d.fc2_w}) {
                if (int8) EXPECT_TRUE(transcribe::is_int8_weight(t)) << t->name;
                else EXPECT_EQ(t->type, GGML_TYPE_Q8_0) << t->name;
            }
        }
    }
}
