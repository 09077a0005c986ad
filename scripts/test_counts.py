#!/usr/bin/env python3
"""Counts the C++ test cases of a CTest run: prints "<passed> <failed>" and names each failure.

CTest runs most test programs in shares of several GoogleTest cases (one process each); those
shares leave their cases in test-results/<program>.<share>.xml. Every other CTest test counts as
one case. A share that failed without a failed case in its results (a crash, a sanitizer report
at exit, a timeout) counts as one failure more.
"""
import argparse
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def main(junit_path: str, results_dir: str) -> int:
    results = Path(results_dir)
    passed = failed = 0
    failures = []
    for case in ET.parse(junit_path).getroot().iter("testcase"):
        name = case.get("name", "")
        ctest_failed = case.get("status") != "run" or case.find("failure") is not None
        share = results / (name.replace("/", ".") + ".xml") if "/" in name else None
        if share is None or case.get("status") == "notrun" and not share.exists():
            if ctest_failed:
                failed += 1
                failures.append(name)
            else:
                passed += 1
            continue
        bad = 0
        if share.exists():
            try:
                root = ET.parse(share).getroot()
            except ET.ParseError:
                root = None
            if root is not None:
                for test in root.iter("testcase"):
                    if test.get("result", "completed") == "suppressed" or test.get("status") == "notrun":
                        continue
                    if test.find("failure") is not None or test.find("error") is not None:
                        bad += 1
                        failures.append(f"{test.get('classname')}.{test.get('name')} ({name})")
                    else:
                        passed += 1
        if ctest_failed and bad == 0:
            bad = 1
            failures.append(f"{name} (the share failed outside its cases)")
        failed += bad
    print(passed, failed)
    for failure in failures:
        print("failed:", failure, file=sys.stderr)
    return 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Counts the C++ test cases of a CTest run.")
    parser.add_argument("junit", help="CTest's JUnit file (--output-junit)")
    parser.add_argument("results", help="the folder of the shares' GoogleTest results")
    # An unknown option is named before the missing arguments are.
    unknown = [a for a in sys.argv[1:] if a.startswith("-") and a not in ("-h", "--help")]
    if unknown and "-h" not in sys.argv[1:] and "--help" not in sys.argv[1:]:
        parser.error(f"unrecognized arguments: {' '.join(unknown)}")
    args = parser.parse_args()
    sys.exit(main(args.junit, args.results))
