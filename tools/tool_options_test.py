#!/usr/bin/env python3
"""Every test tool given on the command line (an executable, or a Python script) answers --help
with its usage and exit code 0, and refuses an unknown option with exit code 2 and the option
named on its error stream; neither writes anything into the folder it runs in.

Usage: tool_options_test.py TOOL...
"""
import os
import subprocess
import sys
import tempfile

CASES = [
    # (arguments, exit code, text that must appear, stream)
    (["--help"], 0, "usage", "stdout"),
    (["-h"], 0, "usage", "stdout"),
    (["out.gguf", "--help"], 0, "usage", "stdout"),
    (["--bogus"], 2, "--bogus", "stderr"),
    (["out.gguf", "--bogus"], 2, "--bogus", "stderr"),
]


def command(tool):
    return [sys.executable, tool] if tool.endswith(".py") else [tool]


def main(tools):
    if not tools:
        print(__doc__)
        return 2
    failures = []
    for tool in tools:
        name = os.path.basename(tool)
        for args, code, text, stream in CASES:
            with tempfile.TemporaryDirectory() as folder:
                try:
                    run = subprocess.run(command(tool) + args, cwd=folder, capture_output=True, text=True, timeout=20)
                except subprocess.TimeoutExpired:
                    failures.append(f"{name} {' '.join(args)}: still running after 20 s, left {os.listdir(folder)}")
                    continue
                said = run.stdout if stream == "stdout" else run.stderr
                left = os.listdir(folder)
                if run.returncode != code or text not in said.lower() or left:
                    failures.append(f"{name} {' '.join(args)}: exit {run.returncode} (want {code}), {stream} "
                                    f"{said[:120]!r} (want {text!r}), left {left}")
    for f in failures:
        print(f)
    print(f"{len(tools)} tools, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
