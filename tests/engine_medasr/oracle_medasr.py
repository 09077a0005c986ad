# Reference for the MedASR encoder and CTC head, from the textbook definitions: a dense
# projection with ReLU, two stride-2 convolutions without padding (ReLU each; output lengths
# truncated toward zero, a window reaching one frame past its input reads zero), a second dense
# projection; conformer blocks of weighted feed-forward (SiLU, no biases), rotary self-attention
# (NEOX rotation of the projected queries and keys, dimension j with j + h/2), a convolution
# module (pointwise, GLU, depthwise with (K-1)/2 frames before and the rest after, batch norm
# from the running statistics, SiLU, pointwise) and bias-free layer norms; then the CTC
# projection and greedy CTC (blank resets the repeat, ids 1..3 never emitted).
# Usage: oracle_medasr.py <folder>. The folder holds cfg.json, the weights as <name>.f32 (ggml
# order) and mel.f32 (frames x num_mels); writes expected_logits.f32 (T_enc x V) and
# expected_tokens.i32 (id, frame pairs).
import json
import math
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_default_dtype(torch.float64)
folder = sys.argv[1]
cfg = json.load(open(f"{folder}/cfg.json"))
shapes = cfg["shapes"]


def w(name):
    a = np.fromfile(f"{folder}/{name}.f32", dtype=np.float32).astype(np.float64)
    return torch.from_numpy(a.reshape(list(reversed(shapes[name]))))


d, H, K, k = cfg["hidden"], cfg["n_heads"], cfg["conv_kernel"], cfg["sub_kernel"]
eps, theta = cfg["eps"], cfg["rope_theta"]
fw0, fw1, cw0, cw1 = cfg["ff_w0"], cfg["ff_w1"], cfg["conv_w0"], cfg["conv_w1"]
x = torch.from_numpy(np.fromfile(f"{folder}/mel.f32", dtype=np.float32).astype(np.float64)).reshape(-1, cfg["num_mels"])


def ln(t, name):
    return F.layer_norm(t, (t.shape[-1],), w(name), None, eps)


def sub_conv(h, name):
    # Output length (L - k) / 2 + 1 with the division truncated toward zero: an input one frame
    # short of the kernel still gives one frame, the window's missing frame reading as zero.
    n = int((h.shape[-1] - k) / 2) + 1
    h = F.pad(h, (0, max(0, 2 * (n - 1) + k - h.shape[-1])))
    return torch.relu(F.conv1d(h, w(name + ".weight"), w(name + ".bias"), stride=2))


h = torch.relu(x @ w("enc.subsampling.dense_0.weight").T + w("enc.subsampling.dense_0.bias"))
h = h.T[None]
h = sub_conv(h, "enc.subsampling.conv_0")
h = sub_conv(h, "enc.subsampling.conv_1")
x = h[0].T @ w("enc.subsampling.dense_1.weight").T + w("enc.subsampling.dense_1.bias")
T = x.shape[0]
hd = d // H
inv = theta ** (-torch.arange(0, hd, 2, dtype=torch.float64) / hd)
ang = torch.arange(T, dtype=torch.float64)[:, None] * inv[None]
cos, sin = torch.cos(ang)[:, None], torch.sin(ang)[:, None]


def rope(t):
    t = t.reshape(T, H, hd)
    a, b = t[..., : hd // 2], t[..., hd // 2:]
    return torch.cat([a * cos - b * sin, b * cos + a * sin], -1)


def ffn(t, p):
    return F.silu(t @ w(p + "_up.weight").T) @ w(p + "_down.weight").T


for l in range(cfg["n_layers"]):
    p = f"enc.blocks.{l}."
    x = fw0 * x + fw1 * ffn(ln(x, p + "norm_ff1.weight"), p + "ff1")
    n = ln(x, p + "norm_attn.weight")
    q = rope(n @ w(p + "attn_q.weight").T).transpose(0, 1)
    kk = rope(n @ w(p + "attn_k.weight").T).transpose(0, 1)
    v = (n @ w(p + "attn_v.weight").T).reshape(T, H, hd).transpose(0, 1)
    a = torch.softmax(q @ kk.transpose(1, 2) / math.sqrt(hd), -1) @ v
    x = x + a.transpose(0, 1).reshape(T, d) @ w(p + "attn_o.weight").T
    c = ln(x, p + "norm_conv.weight").T[None]
    c = F.glu(F.conv1d(c, w(p + "conv_pointwise1.weight")), dim=1)
    left = (K - 1) // 2
    c = F.conv1d(F.pad(c, (left, K - 1 - left)), w(p + "conv_depthwise.weight"), groups=d)
    c = F.batch_norm(c, w(p + "conv_bn.running_mean"), w(p + "conv_bn.running_var"), w(p + "conv_bn.weight"),
                     w(p + "conv_bn.bias"), False, 0.0, 1e-5)
    c = F.conv1d(F.silu(c), w(p + "conv_pointwise2.weight"))[0].T
    x = cw0 * x + cw1 * c
    x = fw0 * x + fw1 * ffn(ln(x, p + "norm_ff2.weight"), p + "ff2")
    x = ln(x, p + "norm_post.weight")
x = ln(x, "enc.out_norm.weight")
logits = x @ w("ctc.proj.weight").reshape(-1, d).T + w("ctc.proj.bias")
logits.numpy().astype(np.float32).tofile(f"{folder}/expected_logits.f32")
out, prev = [], -1
for t in range(T):
    best = int(np.argmax(logits[t].numpy()))
    if best == cfg["blank"]:
        prev = -1
        continue
    if best == prev:
        continue
    prev = best
    if best not in (1, 2, 3):
        out += [best, t]
np.array(out, dtype=np.int32).tofile(f"{folder}/expected_tokens.i32")
