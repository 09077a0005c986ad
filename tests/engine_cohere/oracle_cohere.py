# Reference for the Cohere model, written from the textbook definitions: the conformer encoder of
# conformer_ref.py, the projection, and a pre-LayerNorm transformer decoder (causal
# self-attention, cross-attention, feed-forward) with learned token and position embeddings and a
# head tied to the token embedding, decoded greedily after the forced prompt. The decoder
# recomputes the whole sequence at every step (no cache).
# Usage: oracle_cohere.py <folder>. The folder holds cfg.json, the weights as <name>.f32 (raw
# floats, ggml order) and mel.f32 ([128][T]); writes expected_enc.f32 ([T][D]) and
# expected_tokens.i32 (generated ids, eos excluded).
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import conformer_ref  # noqa: E402

torch.set_default_dtype(torch.float64)
folder = sys.argv[1]
cfg = json.load(open(f"{folder}/cfg.json"))
shapes = cfg["shapes"]


def w(name):
    ne = shapes[name]
    a = np.fromfile(f"{folder}/{name}.f32", dtype=np.float32).astype(np.float64)
    return torch.from_numpy(a.reshape(list(reversed(ne))))


def linear(x, p):
    return conformer_ref.linear(w, x, p)


def ln(x, p):
    return conformer_ref.ln(w, x, p)


def encoder(mel):
    return linear(conformer_ref.encoder(w, cfg, mel), "enc_dec_proj")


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
