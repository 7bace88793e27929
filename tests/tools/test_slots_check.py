#!/usr/bin/env python3
"""Every test of the build says how much of a processor it takes while
./zar test runs it (cmake/test_slots.cmake): a test without a share would
run beside every other without being counted, and a test that asks for
more than two processors' halves could never start on a two-processor run.
A test that mostly waits takes one half, every other test at least two.

Usage: test_slots_check.py <build folder>
"""
import json
import subprocess
import sys

WAITING = 1
WHOLE = 2
MOST = 4


def main():
    build = sys.argv[1]
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                             capture_output=True, text=True).stdout
    tests = json.loads(listing)["tests"]
    failures = []
    counts = {}
    for test in tests:
        groups = [p["value"] for p in test.get("properties", []) if p["name"] == "RESOURCE_GROUPS"]
        if not groups:
            failures.append(f"{test['name']}: no share of a processor")
            continue
        halves = [r["slots"] for group in groups[0] for r in group["requirements"]
                  if r[".type"] == "processor_halves"]
        if len(halves) != 1 or not WAITING <= halves[0] <= MOST:
            failures.append(f"{test['name']}: processor halves {halves}, expected one share of 1 to {MOST}")
            continue
        counts[halves[0]] = counts.get(halves[0], 0) + 1
    # The share is read from the test's name: every program that is not named
    # as one that waits computes, so most tests take a whole processor.
    if counts.get(WHOLE, 0) < len(tests) // 2:
        failures.append(f"only {counts.get(WHOLE, 0)} of {len(tests)} tests take a whole processor")
    for failure in failures:
        print("FAILED:", failure)
    print(f"{len(tests)} tests; by processor halves taken: {dict(sorted(counts.items()))}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
