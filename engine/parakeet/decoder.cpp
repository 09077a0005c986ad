// Parakeet decoder runtime: the LSTM predictor and the joint network on private CPU backends,
// in F32 whatever the stored weight types (the LSTM's half-precision matrices kept as stored
// where the LSTM op of ours reads them), with small per-call step graphs.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/family_kit.hpp"
#include "debug.hpp"
#include "parakeet.hpp"
#include "threads.hpp"

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include <cmath>
#include <cstring>

namespace transcribe::parakeet {

namespace {

// Copies the decoder weights to private CPU memory and evaluates them one token or one frame at a
// time. init_decoder comes first: it checks tensor sizes against the hyperparameters and calls the
// two upload functions, which set the uploaded flags that the graph builders test. predictor_step
// and joint_step then reuse the built graphs, with LstmState carrying the recurrent state between
// calls and project_encoder supplying the encoder rows that joint_step reads. The graphs point at
// weight tensors owned by the decoder, so it must outlive them. For a CTC head, init_decoder only
// reads a weight and a bias.
ggml_context * new_meta_ctx(size_t n_tensors, bool with_graph) {
    ggml_init_params p{};
    // With no_alloc set, this memory holds tensor headers and perhaps the graph object, never
    // tensor data. Operation results and views need headers too, so n_tensors must count them
    // along with the inputs.
    p.mem_size = ggml_tensor_overhead() * n_tensors + (with_graph ? ggml_graph_overhead() : 0) + 1024;
    p.mem_buffer = nullptr;
    p.no_alloc = true;
    return ggml_init(p);
}

void upload(ggml_tensor * t, const std::vector<float> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

}  // namespace

ParakeetDecoder::~ParakeetDecoder() {
    // The joint and the predictor each have their own backend, and each buffer is freed before the
    // backend it was allocated from.
    free_ctx_buffer(joint.ctx, joint.buffer);
    release_backend(joint.backend);
    joint.backend = nullptr;
    free_ctx_buffer(pred.ctx, pred.buffer);
    release_backend(pred.backend);
    pred.backend = nullptr;
}

PredictorGraph::~PredictorGraph() {
    free_ctx_buffer(ctx, buffer);
    // threadpool is set only when build_predictor_graph started a pool of its own. A pool shared
    // with the encoder leaves it null and is not freed here.
    if (threadpool != nullptr && threadpool_free != nullptr) threadpool_free(threadpool);
    threadpool = nullptr;
    release_backend(backend);
    backend = nullptr;
}

// The backend was passed in to build_joint_graph and is not owned by the graph, so it is not
// released.
JointGraph::~JointGraph() { free_ctx_buffer(ctx, buffer); }

void reset_lstm_state(LstmState & s, int32_t n_layers, int32_t H) {
    // Negative sizes are treated as zero and give empty vectors. The cell state is then a copy of
    // the same zeros.
    s.h.assign(static_cast<size_t>(std::max(n_layers, 0)), std::vector<float>(static_cast<size_t>(std::max(H, 0)), 0.0f));
    s.c = s.h;
}

// Reads through the backend API, so the tensor need not be in host memory. Null, empty and
// unconvertible tensors are logged and return false; on success out holds exactly one float per
// element.
bool read_tensor_to_f32(const ggml_tensor * t, std::vector<float> & out) {
    if (t == nullptr) {
        engine_log(LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor");
        return false;
    }
    const size_t bytes = ggml_nbytes(t);
    if (bytes == 0) {
        engine_log(LOG_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
        return false;
    }
    const int64_t n = ggml_nelements(t);
    if (n <= 0) {
        engine_log(LOG_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld", t->name, static_cast<long long>(n));
        return false;
    }
    out.resize(static_cast<size_t>(n));
    if (t->type == GGML_TYPE_F32) {
        if (bytes != static_cast<size_t>(n) * sizeof(float)) {
            engine_log(LOG_ERROR, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", t->name,
                       bytes, static_cast<size_t>(n) * sizeof(float));
            return false;
        }
        ggml_backend_tensor_get(t, out.data(), 0, bytes);
        return true;
    }
    // Other types, half precision and quantised ones included, go through ggml's own row
    // conversion. A type without to_float cannot be expanded and is refused.
    const ggml_type_traits * traits = ggml_get_type_traits(t->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        engine_log(LOG_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float", t->name, ggml_type_name(t->type));
        return false;
    }
    // The raw buffer is sized in bytes, not elements, because quantised types pack several values
    // into one block.
    std::vector<uint8_t> raw(bytes);
    ggml_backend_tensor_get(t, raw.data(), 0, bytes);
    traits->to_float(raw.data(), out.data(), n);
    return true;
}

// Consumes the host copies read by init_decoder: they are freed on success. It needs at least one
// layer and a nonzero H.
bool upload_predictor_weights(Predictor & p) {
    if (p.host.empty() || p.H == 0) return false;
    // Undoes whatever has been created so far and returns false, so that an error path can be
    // written as a single return.
    auto teardown = [&] {
        free_ctx_buffer(p.ctx, p.buffer);
        release_backend(p.backend);
        p.backend = nullptr;
        p.layers.clear();
        return false;
    };
    p.backend = init_cpu_backend("parakeet decoder");
    if (p.backend == nullptr) {
        engine_log(LOG_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
        return false;
    }
    // Three tensors per layer, namely two matrices and a bias, plus one spare header.
    p.ctx = new_meta_ctx(3 * p.host.size() + 1, false);
    if (p.ctx == nullptr) return teardown();
    const int64_t H = p.H;
    // Half-precision matrices (read by the LSTM op of ours) hold the stored values exactly.
    p.half = p.half && lstm_step_available();
    const ggml_type type = p.half ? GGML_TYPE_F16 : GGML_TYPE_F32;
    p.layers.assign(p.host.size(), Predictor::Layer{});
    for (auto & l : p.layers) {
        // The 4 * H outputs hold the four gate vectors one after another, and
        // build_predictor_graph slices them apart in that order.
        l.wx = ggml_new_tensor_2d(p.ctx, type, H, 4 * H);
        l.wh = ggml_new_tensor_2d(p.ctx, type, H, 4 * H);
        l.bias = ggml_new_tensor_1d(p.ctx, GGML_TYPE_F32, 4 * H);
    }
    p.buffer = ggml_backend_alloc_ctx_tensors(p.ctx, p.backend);
    if (p.buffer == nullptr) return teardown();
    ggml_backend_buffer_set_usage(p.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<ggml_fp16_t> half;
    auto upload_matrix = [&](ggml_tensor * t, const std::vector<float> & v) {
        if (!p.half) return upload(t, v);
        half.resize(v.size());
        // The host values were expanded from F16 in this mode, so converting them back loses
        // nothing.
        ggml_fp32_to_fp16_row(v.data(), half.data(), static_cast<int64_t>(v.size()));
        ggml_backend_tensor_set(t, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    };
    for (size_t i = 0; i < p.host.size(); ++i) {
        upload_matrix(p.layers[i].wx, p.host[i].wx);
        upload_matrix(p.layers[i].wh, p.host[i].wh);
        upload(p.layers[i].bias, p.host[i].bias);
    }
    // clear alone would keep the vector's storage, so shrink_to_fit asks for that to be released
    // too.
    p.host.clear();
    p.host.shrink_to_fit();
    p.uploaded = true;
    return true;
}

// Takes the output matrix as the stored tensor and expands it here, while the other five weights
// come from host vectors already in j. Sizes are compared before each upload because a tensor
// write must match the size allocated from d_enc, H, J and N.
bool upload_joint_weights(Joint & j, const ggml_tensor * out_w) {
    auto teardown = [&] {
        free_ctx_buffer(j.ctx, j.buffer);
        release_backend(j.backend);
        j.backend = nullptr;
        return false;
    };
    j.backend = init_cpu_backend("parakeet decoder");
    if (j.backend == nullptr) {
        engine_log(LOG_ERROR, "parakeet decoder: ggml CPU backend init failed");
        return false;
    }
    j.ctx = new_meta_ctx(8, false);
    if (j.ctx == nullptr) return teardown();
    j.t_enc_w = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.d_enc, j.J);
    j.t_enc_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.J);
    j.t_pred_w = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.H, j.J);
    j.t_pred_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.J);
    j.t_out_w = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.J, j.N);
    j.t_out_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.N);
    j.buffer = ggml_backend_alloc_ctx_tensors(j.ctx, j.backend);
    if (j.buffer == nullptr) return teardown();
    ggml_backend_buffer_set_usage(j.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<float> out_host;
    if (!read_tensor_to_f32(out_w, out_host) || out_host.size() != static_cast<size_t>(j.J) * j.N) return teardown();
    upload(j.t_out_w, out_host);
    if (j.enc_w.size() != static_cast<size_t>(j.d_enc) * j.J || j.enc_b.size() != static_cast<size_t>(j.J) ||
        j.pred_w.size() != static_cast<size_t>(j.H) * j.J || j.pred_b.size() != static_cast<size_t>(j.J) ||
        j.out_b.size() != static_cast<size_t>(j.N))
        return teardown();
    upload(j.t_enc_w, j.enc_w);
    upload(j.t_enc_b, j.enc_b);
    upload(j.t_pred_w, j.pred_w);
    upload(j.t_pred_b, j.pred_b);
    upload(j.t_out_b, j.out_b);
    // The tensors now hold the data, so the host copies are emptied.
    j.enc_w.clear();
    j.enc_b.clear();
    j.pred_w.clear();
    j.pred_b.clear();
    j.out_b.clear();
    j.uploaded = true;
    return true;
}

// Returns GGUF_LOAD for missing or wrongly sized tensors and BACKEND when the CPU copies cannot be
// built. The decoder is usable only after OK, as a failure can leave it partly filled.
transcribe_status init_decoder(ParakeetModel & model, ParakeetDecoder & dec) {
    const ParakeetHParams & hp = model.hparams;
    const ParakeetWeights & w = model.weights;
    dec.head_kind = hp.head_kind;
    // A CTC head has no predictor or joint, so this branch returns before either is set up and
    // leaves their backends alone.
    if (hp.head_kind == HEAD_CTC) {
        dec.ctc_classes = hp.ctc_classes;
        dec.ctc_d_enc = hp.d_model;
        if (!read_tensor_to_f32(w.ctc_w, dec.ctc_w)) return TRANSCRIBE_ERR_GGUF_LOAD;
        const size_t want = static_cast<size_t>(dec.ctc_classes) * static_cast<size_t>(dec.ctc_d_enc);
        if (dec.ctc_w.size() != want) {
            engine_log(LOG_ERROR, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu", dec.ctc_w.size(),
                       want);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (!read_tensor_to_f32(w.ctc_b, dec.ctc_b)) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (dec.ctc_b.size() != static_cast<size_t>(dec.ctc_classes)) {
            engine_log(LOG_ERROR, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", dec.ctc_b.size(),
                       dec.ctc_classes);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        dec.durations.clear();
        dec.max_symbols = 0;
        // Blank is the last class: with 1025 classes its id is 1024.
        dec.blank_id = dec.ctc_classes - 1;
        return TRANSCRIBE_OK;
    }
    Predictor & p = dec.pred;
    p.H = hp.pred_hidden;
    p.V = hp.pred_vocab;
    p.n_layers = hp.pred_layers;
    if (!read_tensor_to_f32(w.pred_embed, p.embed)) return TRANSCRIBE_ERR_GGUF_LOAD;
    const size_t want = static_cast<size_t>(p.V) * static_cast<size_t>(p.H);
    if (p.embed.size() != want) {
        engine_log(LOG_ERROR, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                   p.embed.size(), want);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Each matrix must have 4 * H * H values and each bias 4 * H. With H = 640 that is 1638400 and
    // 2560.
    const size_t gates = 4 * static_cast<size_t>(p.H);
    p.host.assign(static_cast<size_t>(p.n_layers), Predictor::HostLayer{});
    p.half = p.n_layers > 0;
    for (int32_t l = 0; l < p.n_layers; ++l) {
        auto & hl = p.host[static_cast<size_t>(l)];
        const LstmLayerWeights & lw = w.lstm[static_cast<size_t>(l)];
        if (!read_tensor_to_f32(lw.wx, hl.wx) || !read_tensor_to_f32(lw.wh, hl.wh)) return TRANSCRIBE_ERR_GGUF_LOAD;
        // The types are read only after read_tensor_to_f32 has rejected null tensors. One layer
        // with another type switches the whole predictor to F32, since a single tensor type is
        // used for all layers.
        p.half = p.half && lw.wx->type == GGML_TYPE_F16 && lw.wh->type == GGML_TYPE_F16;
        if (hl.wx.size() != gates * p.H || hl.wh.size() != gates * p.H) {
            engine_log(LOG_ERROR, "parakeet decoder: pred.lstm.%d Wx/Wh wrong size", l);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (!read_tensor_to_f32(lw.bias, hl.bias)) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (hl.bias.size() != gates) {
            engine_log(LOG_ERROR, "parakeet decoder: pred.lstm.%d bias wrong size", l);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    }
    if (!upload_predictor_weights(p)) {
        engine_log(LOG_ERROR, "parakeet decoder: predictor ggml weight build failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    Joint & j = dec.joint;
    j.d_enc = hp.d_model;
    j.H = hp.pred_hidden;
    j.J = hp.joint_hidden;
    // The joint scores the predictor's vocabulary plus joint_extra further outputs, so N can be
    // larger than V.
    j.N = hp.joint_extra + hp.pred_vocab;
    j.activation = hp.joint_activation;
    if (!read_tensor_to_f32(w.joint_enc_w, j.enc_w) || !read_tensor_to_f32(w.joint_enc_b, j.enc_b) ||
        !read_tensor_to_f32(w.joint_pred_w, j.pred_w) || !read_tensor_to_f32(w.joint_pred_b, j.pred_b) ||
        !read_tensor_to_f32(w.joint_out_b, j.out_b))
        return TRANSCRIBE_ERR_GGUF_LOAD;
    if (w.joint_out_w == nullptr) {
        engine_log(LOG_ERROR, "parakeet decoder: joint out_w missing");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The shape is checked as well as the element count, because a transposed matrix would have
    // the right count and still be wrong.
    if (w.joint_out_w->ne[0] != j.J || w.joint_out_w->ne[1] != j.N) {
        engine_log(LOG_ERROR, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                   static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]), j.J, j.N);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!upload_joint_weights(j, w.joint_out_w)) {
        engine_log(LOG_ERROR, "parakeet decoder: joint ggml weight build failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    dec.durations = hp.durations;
    dec.max_symbols = hp.max_symbols;
    // Blank is the last row of the predictor's embedding table, so it does not depend on
    // joint_extra.
    dec.blank_id = p.V - 1;
    return TRANSCRIBE_OK;
}

// Builds a graph for one token through all layers, to be computed again for each step. It requires
// uploaded weights and refers to p's tensors directly, so p must stay alive and unchanged while g
// is in use.
bool build_predictor_graph(PredictorGraph & g, const Predictor & p, int n_threads) {
    if (!p.uploaded || p.H <= 0 || p.layers.empty()) return false;
    // Frees the buffer, then an owned pool, then the backend, the same order as the destructor,
    // and resets the pointers so that the destructor finds nothing left to free.
    auto fail = [&] {
        free_ctx_buffer(g.ctx, g.buffer);
        if (g.threadpool != nullptr && g.threadpool_free != nullptr) g.threadpool_free(g.threadpool);
        g.threadpool = nullptr;
        release_backend(g.backend);
        g.backend = nullptr;
        return false;
    };
    g.backend = init_cpu_backend("parakeet decoder");
    if (g.backend == nullptr) return false;
    const int n = std::max(n_threads, 1);
    using SetThreads = void (*)(ggml_backend_t, int);
    if (auto set = registry_proc<SetThreads>(g.backend, "ggml_backend_set_n_threads")) set(g.backend, n);
    note_step_threads(n);
    using PoolNew = ggml_threadpool_t (*)(ggml_threadpool_params *);
    using PoolFree = void (*)(ggml_threadpool_t);
    using SetPool = void (*)(ggml_backend_t, ggml_threadpool_t);
    auto pool_new = registry_proc<PoolNew>(g.backend, "ggml_threadpool_new");
    auto pool_free = registry_proc<PoolFree>(g.backend, "ggml_threadpool_free");
    auto set_pool = registry_proc<SetPool>(g.backend, "ggml_backend_cpu_set_threadpool");
    // The steps take the workers the call's encoder ran on, where there are enough: a pool
    // started now, beside those still waiting for a next graph, can find too few idle
    // processors, and the kernel leaves two of its spinning workers on one for the whole
    // decode, every barrier of a step then waiting out a time slice (ten times the decode). The
    // graph is a local of one decode, which runs none of the encoder's graphs while it lives.
    if (ggml_threadpool_t shared = CallThreads::existing_pool(n); shared != nullptr && set_pool != nullptr) {
        // g.threadpool stays null here, which marks the pool as borrowed.
        set_pool(g.backend, shared);
    } else if (pool_new != nullptr && set_pool != nullptr && pool_free != nullptr) {
        ggml_threadpool_params tp = ggml_threadpool_params_default(n);
        ggml_threadpool_t pool = pool_new(&tp);
        if (pool != nullptr) {
            // Recording the pool and its free function makes the graph its owner. If no pool could
            // be created, the backend goes on with the thread count set above.
            g.threadpool = pool;
            g.threadpool_free = reinterpret_cast<void (*)(void *)>(pool_free);
            set_pool(g.backend, pool);
        }
    }
    const int64_t H = p.H;
    const size_t L = p.layers.size();
    // 32 headers per layer cover the two state inputs and the gate arithmetic with its views; the
    // other 16 leave room for x and some slack.
    g.ctx = new_meta_ctx(32 * L + 16, true);
    if (g.ctx == nullptr) return fail();
    g.H = p.H;
    g.n_layers = static_cast<int32_t>(L);
    g.x = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, H);
    g.h_in.assign(L, nullptr);
    g.c_in.assign(L, nullptr);
    g.h_out.assign(L, nullptr);
    g.c_out.assign(L, nullptr);
    for (size_t l = 0; l < L; ++l) {
        g.h_in[l] = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, H);
        g.c_in[l] = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, H);
    }
    ggml_tensor * u = g.x;
    for (size_t l = 0; l < L; ++l) {
        const Predictor::Layer & w = p.layers[l];
        // A null result means the combined LSTM operation is not used for this layer, and the step
        // is built from plain ggml operations below.
        if (ggml_tensor * step = lstm_step(g.ctx, w.wx, w.wh, w.bias, u, g.h_in[l], g.c_in[l])) {
            ggml_set_output(step);
            // The combined result holds the new hidden state in its first H floats and the new
            // cell state in the next H. With H = 640 the cell view starts at byte 2560.
            g.h_out[l] = ggml_view_1d(g.ctx, step, H, 0);
            g.c_out[l] = ggml_view_1d(g.ctx, step, H, static_cast<size_t>(H) * sizeof(float));
            u = g.h_out[l];
            continue;
        }
        // Both products have 4 * H values, so all four gates come from one pass over each matrix.
        ggml_tensor * gates = ggml_add(g.ctx, ggml_add(g.ctx, ggml_mul_mat(g.ctx, w.wx, u), ggml_mul_mat(g.ctx, w.wh, g.h_in[l])),
                                       w.bias);
        // The slices are input gate, forget gate, candidate and output gate, in that order. The
        // stored weights must follow it, since nothing else here tells the gates apart.
        auto part = [&](int k) { return ggml_view_1d(g.ctx, gates, H, static_cast<size_t>(k * H) * sizeof(float)); };
        ggml_tensor * i = ggml_sigmoid(g.ctx, part(0));
        ggml_tensor * f = ggml_sigmoid(g.ctx, part(1));
        ggml_tensor * gg = ggml_tanh(g.ctx, part(2));
        ggml_tensor * o = ggml_sigmoid(g.ctx, part(3));
        // The new cell state keeps the old one scaled by the forget gate and adds the candidate
        // scaled by the input gate. With f = 0.5, old c = 2, i = 1 and candidate 0.25, c becomes
        // 1.25.
        ggml_tensor * c = ggml_add(g.ctx, ggml_mul(g.ctx, f, g.c_in[l]), ggml_mul(g.ctx, i, gg));
        ggml_tensor * h = ggml_mul(g.ctx, o, ggml_tanh(g.ctx, c));
        ggml_set_output(c);
        ggml_set_output(h);
        g.c_out[l] = c;
        g.h_out[l] = h;
        // The hidden state of this layer is the input of the next one.
        u = h;
    }
    // Allocation has to wait until all tensors exist, as it gives memory only to those already in
    // the context.
    g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, g.backend);
    if (g.buffer == nullptr) return fail();
    g.graph = ggml_new_graph(g.ctx);
    for (size_t l = 0; l < L; ++l) {
        ggml_build_forward_expand(g.graph, g.h_out[l]);
        // The last layer's cell state feeds no other node, so it has to be added to the graph
        // explicitly or it would not be computed.
        ggml_build_forward_expand(g.graph, g.c_out[l]);
    }
    g.ready = true;
    return true;
}

// Runs on the backend given by the caller, which must outlive g, and points at the weight tensors
// in j.
bool build_joint_graph(JointGraph & g, const Joint & j, ggml_backend_t backend) {
    if (backend == nullptr || !j.uploaded || j.t_out_w == nullptr || j.t_out_b == nullptr || j.t_pred_w == nullptr ||
        j.t_pred_b == nullptr)
        return false;
    g.ctx = new_meta_ctx(16, true);
    if (g.ctx == nullptr) return false;
    g.pred = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, j.H);
    // This input has size J, not d_enc: it takes a row that project_encoder has already projected,
    // so that matrix product is not repeated for each symbol.
    g.enc = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, j.J);
    ggml_tensor * z = ggml_add(g.ctx, g.enc, ggml_add(g.ctx, ggml_mul_mat(g.ctx, j.t_pred_w, g.pred), j.t_pred_b));
    // Any name other than relu or sigmoid, an empty one included, selects tanh.
    ggml_tensor * a = j.activation == "relu"      ? ggml_relu(g.ctx, z)
                      : j.activation == "sigmoid" ? ggml_sigmoid(g.ctx, z)
                                                  : ggml_tanh(g.ctx, z);
    g.logits = ggml_add(g.ctx, ggml_mul_mat(g.ctx, j.t_out_w, a), j.t_out_b);
    ggml_set_output(g.logits);
    g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, backend);
    if (g.buffer == nullptr) {
        free_ctx_buffer(g.ctx, g.buffer);
        return false;
    }
    g.graph = ggml_new_graph(g.ctx);
    ggml_build_forward_expand(g.graph, g.logits);
    g.backend = backend;
    g.ready = true;
    return true;
}

// Projects all T frames in one product through a temporary graph, giving T rows of J floats. d_enc
// must equal the width of the encoder weight, or the matrix product is invalid.
bool project_encoder(const Joint & j, ggml_backend_t backend, const float * enc, int32_t T, int32_t d_enc,
                     std::vector<float> & out) {
    if (backend == nullptr || j.t_enc_w == nullptr || j.t_enc_b == nullptr || enc == nullptr || T <= 0) return false;
    out.assign(static_cast<size_t>(T) * j.J, 0.0f);
    ggml_context * ctx = new_meta_ctx(6, true);
    if (ctx == nullptr) return false;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor * in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_enc, T);
    ggml_tensor * y = ggml_add(ctx, ggml_mul_mat(ctx, j.t_enc_w, in), j.t_enc_b);
    ggml_set_output(y);
    bool ok = false;
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer != nullptr) {
        ggml_cgraph * graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, y);
        ggml_backend_tensor_set(in, enc, 0, static_cast<size_t>(T) * d_enc * sizeof(float));
        if (ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS) {
            ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
            ok = true;
        }
    }
    // Reached whether or not the computation worked. On failure out keeps its zeros, so the return
    // value has to be checked.
    free_ctx_buffer(ctx, buffer);
    return ok;
}

// in is copied into the graph before the computation and out is written after it, so both may be
// the same state. When the computation fails, out is left as it was.
const std::vector<float> * predictor_step(const Predictor & p, PredictorGraph & g, int32_t token, const LstmState & in,
                                          LstmState & out, std::vector<float> & scratch) {
    const size_t H = static_cast<size_t>(p.H);
    scratch.assign(H, 0.0f);
    // An id outside [0, V) gives an all-zero embedding instead of a table lookup, so -1 can serve
    // as "no previous token". The blank id V - 1 is inside the range and uses its own row.
    if (token >= 0 && token < p.V) std::memcpy(scratch.data(), p.embed.data() + static_cast<size_t>(token) * H, H * sizeof(float));
    ggml_backend_tensor_set(g.x, scratch.data(), 0, H * sizeof(float));
    for (size_t l = 0; l < g.h_in.size(); ++l) {
        ggml_backend_tensor_set(g.h_in[l], in.h[l].data(), 0, H * sizeof(float));
        ggml_backend_tensor_set(g.c_in[l], in.c[l].data(), 0, H * sizeof(float));
    }
    // A failed step would hand stale or garbage state to the joint: report it.
    if (ggml_backend_graph_compute(g.backend, g.graph) != GGML_STATUS_SUCCESS) return nullptr;
    if (out.h.size() != g.h_out.size()) reset_lstm_state(out, static_cast<int32_t>(g.h_out.size()), p.H);
    for (size_t l = 0; l < g.h_out.size(); ++l) {
        out.h[l].resize(H);
        out.c[l].resize(H);
        ggml_backend_tensor_get(g.h_out[l], out.h[l].data(), 0, H * sizeof(float));
        ggml_backend_tensor_get(g.c_out[l], out.c[l].data(), 0, H * sizeof(float));
    }
    // The result points at the last layer's hidden state inside out, so it is valid only until out
    // is changed or destroyed.
    return &out.h.back();
}

// enc_row must hold J floats from project_encoder and pred_out at least H floats, normally the
// vector returned by predictor_step.
bool joint_step(const Joint & j, JointGraph & g, const float * enc_row, const std::vector<float> & pred_out,
                std::vector<float> & logits) {
    logits.resize(static_cast<size_t>(j.N));
    ggml_backend_tensor_set(g.pred, pred_out.data(), 0, static_cast<size_t>(j.H) * sizeof(float));
    ggml_backend_tensor_set(g.enc, enc_row, 0, static_cast<size_t>(j.J) * sizeof(float));
    if (ggml_backend_graph_compute(g.backend, g.graph) != GGML_STATUS_SUCCESS) return false;
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    // Only dumps get log-probabilities; otherwise the raw logits are returned. The same amount is
    // subtracted from each value, so their ranking and differences stay the same apart from
    // rounding.
    if (dump_enabled() && !logits.empty()) {
        float m = logits[0];
        for (float v : logits) m = std::max(m, v);
        double s = 0.0;
        // Taking the maximum out first keeps exp from overflowing, since no exponent is then above
        // zero. For logits {0, 0} the sum is 2 and both values become about -0.693.
        for (float v : logits) s += std::exp(static_cast<double>(v - m));
        const float shift = static_cast<float>(std::log(s)) + m;
        for (float & v : logits) v -= shift;
    }
    return true;
}

}  // namespace transcribe::parakeet
