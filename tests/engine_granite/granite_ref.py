# The parts both Granite references share, from the textbook definitions in float64: the weights
# read from <folder>/<name>.f32 in ggml order, linear maps, LayerNorm, and one conformer layer
# (half-step feed-forward modules, self-attention within blocks of context_size frames with Shaw
# relative-position embeddings, the convolution module with GLU, depthwise convolution, batch
# norm and SiLU, a final LayerNorm); the decoders' RMSNorm and rotary positions in the
# rotate-half pairing; and the stacking of mel frames in pairs that feeds the encoder. `sep`
# joins a sub-layer's names: "." ("ff1.up") for the autoregressive family, "_" ("ff1_up") for
# the non-autoregressive one.
import math

import numpy as np
import torch
import torch.nn.functional as F


class Reference:
    def __init__(self, folder, cfg, sep):
        self.folder, self.shapes, self.sep = folder, cfg["shapes"], sep
        self.H, self.L, self.P = cfg["enc_heads"], cfg["context"], cfg["max_pos_emb"]

    def w(self, name):
        a = np.fromfile(f"{self.folder}/{name}.f32", dtype=np.float32).astype(np.float64)
        return torch.from_numpy(a.reshape(list(reversed(self.shapes[name]))))

    def linear(self, x, p):
        return x @ self.w(p + ".weight").T + self.w(p + ".bias")

    def ln(self, x, p, eps=1e-5):
        return F.layer_norm(x, (x.shape[-1],), self.w(p + ".weight"), self.w(p + ".bias"), eps)

    def sub(self, p, a, b):
        return p + a + self.sep + b

    def block_attention(self, x, p):
        H, L, P, w = self.H, self.L, self.P, self.w
        T, D = x.shape
        d = D // H
        h = self.ln(x, p + "norm_attn")
        n_blocks = (T + L - 1) // L
        hp = torch.zeros(n_blocks * L, D)
        hp[:T] = h
        q = hp @ w(self.sub(p, "attn", "q.weight")).T
        kv = hp @ w(self.sub(p, "attn", "kv.weight")).T
        k, v = kv[:, :D], kv[:, D:]
        table = w(self.sub(p, "attn", "rel_pos_emb.weight"))  # (2P+1, d)
        idx = torch.tensor([[P + max(-L, min(L, i - j)) for j in range(L)] for i in range(L)])
        R = table[idx]  # (L_i, L_j, d)
        out = torch.zeros(n_blocks * L, D)
        rem = T - L * (n_blocks - 1)
        for b in range(n_blocks):
            s = slice(b * L, (b + 1) * L)
            qb, kb, vb = (t[s].view(L, H, d).transpose(0, 1) for t in (q, k, v))  # (H, L, d)
            content = qb @ kb.transpose(1, 2)
            position = torch.einsum("hid,ijd->hij", qb, R)
            scores = (content + position) / math.sqrt(d)
            if b == n_blocks - 1 and rem < L:
                scores[:, :, rem:] = float("-inf")
            out[s] = (torch.softmax(scores, dim=-1) @ vb).transpose(0, 1).reshape(L, D)
        return self.linear(out[:T], self.sub(p, "attn", "out"))

    def conv_module(self, x, p):
        w, c = self.w, lambda n: self.sub(p, "conv", n)
        C = w(c("bn.weight")).shape[0]
        y = self.ln(x, p + "norm_conv")
        y = y @ w(c("pointwise1.weight"))[:, :, 0].T + w(c("pointwise1.bias"))
        y = y[:, :C] * torch.sigmoid(y[:, C:])
        K = w(c("depthwise.weight")).shape[-1]
        y = F.conv1d(y.T[None], w(c("depthwise.weight")), padding=(K - 1) // 2, groups=C)[0].T
        y = (y - w(c("bn.running_mean"))) / torch.sqrt(w(c("bn.running_var")) + 1e-5)
        y = F.silu(y * w(c("bn.weight")) + w(c("bn.bias")))
        return y @ w(c("pointwise2.weight"))[:, :, 0].T + w(c("pointwise2.bias"))

    def ffn(self, x, p, n):
        up = self.linear(self.ln(x, p + f"norm_{n}"), self.sub(p, n, "up"))
        return 0.5 * self.linear(F.silu(up), self.sub(p, n, "down"))

    def layer(self, x, p):
        x = x + self.ffn(x, p, "ff1")
        x = x + self.block_attention(x, p)
        x = x + self.conv_module(x, p)
        x = x + self.ffn(x, p, "ff2")
        return self.ln(x, p + "norm_post")


def stack_frames(mel, bins):
    """Rows of two consecutive log-mel frames, all bins of frame 2t then all of frame 2t + 1, from
    the front end's output `mel` (bins rows of one value per frame); an odd last frame is dropped."""
    mel = torch.from_numpy(mel.astype(np.float64).reshape(bins, -1))
    frames = mel.shape[1] - mel.shape[1] % 2
    return torch.cat([mel[:, 0:frames:2].T, mel[:, 1:frames:2].T], dim=1)


def rms(x, wt, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * wt


def rope(t, pos, hd, base):
    half = hd // 2
    inv = base ** (-torch.arange(half, dtype=torch.float64) * 2.0 / hd)
    a = pos[:, None].double() * inv[None, :]
    c, s = torch.cos(a)[:, None, :], torch.sin(a)[:, None, :]
    x1, x2 = t[..., :half], t[..., half:]
    return torch.cat([x1 * c - x2 * s, x1 * s + x2 * c], dim=-1)
