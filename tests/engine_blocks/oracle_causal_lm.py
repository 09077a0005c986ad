# Reference for the causal language-model blocks, from the textbook definitions: RMSNorm,
# rotary embedding in the NeoX pairing (dimension i turns with i + head_dim/2), grouped-query
# attention (query head j reads key/value head j // (n_head / n_head_kv)) under a causal mask,
# and a SwiGLU MLP; every step recomputes the full causal pass (no cache).
# Usage: oracle_causal_lm.py <folder> <case> [...]; each folder holds <name>.npy and cfg.json.
import json
import sys

import numpy as np


def main(folder, case):
    cfg = json.load(open(f"{folder}/cfg.json"))

    def load(name):
        return np.load(f"{folder}/{name}.npy").astype(np.float64)

    def save(name, a):
        np.save(f"{folder}/expected_{name}.npy", np.ascontiguousarray(a, dtype=np.float32))

    H, Hkv, hd = cfg["n_head"], cfg["n_head_kv"], cfg["head_dim"]
    eps, base = cfg["eps"], cfg["base"]
    qk_norm = cfg.get("qk_norm", False)

    def rms(x, w):
        return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w

    def rope(t, pos):  # t (T, heads, hd)
        half = hd // 2
        inv = base ** (-np.arange(half) * 2.0 / hd)
        ang = pos[:, None] * inv[None, :]  # (T, half)
        c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
        a, b = t[..., :half], t[..., half:]
        return np.concatenate([a * c - b * s, a * s + b * c], axis=-1)

    def layer(x, pos, p):  # x (T, n_embd), causal over the T tokens
        T = x.shape[0]
        h = rms(x, load(f"{p}norm_attn"))
        q = (h @ load(f"{p}attn_q").T).reshape(T, H, hd)
        k = (h @ load(f"{p}attn_k").T).reshape(T, Hkv, hd)
        v = (h @ load(f"{p}attn_v").T).reshape(T, Hkv, hd)
        if qk_norm:
            q = rms(q, load(f"{p}attn_q_norm"))
            k = rms(k, load(f"{p}attn_k_norm"))
        q, k = rope(q, pos), rope(k, pos)
        g = H // Hkv
        out = np.zeros((T, H, hd))
        for j in range(H):
            s = q[:, j] @ k[:, j // g].T / np.sqrt(hd)  # (T, T)
            s = np.where(np.tril(np.ones((T, T))) > 0, s, -np.inf)
            pr = np.exp(s - s.max(-1, keepdims=True))
            pr /= pr.sum(-1, keepdims=True)
            out[:, j] = pr @ v[:, j // g]
        x1 = x + out.reshape(T, H * hd) @ load(f"{p}attn_o").T
        h2 = rms(x1, load(f"{p}norm_ffn"))
        gu = h2 @ load(f"{p}ffn_gate_up").T
        n_ff = gu.shape[-1] // 2
        gate, up = gu[:, :n_ff], gu[:, n_ff:]
        m = gate / (1 + np.exp(-gate)) * up
        return x1 + m @ load(f"{p}ffn_down").T, k, v

    if case == "layer":
        x = load("x").reshape(-1, cfg["n_embd"])
        y, k, v = layer(x, np.arange(x.shape[0], dtype=np.float64), "")
        save("y", y)
        save("k", k)
        save("v", v)
    elif case == "greedy":
        emb = load("tok_emb")  # (vocab, n_embd)
        head = load("out_w")   # (vocab, n_embd)
        eos, max_new, n_ctx = cfg["eos"], cfg["max_new"], cfg["n_ctx"]
        results = []
        for prompt, first in zip(cfg["prompts"], cfg["first"]):
            # The prompt fills positions 0 … P-1, `first` is fed at P; step k emits the token
            # after it and ends on eos, on max_new outputs, or when P + k + 1 > n_ctx.
            seq = list(prompt) + [first]
            out = []
            k = 0
            while first != eos:
                k += 1
                x = emb[seq]
                for l in range(cfg["n_layer"]):
                    x, _, _ = layer(x, np.arange(len(seq), dtype=np.float64), f"l{l}.")
                t = int(np.argmax(x[-1] @ head.T))
                out.append(t)
                seq.append(t)
                if t == eos or len(out) >= max_new or len(prompt) + k + 1 > n_ctx:
                    break
            results.append(out)
        width = max(1, max(len(r) for r in results))
        save("tokens", np.array([r + [-1] * (width - len(r)) for r in results], dtype=np.float64))


for i in range(1, len(sys.argv), 2):
    main(sys.argv[i], sys.argv[i + 1])
