# Reference for the Parakeet encoder and greedy decoders, written from the textbook definitions:
# PyTorch's conv2d/conv1d, layer_norm, batch_norm (unfolded) and nn.LSTM (gate order i, f, g, o),
# relative-position attention computed per query/key pair, and the greedy CTC, RNN-T and TDT
# loops written out directly.
# Usage: oracle_parakeet.py <folder>. The folder holds cfg.json, the weights as <name>.f32 (raw
# floats, ggml order), mel.f32 ([n_mels][T]) and/or enc.f32 ([T][d]); writes expected_enc.f32,
# expected_tokens.i32 (id, frame, duration per token) and expected_conf.f32.
import json
import math
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_default_dtype(torch.float64)
folder = sys.argv[1]
cfg = json.load(open(f"{folder}/cfg.json"))
shapes = cfg["shapes"]


def w(name):
    """A weight as a torch tensor in torch order (ggml extents reversed)."""
    ne = shapes[name]
    a = np.fromfile(f"{folder}/{name}.f32", dtype=np.float32).astype(np.float64)
    return torch.from_numpy(a.reshape(list(reversed(ne))))


def opt(name):
    return w(name) if name in shapes else None


def linear(x, wt, b=None):
    y = x @ wt.T
    return y + b if b is not None else y


def ln(x, p):
    return F.layer_norm(x, (x.shape[-1],), w(p + ".weight"), w(p + ".bias"), 1e-5)


def subsample(mel):
    C = cfg["channels"]
    causal = cfg["style"] == "chunked_limited"
    x = mel.T.reshape(1, 1, mel.shape[1], mel.shape[0])  # (N, 1, T, n_mels)

    def pad(t):
        return F.pad(t, (2, 1, 2, 1)) if causal else t

    p = 0 if causal else 1
    pre = "enc.pre_encode."
    x = F.relu(F.conv2d(pad(x), w(pre + "conv.0.weight"), w(pre + "conv.0.bias"), stride=2, padding=p))
    x = F.conv2d(pad(x), w(pre + "conv.2.weight"), w(pre + "conv.2.bias"), stride=2, padding=p, groups=C)
    x = F.relu(F.conv2d(x, w(pre + "conv.3.weight"), w(pre + "conv.3.bias")))
    x = F.conv2d(pad(x), w(pre + "conv.5.weight"), w(pre + "conv.5.bias"), stride=2, padding=p, groups=C)
    x = F.relu(F.conv2d(x, w(pre + "conv.6.weight"), w(pre + "conv.6.bias")))
    _, C, T, Fb = x.shape
    flat = x.permute(0, 2, 1, 3).reshape(T, C * Fb)
    return linear(flat, w(pre + "out.weight"), w(pre + "out.bias"))


def visible(T):
    """Which keys each query may see (chunked_limited: chunks of right + 1 frames)."""
    m = torch.ones(T, T, dtype=torch.bool)
    if cfg["style"] == "chunked_limited":
        wd = cfg["att_right"] + 1
        k = cfg["att_left"] // wd
        for i in range(T):
            b = i // wd
            m[i] = False
            m[i, max(b - k, 0) * wd:min((b + 1) * wd, T)] = True
    return m


def attention(x, p):
    d, H = cfg["d"], cfg["heads"]
    hd = d // H
    T = x.shape[0]
    q = linear(x, w(p + "linear_q.weight"), opt(p + "linear_q.bias")).reshape(T, H, hd)
    k = linear(x, w(p + "linear_k.weight"), opt(p + "linear_k.bias")).reshape(T, H, hd)
    v = linear(x, w(p + "linear_v.weight"), opt(p + "linear_v.bias")).reshape(T, H, hd)
    u, vb = w(p + "pos_bias_u"), w(p + "pos_bias_v")  # (H, hd)
    # Sinusoid of the relative distance i - j.
    omega = torch.exp(-math.log(10000.0) * torch.arange(0, d, 2, dtype=torch.float64) / d)
    rel = torch.arange(T).reshape(T, 1) - torch.arange(T).reshape(1, T)  # (i, j)
    ang = rel.unsqueeze(-1).double() * omega  # (T, T, d/2)
    pe = torch.stack([torch.sin(ang), torch.cos(ang)], dim=-1).reshape(T, T, d)
    pp = (pe @ w(p + "linear_pos.weight").T).reshape(T, T, H, hd)
    ac = torch.einsum("ihe,jhe->hij", q + u, k)
    bd = torch.einsum("ihe,ijhe->hij", q + vb, pp)
    s = (ac + bd) / math.sqrt(hd)
    s = s.masked_fill(~visible(T), float("-inf"))
    prob = torch.softmax(s, dim=-1)
    out = torch.einsum("hij,jhe->ihe", prob, v).reshape(T, d)
    return linear(out, w(p + "linear_out.weight"), opt(p + "linear_out.bias"))


def conv_module(x, p):
    d, K = cfg["d"], cfg["kernel"]
    y = linear(x, w(p + "conv.pointwise1.weight").reshape(2 * d, d), opt(p + "conv.pointwise1.bias"))
    y = y[:, :d] * torch.sigmoid(y[:, d:])
    y = y.T.unsqueeze(0)  # (1, d, T)
    y = F.conv1d(F.pad(y, ((K - 1) // 2, (K - 1) // 2)), w(p + "conv.depthwise.weight"),
                 opt(p + "conv.depthwise.bias"), groups=d)
    if cfg["conv_norm"] == "batch_norm":
        y = F.batch_norm(y, w(p + "conv.bn.running_mean"), w(p + "conv.bn.running_var"),
                         w(p + "conv.bn.weight"), w(p + "conv.bn.bias"), training=False, eps=1e-5)
    else:
        y = F.layer_norm(y.transpose(1, 2), (d,), w(p + "conv.bn.weight"), w(p + "conv.bn.bias"),
                         1e-5).transpose(1, 2)
    y = F.silu(y)[0].T
    return linear(y, w(p + "conv.pointwise2.weight").reshape(d, d), opt(p + "conv.pointwise2.bias"))


def ffn(x, p, name):
    h = ln(x, p + "norm_" + name)
    h = F.silu(linear(h, w(p + name + ".linear1.weight"), opt(p + name + ".linear1.bias")))
    return x + 0.5 * linear(h, w(p + name + ".linear2.weight"), opt(p + name + ".linear2.bias"))


def encoder(mel):
    x = subsample(mel)
    if cfg["xscaling"]:
        x = x * math.sqrt(cfg["d"])
    for i in range(cfg["n_layers"]):
        p = f"enc.blocks.{i}."
        x = ffn(x, p, "ff1")
        x = x + attention(ln(x, p + "norm_attn"), p + "attn.")
        x = x + conv_module(ln(x, p + "norm_conv"), p)
        x = ffn(x, p, "ff2")
        x = ln(x, p + "norm_out")
    return x


def confidence(logits):
    pr = torch.softmax(logits, dim=0)
    h = -(pr * torch.log(pr + 1e-10)).sum().item()
    n = logits.shape[0]
    return 1.0 - h / math.log(n) if n > 1 else 1.0


def transducer(enc, tdt):
    H, V = cfg["H"], cfg["V"]
    lstm = torch.nn.LSTM(H, H, num_layers=2)
    with torch.no_grad():
        for j in range(2):
            getattr(lstm, f"weight_ih_l{j}").copy_(w(f"pred.lstm.{j}.Wx"))
            getattr(lstm, f"weight_hh_l{j}").copy_(w(f"pred.lstm.{j}.Wh"))
            getattr(lstm, f"bias_ih_l{j}").copy_(w(f"pred.lstm.{j}.bias"))
            getattr(lstm, f"bias_hh_l{j}").zero_()
    embed = w("pred.embed.weight")  # (V, H)
    proj = linear(enc, w("joint.enc.weight"), w("joint.enc.bias"))
    durations = cfg.get("durations", [])
    max_sym = cfg["max_symbols"]
    blank = V - 1
    state = (torch.zeros(2, 1, H), torch.zeros(2, 1, H))
    last, t, s, T = -1, 0, 0, enc.shape[0]
    out = []
    cache = None
    steps = 0
    while t < T and steps < 16 * (T + 64):
        steps += 1
        if cache is None:
            e = torch.zeros(1, 1, H) if last < 0 else embed[last].reshape(1, 1, H)
            with torch.no_grad():
                g, new_state = lstm(e, state)
            cache = (g.reshape(H), new_state)
        z = torch.relu(proj[t] + linear(cache[0], w("joint.pred.weight"), w("joint.pred.bias")))
        logits = linear(z, w("joint.out.weight"), w("joint.out.bias"))
        k = int(torch.argmax(logits[:V]))
        d = durations[int(torch.argmax(logits[V:]))] if tdt else 1
        if k != blank:
            out.append((k, t, d, confidence(logits[:V])))
            last, state, cache = k, cache[1], None
        if tdt:
            t += d
            s += 1
            if d != 0:
                s = 0
            elif max_sym > 0 and s >= max_sym:
                t, s = t + 1, 0
        else:
            if k != blank:
                s += 1
                if max_sym > 0 and s >= max_sym:
                    t, s = t + 1, 0
            else:
                t, s = t + 1, 0
    return out


def ctc(enc):
    logp = torch.log_softmax(linear(enc, w("head.ctc.weight").reshape(cfg["V"], cfg["d"]), w("head.ctc.bias")), dim=1)
    blank = cfg["V"] - 1
    out, prev = [], -1
    for t in range(enc.shape[0]):
        k = int(torch.argmax(logp[t]))
        if k != prev:
            prev = k
            if k != blank:
                out.append((k, t, 1, math.exp(logp[t, k].item())))
    return out


if "mel" in cfg:
    mel = torch.from_numpy(np.fromfile(f"{folder}/mel.f32", dtype=np.float32).astype(np.float64))
    enc = encoder(mel.reshape(cfg["mels"], -1))
    enc.numpy().astype(np.float32).tofile(f"{folder}/expected_enc.f32")
if "enc" in cfg:
    enc = torch.from_numpy(np.fromfile(f"{folder}/enc.f32", dtype=np.float32).astype(np.float64)).reshape(-1, cfg["d"])
    toks = ctc(enc) if cfg["head"] == "ctc" else transducer(enc, cfg["head"] == "tdt")
    np.array([[k, t, d] for k, t, d, _ in toks], dtype=np.int32).reshape(-1, 3).tofile(f"{folder}/expected_tokens.i32")
    np.array([c for *_, c in toks], dtype=np.float32).tofile(f"{folder}/expected_conf.f32")
