# Reference for the Cohere model, written from the textbook definitions: the convolutional
# subsampling with PyTorch's conv2d, conformer layers (macaron feed-forward halves, Transformer-XL
# relative-position attention with the learned biases u and v, the convolution module with an
# unfolded batch norm), the projection, and a pre-LayerNorm transformer decoder (causal
# self-attention, cross-attention, feed-forward) with learned token and position embeddings and a
# head tied to the token embedding, decoded greedily after the forced prompt. The decoder
# recomputes the whole sequence at every step (no cache).
# Usage: oracle_cohere.py <folder>. The folder holds cfg.json, the weights as <name>.f32 (raw
# floats, ggml order) and mel.f32 ([128][T]); writes expected_enc.f32 ([T][D]) and
# expected_tokens.i32 (generated ids, eos excluded).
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
    ne = shapes[name]
    a = np.fromfile(f"{folder}/{name}.f32", dtype=np.float32).astype(np.float64)
    return torch.from_numpy(a.reshape(list(reversed(ne))))


def linear(x, p):
    return x @ w(p + ".weight").reshape(-1, x.shape[-1]).T + w(p + ".bias")


def ln(x, p):
    return F.layer_norm(x, (x.shape[-1],), w(p + ".weight"), w(p + ".bias"), 1e-5)


def subsample(mel):
    C = cfg["channels"]
    x = mel.T.reshape(1, 1, mel.shape[1], mel.shape[0])  # (N, 1, T, bands)
    pre = "enc.pre_encode."
    x = F.relu(F.conv2d(x, w(pre + "conv.0.weight"), w(pre + "conv.0.bias"), stride=2, padding=1))
    x = F.conv2d(x, w(pre + "conv.2.weight"), w(pre + "conv.2.bias"), stride=2, padding=1, groups=C)
    x = F.relu(F.conv2d(x, w(pre + "conv.3.weight"), w(pre + "conv.3.bias")))
    x = F.conv2d(x, w(pre + "conv.5.weight"), w(pre + "conv.5.bias"), stride=2, padding=1, groups=C)
    x = F.relu(F.conv2d(x, w(pre + "conv.6.weight"), w(pre + "conv.6.bias")))
    _, C, T, Fb = x.shape
    return linear(x.permute(0, 2, 1, 3).reshape(T, C * Fb), pre + "out")


def rel_attention(x, p):
    d, H = cfg["d"], cfg["heads"]
    hd = d // H
    T = x.shape[0]
    q = linear(x, p + "linear_q").reshape(T, H, hd)
    k = linear(x, p + "linear_k").reshape(T, H, hd)
    v = linear(x, p + "linear_v").reshape(T, H, hd)
    u, vb = w(p + "pos_bias_u"), w(p + "pos_bias_v")  # (H, hd)
    omega = torch.exp(-math.log(10000.0) * torch.arange(0, d, 2, dtype=torch.float64) / d)
    rel = (torch.arange(T).reshape(T, 1) - torch.arange(T).reshape(1, T)).unsqueeze(-1).double() * omega
    pe = torch.stack([torch.sin(rel), torch.cos(rel)], dim=-1).reshape(T, T, d)
    pp = (pe @ w(p + "linear_pos.weight").T).reshape(T, T, H, hd)
    s = (torch.einsum("ihe,jhe->hij", q + u, k) + torch.einsum("ihe,ijhe->hij", q + vb, pp)) / math.sqrt(hd)
    out = torch.einsum("hij,jhe->ihe", torch.softmax(s, dim=-1), v).reshape(T, d)
    return linear(out, p + "linear_out")


def conv_module(x, p):
    d, K = cfg["d"], cfg["kernel"]
    y = linear(x, p + "conv.pointwise1")
    y = y[:, :d] * torch.sigmoid(y[:, d:])
    y = F.conv1d(F.pad(y.T.unsqueeze(0), ((K - 1) // 2, (K - 1) // 2)), w(p + "conv.depthwise.weight"),
                 w(p + "conv.depthwise.bias"), groups=d)
    y = F.batch_norm(y, w(p + "conv.bn.running_mean"), w(p + "conv.bn.running_var"), w(p + "conv.bn.weight"),
                     w(p + "conv.bn.bias"), training=False, eps=1e-5)
    return linear(F.silu(y)[0].T, p + "conv.pointwise2")


def ffn(x, p, name):
    h = F.silu(linear(ln(x, p + "norm_" + name), p + name + ".linear1"))
    return x + 0.5 * linear(h, p + name + ".linear2")


def encoder(mel):
    x = subsample(mel)
    for i in range(cfg["enc_layers"]):
        p = f"enc.blocks.{i}."
        x = ffn(x, p, "ff1")
        x = x + rel_attention(ln(x, p + "norm_attn"), p + "attn.")
        x = x + conv_module(ln(x, p + "norm_conv"), p)
        x = ffn(x, p, "ff2")
        x = ln(x, p + "norm_out")
    return linear(x, "enc_dec_proj")


D, H, L = cfg["D"], cfg["dec_heads"], cfg["dec_layers"]
dh = D // H
act = torch.relu if cfg["activation"] == "relu" else F.silu


def mha(q, k, v, causal):
    n, m = q.shape[0], k.shape[0]
    qh, kh, vh = (t.view(t.shape[0], H, dh).transpose(0, 1) for t in (q, k, v))
    s = qh @ kh.transpose(1, 2) / math.sqrt(dh)
    if causal:
        s = s + torch.triu(torch.full((n, m), float("-inf")), diagonal=1)
    return (torch.softmax(s, dim=-1) @ vh).transpose(0, 1).reshape(n, D)


def last_logits(ids, enc):
    tok = w("dec.embed.token.weight")
    x = ln(tok[ids] + w("dec.embed.pos_enc")[torch.arange(len(ids))], "dec.embed.norm")
    for l in range(L):
        p = f"dec.blocks.{l}."
        h = ln(x, p + "norm_self")
        x = x + linear(mha(linear(h, p + "self_attn.q"), linear(h, p + "self_attn.k"), linear(h, p + "self_attn.v"),
                           True), p + "self_attn.out")
        h = ln(x, p + "norm_cross")
        x = x + linear(mha(linear(h, p + "cross_attn.q"), linear(enc, p + "cross_attn.k"),
                           linear(enc, p + "cross_attn.v"), False), p + "cross_attn.out")
        x = x + linear(act(linear(ln(x, p + "norm_ff"), p + "ff.dense_in")), p + "ff.dense_out")
    x = ln(x, "dec.final_norm")
    return (x @ tok.T + w("head.bias"))[-1]


mel = torch.from_numpy(np.fromfile(f"{folder}/mel.f32", dtype=np.float32).astype(np.float64)).reshape(128, -1)
enc = encoder(mel)
enc.numpy().astype(np.float32).tofile(f"{folder}/expected_enc.f32")
seq, eos, budget = list(cfg["prompt"]), cfg["eos"], cfg["budget"]
out = []
while True:
    last = int(torch.argmax(last_logits(seq, enc)))
    seq.append(last)
    if last == eos:
        break
    out.append(last)
    if len(out) >= budget:
        break
np.array(out, dtype=np.int32).tofile(f"{folder}/expected_tokens.i32")
