#!/usr/bin/env python3
"""Ctrl-C in ./zar's build or test step: the terminal sends SIGINT to ./zar's
whole process group; the step (a stand-in ninja or ctest that stops as the
real ones do, saying so and ending non-zero) ends, and ./zar reports an
interruption, ending 130, instead of a failed step with the step's output.
Usage: zar_interrupt_test.py <repository>"""

import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

root = Path(sys.argv[1]).resolve()
failures = []

# How each tool stops on SIGINT: a line of its own, a status that is not 0.
STAND_IN = """#!/bin/bash
trap 'echo "{said}"; exit {status}' INT
echo "{first}"
touch "$ZAR_STARTED"
while :; do sleep 0.05; done
"""

cases = [
    # what ./zar runs, the tool, what it prints first, what it says stopping, its status, the step named
    ("zar_build", "ninja", "[1/900] Building CXX object a.o", "ninja: build stopped: interrupted by user.", 2,
     "building"),
    ("zar_test", "ctest", "  1/300 Test   #1: a_test ....   Passed    1.00 sec", "Interrupt", 8, "running the tests"),
]

with tempfile.TemporaryDirectory(prefix="zar-interrupt.") as scratch:
    for step, tool, first, said, status, named in cases:
        work = Path(scratch) / step
        (work / "bin").mkdir(parents=True)
        (work / "build").mkdir()
        (work / "bin" / tool).write_text(STAND_IN.format(first=first, said=said, status=status))
        (work / "bin" / tool).chmod(0o755)
        started = work / "started"
        env = dict(os.environ, PATH=f"{work / 'bin'}:{os.environ['PATH']}", ZAR_STARTED=str(started),
                   ZAR_ROOT=str(root), ZAR_BUILD=str(work / "build"))
        env.pop("ZAR_JOBS", None)
        script = f'set -euo pipefail; source "$ZAR_ROOT/tools/setup.sh"; zar_log_init test; {step}'
        # A session of its own, as a terminal's foreground job, so that
        # SIGINT reaches every process of it; not ignored as it would be
        # in a shell's background job.
        run = subprocess.Popen(["bash", "-c", script], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, start_new_session=True)
        while not started.exists() and run.poll() is None:
            time.sleep(0.05)
        os.killpg(run.pid, signal.SIGINT)
        out, _ = run.communicate()
        lines = out.strip().splitlines()
        if run.returncode != 130:
            failures.append(f"{step}: ended {run.returncode}, not 130:\n{out}")
        if not lines or not lines[-1].startswith(f"zar: interrupted (Ctrl-C) while {named}"):
            failures.append(f"{step}: its last line is not the interruption:\n{out}")
        if "failed" in out or said in out:
            failures.append(f"{step}: reported as a failure, with the tool's output:\n{out}")
        log = (work / "build" / "setup.log").read_text()
        if first not in log and step == "zar_build":
            failures.append(f"{step}: the step's output is not in the log:\n{log}")

for failure in failures:
    print("FAILED:", failure)
if failures:
    sys.exit(1)
print("an interrupted build and an interrupted test run are reported as interruptions")
