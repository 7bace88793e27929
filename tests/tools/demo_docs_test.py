#!/usr/bin/env python3
"""The README says what the demo does: its list of sections is the summary's,
name for name and in order; its table of files covers every file a run
lists, each row's names match a file of the run (but for rows of files
written only with an option or on a failure, which say "only"), and the
count it gives is the run's. Every output/ file the README and
docs/running.md name is one the run wrote.
Usage: demo_docs_test.py <repository> <folder of demo_run.sh>"""

import re
import sys
from pathlib import Path

root, run = Path(sys.argv[1]), Path(sys.argv[2])
out = (run / "demo.out").read_text(errors="replace")
readme = (root / "README.md").read_text()
running = (root / "docs" / "running.md").read_text()
failures = []


def fail(text):
    failures.append(text)
    print("FAILED:", text)


def section(text, heading):
    """The lines of a '## heading' section up to the next heading."""
    part = text.split("\n## " + heading + "\n", 1)
    if len(part) < 2:
        fail(f"the README has no section '{heading}'")
        return ""
    return part[1].split("\n## ", 1)[0]


# The summary: its rows of sections, and its list of files written.
summary = out.split("\n== Summary ==\n", 1)[-1]
rows = [m.group(1).strip() for m in re.finditer(r"^  (.{34}) (?:ok \(|FAILED \(|shown \(|skipped \()", summary, re.M)]
files_part = re.search(r"^  files written \(in [^\n]*\):\n((?:    [^\n]+\n)*)", summary, re.M)
listed = [line.strip() for line in files_part.group(1).splitlines()] if files_part else []
if not rows or not listed:
    fail("the demo's summary has no sections or no files")

# The README's sections, by the summary's names.
named = re.findall(r"^\d+\. \*\*([^*]+)\*\*", section(readme, "What the demo shows"), re.M)
if named != rows:
    fail(f"the README lists the sections {named}, the summary {rows}")


def pattern(name):
    """A file name of the docs as a regular expression: <word> is any name,
    N any number, * anything."""
    parts = re.split(r"(<[a-z-]+>|N|\*)", name)
    return "".join("[^/]+" if p.startswith("<") else "[0-9]+" if p == "N" else "[^/]*" if p == "*"
                   else re.escape(p) for p in parts)


# The README's table of files.
table = section(readme, "Files the demo writes")
patterns = []  # (name, regex, only with an option or a failure)
for line in table.splitlines():
    if not line.startswith("| `"):
        continue
    cells = line.split("|")
    for name in re.findall(r"`([^`]+)`", cells[1]):
        patterns.append((name, re.compile(pattern(name) + r"\Z"), "only" in line))
written = [f[len("output/"):] for f in listed if f.startswith("output/")]
for f in listed:
    if not f.startswith("output/"):
        fail(f"{f} is written outside output/, where the README's table does not look")
for f in written:
    if not any(regex.match(f) for _, regex, _ in patterns):
        fail(f"output/{f} is written but the README's table has no row for it")
for name, regex, only in patterns:
    if not only and not any(regex.match(f) for f in written):
        fail(f"the README's table names {name}, which the run did not write")
count = re.search(r"(\d+)\s+files\s+in\s+a\s+run\s+without\s+options", table)
if not count or int(count.group(1)) != len(listed):
    fail(f"the README gives {count.group(1) if count else 'no'} files for a run without options; it wrote {len(listed)}")

# Files of output/ the docs name in their text.
for doc, text in (("README.md", readme), ("docs/running.md", running)):
    for name in re.findall(r"output/([A-Za-z0-9_<>*.-]+)", text):
        name = name.rstrip(".")
        if not name or name == "*":
            continue
        regex = re.compile(pattern(name) + r"\Z")
        if not any(regex.match(f) for f in written) and name not in ("demo-peer.log",):
            fail(f"{doc} names output/{name}, which the run did not write")

if failures:
    sys.exit(1)
print(f"the README names the summary's {len(rows)} sections and covers its {len(listed)} files")
