# The conformer encoder of the Cohere and Canary-Qwen references, from the textbook definitions:
# the convolutional subsampling with PyTorch's conv2d, conformer layers (macaron feed-forward
# halves, Transformer-XL relative-position attention with the learned biases u and v, the
# convolution module with an unfolded batch norm). w(name) gives a weight in float64, cfg holds
# channels, d, heads, kernel and enc_layers.
import math

import torch
import torch.nn.functional as F


def linear(w, x, p):
    return x @ w(p + ".weight").reshape(-1, x.shape[-1]).T + w(p + ".bias")


def ln(w, x, p):
    return F.layer_norm(x, (x.shape[-1],), w(p + ".weight"), w(p + ".bias"), 1e-5)


def subsample(w, cfg, mel):
    C = cfg["channels"]
    x = mel.T.reshape(1, 1, mel.shape[1], mel.shape[0])  # (N, 1, T, bands)
    pre = "enc.pre_encode."
    x = F.relu(F.conv2d(x, w(pre + "conv.0.weight"), w(pre + "conv.0.bias"), stride=2, padding=1))
    x = F.conv2d(x, w(pre + "conv.2.weight"), w(pre + "conv.2.bias"), stride=2, padding=1, groups=C)
    x = F.relu(F.conv2d(x, w(pre + "conv.3.weight"), w(pre + "conv.3.bias")))
    x = F.conv2d(x, w(pre + "conv.5.weight"), w(pre + "conv.5.bias"), stride=2, padding=1, groups=C)
    x = F.relu(F.conv2d(x, w(pre + "conv.6.weight"), w(pre + "conv.6.bias")))
    _, C, T, Fb = x.shape
    return linear(w, x.permute(0, 2, 1, 3).reshape(T, C * Fb), pre + "out")


def rel_attention(w, cfg, x, p):
    d, H = cfg["d"], cfg["heads"]
    hd = d // H
    T = x.shape[0]
    q = linear(w, x, p + "linear_q").reshape(T, H, hd)
    k = linear(w, x, p + "linear_k").reshape(T, H, hd)
    v = linear(w, x, p + "linear_v").reshape(T, H, hd)
    u, vb = w(p + "pos_bias_u"), w(p + "pos_bias_v")  # (H, hd)
    omega = torch.exp(-math.log(10000.0) * torch.arange(0, d, 2, dtype=torch.float64) / d)
    rel = (torch.arange(T).reshape(T, 1) - torch.arange(T).reshape(1, T)).unsqueeze(-1).double() * omega
    pe = torch.stack([torch.sin(rel), torch.cos(rel)], dim=-1).reshape(T, T, d)
    pp = (pe @ w(p + "linear_pos.weight").T).reshape(T, T, H, hd)
    s = (torch.einsum("ihe,jhe->hij", q + u, k) + torch.einsum("ihe,ijhe->hij", q + vb, pp)) / math.sqrt(hd)
    out = torch.einsum("hij,jhe->ihe", torch.softmax(s, dim=-1), v).reshape(T, d)
    return linear(w, out, p + "linear_out")


def conv_module(w, cfg, x, p):
    d, K = cfg["d"], cfg["kernel"]
    y = linear(w, x, p + "conv.pointwise1")
    y = y[:, :d] * torch.sigmoid(y[:, d:])
    y = F.conv1d(F.pad(y.T.unsqueeze(0), ((K - 1) // 2, (K - 1) // 2)), w(p + "conv.depthwise.weight"),
                 w(p + "conv.depthwise.bias"), groups=d)
    y = F.batch_norm(y, w(p + "conv.bn.running_mean"), w(p + "conv.bn.running_var"), w(p + "conv.bn.weight"),
                     w(p + "conv.bn.bias"), training=False, eps=1e-5)
    return linear(w, F.silu(y)[0].T, p + "conv.pointwise2")


def ffn(w, x, p, name):
    h = F.silu(linear(w, ln(w, x, p + "norm_" + name), p + name + ".linear1"))
    return x + 0.5 * linear(w, h, p + name + ".linear2")


def encoder(w, cfg, mel):
    """The conformer states [T, d] of mel [128, frames]."""
    x = subsample(w, cfg, mel)
    for i in range(cfg["enc_layers"]):
        p = f"enc.blocks.{i}."
        x = ffn(w, x, p, "ff1")
        x = x + rel_attention(w, cfg, ln(w, x, p + "norm_attn"), p + "attn.")
        x = x + conv_module(w, cfg, ln(w, x, p + "norm_conv"), p)
        x = ffn(w, x, p, "ff2")
        x = ln(w, x, p + "norm_out")
    return x
