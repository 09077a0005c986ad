# Reference for the SANM layers, from the textbook definitions: LayerNorm (ε = 1e-12), a joint
# query/key/value projection, the FSMN memory (a centred depthwise convolution over time of the
# masked values, plus the values) and scaled dot-product attention with an additive key mask,
# then a ReLU feed-forward. PyTorch's conv1d and layer_norm serve as oracles.
# Usage: oracle_sanm.py <folder> <case> [...]; each folder holds <name>.npy and cfg.json.
import json
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F


def main(folder, case):
    cfg = json.load(open(f"{folder}/cfg.json"))

    def load(name):
        return torch.from_numpy(np.load(f"{folder}/{name}.npy")).double()

    def opt(name):
        return load(name) if os.path.exists(f"{folder}/{name}.npy") else None

    d, H, K, B = cfg["d_model"], cfg["heads"], cfg["kernel"], cfg["B"]
    d_in = cfg["d_in"]
    x = load("x").reshape(B, -1, d_in)  # (B, T, d_in)
    T = x.shape[1]

    def ln(t, w, b):
        return F.layer_norm(t, (t.shape[-1],), w, b, 1e-12)

    def attention(n):
        qkv = n @ load("attn_qkv_w").T + load("attn_qkv_b")
        q, k, v = qkv[..., :d], qkv[..., d:2 * d], qkv[..., 2 * d:]
        vin = v
        if opt("conv_mask") is not None:
            vin = v * load("conv_mask").reshape(B, T, 1)
        fsmn = F.conv1d(vin.transpose(1, 2), load("attn_fsmn_w").reshape(d, 1, K),
                        padding=(K - 1) // 2, groups=d).transpose(1, 2)
        memory = fsmn + v
        dh = d // H
        qh = q.reshape(B, T, H, dh).transpose(1, 2)
        kh = k.reshape(B, T, H, dh).transpose(1, 2)
        vh = v.reshape(B, T, H, dh).transpose(1, 2)
        scores = qh @ kh.transpose(-1, -2)
        if opt("attn_mask") is not None:
            scores = scores + load("attn_mask").reshape(B, 1, 1, T)
        p = torch.softmax(scores / np.sqrt(dh), dim=-1)
        ctx = (p @ vh).transpose(1, 2).reshape(B, T, d)
        return ctx @ load("attn_out_w").T + load("attn_out_b") + memory

    def ffn(t):
        h = torch.relu(t @ load("ffn_fc1_w").T + load("ffn_fc1_b"))
        return h @ load("ffn_fc2_w").T + load("ffn_fc2_b")

    n = ln(x, load("norm_attn_w"), opt("norm_attn_b"))
    if case == "layer_in":
        a = attention(n)
    else:
        a = x + attention(n)
    out = a + ffn(ln(a, load("norm_ffn_w"), opt("norm_ffn_b")))
    np.save(f"{folder}/expected_out.npy", out.numpy().astype(np.float32))


for i in range(1, len(sys.argv), 2):
    main(sys.argv[i], sys.argv[i + 1])
