# Reference for the Canary model, written from the textbook definitions: the conformer encoder of
# ../engine_cohere/conformer_ref.py with the optional projection to the decoder width, and a
# pre-LayerNorm transformer decoder (causal self-attention, cross-attention over the encoder output,
# feed-forward), learned token and position embeddings with a LayerNorm, a final LayerNorm and
# a linear head, decoded greedily after a forced prompt. The whole sequence is recomputed at
# every step (no cache), so a cache-addressing fault in the engine shows as a different token.
# Usage: oracle_canary.py <folder>. The folder holds cfg.json, the weights as <name>.f32 (raw
# floats, ggml order), mel.f32 ([128][frames]) and enc.f32 ([T][D], the engine's encoder output,
# which the decoder reads so that its tokens do not hang on the encoder's rounding); writes
# expected_enc.f32 (the encoder of mel.f32), expected_tokens.i32 (generated ids, eos excluded)
# and expected_first_logits.f32.
import json
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine_cohere"))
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
    return x @ w(p + ".weight").T + w(p + ".bias")


def ln(x, p):
    return F.layer_norm(x, (x.shape[-1],), w(p + ".weight"), w(p + ".bias"), 1e-5)


mel = torch.from_numpy(np.fromfile(f"{folder}/mel.f32", dtype=np.float32).astype(np.float64).reshape(128, -1))
own = conformer_ref.encoder(w, cfg, mel)
if cfg["proj"]:
    own = conformer_ref.linear(w, own, "enc.proj")
own.numpy().astype(np.float32).tofile(f"{folder}/expected_enc.f32")

D, H, L = cfg["D"], cfg["H"], cfg["L"]
dh = D // H
enc = torch.from_numpy(np.fromfile(f"{folder}/enc.f32", dtype=np.float32).astype(np.float64).reshape(-1, D))
act = torch.relu if cfg["activation"] == "relu" else F.silu


def mha(q, k, v, causal):
    # q [n, D], k/v [m, D] -> [n, D]
    n, m = q.shape[0], k.shape[0]
    qh = q.view(n, H, dh).transpose(0, 1)
    kh = k.view(m, H, dh).transpose(0, 1)
    vh = v.view(m, H, dh).transpose(0, 1)
    s = qh @ kh.transpose(1, 2) / np.sqrt(dh)
    if causal:
        s = s + torch.triu(torch.full((n, m), float("-inf")), diagonal=1)
    return (torch.softmax(s, dim=-1) @ vh).transpose(0, 1).reshape(n, D)


def logits(ids):
    tok = w("dec.embed.token.weight")
    pos = w("dec.embed.pos_enc")
    x = tok[ids] + pos[torch.arange(len(ids))]
    x = ln(x, "dec.embed.norm")
    for l in range(L):
        p = f"dec.layer.{l}."
        h = ln(x, p + "norm1")
        x = x + linear(mha(linear(h, p + "self_attn.q"), linear(h, p + "self_attn.k"), linear(h, p + "self_attn.v"),
                           True), p + "self_attn.o")
        h = ln(x, p + "norm2")
        x = x + linear(mha(linear(h, p + "cross_attn.q"), linear(enc, p + "cross_attn.k"),
                           linear(enc, p + "cross_attn.v"), False), p + "cross_attn.o")
        h = ln(x, p + "norm3")
        x = x + linear(act(linear(h, p + "ffn.up")), p + "ffn.down")
    x = ln(x, "dec.norm")
    return linear(x, "dec.head")[-1]


seq = list(cfg["prompt"])
eos, budget = cfg["eos"], cfg["budget"]
out = []
first = logits(seq)
last = int(torch.argmax(first))
produced = 1
if last != eos:
    out.append(last)
seq.append(last)
while produced < budget and last != eos:
    last = int(torch.argmax(logits(seq)))
    produced += 1
    seq.append(last)
    if last != eos:
        out.append(last)
np.array(out, dtype=np.int32).tofile(f"{folder}/expected_tokens.i32")
first.numpy().astype(np.float32).tofile(f"{folder}/expected_first_logits.f32")
