# Reference for the Voxtral real-time model, written from the textbook definitions: a causal
# convolution stem (kernel 3, two zero frames before the first convolution, one before the
# stride-2 second, exact GELU after each), pre-RMSNorm transformer layers with rotary positions in
# the rotate-half pairing, attention to the current and the window - 1 earlier frames, a SiLU-gated
# feed-forward with a down bias, a final RMSNorm, stacking of `ds` consecutive frames and a GELU
# projector; the time conditioning (cos and sin of delay x inverse frequency, one GELU MLP per
# layer, 1 + that times the layer's feed-forward norm); and a causal decoder with RMSNorm,
# grouped-query attention over the whole history, SwiGLU and a head tied to the token embedding,
# whose input at position p is the token embedding plus audio embedding p, decoded greedily one
# token per position after the prompt (bos, then 32 + delay pad tokens). The decoder recomputes
# the whole sequence at every position (no cache).
# Usage: oracle_voxtral_realtime.py <folder>. The folder holds cfg.json, the weights as
# <name>.f32 (raw floats, ggml order) and mel.f32 ([bins][frames]); writes expected_embeds.f32
# ([n_audio][H]), expected_ada.f32 ([layers][H]), expected_tokens.i32 (generated ids, eos
# excluded) and expected_logits.f32 / expected_logits_gen8.f32 (the logits that chose the first
# and the ninth generated id).
import json
import math
import sys

import numpy as np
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


def rms(x, wt, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * wt


def rope(t, pos, base):  # (T, heads, hd), rotate-half pairing
    hd = t.shape[-1]
    half = hd // 2
    inv = base ** (-torch.arange(half, dtype=torch.float64) * 2.0 / hd)
    a = pos[:, None].double() * inv[None, :]
    c, s = torch.cos(a)[:, None, :], torch.sin(a)[:, None, :]
    x1, x2 = t[..., :half], t[..., half:]
    return torch.cat([x1 * c - x2 * s, x1 * s + x2 * c], dim=-1)


# --- encoder ----------------------------------------------------------------------------------

def encoder(mel):
    eps, nh, hd, win, ds = cfg["enc_eps"], cfg["enc_heads"], cfg["enc_head_dim"], cfg["enc_window"], cfg["ds"]
    x = mel[None]  # (1, M, n)
    x = F.gelu(F.conv1d(F.pad(x, (2, 0)), w("enc.conv.0.weight"), w("enc.conv.0.bias")))
    x = F.gelu(F.conv1d(F.pad(x, (1, 0)), w("enc.conv.1.weight"), w("enc.conv.1.bias"), stride=2))
    x = x[0].T  # (T, D)
    T = x.shape[0]
    pos = torch.arange(T)
    i = torch.arange(T)[:, None]
    j = torch.arange(T)[None, :]
    allowed = (i - j >= 0) & (i - j < win)
    bias = torch.where(allowed, 0.0, float("-inf"))
    for l in range(cfg["enc_layers"]):
        p = f"enc.blocks.{l}."
        h = rms(x, w(p + "norm_attn.weight"), eps)
        q = (h @ w(p + "attn.q.weight").T + w(p + "attn.q.bias")).view(T, nh, hd)
        k = (h @ w(p + "attn.k.weight").T).view(T, nh, hd)
        v = (h @ w(p + "attn.v.weight").T + w(p + "attn.v.bias")).view(T, nh, hd)
        q, k = rope(q, pos, cfg["enc_theta"]), rope(k, pos, cfg["enc_theta"])
        s = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd) + bias
        o = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), v).reshape(T, nh * hd)
        x = x + o @ w(p + "attn.out.weight").T + w(p + "attn.out.bias")
        h = rms(x, w(p + "norm_ffn.weight"), eps)
        f = F.silu(h @ w(p + "ffn.gate.weight").T) * (h @ w(p + "ffn.up.weight").T)
        x = x + f @ w(p + "ffn.down.weight").T + w(p + "ffn.down.bias")
    x = rms(x, w("enc.final_norm.weight"), eps)
    n_audio = T // ds
    x = x[:n_audio * ds].reshape(n_audio, ds * x.shape[1])
    return F.gelu(x @ w("proj.linear_1.weight").T) @ w("proj.linear_2.weight").T


mel = torch.from_numpy(np.fromfile(f"{folder}/mel.f32", dtype=np.float32).astype(np.float64)).reshape(cfg["bins"], -1)
audio = encoder(mel)
audio.numpy().astype(np.float32).tofile(f"{folder}/expected_embeds.f32")

# --- time conditioning ------------------------------------------------------------------------

L, H, delay = cfg["dec_layers"], cfg["hidden"], cfg["delay"]
freq = w("dec.time_embed.inv_freq")
t = torch.cat([torch.cos(delay * freq), torch.sin(delay * freq)])
scales = []
for l in range(L):
    p = f"dec.blocks.{l}."
    a = w(p + "ada.linear_2.weight") @ F.gelu(w(p + "ada.linear_1.weight") @ t)
    scales.append((1.0 + a) * w(p + "norm_ffn.weight"))
torch.stack(scales).numpy().astype(np.float32).tofile(f"{folder}/expected_ada.f32")

# --- decoder ----------------------------------------------------------------------------------

nq, nkv, hd, eps, base = cfg["n_heads"], cfg["n_kv_heads"], cfg["head_dim"], cfg["dec_eps"], cfg["dec_theta"]
tok = w("dec.token_embd.weight")


def logits_last(ids):
    T = len(ids)
    x = tok[ids] + audio[:T]
    pos = torch.arange(T)
    causal = torch.triu(torch.full((T, T), float("-inf")), diagonal=1)
    for l in range(L):
        p = f"dec.blocks.{l}."
        h = rms(x, w(p + "norm_attn.weight"), eps)
        q = rope((h @ w(p + "attn.q.weight").T).view(T, nq, hd), pos, base)
        k = rope((h @ w(p + "attn.k.weight").T).view(T, nkv, hd), pos, base)
        v = (h @ w(p + "attn.v.weight").T).view(T, nkv, hd)
        g = nq // nkv  # query head j reads key/value head j // g
        kk, vv = k.repeat_interleave(g, dim=1), v.repeat_interleave(g, dim=1)
        s = torch.einsum("qhd,khd->hqk", q, kk) / math.sqrt(hd) + causal
        o = torch.einsum("hqk,khd->qhd", torch.softmax(s, dim=-1), vv).reshape(T, nq * hd)
        x = x + o @ w(p + "attn.o.weight").T
        h = rms(x, scales[l], eps)
        x = x + (F.silu(h @ w(p + "ffn.gate.weight").T) * (h @ w(p + "ffn.up.weight").T)) @ w(p + "ffn.down.weight").T
    return rms(x, w("dec.output_norm.weight"), eps)[-1] @ tok.T


n_audio = audio.shape[0]
ids = [cfg["bos"]] + [cfg["pad"]] * (32 + delay)
out = []
while len(ids) <= n_audio:
    nxt = int(torch.argmax(logits_last(ids)))
    if nxt == cfg["eos"]:
        break
    out.append(nxt)
    ids.append(nxt)
np.array(out, dtype=np.int32).tofile(f"{folder}/expected_tokens.i32")
# The logits of the first generated position and of the ninth, for the decoder's dumps.
logits_last(ids[: len(ids) - len(out)]).numpy().astype(np.float32).tofile(f"{folder}/expected_logits.f32")
if len(out) >= 8:
    first = len(ids) - len(out)
    logits_last(ids[: first + 8]).numpy().astype(np.float32).tofile(f"{folder}/expected_logits_gen8.f32")
