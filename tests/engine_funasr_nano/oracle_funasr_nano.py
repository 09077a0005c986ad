# Reference for the FunASR-Nano model, written from the textbook definitions:
# - SANM encoder over the stacked filter-bank rows: x * sqrt(d_model) + sinusoid positions
#   (positions 1.., sin half then cos half); pre-LayerNorm layers (eps 1e-12) whose attention adds
#   an FSMN memory (centred depthwise convolution of the values, plus the values) to multi-head
#   scaled dot-product attention; the first layer without the attention residual; ReLU
#   feed-forward; after_norm, the tp layers, tp_norm.
# - adaptor: linear, ReLU, linear, then pre-LayerNorm transformer blocks (full attention, ReLU
#   feed-forward).
# - the prompt's audio rows: one per 8 adaptor rows over the whole input (rows 0, 8, 16, ...)
#   with the low frame rate switch on, else every row.
# - the chat prompt, byte-level BPE (GPT-2 byte map, qwen2 split pattern, lowest-ranked pair
#   merged first) on the text between the chat markers, which map to their own ids.
# - a causal language model with RMSNorm, per-head query/key RMSNorm, rotary positions in the
#   rotate-half pairing, grouped-query attention, SwiGLU and a head tied to the token embedding,
#   decoded greedily; the whole sequence is recomputed at every step (no cache).
# Usage: oracle_funasr_nano.py <folder>. The folder holds cfg.json, the weights as <name>.f32 (raw
# floats, ggml order) and feats.f32 ([T_lfr][d_input]); writes expected_enc.f32, expected_adaptor.f32,
# expected_audio.f32 (row-major), expected_prompt.i32 and expected_tokens.i32 (final eos dropped).
import json
import math
import sys

import numpy as np
import regex
import torch
import torch.nn.functional as F

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)
folder = sys.argv[1]
cfg = json.load(open(f"{folder}/cfg.json"))
shapes = cfg["shapes"]


def w(name):
    a = np.fromfile(f"{folder}/{name}.f32", dtype=np.float32).astype(np.float64)
    return torch.from_numpy(a.reshape(list(reversed(shapes[name]))))


def affine(x, p):
    return x @ w(p + ".weight").T + w(p + ".bias")


def layer_norm(x, p, eps):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + eps) * w(p + ".weight") + w(p + ".bias")


def attention(q, k, v, heads):  # (T, width) each, every row sees every row
    T, width = q.shape
    dh = width // heads
    split = [t.reshape(T, heads, dh).permute(1, 0, 2) for t in (q, k, v)]
    probs = torch.softmax(split[0] @ split[1].transpose(1, 2) / math.sqrt(dh), dim=-1)
    return (probs @ split[2]).permute(1, 0, 2).reshape(T, width)


# --- encoder ----------------------------------------------------------------------------------

D, K = cfg["d_model"], cfg["kernel"]


def sanm_layer(x, p, residual):
    n = layer_norm(x, p + ".norm_attn", 1e-12)
    qkv = affine(n, p + ".attn.qkv")
    q, k, v = qkv[:, :D], qkv[:, D:2 * D], qkv[:, 2 * D:]
    taps = w(p + ".attn.fsmn.weight").reshape(D, K)
    padded = F.pad(v.T, ((K - 1) // 2, (K - 1) // 2))  # (D, T + K - 1)
    memory = torch.stack([sum(taps[c, j] * padded[c, j:j + v.shape[0]] for j in range(K)) for c in range(D)]).T
    a = affine(attention(q, k, v, cfg["heads"]), p + ".attn.out") + memory + v
    if residual:
        a = x + a
    f = affine(torch.relu(affine(layer_norm(a, p + ".norm_ffn", 1e-12), p + ".ffn.fc1")), p + ".ffn.fc2")
    return a + f


feats = torch.from_numpy(np.fromfile(f"{folder}/feats.f32", dtype=np.float32).astype(np.float64))
din = cfg["d_input"]
feats = feats.reshape(-1, din)
T_lfr = feats.shape[0]
half = din // 2
freq = torch.exp(-torch.arange(half, dtype=torch.float64) * math.log(10000.0) / (half - 1))
angle = torch.arange(1, T_lfr + 1, dtype=torch.float64)[:, None] * freq[None, :]
x = feats * math.sqrt(D) + torch.cat([torch.sin(angle), torch.cos(angle)], dim=1)
x = sanm_layer(x, "enc.encoders0.0", False)
for i in range(cfg["n_blocks"] - 1):
    x = sanm_layer(x, f"enc.encoders.{i}", True)
x = layer_norm(x, "enc.after_norm", 1e-12)
for i in range(cfg["tp_blocks"]):
    x = sanm_layer(x, f"enc.tp_encoders.{i}", True)
enc = layer_norm(x, "enc.tp_norm", 1e-12)
enc.numpy().astype(np.float32).tofile(f"{folder}/expected_enc.f32")

# --- adaptor ----------------------------------------------------------------------------------

eps = cfg["adaptor_eps"]
y = affine(torch.relu(affine(enc, "adaptor.linear1")), "adaptor.linear2")
for j in range(cfg["adaptor_blocks"]):
    p = f"adaptor.blocks.{j}"
    h = layer_norm(y, p + ".norm_attn", eps)
    y = y + affine(attention(affine(h, p + ".attn.q"), affine(h, p + ".attn.k"), affine(h, p + ".attn.v"),
                             cfg["adaptor_heads"]), p + ".attn.out")
    u = layer_norm(y, p + ".norm_ffn", eps)
    y = y + affine(torch.relu(affine(u, p + ".ffn.fc1")), p + ".ffn.fc2")
y.numpy().astype(np.float32).tofile(f"{folder}/expected_adaptor.f32")
audio = y[::8] if cfg["low_frame_rate"] else y
audio.numpy().astype(np.float32).tofile(f"{folder}/expected_audio.f32")

# --- prompt -----------------------------------------------------------------------------------

printable = set(range(ord("!"), ord("~") + 1)) | set(range(0xA1, 0xAD)) | set(range(0xAE, 0x100))
byte_char, extra = {}, 0
for b in range(256):
    if b in printable:
        byte_char[b] = chr(b)
    else:
        byte_char[b] = chr(256 + extra)
        extra += 1
split = regex.compile(r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|"
                      r"\s*[\r\n]+|\s+(?!\S)|\s+")
index = {}
for i, piece in enumerate(cfg["vocab"]):
    index.setdefault(piece, i)
rank = {tuple(m.split(" ")): r for r, m in enumerate(cfg["merges"])}


def merge(symbols):
    while len(symbols) > 1:
        best = min(((rank.get(pair, math.inf), i) for i, pair in enumerate(zip(symbols, symbols[1:]))))
        if best[0] == math.inf:
            break
        i = best[1]
        symbols = symbols[:i] + [symbols[i] + symbols[i + 1]] + symbols[i + 2:]
    return symbols


def chat_ids(text):
    out = []
    for part in regex.split(r"(<\|im_start\|>|<\|im_end\|>)", text):
        if part in ("<|im_start|>", "<|im_end|>"):
            out.append(index[part])
            continue
        for word in split.findall(part):
            out += [index[s] for s in merge([byte_char[b] for b in word.encode("utf-8")])]
    return out


instruction = "语音转写" + ("成" + cfg["language"] if cfg["language"] else "") + \
    ("" if cfg["itn"] else "，不进行文本规整") + "："
prefix = chat_ids("<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n" + instruction)
suffix = chat_ids("<|im_end|>\n<|im_start|>assistant\n")
T_audio = audio.shape[0]
prompt = prefix + [0] * T_audio + suffix
np.array(prompt, dtype=np.int32).tofile(f"{folder}/expected_prompt.i32")

# --- language model ---------------------------------------------------------------------------

nq, nkv, hd, rms_eps, base = cfg["n_heads"], cfg["n_kv_heads"], cfg["head_dim"], cfg["rms_eps"], cfg["rope_theta"]


def rms(t, weight):
    return t / torch.sqrt((t * t).mean(-1, keepdim=True) + rms_eps) * weight


def rotary(t, positions):  # (T, heads, hd): dimension i turns together with i + hd/2
    half_d = hd // 2
    theta = positions[:, None] * base ** (-2.0 * torch.arange(half_d, dtype=torch.float64) / hd)[None, :]
    c, s = torch.cos(theta)[:, None, :], torch.sin(theta)[:, None, :]
    lo, hi = t[..., :half_d], t[..., half_d:]
    return torch.cat([lo * c - hi * s, hi * c + lo * s], dim=-1)


def last_logits(x):
    T = x.shape[0]
    positions = torch.arange(T, dtype=torch.float64)
    causal = torch.full((T, T), float("-inf")).triu(1)
    for l in range(cfg["dec_layers"]):
        p = f"dec.layers.{l}."
        n = rms(x, w(p + "norm_attn.weight"))
        q = rotary(rms((n @ w(p + "attn.q.weight").T).reshape(T, nq, hd), w(p + "attn.q_norm.weight")), positions)
        k = rotary(rms((n @ w(p + "attn.k.weight").T).reshape(T, nkv, hd), w(p + "attn.k_norm.weight")), positions)
        v = (n @ w(p + "attn.v.weight").T).reshape(T, nkv, hd)
        group = nq // nkv
        outs = []
        for j in range(nq):
            scores = q[:, j] @ k[:, j // group].T / math.sqrt(hd) + causal
            outs.append(torch.softmax(scores, dim=-1) @ v[:, j // group])
        x = x + torch.cat(outs, dim=-1) @ w(p + "attn.o.weight").T
        n = rms(x, w(p + "norm_ffn.weight"))
        x = x + (F.silu(n @ w(p + "ffn.gate.weight").T) * (n @ w(p + "ffn.up.weight").T)) @ w(p + "ffn.down.weight").T
    return rms(x[-1], w("dec.output_norm.weight")) @ w("dec.token_embd.weight").T


emb = w("dec.token_embd.weight")
x = torch.cat([emb[prefix], audio, emb[suffix]], dim=0)
tokens = []
while len(tokens) < cfg["budget"]:
    nxt = int(torch.argmax(last_logits(x)))
    tokens.append(nxt)
    if nxt == cfg["eos"]:
        break
    x = torch.cat([x, emb[nxt][None, :]], dim=0)
if tokens and tokens[-1] == cfg["eos"]:
    tokens.pop()
np.array(tokens, dtype=np.int32).tofile(f"{folder}/expected_tokens.i32")
