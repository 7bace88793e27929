#!/usr/bin/env bash
# One whole demo on a fresh machine, for the tests that read what it printed
# and wrote: its output (standard output and error in one file, as a
# newcomer's `./zar demo > file 2>&1` has them) in <folder>/demo.out, its
# exit status in <folder>/demo.rc, the machine in <folder>/machine.
# Usage: demo_run.sh <run-i386> <zar-front> <folder>
set -uo pipefail
runner="$1" front="$2" folder="$3"
rm -rf "$folder"
mkdir -p "$folder"
ZAR_MACHINE= "$runner" "$front" demo --folder "$folder/machine" >"$folder/demo.out" 2>&1
echo $? >"$folder/demo.rc"
echo "the demo ran (exit $(cat "$folder/demo.rc")); its output is in $folder/demo.out"
