"""Reference for the engine's code-point classes and word splitters, on the regex module.

classes FLAGS_BIN: FLAGS_BIN holds the engine's uint16 flag word of every code point
  U+0000..U+10FFFF; each is compared with the General Category group and White_Space property
  that regex reports. The module's data is Unicode 15.0: the characters added in 15.1 are
  checked separately against their known classes.
splits OUT: writes random texts and their pieces under the published gpt2, qwen2 and granite
  split patterns, as lines "text <hex>" and "<name> <end positions in code points>".
"""
import random
import sys

import numpy as np
import regex

GROUPS = [
    (0x0001, r"\p{Cn}"), (0x0002, r"\p{N}"), (0x0004, r"\p{L}"), (0x0008, r"\p{Z}"),
    (0x0010, r"\p{M}"), (0x0020, r"\p{P}"), (0x0040, r"\p{S}"), (0x0080, r"[\p{Cc}\p{Cf}\p{Cs}\p{Co}]"),
]
WHITESPACE = 0x0100
LIMIT = 0x110000

# Characters new in Unicode 15.1 (Cn in 15.0): CJK Extension I, the ideographic description
# characters U+2FFC..U+2FFF and the CJK stroke U+31EF.
ADDED_15_1 = {cp: 0x0004 for cp in range(0x2EBF0, 0x2EE5E)}
ADDED_15_1.update({cp: 0x0040 for cp in list(range(0x2FFC, 0x3000)) + [0x31EF]})


def classes(path):
    ours = np.fromfile(path, dtype=np.uint16)
    assert ours.size == LIMIT, f"expected {LIMIT} flag words, got {ours.size}"
    expected = np.zeros(LIMIT, dtype=np.uint16)
    everything = "".join(chr(cp) for cp in range(LIMIT))
    for bit, pattern in GROUPS:
        for m in regex.finditer(pattern + "+", everything):
            expected[m.start():m.end()] |= bit
    for m in regex.finditer(r"\p{White_Space}+", everything):
        expected[m.start():m.end()] |= WHITESPACE
    for cp, bit in ADDED_15_1.items():
        assert expected[cp] == 0x0001, f"U+{cp:04X} is already assigned in the regex data"
        expected[cp] = bit
    bad = np.nonzero(ours != expected)[0]
    for cp in bad[:20]:
        print(f"U+{cp:04X}: engine 0x{ours[cp]:04X}, reference 0x{expected[cp]:04X}")
    if bad.size:
        print(f"{bad.size} code points differ")
        return 1
    return 0


CONTRACTIONS = r"'s|'t|'re|'ve|'m|'ll|'d"
PATTERNS = {
    "gpt2": CONTRACTIONS + r"| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+",
    "qwen2": r"(?i:" + CONTRACTIONS + r")|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
             r"|\s*[\r\n]+|\s+(?!\S)|\s+",
    "granite": r"(?i:" + CONTRACTIONS + r")|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+"
               r"|\s*[\r\n]+|\s+(?!\S)|\s+",
}

# Characters that exercise every rule: contraction letters in both cases, digits of several
# scripts, apostrophes, every kind of white space, marks, symbols, CJK, emoji, unassigned.
ALPHABET = list("sStTdDmMrReEvVlLaAbxyzHI") + list("0123456789") + ["'"] * 6 + [" "] * 10 + \
    list("\t\r\n\x0b\x0c") + ["\u00a0", "\u2028", "\u3000", "\u0085", "\u1680"] + \
    list("!?.,;:-_()[]{}\"#$%&*+/<=>@\\^`|~") + \
    ["\u0301", "\u0663", "\u00bd", "\u2167", "\u00e9", "\u00df", "\u4e2d", "\u6587", "\u00ad",
     "\u0378", "\U0001f600", "\U0001d400", "\u200b", "\u2013", "\u00ab", "\u20ac", "\ue000"]


def random_codepoint(rng):
    while True:
        cp = rng.randrange(LIMIT)
        # Surrogates cannot be UTF-8; U+017F folds to s under the pattern's case-insensitive
        # contractions (the engine folds ASCII only); 15.1 additions are unknown to regex.
        if 0xD800 <= cp <= 0xDFFF or cp == 0x17F or cp in ADDED_15_1:
            continue
        return chr(cp)


def splits(path):
    rng = random.Random(1151)
    compiled = {name: regex.compile(p) for name, p in PATTERNS.items()}
    with open(path, "w", encoding="ascii") as out:
        for case in range(3000):
            n = rng.randrange(0, 24)
            text = "".join(random_codepoint(rng) if rng.random() < 0.08 else rng.choice(ALPHABET)
                           for _ in range(n))
            out.write("text " + text.encode("utf-8").hex() + "\n")
            for name, rx in compiled.items():
                ends = [m.end() for m in rx.finditer(text)]
                assert "".join(m.group() for m in rx.finditer(text)) == text
                out.write(name + " " + " ".join(map(str, ends)) + "\n")
    return 0


if __name__ == "__main__":
    mode, arg = sys.argv[1], sys.argv[2]
    sys.exit(classes(arg) if mode == "classes" else splits(arg))
