"""Reference forward pass of a Whisper-architecture model in float64 torch, from the textbook
definitions: conv stem with exact GELU, pre-norm transformer blocks (no key bias), tied output head.

usage: whisper_oracle.py VALUES_DIR GEOMETRY_JSON MEL_F32 TOKENS OUT_DIR
  MEL_F32: frame-major float32 [n_frames, n_mels]; TOKENS: comma-separated decoder ids.
  writes enc_out.f32 [T, D] and logits.f32 [N, V] (float32, row-major).
"""
import json
import sys

import numpy as np
import torch
import torch.nn.functional as F

values_dir, geometry_path, mel_path, tokens_arg, out_dir = sys.argv[1:6]
g = json.load(open(geometry_path))
D, H = g["d"], g["heads"]


def w(name, *shape):
    a = np.fromfile(f"{values_dir}/{name}.f32", dtype=np.float32).astype(np.float64)
    return torch.from_numpy(a.reshape(shape))


def linear(x, prefix, bias=True, din=D, dout=D):
    y = x @ w(prefix + ".weight", dout, din).T
    return y + w(prefix + ".bias", dout) if bias else y


def ln(x, prefix):
    return F.layer_norm(x, (D,), w(prefix + ".weight", D), w(prefix + ".bias", D), eps=1e-5)


def attention(x, src, prefix, causal):
    q = linear(x, prefix + ".q")
    k = linear(src, prefix + ".k", bias=False)
    v = linear(src, prefix + ".v")
    dh = D // H
    q = q.view(-1, H, dh).transpose(0, 1)
    k = k.view(-1, H, dh).transpose(0, 1)
    v = v.view(-1, H, dh).transpose(0, 1)
    s = q @ k.transpose(1, 2) / np.sqrt(dh)
    if causal:
        n = s.shape[-1]
        s = s + torch.triu(torch.full((n, n), float("-inf"), dtype=s.dtype), 1)
    o = torch.softmax(s, dim=-1) @ v
    return linear(o.transpose(0, 1).reshape(-1, D), prefix + ".out")


def ffn(x, prefix, f):
    return linear(F.gelu(linear(x, prefix + ".fc1", din=D, dout=f)), prefix + ".fc2", din=f, dout=D)


mel = torch.from_numpy(np.fromfile(mel_path, dtype=np.float32).astype(np.float64)).view(-1, g["mels"])
x = mel.T.unsqueeze(0)  # [1, mels, frames]
x = F.gelu(F.conv1d(x, w("enc.conv.0.weight", D, g["mels"], 3), w("enc.conv.0.bias", D), padding=1))
x = F.gelu(F.conv1d(x, w("enc.conv.1.weight", D, D, 3), w("enc.conv.1.bias", D), stride=2, padding=1))
x = x[0].T  # [T, D]
T = x.shape[0]
x = x + w("enc.pos_emb.weight", g["n_audio_ctx"], D)[:T]
for i in range(g["enc_layers"]):
    p = f"enc.blocks.{i}."
    h = ln(x, p + "norm_attn")
    x = x + attention(h, h, p + "attn", False)
    x = x + ffn(ln(x, p + "norm_ffn"), p + "ffn", g["ffn"])
enc = ln(x, "enc.final_norm")
enc.numpy().astype(np.float32).tofile(f"{out_dir}/enc_out.f32")

tokens = [int(t) for t in tokens_arg.split(",")]
emb = w("dec.token_embd.weight", g["n_vocab"], D)
y = emb[tokens] + w("dec.pos_emb.weight", g["n_text_ctx"], D)[: len(tokens)]
for i in range(g["dec_layers"]):
    p = f"dec.blocks.{i}."
    h = ln(y, p + "norm_self")
    y = y + attention(h, h, p + "self_attn", True)
    y = y + attention(ln(y, p + "norm_cross"), enc, p + "cross_attn", False)
    y = y + ffn(ln(y, p + "norm_ffn"), p + "ffn", g["ffn"])
logits = ln(y, "dec.final_norm") @ emb.T
logits.numpy().astype(np.float32).tofile(f"{out_dir}/logits.f32")
