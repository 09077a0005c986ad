"""References for the engine tokenizer.

sentencepiece DIR: trains a tiny unigram model with byte fallback by Debian's spm_train, then
  writes DIR/pieces.txt ("<hex piece> <type>" per id, types as in GGUF: 1 normal, 2 unknown,
  3 control, 4 user-defined, 5 unused, 6 byte) and DIR/cases.txt ("<ids> | <hex of
  SentencePieceProcessor.decode(ids)>") for encoded sentences and random piece sequences.
bpe DIR: trains byte-level BPE merges on a small corpus and encodes texts with the textbook
  GPT-2 algorithm (bytes-to-unicode map, lowest-ranked pair merged everywhere until none is
  left) after splitting by each published pattern. Writes DIR/vocab.txt, DIR/merges.txt (hex
  lines) and DIR/cases_<pattern>.txt ("<hex text> <ids>").
"""
import collections
import os
import random
import subprocess
import sys

import regex

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from unicode_oracle import ALPHABET, PATTERNS, random_codepoint  # noqa: E402

WORDS = ("the quick brown fox jumps over lazy dogs while we're talking about speech "
         "recognition models and tokenizers it's 2024 numbers 12345 and 678 Grüße aus "
         "München straße über Äpfel naïve café déjà vu I'll they've you'd she'll "
         "dictation shortcut pill window history dictionary").split()


def corpus(rng, lines):
    out = []
    for _ in range(lines):
        n = rng.randrange(3, 14)
        line = " ".join(rng.choice(WORDS) for _ in range(n))
        if rng.random() < 0.3:
            line = line.capitalize() + rng.choice([".", "!", "?", ",", " ..."])
        out.append(line)
    return out


def piece_type(sp, i):
    if sp.is_control(i):
        return 3
    if sp.is_unknown(i):
        return 2
    if sp.is_unused(i):
        return 5
    if sp.is_byte(i):
        return 6
    return 1


def sentencepiece_cases(d):
    import sentencepiece as spm
    rng = random.Random(105)
    with open(os.path.join(d, "corpus.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(corpus(rng, 600)) + "\n")
    subprocess.run(["spm_train", "--input=" + os.path.join(d, "corpus.txt"),
                    "--model_prefix=" + os.path.join(d, "m"), "--vocab_size=400",
                    "--model_type=unigram", "--byte_fallback=true", "--character_coverage=1.0",
                    "--num_threads=1", "--minloglevel=2"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sp = spm.SentencePieceProcessor(model_file=os.path.join(d, "m.model"))
    n = sp.get_piece_size()
    with open(os.path.join(d, "pieces.txt"), "w", encoding="ascii") as f:
        for i in range(n):
            f.write((sp.id_to_piece(i).encode("utf-8").hex() or "-") + " " + str(piece_type(sp, i)) + "\n")
    normal = [i for i in range(n) if piece_type(sp, i) == 1]
    texts = corpus(rng, 40) + ["unseen: \u4e2d\u6587 \U0001f600 \u00e6\u00f8\u00e5 \t tab", "  two  spaces  ",
                                "Zeilen\numbruch", "x", "\u00e9\u00e9\u00e9 \u0301"]
    with open(os.path.join(d, "cases.txt"), "w", encoding="ascii") as f:
        for t in texts:
            ids = sp.encode(t)
            f.write(" ".join(map(str, ids)) + " | " + sp.decode(ids).encode("utf-8").hex() + "\n")
        for _ in range(40):
            ids = [rng.choice(normal) for _ in range(rng.randrange(1, 12))]
            f.write(" ".join(map(str, ids)) + " | " + sp.decode(ids).encode("utf-8").hex() + "\n")


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("\xa1"), ord("\xac") + 1)) + \
        list(range(ord("\xae"), ord("\xff") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, map(chr, cs)))


BYTE_CHAR = bytes_to_unicode()


def to_byte_level(text):
    return "".join(BYTE_CHAR[b] for b in text.encode("utf-8"))


def train_merges(words, count):
    freq = collections.Counter(tuple(to_byte_level(w)) for w in words)
    merges = []
    for _ in range(count):
        pairs = collections.Counter()
        for word, c in freq.items():
            for a, b in zip(word, word[1:]):
                pairs[(a, b)] += c
        if not pairs:
            break
        best = max(sorted(pairs), key=lambda p: pairs[p])
        merges.append(best)
        merged = collections.Counter()
        for word, c in freq.items():
            out, i = [], 0
            while i < len(word):
                if i + 1 < len(word) and (word[i], word[i + 1]) == best:
                    out.append(word[i] + word[i + 1])
                    i += 2
                else:
                    out.append(word[i])
                    i += 1
            merged[tuple(out)] += c
        freq = merged
    return merges


def bpe(word, ranks):
    parts = list(word)
    while len(parts) > 1:
        pairs = [(ranks.get((a, b)), i) for i, (a, b) in enumerate(zip(parts, parts[1:]))]
        pairs = [p for p in pairs if p[0] is not None]
        if not pairs:
            break
        best = min(pairs)[0]
        first, second = next((parts[i], parts[i + 1]) for r, i in pairs if r == best)
        out, i = [], 0
        while i < len(parts):
            if i + 1 < len(parts) and parts[i] == first and parts[i + 1] == second:
                out.append(first + second)
                i += 2
            else:
                out.append(parts[i])
                i += 1
        parts = out
    return parts


def bpe_cases(d):
    rng = random.Random(1105)
    lines = corpus(rng, 300)
    words = [m.group() for line in lines for m in regex.finditer(PATTERNS["gpt2"], line)]
    merges = train_merges(words, 160)
    ranks = {m: i for i, m in enumerate(merges)}
    vocab = [BYTE_CHAR[b] for b in range(256)] + [a + b for a, b in merges]
    ids = {}
    for i, piece in enumerate(vocab):
        ids.setdefault(piece, i)
    with open(os.path.join(d, "vocab.txt"), "w", encoding="ascii") as f:
        f.write("".join(p.encode("utf-8").hex() + "\n" for p in vocab))
    with open(os.path.join(d, "merges.txt"), "w", encoding="ascii") as f:
        f.write("".join((a + " " + b).encode("utf-8").hex() + "\n" for a, b in merges))
    texts = corpus(rng, 60)
    for _ in range(80):
        n = rng.randrange(1, 30)
        texts.append("".join(random_codepoint(rng) if rng.random() < 0.05 else rng.choice(ALPHABET + WORDS)
                             for _ in range(n)))
    for name, pattern in PATTERNS.items():
        rx = regex.compile(pattern)
        with open(os.path.join(d, "cases_" + name + ".txt"), "w", encoding="ascii") as f:
            for t in texts:
                out = []
                for m in rx.finditer(t):
                    out += [ids[p] for p in bpe(to_byte_level(m.group()), ranks)]
                f.write(t.encode("utf-8").hex() + " " + " ".join(map(str, out)) + "\n")


if __name__ == "__main__":
    mode, d = sys.argv[1], sys.argv[2]
    sentencepiece_cases(d) if mode == "sentencepiece" else bpe_cases(d)
