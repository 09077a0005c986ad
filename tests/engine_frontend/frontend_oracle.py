"""Textbook references for the engine's audio front ends, on NumPy's FFT.

mel SAMPLES OUT key=value...: log-mel features (band-major float32) of the float32 samples,
  from the published Slaney mel scale (linear below 1000 Hz at 200/3 Hz per mel, logarithmic
  above with step ln(6.4)/27) and area-normalised triangular filters.
fbank SAMPLES OUT key=value...: Kaldi-style log filter-bank energies (mel = 2595 log10(1 + f/700),
  the HTK scale) with low-frame-rate stacking, frame after frame.
"""
import sys

import numpy as np


def slaney_hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    lin = f / (200.0 / 3.0)
    log = 15.0 + np.log(np.maximum(f, 1e-300) / 1000.0) / (np.log(6.4) / 27.0)
    return np.where(f >= 1000.0, log, lin)


def slaney_mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    lin = m * (200.0 / 3.0)
    log = 1000.0 * np.exp((m - 15.0) * (np.log(6.4) / 27.0))
    return np.where(m >= 15.0, log, lin)


def slaney_filters(sr, n_fft, n_mels, fmin, fmax):
    freqs = np.fft.rfftfreq(n_fft, 1.0 / sr)
    mels = np.linspace(slaney_hz_to_mel(fmin), slaney_hz_to_mel(fmax), n_mels + 2)
    hz = slaney_mel_to_hz(mels)
    fdiff = np.diff(hz)
    ramps = hz[:, None] - freqs[None, :]
    weights = np.zeros((n_mels, freqs.size))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0.0, np.minimum(lower, upper))
    return weights * (2.0 / (hz[2:n_mels + 2] - hz[:n_mels]))[:, None]


def hann(win, periodic):
    return np.hanning(win + 1)[:-1] if periodic else np.hanning(win)


def mel(x, cfg):
    sr, n_mels, n_fft = int(cfg["sample_rate"]), int(cfg["num_mels"]), int(cfg["n_fft"])
    win, hop, pre = int(cfg["win_length"]), int(cfg["hop_length"]), float(cfg["pre_emphasis"])
    pad, norm = cfg["pad_mode"], cfg["normalize"]
    x = x.astype(np.float64)
    y = x.copy()
    if pre != 0.0:
        y[1:] = x[1:] - np.float64(np.float32(pre)) * x[:-1]
    n, half = x.size, n_fft // 2
    if pad == "none":
        frames = (n - win) // hop + 1
        s = np.concatenate([y, np.zeros(n_fft - win)])
    else:
        frames = n // hop + 1
        s = np.pad(y, half, mode="constant" if pad == "constant" else "reflect")
    w = np.zeros(n_fft)
    off = (n_fft - win) // 2
    w[off:off + win] = hann(win, cfg["window"] == "hann_periodic")
    spec = np.stack([np.fft.rfft(s[t * hop:t * hop + n_fft] * w) for t in range(frames)])
    power = np.abs(spec) ** 2
    fb = slaney_filters(sr, n_fft, n_mels, float(cfg["f_min"]), float(cfg["f_max"]))
    energy = fb @ power.T  # [mels, frames]
    floor = float(cfg.get("log_floor", 0))
    if norm in ("per_utterance", "global"):
        v = np.log10(np.maximum(energy, 1e-10))[:, :-1]
        top = v.max() if norm == "per_utterance" else float(cfg["global_log_mel_max"])
        return (np.maximum(v, top - 8.0) + 4.0) / 4.0
    v = np.log(np.maximum(energy, floor)) if floor > 0 else np.log(energy + 2.0 ** -24)
    if norm == "none":
        if pad != "none":
            v[:, n // hop:] = 0.0
        return v
    valid = frames - 1 if pad == "constant" else frames
    mu = v[:, :valid].mean(axis=1, keepdims=True)
    sd = v[:, :valid].std(axis=1, ddof=1, keepdims=True)
    out = v.copy()
    out[:, :valid] = (v[:, :valid] - mu) / (sd + 1e-5)
    if pad == "constant":
        out[:, -1] = 0.0
    return out


def htk_mel(f):
    return 2595.0 * np.log10(1.0 + np.asarray(f, dtype=np.float64) / 700.0)


def fbank(x, cfg):
    sr, n_mels, win = int(cfg["sample_rate"]), int(cfg["num_mels"]), int(cfg["win_length"])
    hop, lfr_m, lfr_n = int(cfg["hop_length"]), int(cfg["lfr_m"]), int(cfg["lfr_n"])
    scale = 32768.0 if cfg["upscale_samples"] == "1" else 1.0
    n_fft = 1
    while n_fft < win:
        n_fft *= 2
    freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    edges = htk_mel(20.0) + np.arange(n_mels + 2) * (htk_mel(sr / 2) - htk_mel(20.0)) / (n_mels + 1)
    fm = htk_mel(freqs)
    banks = np.zeros((n_mels, freqs.size))
    for m in range(n_mels):
        lo, c, hi = edges[m], edges[m + 1], edges[m + 2]
        # straight lines in Hz between the mel-spaced edges
        lo_hz, c_hz, hi_hz = (700.0 * (10.0 ** (e / 2595.0) - 1.0) for e in (lo, c, hi))
        inside = (fm > lo) & (fm < hi)
        rise = (freqs - lo_hz) / (c_hz - lo_hz)
        fall = (hi_hz - freqs) / (hi_hz - c_hz)
        banks[m] = np.where(inside, np.where(freqs <= c_hz, rise, fall), 0.0)
    frames = (x.size - win) // hop + 1
    window = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(win) / (win - 1))
    rows = []
    for t in range(frames):
        a = x[t * hop:t * hop + win].astype(np.float64) * scale
        a = a - a.mean()
        a = np.concatenate([[a[0] * (1 - 0.97)], a[1:] - 0.97 * a[:-1]])
        p = np.abs(np.fft.rfft(a * window, n_fft)) ** 2
        rows.append(np.log(np.maximum(banks @ p, 1.1920929e-7)))
    rows = np.array(rows)
    n_out = -(-frames // lfr_n)
    left = (lfr_m - 1) // 2
    out = []
    for i in range(n_out):
        idx = np.clip(i * lfr_n - left + np.arange(lfr_m), 0, frames - 1)
        out.append(rows[idx].reshape(-1))
    return np.array(out)


if __name__ == "__main__":
    mode, src, dst = sys.argv[1:4]
    cfg = dict(arg.split("=", 1) for arg in sys.argv[4:])
    x = np.fromfile(src, dtype=np.float32)
    result = mel(x, cfg) if mode == "mel" else fbank(x, cfg)
    result.astype(np.float32).tofile(dst)
