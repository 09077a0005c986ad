# Reference for the Voxtral model, written from the textbook definitions: byte-level BPE (GPT-2
# bytes-to-unicode map, the qwen2 split pattern, the lowest-ranked pair merged until none is
# left) for the prompt's text; the chunk encoder (a 3-tap convolution, a 3-tap convolution of
# stride 2, both with exact GELU, the learned position table, pre-LayerNorm transformer layers
# with biased query and value and an unbiased key, a final LayerNorm) run on each chunk alone;
# the projector (k consecutive frames side by side, GELU between two linear maps); and a causal
# decoder with RMSNorm, rotary positions in the rotate-half pairing, grouped-query attention,
# SwiGLU and a separate output head, decoded greedily after the instruction prompt whose audio
# tokens are replaced by the projected rows. The decoder recomputes the whole sequence at every
# step (no cache).
# Usage: oracle_voxtral.py <folder>. The folder holds cfg.json, the weights as <name>.f32 (raw
# floats, ggml order) and mel.f32 ([bins][frames]); writes expected_prompt.i32, expected_embeds.f32
# ([n_audio][h]), expected_block0.f32 and expected_enc0.f32 (the first chunk's first layer and
# encoder output, [P][d]), expected_dec_block0.f32 ([T][h]), expected_logits0.f32 and
# expected_tokens.i32 (generated ids, final eos dropped).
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


def save(name, t, dtype=np.float32):
    np.asarray(t, dtype=dtype).tofile(f"{folder}/{name}")


# --- byte-level BPE ---------------------------------------------------------------------------

printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
byte_char, extra = {}, 0
for b in range(256):
    if b in printable:
        byte_char[b] = chr(b)
    else:
        byte_char[b] = chr(256 + extra)
        extra += 1
split = regex.compile(r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|"
                      r"\s*[\r\n]+|\s+(?!\S)|\s+")
piece_id = {}
for i, p in enumerate(cfg["vocab"]):
    piece_id.setdefault(p, i)
rank = {tuple(m.split(" ")): r for r, m in enumerate(cfg["merges"])}


def encode(text):
    ids = []
    for word in split.findall(text):
        symbols = [byte_char[b] for b in word.encode("utf-8")]
        while True:
            ranked = [(rank[pair], i) for i, pair in enumerate(zip(symbols, symbols[1:])) if pair in rank]
            if not ranked:
                break
            _, i = min(ranked)
            symbols[i:i + 2] = [symbols[i] + symbols[i + 1]]
        ids += [piece_id[s] for s in symbols]
    return ids


# --- encoder and projector --------------------------------------------------------------------


def linear(x, name, bias=True):
    y = x @ w(name + ".weight").T
    return y + w(name + ".bias") if bias else y


def ln(x, name):
    return F.layer_norm(x, (x.shape[-1],), w(name + ".weight"), w(name + ".bias"), 1e-5)


P, H, k = cfg["positions"], cfg["enc_heads"], cfg["downsample"]


def encode_chunk(mel, taps):  # mel (bins, 2P)
    x = F.gelu(F.conv1d(mel[None], w("enc.conv.0.weight"), w("enc.conv.0.bias"), padding=1))
    x = F.gelu(F.conv1d(x, w("enc.conv.1.weight"), w("enc.conv.1.bias"), stride=2, padding=1))[0].T  # (P, d)
    x = x + w("enc.pos_emb.weight")
    d = x.shape[1]
    e = d // H
    for l in range(cfg["enc_layers"]):
        p = f"enc.blocks.{l}."
        a = ln(x, p + "norm_attn")
        q = linear(a, p + "attn.q").view(P, H, e).transpose(0, 1)
        kk = linear(a, p + "attn.k", bias=False).view(P, H, e).transpose(0, 1)
        v = linear(a, p + "attn.v").view(P, H, e).transpose(0, 1)
        att = torch.softmax(q @ kk.transpose(1, 2) / math.sqrt(e), dim=-1) @ v
        x = x + linear(att.transpose(0, 1).reshape(P, d), p + "attn.out")
        x = x + linear(F.gelu(linear(ln(x, p + "norm_ffn"), p + "ffn.fc1")), p + "ffn.fc2")
        taps.append(x)
    x = ln(x, "enc.ln_post")
    taps.append(x)
    y = x.reshape(P // k, d * k)
    return linear(F.gelu(linear(y, "proj.linear_1", bias=False)), "proj.linear_2", bias=False)


mel = torch.from_numpy(np.fromfile(f"{folder}/mel.f32", dtype=np.float32).astype(np.float64)).reshape(cfg["bins"], -1)
fpc = 2 * P
embeds, first_taps = [], None
for c in range(cfg["chunks"]):
    taps = []
    embeds.append(encode_chunk(mel[:, c * fpc:(c + 1) * fpc], taps))
    if first_taps is None:
        first_taps = taps
embeds = torch.cat(embeds, dim=0)
save("expected_embeds.f32", embeds.numpy())
save("expected_block0.f32", first_taps[0].numpy())
save("expected_enc0.f32", first_taps[-1].numpy())

# --- prompt -----------------------------------------------------------------------------------

n_audio = embeds.shape[0]
ctl = {name: piece_id[name] for name in ("[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]")}
prompt = [cfg["bos"], ctl["[INST]"], ctl["[BEGIN_AUDIO]"]] + [cfg["audio"]] * n_audio
if cfg["translate_to"]:
    prompt += encode("Translate this to " + cfg["translate_to"] + ".") + [ctl["[/INST]"]]
else:
    prompt += [ctl["[/INST]"]] + (encode("lang:" + cfg["language"]) if cfg["language"] else []) + [ctl["[TRANSCRIBE]"]]
save("expected_prompt.i32", prompt, np.int32)

# --- decoder ----------------------------------------------------------------------------------

nq, nkv, hd, eps, base = cfg["n_heads"], cfg["n_kv_heads"], cfg["head_dim"], cfg["eps"], cfg["rope_theta"]


def rms(x, wt):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * wt


def rope(t, pos):  # (T, heads, hd)
    half = hd // 2
    inv = base ** (-torch.arange(half, dtype=torch.float64) * 2.0 / hd)
    a = pos[:, None].double() * inv[None, :]
    c, s = torch.cos(a)[:, None, :], torch.sin(a)[:, None, :]
    x1, x2 = t[..., :half], t[..., half:]
    return torch.cat([x1 * c - x2 * s, x1 * s + x2 * c], dim=-1)


def decode(x, taps=None):
    T = x.shape[0]
    pos = torch.arange(T)
    causal = torch.triu(torch.full((T, T), float("-inf")), diagonal=1)
    for l in range(cfg["dec_layers"]):
        p = f"dec.blocks.{l}."
        h = rms(x, w(p + "norm_attn.weight"))
        q = rope((h @ w(p + "attn.q.weight").T).view(T, nq, hd), pos)
        kk = rope((h @ w(p + "attn.k.weight").T).view(T, nkv, hd), pos)
        v = (h @ w(p + "attn.v.weight").T).view(T, nkv, hd)
        g = nq // nkv  # query head j reads key/value head j // g
        kk, v = kk.repeat_interleave(g, dim=1), v.repeat_interleave(g, dim=1)
        s = torch.einsum("qhd,khd->hqk", q, kk) / math.sqrt(hd) + causal
        out = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), v)
        x = x + out.reshape(T, nq * hd) @ w(p + "attn.o.weight").T
        h = rms(x, w(p + "norm_ffn.weight"))
        x = x + (F.silu(h @ w(p + "ffn.gate.weight").T) * (h @ w(p + "ffn.up.weight").T)) @ w(p + "ffn.down.weight").T
        if taps is not None:
            taps.append(x)
    return rms(x, w("dec.output_norm.weight"))[-1] @ w("dec.output.weight").T


tok = w("dec.token_embd.weight")
x = tok[prompt].clone()
x[3:3 + n_audio] = embeds
taps = []
logits = decode(x, taps)
save("expected_dec_block0.f32", taps[0].numpy())
save("expected_logits0.f32", logits.numpy())
eos, T = cfg["eos"], len(prompt)
budget = min(max(448, n_audio), cfg["context"] - T)
out = []
while len(out) < budget:
    nxt = int(torch.argmax(logits))
    out.append(nxt)
    if nxt == eos:
        break
    x = torch.cat([x, tok[nxt][None, :]], dim=0)
    logits = decode(x)
if out and out[-1] == eos:
    out.pop()
save("expected_tokens.i32", out, np.int32)
