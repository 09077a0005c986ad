# Reference for the conformer blocks, written from the textbook definitions: PyTorch's conv1d,
# conv2d and layer_norm as oracles for convolution and LayerNorm, relative-position attention
# (Transformer-XL, biases u and v) computed directly per query/key pair, not by a shift trick.
# Usage: oracle_conformer.py <folder> <case> [<folder> <case> ...]; each folder holds <name>.npy
# and cfg.json, and receives expected_<name>.npy.
import json
import sys

import numpy as np
import torch
import torch.nn.functional as F

folder, cfg = None, None


def load(name):
    return torch.from_numpy(np.load(f"{folder}/{name}.npy")).double()


def has(name):
    import os
    return os.path.exists(f"{folder}/{name}.npy")


def save(name, t):
    np.save(f"{folder}/expected_{name}.npy", np.ascontiguousarray(t.detach().numpy().astype(np.float32)))


def ln(x, w, b, eps=1e-5):
    # x: (..., d)
    return F.layer_norm(x, (x.shape[-1],), w, b, eps)


def linear(x, w, b=None):
    # w as ggml [in, out] -> numpy (out, in)
    y = x @ w.T
    return y + b if b is not None else y


def opt(name):
    return load(name) if has(name) else None


def ffn(x, p):
    h = ln(x, load(f"norm_{p}_w"), opt(f"norm_{p}_b"))
    h = F.silu(linear(h, load(f"{p}_linear1_w"), opt(f"{p}_linear1_b")))
    h = linear(h, load(f"{p}_linear2_w"), opt(f"{p}_linear2_b"))
    return x + 0.5 * h


def rel_attention(q_src, kv_src, pos_emb, keys=None, values=None):
    """q_src (N, Tq, d), kv_src (N, Tkv, d); pos_emb (P, d). Query i sits at absolute
    position (Tkv - Tq) + i; entry p of the positional table belongs to distance Tkv - 1 - p."""
    d, H = cfg["d"], cfg["H"]
    hd = d // H
    q = linear(q_src, load("linear_q_w"), opt("linear_q_b"))
    k = keys if keys is not None else linear(kv_src, load("linear_k_w"), opt("linear_k_b"))
    v = values if values is not None else linear(kv_src, load("linear_v_w"), opt("linear_v_b"))
    p = pos_emb @ load("linear_pos_w").T  # (P, d)
    N, Tq, _ = q.shape
    Tkv = k.shape[1]
    P = p.shape[0]
    u = load("pos_bias_u")  # (H, hd)
    vb = load("pos_bias_v")
    qh = q.reshape(N, Tq, H, hd)
    kh = k.reshape(N, Tkv, H, hd)
    vh = v.reshape(N, Tkv, H, hd)
    ph = p.reshape(P, H, hd)
    left, right = cfg.get("left", -1), cfg.get("right", -1)
    windowed = left >= 0 and right >= 0 and not cfg.get("chunked", 0)
    scores = torch.full((N, H, Tq, Tkv), float("-inf"), dtype=torch.float64)
    for i in range(Tq):
        ia = (Tkv - Tq) + i
        for j in range(Tkv):
            dist = ia - j
            pi = (left - dist) if windowed else (Tkv - 1 - dist)
            if windowed and not (-right <= dist <= left):
                continue
            if pi < 0 or pi >= P:
                continue
            ac = ((qh[:, i] + u) * kh[:, j]).sum(-1)  # (N, H)
            bd = ((qh[:, i] + vb) * ph[pi]).sum(-1)
            scores[:, :, i, j] = (ac + bd) / np.sqrt(hd)
    if has("pad_mask"):
        scores = scores + load("pad_mask").reshape(N, 1, 1, Tkv) / np.sqrt(hd)
    if cfg.get("chunked", 0) and has("chunk_mask"):
        scores = scores + load("chunk_mask").reshape(1, 1, Tq, Tkv) / np.sqrt(hd)
    prob = torch.softmax(scores, dim=-1)
    prob = torch.nan_to_num(prob, nan=0.0)
    out = torch.einsum("nhij,njhd->nihd", prob, vh).reshape(N, Tq, d)
    return linear(out, load("linear_out_w"), opt("linear_out_b"))


def conv_module(x):
    """x (N, T, d), already normalised."""
    d, K = cfg["d"], cfg["K"]
    w1 = load("pointwise1_w").reshape(2 * d, d)
    y = linear(x, w1, opt("pointwise1_b"))
    y = y[..., :d] * torch.sigmoid(y[..., d:])  # GLU
    y = y.transpose(1, 2)  # (N, d, T)
    if has("conv_mask"):
        y = y * load("conv_mask").reshape(-1, 1, y.shape[-1])
    left, right = cfg.get("conv_left", -1), cfg.get("conv_right", -1)
    if left < 0 or right < 0:
        left = right = (K - 1) // 2
    if has("conv_cache_in"):
        cache = load("conv_cache_in").reshape(y.shape[0], y.shape[1], -1)  # (N, d, L)
        y = torch.cat([cache, y], dim=2)
        save("conv_cache_out", y[:, :, y.shape[2] - left:])
        y = F.pad(y, (0, right))
    else:
        y = F.pad(y, (left, right))
    dw = load("depthwise_w")  # (d, 1, K)
    y = F.conv1d(y, dw, opt("depthwise_b"), groups=d)
    if cfg.get("conv_norm_ln", False):
        y = ln(y.transpose(1, 2), load("conv_ln_w"), opt("conv_ln_b")).transpose(1, 2)
    else:
        y = y * load("bn_scale").reshape(1, d, 1) + load("bn_shift").reshape(1, d, 1)
    y = F.silu(y)
    w2 = load("pointwise2_w").reshape(d, d)
    return linear(y.transpose(1, 2), w2, opt("pointwise2_b"))


def block():
    d = cfg["d"]
    x = load("x")
    x = x.reshape(cfg.get("N", 1), -1, d)  # (N, T, d)
    pos = load("pos_emb").reshape(-1, cfg["d"])  # (P, d)
    x1 = ffn(x, "ff1")
    save("after_ff1", x1)
    a = ln(x1, load("norm_attn_w"), opt("norm_attn_b"))
    if has("k_cache_in"):
        kc = load("k_cache_in").reshape(x.shape[0], -1, d)  # (N, L, d)
        vc = load("v_cache_in").reshape(x.shape[0], -1, d)
        L = kc.shape[1]
        keys = torch.cat([kc, linear(a, load("linear_k_w"), opt("linear_k_b"))], dim=1)
        values = torch.cat([vc, linear(a, load("linear_v_w"), opt("linear_v_b"))], dim=1)
        save("k_cache_out", keys[:, keys.shape[1] - L:])
        save("v_cache_out", values[:, values.shape[1] - L:])
        att = rel_attention(a, None, pos, keys, values)
    elif has("att_cache_in"):
        cache = load("att_cache_in").reshape(x.shape[0], -1, d)  # (N, L, d)
        L = cache.shape[1]
        full = torch.cat([cache, a], dim=1)
        save("att_cache_out", full[:, full.shape[1] - L:])
        att = rel_attention(a, full, pos)
    else:
        att = rel_attention(a, a, pos)
    x2 = x1 + att
    save("after_attn", x2)
    x3 = x2 + conv_module(ln(x2, load("norm_conv_w"), opt("norm_conv_b")))
    x4 = ffn(x3, "ff2")
    save("out", ln(x4, load("norm_out_w"), opt("norm_out_b")))


def convs():
    # conv1d_im2col
    save("conv1d", F.conv1d(load("c1_in"), load("c1_k"), stride=cfg["stride"],
                            padding=cfg["pad"], dilation=cfg["dil"]))
    C = cfg["C"]
    save("dw1d", F.conv1d(load("dw_in"), load("dw_k"), stride=cfg["stride"], padding=cfg["pad"],
                          dilation=cfg["dil"], groups=C))
    save("dw2d", F.conv2d(load("dw2_in"), load("dw2_k"), stride=(2, 2), padding=(1, 1), groups=C))
    x = load("ffn_x")
    h = F.silu(linear(ln(x, load("ffn_nw"), None), load("ffn_w1"), load("ffn_b1")))
    save("ffn", x + 0.5 * linear(h, load("ffn_w2"), None))
    save("affine", load("aff_x") * load("aff_s").reshape(-1, 1) + load("aff_b").reshape(-1, 1))


def subsampling():
    mel = load("mel")  # (N, 1, n_mels, T) in ggml [T, n_mels, 1, N]
    x = mel.transpose(2, 3)  # (N, 1, T, n_mels): torch H = time, W = mel
    causal = cfg["causal"]
    C = cfg["C"]

    def pad(t):
        return F.pad(t, (2, 1, 2, 1)) if causal else t

    p = 0 if causal else 1
    x = F.relu(F.conv2d(pad(x), load("conv0_w"), load("conv0_b"), stride=2, padding=p))
    x = F.conv2d(pad(x), load("conv2_w"), load("conv2_b"), stride=2, padding=p, groups=C)
    x = F.relu(F.conv2d(x, load("conv3_w"), load("conv3_b")))
    x = F.conv2d(pad(x), load("conv5_w"), load("conv5_b"), stride=2, padding=p, groups=C)
    x = F.relu(F.conv2d(x, load("conv6_w"), load("conv6_b")))
    N, C, T, Fb = x.shape
    flat = x.permute(0, 2, 1, 3).reshape(N, T, C * Fb)  # feature f + F'·c
    save("sub", linear(flat, load("out_w"), load("out_b")))


for i in range(1, len(sys.argv), 2):
    folder = sys.argv[i]
    cfg = json.load(open(f"{folder}/cfg.json"))
    {"block": block, "convs": convs, "subsampling": subsampling}[sys.argv[i + 1]]()
