# Reference for the Canary-Qwen model, written from the textbook definitions: byte-level BPE
# (GPT-2 bytes-to-unicode map, the qwen2 split pattern, the lowest-ranked pair merged until none
# is left) for the chat template; the conformer encoder of ../engine_cohere/conformer_ref.py and
# the linear projection into the language model's width; and a causal language model with
# RMSNorm, per-head query/key RMSNorm, rotary positions in the rotate-half pairing, grouped-query
# attention, SwiGLU and a head tied to the token embedding, decoded greedily after the chat
# prompt whose audio locators are replaced by the projected encoder rows. The decoder recomputes
# the whole sequence at every step (no cache).
# Usage: oracle_canary_qwen.py <folder>. The folder holds cfg.json, the weights as <name>.f32 (raw
# floats, ggml order) and mel.f32 ([128][frames]); writes expected_prompt.i32 (the prompt with
# one locator per encoder frame), expected_enc.f32 ([T][D]) and expected_tokens.i32 (generated
# ids, final eos dropped); with engine_enc.f32 (the engine's audio rows) also expected_logits0.f32,
# the first logits over those rows.
import json
import math
import os
import sys

import numpy as np
import regex
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine_cohere"))
import conformer_ref  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)
folder = sys.argv[1]
cfg = json.load(open(f"{folder}/cfg.json"))
shapes = cfg["shapes"]


def w(name):
    a = np.fromfile(f"{folder}/{name}.f32", dtype=np.float32).astype(np.float64)
    return torch.from_numpy(a.reshape(list(reversed(shapes[name]))))


# --- chat template ----------------------------------------------------------------------------

printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
byte_char, extra = {}, 0
for b in range(256):
    if b in printable:
        byte_char[b] = chr(b)
    else:
        byte_char[b] = chr(256 + extra)
        extra += 1
pattern = regex.compile(r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|"
                        r"\s*[\r\n]+|\s+(?!\S)|\s+")
piece_id = {}
for i, p in enumerate(cfg["vocab"]):
    piece_id.setdefault(p, i)
rank = {tuple(m.split(" ")): r for r, m in enumerate(cfg["merges"])}


def merge_word(symbols):
    while True:
        ranked = [(rank[pair], i) for i, pair in enumerate(zip(symbols, symbols[1:])) if pair in rank]
        if not ranked:
            return symbols
        _, i = min(ranked)
        symbols = symbols[:i] + [symbols[i] + symbols[i + 1]] + symbols[i + 2:]


def bpe_encode(text):
    ids = []
    for word in pattern.findall(text):
        ids += [piece_id[s] for s in merge_word([byte_char[b] for b in word.encode("utf-8")])]
    return ids


im_start, im_end = piece_id["<|im_start|>"], piece_id["<|im_end|>"]
prefix = [im_start] + bpe_encode("user\nTranscribe the following: ")
suffix = [im_end] + bpe_encode("\n") + [im_start] + bpe_encode("assistant\n")

# --- encoder ----------------------------------------------------------------------------------

mel = torch.from_numpy(np.fromfile(f"{folder}/mel.f32", dtype=np.float32).astype(np.float64)).reshape(128, -1)
enc = conformer_ref.linear(w, conformer_ref.encoder(w, cfg, mel), "enc.proj")
enc.numpy().astype(np.float32).tofile(f"{folder}/expected_enc.f32")
T_audio = enc.shape[0]
prompt = prefix + [cfg["locator"]] * T_audio + suffix
np.array(prompt, dtype=np.int32).tofile(f"{folder}/expected_prompt.i32")

# --- language model ---------------------------------------------------------------------------

nq, nkv, hd, eps, base = cfg["n_heads"], cfg["n_kv_heads"], cfg["head_dim"], cfg["eps"], cfg["rope_theta"]


def rms(x, weight):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * weight


def rotate(t, positions):  # (T, heads, hd): dimension i turns with i + hd/2
    half = hd // 2
    theta = positions[:, None].double() * base ** (-2.0 * torch.arange(half, dtype=torch.float64) / hd)[None, :]
    cos, sin = torch.cos(theta)[:, None, :], torch.sin(theta)[:, None, :]
    a, b = t[..., :half], t[..., half:]
    return torch.cat([a * cos - b * sin, b * cos + a * sin], dim=-1)


def next_logits(x):
    T = x.shape[0]
    positions = torch.arange(T)
    future = torch.triu(torch.ones(T, T, dtype=torch.bool), diagonal=1)
    for l in range(cfg["dec_layers"]):
        p = f"dec.blocks.{l}."
        h = rms(x, w(p + "norm_attn.weight"))
        q = rotate(rms((h @ w(p + "attn.q.weight").T).view(T, nq, hd), w(p + "attn.q_norm.weight")), positions)
        k = rotate(rms((h @ w(p + "attn.k.weight").T).view(T, nkv, hd), w(p + "attn.k_norm.weight")), positions)
        v = (h @ w(p + "attn.v.weight").T).view(T, nkv, hd)
        heads = []
        for j in range(nq):
            g = j // (nq // nkv)  # the key/value head that query head j shares
            s = (q[:, j] @ k[:, g].T) / math.sqrt(hd)
            heads.append(torch.softmax(s.masked_fill(future, float("-inf")), dim=-1) @ v[:, g])
        x = x + torch.cat(heads, dim=-1) @ w(p + "attn.o.weight").T
        h = rms(x, w(p + "norm_ffn.weight"))
        x = x + (F.silu(h @ w(p + "ffn.gate.weight").T) * (h @ w(p + "ffn.up.weight").T)) @ w(p + "ffn.down.weight").T
    return rms(x[-1], w("dec.output_norm.weight")) @ w("dec.token_embd.weight").T


emb = w("dec.token_embd.weight")
if os.path.exists(f"{folder}/engine_enc.f32"):
    # The first logits over the engine's own audio rows: the language model alone.
    rows = torch.from_numpy(np.fromfile(f"{folder}/engine_enc.f32", dtype=np.float32).astype(np.float64))
    x = emb[prompt].clone()
    x[len(prefix):len(prefix) + T_audio] = rows.reshape(T_audio, -1)
    next_logits(x).numpy().astype(np.float32).tofile(f"{folder}/expected_logits0.f32")
x = emb[prompt].clone()
x[len(prefix):len(prefix) + T_audio] = enc
out, eos = [], cfg["eos"]
while len(out) < cfg["budget"]:
    token = int(torch.argmax(next_logits(x)))
    out.append(token)
    if token == eos:
        break
    x = torch.cat([x, emb[token][None, :]], dim=0)
if out and out[-1] == eos:
    out.pop()
np.array(out, dtype=np.int32).tofile(f"{folder}/expected_tokens.i32")
