# Reference for the Moonshine model, written from the textbook definitions in float64: a
# three-layer 1-D convolution stem over the raw waveform (tanh, one-group GroupNorm, exact GELU),
# pre-LayerNorm transformer encoder layers with rotary self-attention on the first n_rot
# dimensions of each head (adjacent pairs), a final LayerNorm; a pre-LayerNorm decoder with
# rotary causal self-attention, cross-attention over the encoder output and a SiLU-gated
# feed-forward network, a final LayerNorm and the token embedding as output head. The decoder
# recomputes the whole sequence at every step (no cache).
# Usage: oracle_moonshine.py <folder>. The folder holds cfg.json, the weights as <name>.f32 (raw
# floats, ggml order), audio.f32; writes ref.<tap>.f32 for every block (ggml order) and
# expected_tokens.i32 (greedy ids, eos excluded).
import json
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_default_dtype(torch.float64)
folder = sys.argv[1]
cfg = json.load(open(f"{folder}/cfg.json"))
shapes = cfg["shapes"]


def w(name):
    ne = shapes[name]
    a = np.fromfile(f"{folder}/{name}.f32", dtype=np.float32).astype(np.float64)
    return torch.from_numpy(a.reshape(list(reversed(ne))))


def save(name, t):
    t.detach().numpy().astype(np.float32).tofile(f"{folder}/ref.{name}.f32")


def ln(x, name):
    return F.layer_norm(x, (x.shape[-1],), w(name), None, 1e-5)


def rope(x, pos, n_rot, theta):
    # x [T, H, hd]; rotates pairs (2i, 2i+1) for 2i < n_rot by pos * theta^(-2i/n_rot).
    out = x.clone()
    for i in range(n_rot // 2):
        ang = pos[:, None] * theta ** (-2.0 * i / n_rot)
        c, s = torch.cos(ang), torch.sin(ang)
        a, b = x[:, :, 2 * i], x[:, :, 2 * i + 1]
        out[:, :, 2 * i] = a * c - b * s
        out[:, :, 2 * i + 1] = a * s + b * c
    return out


def attention(q, k, v, H, causal):
    n, m, D = q.shape[0], k.shape[0], q.shape[1]
    hd = D // H
    qh, kh, vh = (t.reshape(t.shape[0], H, hd).transpose(0, 1) for t in (q, k, v))
    s = qh @ kh.transpose(1, 2) / np.sqrt(hd)
    if causal:
        s = s + torch.triu(torch.full((n, m), float("-inf")), diagonal=1 + m - n)
    return (torch.softmax(s, -1) @ vh).transpose(0, 1).reshape(n, D)


def self_attn(x, p, H, n_rot, theta, causal):
    T, D = x.shape
    hd = D // H
    pos = torch.arange(T, dtype=torch.float64)
    q = rope((x @ w(p + "q.weight").T).reshape(T, H, hd), pos, n_rot, theta).reshape(T, D)
    k = rope((x @ w(p + "k.weight").T).reshape(T, H, hd), pos, n_rot, theta).reshape(T, D)
    v = x @ w(p + "v.weight").T
    return attention(q, k, v, H, causal) @ w(p + "out.weight").T


theta, n_rot_e, n_rot_d = cfg["rope_theta"], cfg["n_rot_enc"], cfg["n_rot_dec"]
He, Hd, Fd = cfg["enc_heads"], cfg["dec_heads"], cfg["dec_ffn"]
audio = torch.from_numpy(np.fromfile(f"{folder}/audio.f32", dtype=np.float32).astype(np.float64))
s0, s1, s2 = cfg["strides"]

y = torch.tanh(F.conv1d(audio[None, None], w("enc.conv.0.weight"), stride=s0))
save("enc.conv1.out", y[0].T)
y = F.group_norm(y, 1, w("enc.conv.norm.weight"), w("enc.conv.norm.bias"), cfg["gn_eps"])
save("enc.groupnorm.out", y[0].T)
y = F.gelu(F.conv1d(y, w("enc.conv.1.weight"), w("enc.conv.1.bias"), stride=s1))
save("enc.conv2.out", y[0].T)
y = F.gelu(F.conv1d(y, w("enc.conv.2.weight"), w("enc.conv.2.bias"), stride=s2))
save("enc.conv3.out", y[0].T)
x = y[0].T
for i in range(cfg["enc_layers"]):
    p = f"enc.blocks.{i}."
    x = x + self_attn(ln(x, p + "norm_attn.weight"), p + "attn.", He, n_rot_e, theta, False)
    h = ln(x, p + "norm_ffn.weight") @ w(p + "ffn.fc1.weight").T + w(p + "ffn.fc1.bias")
    x = x + F.gelu(h) @ w(p + "ffn.fc2.weight").T + w(p + "ffn.fc2.bias")
    save(f"enc.block.{i}.out", x)
enc = ln(x, "enc.final_norm.weight")
save("enc.final", enc)

E = w("dec.token_embd.weight")


def decoder(ids, taps=False):
    x = E[torch.tensor(ids)]
    for i in range(cfg["dec_layers"]):
        p = f"dec.blocks.{i}."
        x = x + self_attn(ln(x, p + "norm_self.weight"), p + "self_attn.", Hd, n_rot_d, theta, True)
        a = ln(x, p + "norm_cross.weight")
        q = a @ w(p + "cross_attn.q.weight").T
        k = enc @ w(p + "cross_attn.k.weight").T
        v = enc @ w(p + "cross_attn.v.weight").T
        x = x + attention(q, k, v, Hd, False) @ w(p + "cross_attn.out.weight").T
        h = ln(x, p + "norm_ffn.weight") @ w(p + "ffn.fc1.weight").T + w(p + "ffn.fc1.bias")
        x = x + (F.silu(h[:, Fd:]) * h[:, :Fd]) @ w(p + "ffn.fc2.weight").T + w(p + "ffn.fc2.bias")
        if taps:
            save(f"dec.block.{i}.out", x)
    logits = ln(x, "dec.final_norm.weight") @ E.T
    if taps:
        save("dec.logits_raw", logits)
        save("dec.logits", torch.log_softmax(logits, -1))
    return logits[-1]


ids = [cfg["start"]]
out = []
while True:
    nxt = int(torch.argmax(decoder(ids, taps=len(ids) == 1)))
    if nxt == cfg["eos"]:
        break
    out.append(nxt)
    ids.append(nxt)
    if len(out) >= cfg["max_pos"]:
        break
np.array(out, dtype=np.int32).tofile(f"{folder}/expected_tokens.i32")
