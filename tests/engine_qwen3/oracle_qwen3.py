# Reference for the Qwen3-ASR model, written from the textbook definitions: byte-level BPE
# (GPT-2 bytes-to-unicode map, the qwen2 split pattern, the lowest-ranked pair merged until none
# is left) for the language hint; the chunked audio encoder (three stride-2 3x3 convolutions with
# exact GELU per chunk, sinusoid positions restarting in each chunk, pre-LayerNorm transformer
# layers over the whole utterance, a GELU projector); and a causal decoder with RMSNorm,
# per-head query/key RMSNorm, rotary positions in the rotate-half pairing, grouped-query
# attention, SwiGLU and a head tied to the token embedding, decoded greedily after the chat
# prompt whose audio placeholders are replaced by the encoder rows. The decoder recomputes the
# whole sequence at every step (no cache).
# Usage: oracle_qwen3.py <folder>. The folder holds cfg.json, the weights as <name>.f32 (raw
# floats, ggml order) and mel.f32 ([bins][frames]); writes expected_hint.i32, expected_enc.f32
# ([T][O]) and expected_tokens.i32 (generated ids, final eos dropped).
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


# --- byte-level BPE -------------------------------------------------------------------------

def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("\xa1"), ord("\xac") + 1)) + \
        list(range(ord("\xae"), ord("\xff") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, map(chr, cs)))


BYTE_CHAR = bytes_to_unicode()
CONTRACTIONS = r"'s|'t|'re|'ve|'m|'ll|'d"
QWEN2 = r"(?i:" + CONTRACTIONS + r")|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
vocab = cfg["vocab"]
ids = {}
for i, p in enumerate(vocab):
    ids.setdefault(p, i)
ranks = {tuple(m.split(" ")): r for r, m in enumerate(cfg["merges"])}


def bpe(word):
    parts = list(word)
    while len(parts) > 1:
        pairs = [(ranks.get((a, b)), i) for i, (a, b) in enumerate(zip(parts, parts[1:]))]
        pairs = [p for p in pairs if p[0] is not None]
        if not pairs:
            break
        i = min(pairs)[1]
        first, second = parts[i], parts[i + 1]
        out, j = [], 0
        while j < len(parts):
            if j + 1 < len(parts) and parts[j] == first and parts[j + 1] == second:
                out.append(first + second)
                j += 2
            else:
                out.append(parts[j])
                j += 1
        parts = out
    return parts


def encode(text):
    out = []
    for m in regex.finditer(QWEN2, text):
        out += [ids[p] for p in bpe("".join(BYTE_CHAR[b] for b in m.group().encode("utf-8")))]
    return out


hint = encode("language " + cfg["language_name"]) + [ids["<asr_text>"]] if cfg["language_name"] else []
np.array(hint, dtype=np.int32).tofile(f"{folder}/expected_hint.i32")

# --- encoder ----------------------------------------------------------------------------------


def linear(x, p):
    return x @ w(p + ".weight").T + w(p + ".bias")


def ln(x, p):
    return F.layer_norm(x, (x.shape[-1],), w(p + ".weight"), w(p + ".bias"), 1e-5)


def encoder(mel):
    bins, n = mel.shape
    C = 2 * cfg["n_window"]
    chunks = (n + C - 1) // C
    x = torch.zeros(chunks, 1, bins, C)
    for i in range(chunks):
        part = mel[:, i * C:(i + 1) * C]
        x[i, 0, :, :part.shape[1]] = part
    for k in range(3):
        x = F.gelu(F.conv2d(x, w(f"enc.conv.{k}.weight"), w(f"enc.conv.{k}.bias"), stride=2, padding=1))
    N, Hc, F3, P = x.shape
    x = x.permute(0, 3, 1, 2).reshape(N, P, Hc * F3) @ w("enc.conv_out.weight").T  # (N, P, D)
    D = x.shape[-1]
    half = D // 2
    e = torch.exp(-torch.arange(half, dtype=torch.float64) * math.log(10000.0) / (half - 1))
    ang = torch.arange(P, dtype=torch.float64)[:, None] * e[None, :]
    x = (x + torch.cat([torch.sin(ang), torch.cos(ang)], dim=1)).reshape(N * P, D)
    last = n - (chunks - 1) * C
    T = (chunks - 1) * P + ((((last + 1) // 2) + 1) // 2 + 1) // 2
    x = x[:T]
    H = cfg["enc_heads"]
    hd = D // H
    for l in range(cfg["enc_layers"]):
        p = f"enc.blocks.{l}."
        a = ln(x, p + "norm_attn")
        q, k, v = (linear(a, p + "attn." + n_).view(T, H, hd).transpose(0, 1) for n_ in ("q", "k", "v"))
        att = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v
        x = x + linear(att.transpose(0, 1).reshape(T, D), p + "attn.out")
        x = x + linear(F.gelu(linear(ln(x, p + "norm_ffn"), p + "ffn.fc1")), p + "ffn.fc2")
    x = ln(x, "enc.ln_post")
    return linear(F.gelu(linear(x, "enc.proj1")), "enc.proj2")


mel = torch.from_numpy(np.fromfile(f"{folder}/mel.f32", dtype=np.float32).astype(np.float64)).reshape(cfg["bins"], -1)
enc = encoder(mel)
enc.numpy().astype(np.float32).tofile(f"{folder}/expected_enc.f32")

# --- decoder ----------------------------------------------------------------------------------

nq, nkv, hd, eps, base = cfg["n_heads"], cfg["n_kv_heads"], cfg["head_dim"], cfg["eps"], cfg["rope_theta"]


def rms(x, wt):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * wt


def rope(t, pos):  # (T, heads, hd), rotate-half pairing
    half = hd // 2
    inv = base ** (-torch.arange(half, dtype=torch.float64) * 2.0 / hd)
    a = pos[:, None].double() * inv[None, :]
    c, s = torch.cos(a)[:, None, :], torch.sin(a)[:, None, :]
    x1, x2 = t[..., :half], t[..., half:]
    return torch.cat([x1 * c - x2 * s, x1 * s + x2 * c], dim=-1)


def logits_last(x):
    T = x.shape[0]
    pos = torch.arange(T)
    causal = torch.triu(torch.full((T, T), float("-inf")), diagonal=1)
    for l in range(cfg["dec_layers"]):
        p = f"dec.blocks.{l}."
        h = rms(x, w(p + "norm_attn.weight"))
        q = (h @ w(p + "attn.q.weight").T).view(T, nq, hd)
        k = (h @ w(p + "attn.k.weight").T).view(T, nkv, hd)
        v = (h @ w(p + "attn.v.weight").T).view(T, nkv, hd)
        q = rope(rms(q, w(p + "attn.q_norm.weight")), pos)
        k = rope(rms(k, w(p + "attn.k_norm.weight")), pos)
        g = nq // nkv  # query head j reads key/value head j // g
        kk, vv = k.repeat_interleave(g, dim=1), v.repeat_interleave(g, dim=1)
        s = torch.einsum("qhd,khd->hqk", q, kk) / math.sqrt(hd) + causal
        out = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), vv)
        x = x + out.reshape(T, nq * hd) @ w(p + "attn.o.weight").T
        h = rms(x, w(p + "norm_ffn.weight"))
        x = x + (F.silu(h @ w(p + "ffn.gate.weight").T) * (h @ w(p + "ffn.up.weight").T)) @ w(p + "ffn.down.weight").T
    return rms(x, w("dec.output_norm.weight"))[-1] @ w("dec.token_embd.weight").T


chat = {k: ids[v] for k, v in {"s": "<|im_start|>", "e": "<|im_end|>", "nl": "\u010a", "sys": "system",
                               "user": "user", "asst": "assistant"}.items()}
T_enc = enc.shape[0]
prompt = [chat["s"], chat["sys"], chat["nl"], chat["e"], chat["nl"], chat["s"], chat["user"], chat["nl"],
          cfg["audio_start"]] + [cfg["audio_pad"]] * T_enc + \
    [cfg["audio_end"], chat["e"], chat["nl"], chat["s"], chat["asst"], chat["nl"]] + hint
tok = w("dec.token_embd.weight")
x = tok[prompt].clone()
x[9:9 + T_enc] = enc
out = []
eos, budget = cfg["eos"], cfg["budget"]
while len(out) < budget:
    nxt = int(torch.argmax(logits_last(x)))
    out.append(nxt)
    if nxt == eos:
        break
    x = torch.cat([x, tok[nxt][None, :]], dim=0)
if out and out[-1] == eos:
    out.pop()
np.array(out, dtype=np.int32).tofile(f"{folder}/expected_tokens.i32")
