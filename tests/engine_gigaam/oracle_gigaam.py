# Reference for the GigaAM family, from the textbook definitions.
#   mel <folder>: log-mel frames from NumPy's real FFT of each windowed frame (window at the
#     start of an n_fft-point input, no centring), power spectrum, filterbank, ln clamped to
#     [1e-9, 1e9]. Reads cfg.json, samples.f32, window.f32, filterbank.f32; writes expected_mel.f32
#     (n_mels rows of n_frames).
#   model <folder>: the encoder over mel.f32 (n_mels rows of T frames): two stride-2
#     convolutions with ReLU, conformer layers (half-step feed-forwards, rotary self-attention
#     with the rotation, base 5000, applied to the normalised input of the query and key
#     projections and dimension j turning with j + hd/2, a convolution module with GLU,
#     depthwise convolution, LayerNorm and SiLU, a final LayerNorm), then greedy decoding:
#     RNN-T over a stacked LSTM predictor and a ReLU joint (at most 10 symbols a frame) or CTC.
#     Writes expected_enc.f32 (T' x d) and expected_tokens.i32 (id, frame pairs).
import json
import math
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_default_dtype(torch.float64)


def mel(folder):
    cfg = json.load(open(f"{folder}/cfg.json"))
    n_fft, win, hop, n_mels = cfg["n_fft"], cfg["win_length"], cfg["hop_length"], cfg["num_mels"]
    x = np.fromfile(f"{folder}/samples.f32", dtype=np.float32).astype(np.float64)
    window = np.fromfile(f"{folder}/window.f32", dtype=np.float32).astype(np.float64)
    fb = np.fromfile(f"{folder}/filterbank.f32", dtype=np.float32).astype(np.float64).reshape(n_mels, -1)
    frames = (x.size - win) // hop + 1
    out = np.zeros((n_mels, frames))
    for i in range(frames):
        buf = np.zeros(n_fft)
        buf[:win] = x[i * hop:i * hop + win] * window
        power = np.abs(np.fft.rfft(buf)) ** 2
        out[:, i] = np.log(np.clip(fb @ power[: fb.shape[1]], 1e-9, 1e9))
    out.astype(np.float32).tofile(f"{folder}/expected_mel.f32")


def model(folder):
    cfg = json.load(open(f"{folder}/cfg.json"))
    shapes = cfg["shapes"]

    def w(name):
        a = np.fromfile(f"{folder}/{name}.f32", dtype=np.float32).astype(np.float64)
        return torch.from_numpy(a.reshape(list(reversed(shapes[name]))))

    d, H, K, S = cfg["d_model"], cfg["n_heads"], cfg["conv_kernel"], cfg["subs_kernel"]
    hd = d // H
    m = torch.from_numpy(np.fromfile(f"{folder}/mel.f32", dtype=np.float32).astype(np.float64))
    m = m.reshape(cfg["num_mels"], -1)  # (C, T)

    def lin(x, p):
        return x @ w(p + ".weight").T + w(p + ".bias")

    def ln(x, p):
        return F.layer_norm(x, (x.shape[-1],), w(p + ".weight"), w(p + ".bias"), 1e-5)

    x = m[None]
    for c in ("0", "2"):
        x = torch.relu(F.conv1d(x, w(f"enc.pre_encode.conv.{c}.weight"), w(f"enc.pre_encode.conv.{c}.bias"),
                                stride=2, padding=(S - 1) // 2))
    x = x[0].T  # (T', d)
    T = x.shape[0]
    pos = torch.arange(T, dtype=torch.float64)[:, None]
    inv = 5000.0 ** (-torch.arange(0, hd, 2, dtype=torch.float64) / hd)
    ang = pos * inv[None]
    cos, sin = torch.cos(ang), torch.sin(ang)

    def rotate(t):
        t = t.reshape(T, H, hd)
        a, b = t[..., : hd // 2], t[..., hd // 2:]
        c, s = cos[:, None], sin[:, None]
        return torch.cat([a * c - b * s, b * c + a * s], -1).reshape(T, d)

    def ffn(x, p):
        h = F.silu(lin(ln(x, p.replace("ff", "norm_ff")), p + ".linear1"))
        return x + 0.5 * lin(h, p + ".linear2")

    for i in range(cfg["n_layers"]):
        p = f"enc.blocks.{i}."
        x = ffn(x, p + "ff1")
        n = ln(x, p + "norm_attn")
        r = rotate(n)
        q = lin(r, p + "attn.linear_q").reshape(T, H, hd).transpose(0, 1)
        k = lin(r, p + "attn.linear_k").reshape(T, H, hd).transpose(0, 1)
        v = lin(n, p + "attn.linear_v").reshape(T, H, hd).transpose(0, 1)
        a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd), -1) @ v
        x = x + lin(a.transpose(0, 1).reshape(T, d), p + "attn.linear_out")
        c = ln(x, p + "norm_conv").T[None]  # (1, d, T)
        c = F.conv1d(c, w(p + "conv.pointwise1.weight"), w(p + "conv.pointwise1.bias"))
        c = F.glu(c, dim=1)
        c = F.conv1d(c, w(p + "conv.depthwise.weight"), w(p + "conv.depthwise.bias"), padding=(K - 1) // 2, groups=d)
        c = F.silu(ln(c[0].T, p + "conv.ln"))
        c = F.conv1d(c.T[None], w(p + "conv.pointwise2.weight"), w(p + "conv.pointwise2.bias"))[0].T
        x = x + c
        x = ffn(x, p + "ff2")
        x = ln(x, p + "norm_out")
    x.numpy().astype(np.float32).tofile(f"{folder}/expected_enc.f32")

    out = []
    if cfg["head"] == "ctc":
        logits = x @ w("head.ctc.weight").reshape(-1, d).T + w("head.ctc.bias")
        blank, prev = logits.shape[1] - 1, -1
        for t in range(T):
            k = int(np.argmax(logits[t].numpy()))
            if k != prev and k != blank:
                out += [k, t]
            prev = k
    else:
        Hp, L = cfg["pred_hidden"], cfg["pred_layers"]
        V = shapes["joint.out.bias"][0]
        blank = V - 1
        enc_proj = lin(x, "joint.enc")

        def lstm(inp, h, c):
            h2, c2 = [], []
            for l in range(L):
                g = inp @ w(f"pred.lstm.{l}.Wx").T + h[l] @ w(f"pred.lstm.{l}.Wh").T + w(f"pred.lstm.{l}.bias")
                i, f, z, o = g[:Hp], g[Hp:2 * Hp], g[2 * Hp:3 * Hp], g[3 * Hp:]
                cn = torch.sigmoid(f) * c[l] + torch.sigmoid(i) * torch.tanh(z)
                hn = torch.sigmoid(o) * torch.tanh(cn)
                h2.append(hn)
                c2.append(cn)
                inp = hn
            return h2, c2

        h = [torch.zeros(Hp) for _ in range(L)]
        c = [torch.zeros(Hp) for _ in range(L)]
        last = None
        for t in range(T):
            for _ in range(10):
                inp = torch.zeros(Hp) if last is None else w("pred.embed.weight")[last]
                h2, c2 = lstm(inp, h, c)
                hid = torch.relu(enc_proj[t] + lin(h2[-1], "joint.pred"))
                k = int(np.argmax(lin(hid, "joint.out").numpy()))
                if k == blank:
                    break
                out += [k, t]
                last, h, c = k, h2, c2
    np.array(out, dtype=np.int32).tofile(f"{folder}/expected_tokens.i32")


{"mel": mel, "model": model}[sys.argv[1]](sys.argv[2])
