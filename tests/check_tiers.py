#!/usr/bin/env python3
"""Every test of a build has exactly one label, one of the tiers, and a timeout.

ctest's list of the build's tests is read once as JSON: the time it takes grows with the number
of tests and no more, so that the check stays well inside its own timeout on a loaded machine.

Usage: check_tiers.py CTEST BUILD TIERS   (TIERS a comma list)
Prints each test without a tier or a timeout, one a line, and exits 1 if there is any; 2 on bad
usage.
"""
import json
import subprocess
import sys


def problems(tests, tiers):
    """The lines that name each test without exactly one tier label or without a timeout."""
    bad = []
    for test in tests:
        name = test.get("name", "?")
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        labels = properties.get("LABELS", [])
        if len(labels) != 1 or labels[0] not in tiers:
            bad.append(f"  {name}: label '{';'.join(labels)}' is no tier ({','.join(tiers)})")
        timeout = properties.get("TIMEOUT")
        if not isinstance(timeout, (int, float)) or timeout <= 0:
            bad.append(f"  {name}: no timeout")
    return bad


def main(argv):
    if len(argv) != 4:
        print("usage: check_tiers.py CTEST BUILD TIERS", file=sys.stderr)
        return 2
    ctest, build, tiers = argv[1], argv[2], argv[3].split(",")
    listed = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                            capture_output=True, text=True, check=False)
    if listed.returncode != 0:
        print(f"ctest --show-only failed: {listed.stderr}", file=sys.stderr)
        return 1
    tests = json.loads(listed.stdout)["tests"]
    bad = problems(tests, tiers)
    if bad:
        print("tests without a tier or a timeout (see fels_test and fels_test_tier):")
        print("\n".join(bad))
        return 1
    print(f"{len(tests)} tests, each with a tier and a timeout")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
