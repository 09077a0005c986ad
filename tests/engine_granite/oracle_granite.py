# Reference for the Granite speech model, written from the textbook definitions in float64:
# a conformer encoder (its layers in granite_ref.py, a CTC softmax bypass added
# after the middle layer, chosen layer outputs concatenated with the last); a windowed Q-Former
# (three learned queries tiled over each window, post-norm layers of self-attention,
# cross-attention to the window's frames and an exact-GELU feed-forward, one linear map to the
# decoder width); and a causal decoder (RMSNorm, rotary positions in the rotate-half pairing,
# grouped-query attention scaled by attention_multiplier, SwiGLU, branches scaled by
# residual_multiplier, inputs by embedding_multiplier, logits divided by logits_scaling), decoded
# greedily, each step attending to the keys and values of all earlier positions. Also parses end-time tags into words.
# Usage: oracle_granite.py <folder>. The folder holds cfg.json, the weights as <name>.f32 (raw
# floats, ggml order) and mel.f32 (the front end's [bins][frames] log-mel, stacked here in pairs);
# writes expected_features.f32 ([T][2*bins]), expected_enc.f32, expected_emb.f32,
# expected_tokens.i32 (eos not included; a last entry -1 marks a cut answer) and
# expected_words.json.
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import granite_ref  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)
folder = sys.argv[1]
cfg = json.load(open(f"{folder}/cfg.json"))
shapes = cfg["shapes"]
ref = granite_ref.Reference(folder, cfg, ".")
w, linear, ln = ref.w, ref.linear, ref.ln


# --- encoder ----------------------------------------------------------------------------------


def encoder(feats):
    x = linear(feats, "enc.input_linear")
    n = cfg["enc_layers"]
    collected = []
    for j in range(n):
        p = f"enc.blocks.{j}."
        x = ref.layer(x, p)
        if j + 1 in cfg["cat"]:
            collected.append(x)
        if j + 1 == n // 2:
            x = x + linear(torch.softmax(linear(x, "enc.ctc_proj"), dim=-1), "enc.ctc_bypass")
    return torch.cat(collected + [x], dim=-1)


# --- projector --------------------------------------------------------------------------------

eps_p = cfg["prj_eps"]


def mha(q, k, v, heads):
    n_q, D = q.shape[-2:]
    hd = D // heads
    split = lambda t: t.reshape(*t.shape[:-1], heads, hd).transpose(-2, -3)  # (..., heads, n, hd)
    s = split(q) @ split(k).transpose(-1, -2) / math.sqrt(hd)
    o = torch.softmax(s, dim=-1) @ split(v)
    return o.transpose(-2, -3).reshape(*q.shape[:-1], D)


def projector(enc):
    T, E = enc.shape
    ws, ds = cfg["window"], cfg["downsample"]
    nw = (T + ws - 1) // ws
    frames = torch.zeros(nw * ws, E)
    frames[:T] = enc
    frames = frames.view(nw, ws, E)
    q0 = ln(w("proj.query").reshape(3, -1), "proj.qformer.final_norm", eps_p)
    qpw = ws // ds
    x = q0.repeat(qpw // 3, 1)[None].repeat(nw, 1, 1)  # (nw, qpw, ph)
    heads = cfg["prj_heads"]
    for i in range(cfg["prj_layers"]):
        p = f"proj.qformer.blocks.{i}."
        a = mha(linear(x, p + "self_attn.q"), linear(x, p + "self_attn.k"), linear(x, p + "self_attn.v"), heads)
        x = ln(linear(a, p + "self_attn.out") + x, p + "norm_self_attn", eps_p)
        c = mha(linear(x, p + "cross_attn.q"), linear(frames, p + "cross_attn.k"), linear(frames, p + "cross_attn.v"),
                heads)
        x = ln(linear(c, p + "cross_attn.out") + x, p + "norm_cross_attn", eps_p)
        f = linear(F.gelu(linear(x, p + "ffn.up")), p + "ffn.down")
        x = ln(f + x, p + "norm_ffn", eps_p)
    return linear(x.reshape(nw * qpw, -1), "proj.linear")


feats = granite_ref.stack_frames(np.fromfile(f"{folder}/mel.f32", dtype=np.float32), cfg["bins"])
feats.numpy().astype(np.float32).tofile(f"{folder}/expected_features.f32")
enc = encoder(feats)
enc.numpy().astype(np.float32).tofile(f"{folder}/expected_enc.f32")
emb = projector(enc)
emb.numpy().astype(np.float32).tofile(f"{folder}/expected_emb.f32")

# --- decoder ----------------------------------------------------------------------------------

nq, nkv, hd = cfg["n_heads"], cfg["n_kv_heads"], cfg["head_dim"]
eps, base = 1e-5, 10000.0
m_emb, m_logits, m_attn, m_res = cfg["emb_mult"], cfg["logits_scaling"], cfg["attn_mult"], cfg["residual_mult"]


def rms(x, wt):
    return granite_ref.rms(x, wt, eps)


def rope(t, pos):
    return granite_ref.rope(t, pos, hd, base)


head_w = w("dec.output.weight") if "dec.output.weight" in shapes else w("dec.token_embd.weight")


def logits_last(x, pos0, cache):
    """New rows x at positions pos0..; cache holds each layer's rotated keys and values."""
    T = x.shape[0]
    pos = torch.arange(pos0, pos0 + T)
    total = pos0 + T
    causal = torch.triu(torch.full((T, total), float("-inf")), diagonal=pos0 + 1)
    for l in range(cfg["dec_layers"]):
        p = f"dec.blocks.{l}."
        h = rms(x, w(p + "norm_attn.weight"))
        q = rope((h @ w(p + "attn.q.weight").T).view(T, nq, hd), pos)
        k = rope((h @ w(p + "attn.k.weight").T).view(T, nkv, hd), pos)
        v = (h @ w(p + "attn.v.weight").T).view(T, nkv, hd)
        if l in cache:
            k, v = torch.cat([cache[l][0], k]), torch.cat([cache[l][1], v])
        cache[l] = (k, v)
        g = nq // nkv
        kk, vv = k.repeat_interleave(g, dim=1), v.repeat_interleave(g, dim=1)
        s = torch.einsum("qhd,khd->hqk", q, kk) * m_attn + causal
        out = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), vv)
        x = x + m_res * (out.reshape(T, nq * hd) @ w(p + "attn.o.weight").T)
        h = rms(x, w(p + "norm_ffn.weight"))
        x = x + m_res * ((F.silu(h @ w(p + "ffn.gate.weight").T) * (h @ w(p + "ffn.up.weight").T))
                         @ w(p + "ffn.down.weight").T)
    return (rms(x, w("dec.output_norm.weight"))[-1] @ head_w.T) / m_logits


tok = w("dec.token_embd.weight")
x = torch.cat([tok[cfg["prefix"]], emb, tok[cfg["suffix"]]], dim=0) * m_emb
eos, budget = cfg["eos"], cfg["budget"]
out, cache = [], {}
nxt, at = int(torch.argmax(logits_last(x, 0, cache))), x.shape[0]
while nxt != eos:
    out.append(nxt)
    nxt = int(torch.argmax(logits_last(tok[nxt][None, :] * m_emb, at, cache)))
    at += 1
    if len(out) == budget:
        if nxt != eos:
            out.append(-1)
        break
np.array(out, dtype=np.int32).tofile(f"{folder}/expected_tokens.i32")

# --- word timestamps ----------------------------------------------------------------------------

inverse, n_extra = {}, 0
for b in range(256):
    if (33 <= b <= 126) or (161 <= b <= 172) or (174 <= b <= 255):
        inverse[chr(b)] = b
    else:
        inverse[chr(256 + n_extra)] = b
        n_extra += 1


def decode(ids):
    data = bytearray()
    for i in ids:
        for ch in cfg["vocab"][i]:
            if ch in inverse:
                data.append(inverse[ch])
            else:
                data += ch.encode("utf-8")
    return bytes(data)


def parse(text, duration):
    space = b" \t\n\r"
    words, word, wraps, prev_tag, prev_end, i = [], b"", 0, -1, 0, 0

    def emit(end):
        t = word.strip(space)
        if t and t != b"_":
            words.append([t.hex(), prev_end, end])

    while i < len(text):
        if text[i:i + 3] == b"[T:":
            j = i + 3
            while j < len(text) and text[j] in space:
                j += 1
            k = j
            while k < len(text) and 48 <= text[k] <= 57:
                k += 1
            digits = text[j:k]
            m = k
            while m < len(text) and text[m] in space:
                m += 1
            if 0 < len(digits) <= 9 and m < len(text) and text[m:m + 1] == b"]":
                value = int(digits)
                if prev_tag >= 0 and value < prev_tag:
                    wraps += 1
                prev_tag = value
                t = (wraps * 1000 + value) * 10
                emit(t)
                prev_end, word, i = t, b"", m + 1
                continue
        word += text[i:i + 1]
        i += 1
    emit(max(prev_end, duration))
    return words


texts = [bytes.fromhex(t) for t in cfg["texts"]] + [decode([t for t in out if t >= 0])]
json.dump([parse(t, cfg["duration_ms"]) for t in texts], open(f"{folder}/expected_words.json", "w"))
