#!/usr/bin/env python3
"""Checks the include layering of the core's modules (src/<module>/).

The modules and the modules each may use are the `orvi_module(<name> DEPS ...)` lines of
src/CMakeLists.txt, bottom first. Fails (exit 1) when a folder of src/ is not declared, when a
module names a use that is not declared below it, when a file includes a header of a module its
module does not use (directly or through its uses), when the includes form a cycle, or when a
file includes a header of another module's detail/ folder.

A module's face is the headers it keeps at its top level (or in a subfolder such as
src/shell/desktop/); the headers in a detail/ folder anywhere under src/<module>/ are its own, and
its face may include them.
Only src/ is a module's code: tests/, bench/ and tools/ hold the modules' tests, benchmarks and
tools, and may include any header, detail/ ones too.

Usage: module_layers.py [project root]
"""
import argparse
import os
import re
import sys

DECL = re.compile(r"^\s*orvi_module\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s+"(([A-Za-z0-9_]+)/[^"]*)"')


def declared(cmake_text):
    """[(module, [uses])] in the order of the file."""
    out = []
    for m in DECL.finditer(cmake_text):
        words = m.group(2).split()
        uses, on = [], False
        for w in words:
            if w in ("DEPS", "PUBLIC", "PRIVATE"):
                on = w == "DEPS"
            elif on:
                uses.append(w)
        out.append((m.group(1), uses))
    return out


def include_lines(src, modules):
    """(module, 'file:line', included path, included module) for every include of another module."""
    for mod in sorted(modules):
        for folder, _, files in sorted(os.walk(os.path.join(src, mod))):
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp", ".h", ".cc", ".ipp", ".inc")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(2) in modules and m.group(2) != mod:
                            where = f"{os.path.relpath(path, os.path.dirname(src))}:{number}"
                            yield mod, where, m.group(1), m.group(2)


def includes(src, modules):
    """{(module, used module): first 'file:line'} for every include between two modules."""
    edges = {}
    for mod, where, _, used in include_lines(src, modules):
        edges.setdefault((mod, used), where)
    return edges


def private_includes(src, modules):
    """['file:line: ...'] for every include of a header in another module's detail/ folder."""
    return [f"{where}: {mod} includes {header}, a detail/ header private to {used}"
            for mod, where, header, used in include_lines(src, modules)
            if "detail" in header.split("/")[1:-1]]


def cycles(nodes, edges):
    graph = {n: sorted(b for (a, b) in edges if a == n) for n in nodes}
    index, low, stack, on, found, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph[v]:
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
            if len(comp) > 1:
                found.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for n in sorted(nodes):
        if n not in index:
            visit(n)
    return found


def check(root):
    src = os.path.join(root, "src")
    with open(os.path.join(src, "CMakeLists.txt"), encoding="utf-8") as f:
        decls = declared(f.read())
    problems = []
    order, uses = [], {}
    for name, deps in decls:
        for d in deps:
            if d not in uses:
                problems.append(f"{name} uses {d}, which is not declared below it")
        uses[name] = deps
        order.append(name)
    folders = {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}
    for missing in sorted(folders - set(order)):
        problems.append(f"src/{missing} is not declared as a module")

    reach = {}
    for name in order:  # bottom first, so every use is complete already
        r = set()
        for d in uses[name]:
            r.add(d)
            r |= reach.get(d, set())
        reach[name] = r

    edges = includes(src, folders)
    for (a, b), where in sorted(edges.items()):
        if a in reach and b not in reach[a]:
            side = "upward" if b in order and a in order and order.index(b) > order.index(a) else "undeclared"
            problems.append(f"{side} include {a} -> {b} ({where})")
    problems += ["private include " + p for p in private_includes(src, folders)]
    for comp in cycles(folders, edges):
        inner = [f"{a}->{b} ({edges[(a, b)]})" for a in comp for b in comp if (a, b) in edges]
        problems.append("cycle: " + ", ".join(inner))
    return order, edges, problems


def main():
    parser = argparse.ArgumentParser(description="Checks the include layering of the core's modules.")
    parser.add_argument("root", nargs="?", default=".", help="the project root (default: the current folder)")
    root = parser.parse_args().root
    order, edges, problems = check(root)
    for p in problems:
        print(p)
    print(f"{len(order)} modules, {len(edges)} module dependencies, {len(problems)} problems")
    print("layers, bottom first: " + " ".join(order))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
