#!/usr/bin/env python3
"""Checks that no model family answers a failed computation with the model-loading status.

A family's run stages (graph allocation on the scheduler, graph computation) fail on the
backend: such a failure answers compute_stage's backend or out-of-memory status, never
TRANSCRIBE_ERR_GGUF_LOAD, which says a model file is unusable. The check reads the source files
of every folder below engine/ except the loaders (load.cpp, legacy.cpp, conformer_weights.cpp,
model.cpp), and fails (exit 1) for each `return TRANSCRIBE_ERR_GGUF_LOAD`
whose condition, or the block it ends, allocates or computes a graph, also through a variable
the condition tests (`const ggml_status cs = ...compute(...); if (cs != ...)`): the variable's
last assignment before the condition counts as part of it.

Usage: family_status.py [project root]
"""
import argparse
import os
import re
import sys

LOADERS = {"load.cpp", "legacy.cpp", "conformer_weights.cpp", "model.cpp"}
SKIP_FOLDERS = {"include"}
ANSWER = re.compile(r"\breturn\s+TRANSCRIBE_ERR_GGUF_LOAD\s*;")
COMPUTE = re.compile(r"ggml_backend_(?:sched_)?graph_compute|ggml_backend_sched_alloc_graph|"
                     r"(?<![\w.>])(?:lm_compute|lm_alloc|compute_status|compute_graph|reset_and_alloc|"
                     r"alloc_graph|compute)\s*\(")
# Answers of the loading status that stay for now, as (file, line text).
KEPT = set()


def code_only(text):
    """The text with comments and string literals blanked (line breaks kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def governing_span(code, pos):
    """Where the code that decides the return at pos begins: its own statement's head, or, for a
    return that stands alone, the block it ends (with that block's head). The span ends at pos."""
    start = max(code.rfind(";", 0, pos), code.rfind("}", 0, pos), code.rfind("{", 0, pos)) + 1
    if re.search(r"\b(if|else|for|while)\b", code[start:pos]):
        return start
    depth, i = 0, pos - 1
    while i >= 0:
        if code[i] == "}":
            depth += 1
        elif code[i] == "{":
            if depth == 0:
                break
            depth -= 1
        i -= 1
    j = i - 1
    while j >= 0 and code[j].isspace():
        j -= 1
    if j >= 0 and code[j] == ")":  # the block's head: back to its opening parenthesis
        depth = 0
        while j >= 0:
            if code[j] == ")":
                depth += 1
            elif code[j] == "(":
                depth -= 1
                if depth == 0:
                    break
            j -= 1
        return max(code.rfind(";", 0, j), code.rfind("}", 0, j), code.rfind("{", 0, j)) + 1
    return max(code.rfind(";", 0, i), code.rfind("}", 0, i), code.rfind("{", 0, i)) + 1


KEYWORDS = {"if", "else", "for", "while", "return", "const", "auto", "static_cast", "nullptr", "true", "false",
            "sizeof", "int", "bool"}
NAME = re.compile(r"[A-Za-z_]\w*")


def assignments_tested(code, head, head_start):
    """The statements that last assigned each variable the head names, between the end of the
    previous function (a closing brace at the start of a line) and head_start."""
    out = []
    begin = code.rfind("\n}", 0, head_start) + 1
    for name in sorted(set(NAME.findall(head)) - KEYWORDS):
        last = None
        for m in re.finditer(r"(?<![\w.>])" + name + r"\s*=(?!=)", code[begin:head_start]):
            last = m
        if last is not None:
            end = code.find(";", begin + last.end())
            out.append(code[begin + last.start():end if end >= 0 else len(code)])
    return out


def decides_on_computation(code, pos):
    """Whether the code that decides the return at pos allocates or computes a graph, itself or
    through a variable it tests."""
    start = governing_span(code, pos)
    head = code[start:pos]
    return bool(COMPUTE.search(head)) or any(COMPUTE.search(a) for a in assignments_tested(code, head, start))


def check(root):
    """['engine/<folder>/<file>:<line>: ...'] for every failed computation answering 4."""
    engine = os.path.join(root, "engine")
    problems = []
    for folder in sorted(os.listdir(engine)):
        path = os.path.join(engine, folder)
        if not os.path.isdir(path) or folder in SKIP_FOLDERS:
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith((".cpp", ".hpp")) or name in LOADERS:
                continue
            with open(os.path.join(path, name), encoding="utf-8") as f:
                text = f.read()
            lines = text.split("\n")
            code = code_only(text)
            for m in ANSWER.finditer(code):
                if not decides_on_computation(code, m.start()):
                    continue
                line = code.count("\n", 0, m.start())
                before = lines[line - 1].strip() if line > 0 else ""
                if (f"{folder}/{name}", before) in KEPT:
                    continue
                problems.append(f"engine/{folder}/{name}:{line + 1}: a failed computation answers "
                                "TRANSCRIBE_ERR_GGUF_LOAD (use compute_stage)")
    return problems


def main():
    parser = argparse.ArgumentParser(description="Checks that no model family answers a failed computation with the model-loading status.")
    parser.add_argument("root", nargs="?", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="the project root (default: the one holding this tool)")
    root = parser.parse_args().root
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} failed computation(s) answer the model-loading status")
        return 1
    print("no failed computation answers the model-loading status")
    return 0


if __name__ == "__main__":
    sys.exit(main())
