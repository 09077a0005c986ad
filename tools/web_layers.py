#!/usr/bin/env python3
"""Checks the import layering of the front end's folders (web/src/<folder>/).

The folders stand in the layers of LAYERS, bottom first; a file may import from its own folder
and from the folders below it. The files directly in web/src (the pages' entry points) stand
above every layer. Fails (exit 1) when a folder of web/src is not declared or a declared folder
is missing, when a file imports from a folder above its own or from an undeclared one, or when
the files' imports form a cycle (type-only imports included).

Tests (*.test.ts, *.test.tsx) and their helpers (*.test-support.ts) sit beside the code they
test but stand above every layer, as the core's tests/ folder does: their imports are not
checked against the layers, only for cycles.

Usage: web_layers.py [project root]
"""
import argparse
import os
import re
import sys

# Bottom first.
LAYERS = [
    "perf",  # timing marks
    "i18n",  # locale and text tables
    "bridge",  # the command channel to the core
    "storage",  # stored values
    "theme",  # colours of the theme
    "styles",  # style sheets
    "wipe",  # the text wipe
    "errors",  # failure texts
    "net",  # fetch, service address, build facts
    "notices",  # the notice store and its views
    "providers",  # provider presets and model discovery
    "llm",  # the chat route of language-model requests
    "catalog",  # the service's model catalogue
    "account",  # sign-in and the account
    "textActions",  # text-action state
    "settings",  # the settings document, its defaults and repair
    "dictation",  # the dictation controller and readiness
    "titles",  # dictation titles
    "dictionary",  # the personal dictionary and its learning
    "screens",  # the screens
    "pill",  # the status window
    "roots",  # the windows' roots
]
ENTRY = "(entry)"
SOURCES = (".ts", ".tsx")
IMPORT = re.compile(
    r"""(?:^|[^\w$.])(?:(?:import|export)\b[^'";]*?\bfrom|import)\s*['"](\.{1,2}/[^'"]*)['"]"""
    r"""|(?:^|[^\w$.])import\s*\(\s*['"](\.{1,2}/[^'"]*)['"]\s*\)""",
    re.M,
)


def is_test(name):
    return ".test." in name or ".test-support." in name


def imports(text):
    """[(line, specifier)] of the relative imports of a source text."""
    out = []
    for m in IMPORT.finditer(text):
        spec = m.group(1) or m.group(2)
        out.append((text.count("\n", 0, m.start(1) if m.group(1) else m.start(2)) + 1, spec))
    return out


def resolve(folder, spec):
    """The file a relative specifier names, or None when there is none."""
    base = os.path.normpath(os.path.join(folder, spec))
    for candidate in (base, *(base + e for e in SOURCES), *(os.path.join(base, "index" + e) for e in SOURCES)):
        if os.path.isfile(candidate):
            return candidate
    return None


def layer_of(src, path):
    rel = os.path.relpath(path, src).split(os.sep)
    return ENTRY if len(rel) == 1 else rel[0]


def cycles(graph):
    index, low, stack, on, found, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1 or v in graph.get(v, ()):
                found.append(sorted(comp))

    sys.setrecursionlimit(100000)
    for n in sorted(graph):
        if n not in index:
            visit(n)
    return found


def check(root, layers=LAYERS):
    """(folder edges of the checked files {(from, to): first 'file:line'}, problems)."""
    src = os.path.join(root, "web", "src")
    problems = []
    folders = {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}
    for name in sorted(folders - set(layers)):
        problems.append(f"web/src/{name} is not declared as a layer")
    for name in layers:
        if name not in folders:
            problems.append(f"web/src/{name} is declared as a layer but does not exist")
    rank = {name: i for i, name in enumerate(layers)}
    rank[ENTRY] = len(layers)

    graph, edges = {}, {}
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            rel = os.path.relpath(path, root)
            graph.setdefault(rel, [])
            for line, spec in imports(text):
                target = resolve(folder, spec)
                if target is None or os.path.relpath(target, src).startswith(".."):
                    continue  # a missing file is the compiler's to report; files outside web/src are data
                graph[rel].append(os.path.relpath(target, root))
                a, b = layer_of(src, path), layer_of(src, target)
                if a == b:
                    continue
                if is_test(name):
                    continue
                edges.setdefault((a, b), f"{rel}:{line}")
                if b not in rank:
                    problems.append(f"import of undeclared {b} from {a} ({rel}:{line})")
                elif a in rank and rank[b] > rank[a]:
                    problems.append(f"upward import {a} -> {b} ({rel}:{line})")
    for comp in cycles(graph):
        problems.append("import cycle among " + ", ".join(comp))
    return edges, problems


def main():
    parser = argparse.ArgumentParser(description="Checks the import layering of the front end's folders.")
    parser.add_argument("root", nargs="?", default=".", help="the project root (default: the current folder)")
    root = parser.parse_args().root
    edges, problems = check(root)
    for p in problems:
        print(p)
    print(f"{len(LAYERS)} layers, {len(edges)} folder dependencies, {len(problems)} problems")
    print("layers, bottom first: " + " ".join(LAYERS))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
