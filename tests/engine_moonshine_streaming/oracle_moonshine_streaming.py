# Reference for the Moonshine streaming model, written from the textbook definitions in
# float64: the waveform cut into frames of frame_len samples, each normalised to zero mean and
# unit variance, compressed with asinh(k x) (k = exp(log_k)), a linear layer with SiLU, two causal
# stride-2 convolutions (kernel 5, four zeros of history; SiLU after the first); pre-LayerNorm
# transformer layers whose self-attention sees, per layer, the frame itself and left - 1 frames
# before it and right - 1 frames after it (no positional term), exact GELU feed-forward, a final
# LayerNorm; the adapter adds the learned position rows and projects to the decoder width; the
# decoder is a pre-LayerNorm transformer with rotary causal self-attention on the first r
# dimensions of each head (adjacent pairs), cross-attention and a SiLU-gated feed-forward, a final
# LayerNorm and its own output head, decoded greedily without a cache.
# Usage: oracle_moonshine_streaming.py <folder> (cfg.json, <name>.f32 weights in ggml order,
# audio.f32); writes ref.<tap>.f32 (ggml order) and expected_tokens.i32.
import json
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_default_dtype(torch.float64)
folder = sys.argv[1]
cfg = json.load(open(f"{folder}/cfg.json"))
shapes = cfg["shapes"]


def w(name):
    ne = shapes[name]
    a = np.fromfile(f"{folder}/{name}.f32", dtype=np.float32).astype(np.float64)
    return torch.from_numpy(a.reshape(list(reversed(ne))))


def save(name, t):
    t.detach().numpy().astype(np.float32).tofile(f"{folder}/ref.{name}.f32")


def ln(x, name):
    return F.layer_norm(x, (x.shape[-1],), w(name), None, 1e-5)


def attention(q, k, v, H, mask):
    n, m = q.shape[0], k.shape[0]
    hd = q.shape[1] // H
    qh, kh, vh = (t.reshape(t.shape[0], H, hd).transpose(0, 1) for t in (q, k, v))
    s = qh @ kh.transpose(1, 2) / np.sqrt(hd) + mask
    return (torch.softmax(s, -1) @ vh).transpose(0, 1).reshape(n, H * hd)


def rope(x, pos, n_rot, theta):
    out = x.clone()
    for i in range(n_rot // 2):
        ang = pos[:, None] * theta ** (-2.0 * i / n_rot)
        c, s = torch.cos(ang), torch.sin(ang)
        a, b = x[:, :, 2 * i], x[:, :, 2 * i + 1]
        out[:, :, 2 * i] = a * c - b * s
        out[:, :, 2 * i + 1] = a * s + b * c
    return out


N, He, Hd, Fd = cfg["frame_len"], cfg["enc_heads"], cfg["dec_heads"], cfg["dec_ffn"]
audio = np.fromfile(f"{folder}/audio.f32", dtype=np.float32).astype(np.float64)
if len(audio) % N:
    audio = np.concatenate([audio, np.zeros(N - len(audio) % N)])
x = torch.from_numpy(audio).reshape(-1, N)
x = (x - x.mean(-1, keepdim=True)) / torch.sqrt(x.var(-1, unbiased=False, keepdim=True) + cfg["cmvn_eps"])
save("enc.embedder.cmvn.out", x)
x = torch.asinh(torch.exp(w("enc.embedder.comp.log_k")) * x)
save("enc.embedder.comp.out", x)
x = F.silu(x @ w("enc.embedder.linear.weight").T)
save("enc.embedder.linear.out", x)


def causal_conv(x, name):
    y = F.conv1d(F.pad(x.T[None], (4, 0)), w(name + ".weight"), w(name + ".bias"), stride=2)
    return y[0].T


x = F.silu(causal_conv(x, "enc.embedder.conv1"))
save("enc.embedder.conv1.out", x)
x = causal_conv(x, "enc.embedder.conv2")
save("enc.embedder.conv2.out", x)
T = x.shape[0]
for i in range(cfg["enc_layers"]):
    left, right = cfg["windows"][2 * i], cfg["windows"][2 * i + 1]
    qi = torch.arange(T)[:, None]
    kj = torch.arange(T)[None, :]
    open_ = ((qi - kj >= 0) & (qi - kj < left)) | ((kj - qi > 0) & (kj - qi < right))
    mask = torch.where(open_, 0.0, float("-inf"))
    p = f"enc.blocks.{i}."
    h = ln(x, p + "norm_attn.weight")
    q, k, v = (h @ w(p + f"attn.{n}.weight").T for n in "qkv")
    x = x + attention(q, k, v, He, mask) @ w(p + "attn.out.weight").T
    g = ln(x, p + "norm_ffn.weight") @ w(p + "ffn.fc1.weight").T + w(p + "ffn.fc1.bias")
    x = x + F.gelu(g) @ w(p + "ffn.fc2.weight").T + w(p + "ffn.fc2.bias")
    save(f"enc.block.{i}.out", x)
x = ln(x, "enc.final_norm.weight")
save("enc.final", x)
x = x + w("adapter.pos_emb.weight")[:T]
if "adapter.proj.weight" in shapes:
    x = x @ w("adapter.proj.weight").T
save("adapter.out", x)
enc = x

theta, n_rot = cfg["rope_theta"], cfg["n_rot_dec"]


def decoder(ids, taps=False):
    x = w("dec.token_embd.weight")[torch.tensor(ids)]
    n, D = x.shape
    hd = D // Hd
    pos = torch.arange(n, dtype=torch.float64)
    causal = torch.triu(torch.full((n, n), float("-inf")), diagonal=1)
    for i in range(cfg["dec_layers"]):
        p = f"dec.blocks.{i}."
        a = ln(x, p + "norm_self.weight")
        q = rope((a @ w(p + "self_attn.q.weight").T).reshape(n, Hd, hd), pos, n_rot, theta).reshape(n, D)
        k = rope((a @ w(p + "self_attn.k.weight").T).reshape(n, Hd, hd), pos, n_rot, theta).reshape(n, D)
        v = a @ w(p + "self_attn.v.weight").T
        x = x + attention(q, k, v, Hd, causal) @ w(p + "self_attn.out.weight").T
        a = ln(x, p + "norm_cross.weight")
        q = a @ w(p + "cross_attn.q.weight").T
        k = enc @ w(p + "cross_attn.k.weight").T
        v = enc @ w(p + "cross_attn.v.weight").T
        x = x + attention(q, k, v, Hd, 0.0) @ w(p + "cross_attn.out.weight").T
        h = ln(x, p + "norm_ffn.weight") @ w(p + "ffn.fc1.weight").T + w(p + "ffn.fc1.bias")
        x = x + (F.silu(h[:, Fd:]) * h[:, :Fd]) @ w(p + "ffn.fc2.weight").T + w(p + "ffn.fc2.bias")
        if taps:
            save(f"dec.block.{i}.out", x)
    logits = ln(x, "dec.final_norm.weight") @ w("dec.lm_head.weight").T
    if taps:
        save("dec.logits", torch.log_softmax(logits, -1))
    return logits[-1]


budget = min(4 * N * T * 13 // 32000 + 24, cfg["max_pos"])
ids, out = [cfg["start"]], []
while True:
    nxt = int(torch.argmax(decoder(ids, taps=len(ids) == 1)))
    if nxt == cfg["eos"]:
        break
    out.append(nxt)
    ids.append(nxt)
    if len(out) >= budget:
        break
np.array(out, dtype=np.int32).tofile(f"{folder}/expected_tokens.i32")
