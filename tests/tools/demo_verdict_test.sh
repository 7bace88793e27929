#!/usr/bin/env bash
# The demo judges what it shows: on a machine whose board firmware file is
# spoiled, the demo names the section that failed in its summary and exits
# non-zero, instead of printing the failure as a plain fact and exiting 0.
# A picture that cannot be written (its name taken by a folder) is a failed
# check of its section, and the demo goes on to its shutdown and summary.
# Usage: demo_verdict_test.sh <run-i386> <zar-front>
set -uo pipefail
runner="$1" front="$2"
folder="$(mktemp -d "${TMPDIR:-/tmp}/demo-verdict.XXXXXX")"
trap 'rm -rf "$folder"' EXIT
drivers="$folder/machine/drives/C/WINNT/system32/drivers"
mkdir -p "$drivers"
# Both firmware images of the standard set, there but not firmware: the
# folder keeps files it finds, so the board's first open meets these.
for image in Zar10kr2.mbf Zar10kr3.mbf; do
    head -c 4096 /dev/zero | tr '\0' 'x' >"$drivers/$image"
done
# The input frame store's picture, written whatever the firmware: its name
# taken by a folder.
mkdir -p "$folder/machine/output/framestore.png"
out="$folder/demo.out"
ZAR_MACHINE= "$runner" "$front" demo --folder "$folder/machine" >"$out" 2>&1
rc=$?
failures=0
fail() {
    printf 'FAILED: %s\n' "$*"
    failures=$((failures + 1))
}
[ "$rc" -ne 0 ] || fail "the demo exited 0 on a board whose firmware is spoiled"
summary="$(sed -n '/^== Summary ==/,$p' "$out")"
[ -n "$summary" ] || fail "no summary"
grep -Eq '^  board set-up +FAILED' <<<"$summary" || fail "the summary does not name the board set-up as failed"
grep -q 'CHECK FAILED: board 0 opens and is set up through ZarDll' "$out" || fail "the failed check is not printed where it failed"
grep -Eq '^  name space +shown' <<<"$summary" || fail "a section without checks is not listed as shown"
grep -q 'section(s) FAILED a check' <<<"$summary" || fail "the summary's last word does not say a check failed"
grep -Eq '^  input frame store +FAILED .*the picture output/framestore.png is written' <<<"$summary" ||
    fail "the picture that could not be written is not a failed check of its section"
grep -Eq '^  event log +' <<<"$summary" || fail "the sections after the unwritable picture did not all run"
grep -q '^Machine shut down$' "$out" || fail "the machine was not shut down"
[ -d "$folder/machine/output/framestore.png" ] || fail "the folder in the picture's place is gone"
if [ "$failures" -ne 0 ]; then
    echo "--- the demo's output (exit $rc):"
    cat "$out"
    exit 1
fi
echo "the demo named the failed section and exited $rc"
