# Reference for the SenseVoice encoder and its CTC head, from the textbook definitions: four
# query rows in front of the stacked features, scaled by sqrt(d_model) plus sinusoidal positions
# (positions 1.., sin half then cos half), SANM layers (LayerNorm eps 1e-12, joint q/k/v, FSMN
# memory = centred depthwise convolution of the values plus the values, scaled dot-product
# attention with an additive key mask, ReLU feed-forward), LayerNorms, a linear head and
# log-softmax; then greedy CTC (blank 0, repeats collapsed, ties to the lower id).
# Usage: oracle_sensevoice.py <folder> [...]. Each folder holds cfg.json, the weights as
# <name>.f32 (ggml order) and feats.f32 (B x T_max x d_input); writes expected_lp.f32
# (B x (T_max + 4) x V) and expected_ids_<b>.i32.
import json
import math
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_default_dtype(torch.float64)


def main(folder):
    cfg = json.load(open(f"{folder}/cfg.json"))
    shapes = cfg["shapes"]

    def w(name):
        a = np.fromfile(f"{folder}/{name}.f32", dtype=np.float32).astype(np.float64)
        return torch.from_numpy(a.reshape(list(reversed(shapes[name]))))

    d, H, K, din = cfg["d_model"], cfg["heads"], cfg["kernel"], cfg["d_input"]
    lengths = cfg["lengths"]  # feature frames per utterance
    B, T = len(lengths), max(lengths)
    feats = torch.from_numpy(np.fromfile(f"{folder}/feats.f32", dtype=np.float32).astype(np.float64))
    feats = feats.reshape(B, T, din)

    def ln(t, p):
        return F.layer_norm(t, (t.shape[-1],), w(p + ".weight"), w(p + ".bias"), 1e-12)

    def layer(x, p, valid, residual):
        n = ln(x, p + ".norm_attn")
        qkv = n @ w(p + ".attn.qkv.weight").T + w(p + ".attn.qkv.bias")
        q, k, v = qkv[:, :d], qkv[:, d:2 * d], qkv[:, 2 * d:]
        vin = v * valid[:, None]
        mem = F.conv1d(vin.T[None], w(p + ".attn.fsmn.weight").reshape(d, 1, K), padding=(K - 1) // 2,
                       groups=d)[0].T + v
        dh = d // H
        L = x.shape[0]
        qh, kh, vh = (t.reshape(L, H, dh).transpose(0, 1) for t in (q, k, v))
        s = qh @ kh.transpose(1, 2) / math.sqrt(dh)
        s = s.masked_fill(valid[None, None, :] == 0, float("-inf"))
        ctx = (torch.softmax(s, dim=-1) @ vh).transpose(0, 1).reshape(L, d)
        a = ctx @ w(p + ".attn.out.weight").T + w(p + ".attn.out.bias") + mem
        if residual:
            a = x + a
        m = ln(a, p + ".norm_ffn")
        h = torch.relu(m @ w(p + ".ffn.fc1.weight").T + w(p + ".ffn.fc1.bias"))
        return a + h @ w(p + ".ffn.fc2.weight").T + w(p + ".ffn.fc2.bias")

    half = din // 2
    inv = [math.exp(-i * math.log(10000.0) / (half - 1)) for i in range(half)]
    Tp = T + 4
    pe = torch.zeros(Tp, din)
    for r in range(Tp):
        for i in range(half):
            pe[r, i] = math.sin((r + 1) * inv[i])
            pe[r, half + i] = math.cos((r + 1) * inv[i])

    emb = w("enc.embed.weight")
    rows = [cfg["lid"], 1, 2, cfg["textnorm"]]
    out = np.zeros((B, Tp, cfg["V"]), dtype=np.float32)
    for b in range(B):
        x = torch.cat([emb[rows], feats[b]], 0) * math.sqrt(d) + pe
        valid = torch.zeros(Tp)
        valid[: lengths[b] + 4] = 1
        x = layer(x, "enc.encoders0.0", valid, False)
        for i in range(cfg["n_blocks"] - 1):
            x = layer(x, f"enc.encoders.{i}", valid, True)
        x = ln(x, "enc.after_norm")
        for i in range(cfg["tp_blocks"]):
            x = layer(x, f"enc.tp_encoders.{i}", valid, True)
        x = ln(x, "enc.tp_norm")
        lp = torch.log_softmax(x @ w("ctc.head.weight").T + w("ctc.head.bias"), dim=-1)
        out[b] = lp.numpy().astype(np.float32)
        ids, prev = [], -1
        for t in range(lengths[b] + 4):
            best = int(np.argmax(lp[t].numpy()))  # first maximum: ties go to the lower id
            if best != prev and best != 0:
                ids.append(best)
            prev = best
        np.array(ids, dtype=np.int32).tofile(f"{folder}/expected_ids_{b}.i32")
    out.tofile(f"{folder}/expected_lp.f32")


for f in sys.argv[1:]:
    main(f)
