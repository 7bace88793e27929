#!/usr/bin/env python3
"""The commands docs/running.md gives for running one program by hand work
as typed on the emulated path, in a shell where ./zar chose nothing (no
ZAR_EMULATOR): every `tools/run-i386 build/...` command of the page is run
from a scratch folder laid out as the repository (tools/, build/, and the
files the command names), with ZAR_EMULATE=1, and must run its program
under qemu-i386 and end with status 0. A qemu-i386 first on PATH notes each
program it is given, so the test sees that the emulator ran them; it hands
the program to the real qemu-i386 where that is installed (else runs it
directly). The page's recipe for one case alone is run as typed with a
host test's case that starts a client program: the client, a 32-bit
program started by one, must run under the emulator too. Without qemu-i386
on PATH at all, tools/run-i386 must refuse in one line naming qemu-user.
Usage: docs_commands_test.py <repository> <build folder>"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

root, build = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
running = (root / "docs" / "running.md").read_text()
failures = []


def fail(text):
    failures.append(text)
    print("FAILED:", text)


# The commands: indented code lines, and commands quoted inline (which may
# run over a line break of the text).
commands = [line.strip() for line in running.splitlines() if line.startswith("    tools/run-i386 ")]
commands += [" ".join(m.group(1).split()) for m in re.finditer(r"`(tools/run-i386 [^`]+)`", running)]
commands = [c.split("  #", 1)[0].strip() for c in commands]
# The ordinary build's programs; the fuzz build is a tree of its own,
# which its own test (FuzzBuild) builds and runs.
typed = sorted({c for c in commands if c.split()[1].startswith("build/")})
wanted = ["tools/run-i386 build/tests/fuzz/fuzz_clip_file", "tools/run-i386 build/tests/drivers/board/"]
for prefix in wanted:
    if not any(c.startswith(prefix) for c in typed):
        fail(f"docs/running.md no longer gives a command starting '{prefix}' (the test reads it from there)")

scratch = Path(tempfile.mkdtemp(prefix="docs-commands."))
try:
    (scratch / "tools").symlink_to(root / "tools")
    (scratch / "build").symlink_to(build)
    # The inputs the fuzz target's command names: a crash file and a folder.
    seeds = sorted((root / "tests" / "fuzz" / "corpus" / "fuzz_clip_file").iterdir())
    shutil.copy(seeds[0], scratch / "crash-1234")
    (scratch / "more-inputs").mkdir()
    for seed in seeds[1:3]:
        shutil.copy(seed, scratch / "more-inputs")

    # The emulator as PATH finds it: notes what it ran, then runs it.
    fake = scratch / "fakebin"
    fake.mkdir()
    noted = scratch / "emulated.txt"
    real = shutil.which("qemu-i386")
    (fake / "qemu-i386").write_text(
        "#!/bin/sh\n"
        f"echo \"$1\" >>'{noted}'\n"
        + (f"exec '{real}' \"$@\"\n" if real else "exec \"$@\"\n"))
    (fake / "qemu-i386").chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k not in ("ZAR_EMULATOR", "ZAR_BUILD")}
    env["ZAR_EMULATE"] = "1"
    env["PATH"] = f"{fake}:{env.get('PATH', '/usr/bin:/bin')}"
    print(f"emulator behind the noting one: {real or 'none installed (the programs run directly)'}")

    for command in typed:
        noted.unlink(missing_ok=True)
        run = subprocess.run(["bash", "-c", command], cwd=scratch, env=env, capture_output=True, text=True,
                             timeout=600)
        ran = noted.read_text().split() if noted.exists() else []
        program = command.split()[1]
        if run.returncode != 0:
            fail(f"`{command}` ended with status {run.returncode}:\n{run.stdout[-2000:]}{run.stderr[-2000:]}")
        elif ran != [program]:
            fail(f"`{command}` did not run {program} under the emulator (it ran: {ran})")
        else:
            print(f"ok: `{command}` ran {program} under qemu-i386")

    # One case alone, as the page gives it, for a program that starts
    # another 32-bit program (a host test's client): the choice of the
    # emulator reaches the client, which runs under it too.
    alone = [c for c in commands if "--gtest_filter=" in c]
    if not alone:
        fail("docs/running.md no longer gives the command for one case alone")
    else:
        recipe = alone[0].split()
        host_test, client = "build/tests/platform/host/host_test", "build/tests/platform/host/host_client"
        command = " ".join([recipe[0], host_test, "--gtest_filter='MachineHost.WaitInAClientTimesOut'"])
        noted.unlink(missing_ok=True)
        run = subprocess.run(["bash", "-c", command], cwd=scratch, env=env, capture_output=True, text=True,
                             timeout=600)
        ran = noted.read_text().split() if noted.exists() else []
        if run.returncode != 0 or "[  PASSED  ] 1 test" not in run.stdout:
            fail(f"`{command}` ended with status {run.returncode}:\n{run.stdout[-3000:]}{run.stderr[-2000:]}")
        elif sorted(ran) != sorted([host_test, str(build / "tests/platform/host/host_client")]) and \
                sorted(ran) != sorted([host_test, client]):
            fail(f"`{command}` did not run the test and its client under the emulator (it ran: {ran})")
        else:
            print(f"ok: `{command}` ran the test and its client under qemu-i386")

    # No emulator to be had: one line saying what would fix the host.
    bare = scratch / "barebin"
    bare.mkdir()
    for tool in ("dirname",):
        (bare / tool).symlink_to(shutil.which(tool))
    env["PATH"] = str(bare)
    run = subprocess.run(["/bin/sh", "tools/run-i386", "build/tests/fuzz/fuzz_clip_file", "crash-1234"],
                         cwd=scratch, env=env, capture_output=True, text=True, timeout=60)
    lines = run.stderr.strip().splitlines()
    if run.returncode != 126 or len(lines) != 1 or "qemu-user" not in lines[0]:
        fail(f"without qemu-i386, tools/run-i386 ended {run.returncode} saying: {run.stderr!r}")
    else:
        print(f"ok: without qemu-i386: {lines[0]}")
finally:
    shutil.rmtree(scratch, ignore_errors=True)

if failures:
    sys.exit(1)
print(f"every one of the {len(typed)} commands ran as typed on the emulated path")
