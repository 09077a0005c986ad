# Reference for the non-autoregressive Granite speech model, written from the textbook
# definitions in float64: the conformer encoder (its layers in
# ../engine_granite/granite_ref.py) whose middle layer adds the
# projection of its character CTC posteriors; chosen layers concatenated; a BPE CTC head whose
# logits are averaged over windows of frames weighted by one minus the blank posterior and read
# greedily; a projector (per-layer LayerNorm, a GELU projection, windows of block_size frames
# with learned positions, queries pooled from each group of downsample_rate frames plus learned
# queries, pre-norm cross-attention and SiLU feed-forward layers, a final LayerNorm and linear
# map); and one bidirectional decoder pass (RMSNorm, rotate-half rotary positions, grouped-query
# attention scaled by attention_multiplier, SwiGLU, branches scaled by residual_multiplier)
# over the audio rows and the hypothesis spread over filler slots, read out per slot.
# Usage: oracle_granite_nar.py <folder> (cfg.json, <name>.f32 weights, mel.f32: the front end's
# [bins][frames] log-mel, stacked here in pairs); writes expected_features.f32, expected_cat.f32,
# expected_hyp.i32, expected_emb.f32 and expected_ids.i32.
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine_granite"))
import granite_ref  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)
folder = sys.argv[1]
cfg = json.load(open(f"{folder}/cfg.json"))
ref = granite_ref.Reference(folder, cfg, "_")
w, linear, ln = ref.w, ref.linear, ref.ln


# --- encoder ----------------------------------------------------------------------------------


def encoder(feats):
    x = linear(feats, "enc.input_linear")
    n = cfg["enc_layers"]
    m = n // 2
    layers = [v - 1 if v >= 1 else (n + v if v < 0 else 0) for v in cfg["layer_indices"]]
    captured = [None] * len(layers)
    blank = None
    for i in range(n):
        p = f"enc.blocks.{i}."
        x = ref.layer(x, p)
        if i + 1 == m:
            probs = torch.softmax(linear(x, "enc.ctc_proj"), dim=-1)
            blank = probs[:, 0]
            x = x + linear(probs, "enc.ctc_bypass")
        for c, layer in enumerate(layers):
            if layer == i:
                captured[c] = x
    return torch.cat(captured, dim=-1), linear(x, "enc.ctc_bpe"), 1.0 - blank


def pool_greedy(importance, logits, W, blank):
    T = logits.shape[0]
    out, prev = [], -1
    for a in range(0, T, W):
        s = float(importance[a:a + W].sum())
        if s > 1e-9:
            pooled = (importance[a:a + W, None] / s * logits[a:a + W]).sum(0)
            label = int(torch.argmax(pooled))
        else:
            label = blank
        if label != blank and label != prev:
            out.append(label - 1 if blank == 0 else label)
        prev = label
    return out


def projector(cat, T):
    Le, N = cfg["hidden"], len(cfg["layer_indices"])
    eps = 1e-5
    parts = [ln(cat[:, i * Le:(i + 1) * Le], f"prj.layer_norms.{i}", eps) for i in range(N)]
    y = F.gelu(linear(torch.cat(parts, dim=-1), "prj.layer_projector"), approximate="tanh")
    B, ds = cfg["block"], cfg["downsample"]
    nw = (T + B - 1) // B
    Q = B // ds
    full = torch.zeros(nw * B, y.shape[1])
    full[:T] = y
    win = full.view(nw, B, -1)
    kv = win + w("prj.window_positions").reshape(B, -1)
    h = win.view(nw, Q, ds, -1).mean(2) + w("prj.query").reshape(Q, -1)
    heads = cfg["prj_heads"]
    for i in range(cfg["prj_layers"]):
        p = f"prj.blocks.{i}."
        a = ln(h, p + "norm_attn", eps)
        q, k, v = linear(a, p + "cross_attn_q"), linear(kv, p + "cross_attn_k"), linear(kv, p + "cross_attn_v")
        hd = q.shape[-1] // heads
        split = lambda t: t.reshape(nw, -1, heads, hd).transpose(1, 2)
        att = torch.softmax(split(q) @ split(k).transpose(-1, -2) / math.sqrt(hd), dim=-1) @ split(v)
        h = h + linear(att.transpose(1, 2).reshape(nw, Q, -1), p + "cross_attn_o")
        h = h + linear(F.silu(linear(ln(h, p + "norm_ffn", eps), p + "ffn_fc1")), p + "ffn_fc2")
    out = linear(ln(h, "prj.out_norm", eps).reshape(nw * Q, -1), "prj.out_linear")
    return out[:min(nw * Q, T // ds)]


nq, nkv, hd = cfg["n_heads"], cfg["n_kv_heads"], cfg["head_dim"]
eps_d, base = 1e-5, 10000.0


def rms(x, wt):
    return granite_ref.rms(x, wt, eps_d)


def rope(t, pos):
    return granite_ref.rope(t, pos, hd, base)


def decoder(x, S):
    T = x.shape[0]
    pos = torch.arange(T)
    for l in range(cfg["dec_layers"]):
        p = f"dec.blocks.{l}."
        h = rms(x, w(p + "norm_attn.weight"))
        q = rope((h @ w(p + "attn.q.weight").T).view(T, nq, hd), pos)
        k = rope((h @ w(p + "attn.k.weight").T).view(T, nkv, hd), pos)
        v = (h @ w(p + "attn.v.weight").T).view(T, nkv, hd)
        g = nq // nkv
        kk, vv = k.repeat_interleave(g, dim=1), v.repeat_interleave(g, dim=1)
        s = torch.einsum("qhd,khd->hqk", q, kk) * cfg["attn_mult"]
        out = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), vv)
        x = x + cfg["residual_mult"] * (out.reshape(T, nq * hd) @ w(p + "attn.o.weight").T)
        h = rms(x, w(p + "norm_ffn.weight"))
        x = x + cfg["residual_mult"] * ((F.silu(h @ w(p + "ffn.gate.weight").T) * (h @ w(p + "ffn.up.weight").T))
                                        @ w(p + "ffn.down.weight").T)
    x = rms(x, w("dec.output_norm.weight"))[-S:]
    return x @ w("dec.token_embd.weight").T / cfg["logits_scaling"]


feats = granite_ref.stack_frames(np.fromfile(f"{folder}/mel.f32", dtype=np.float32), cfg["bins"])
feats.numpy().astype(np.float32).tofile(f"{folder}/expected_features.f32")
T = feats.shape[0]
cat, bpe, importance = encoder(feats)
cat.numpy().astype(np.float32).tofile(f"{folder}/expected_cat.f32")
hyp = pool_greedy(importance, bpe, cfg["pool"], cfg["blank"])
np.array(hyp, dtype=np.int32).tofile(f"{folder}/expected_hyp.i32")
ids = []
if hyp:
    emb = projector(cat, T)
    emb.numpy().astype(np.float32).tofile(f"{folder}/expected_emb.f32")
    eos = cfg["eos"]
    slots = [eos] * max(2 * len(hyp) + 1, 8)
    for i, t in enumerate(hyp):
        slots[2 * i + 1] = t
    tok = w("dec.token_embd.weight")
    logits = decoder(torch.cat([emb, tok[slots] * cfg["emb_mult"]], dim=0), len(slots))
    prev = -1
    for row in logits:
        i = int(torch.argmax(row))
        if i != eos and i != prev:
            ids.append(i)
        prev = i
np.array(ids, dtype=np.int32).tofile(f"{folder}/expected_ids.i32")
