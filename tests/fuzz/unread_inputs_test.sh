#!/usr/bin/env bash
# A fuzz target's corpus run counts only the inputs it ran: inputs it could
# not read, or a folder with no file in it, fail the run and say so.
# Usage: unread_inputs_test.sh <run-i386> <fuzz program> <a corpus folder>
set -uo pipefail
runner="$1" program="$2" corpus="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/fuzz-inputs.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/empty"
failures=0
fail() {
    printf 'FAILED: %s\n' "$*"
    failures=$((failures + 1))
}
# arguments|exit|what it says
while IFS='|' read -r args want said; do
    args="${args//@work/$work}" args="${args//@corpus/$corpus}"
    read -ra argv <<<"$args"
    out="$("$runner" "$program" "${argv[@]}" 2>/dev/null)"
    rc=$?
    [ "$rc" -eq "$want" ] || fail "$args: exit $rc, expected $want"
    [[ "$out" =~ ^$said$ ]] || fail "$args: said '$out', expected '$said'"
done <<'CASES'
@work/missing-a @work/missing-b|1|0 inputs run, 2 could not be read
@corpus @work/missing-a|1|[1-9][0-9]* inputs run, 1 could not be read
@work/empty|1|no input run: the folders named hold no file
@corpus|0|[1-9][0-9]* inputs run
CASES
if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "unread inputs fail the run"
