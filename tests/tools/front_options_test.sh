#!/usr/bin/env bash
# The demo program's own reading of --boards, for a caller that does not go
# through ./zar: a count outside 1 to 10 is refused before anything boots (a
# machine without a board shows nothing the demo promises); and a machine
# host asked for --real-time, which it cannot keep.
# Usage: front_options_test.sh <run-i386> <zar-front>
set -uo pipefail
runner="$1" front="$2"
folder="$(mktemp -d "${TMPDIR:-/tmp}/front-options.XXXXXX")"
trap 'rm -rf "$folder"' EXIT
failures=0
fail() {
    printf 'FAILED: %s\n' "$*"
    failures=$((failures + 1))
}
for count in 0 00 11 -1 3x ""; do
    said="$(ZAR_MACHINE= "$runner" "$front" demo --boards "$count" --folder "$folder/machine" 2>&1 >/dev/null)"
    rc=$?
    [ "$rc" -eq 2 ] || fail "--boards '$count': exit $rc, expected 2"
    [ "$said" = "zar-front: --boards takes a number from 1 to 10, not '$count'" ] || fail "--boards '$count': said '$said'"
    [ ! -e "$folder/machine" ] || fail "--boards '$count': the machine folder was made"
    rm -rf "$folder/machine"
done
# A machine host always waits for a host that falls behind: it refuses the
# demo's strict clock rather than run without it.
said="$(ZAR_MACHINE= "$runner" "$front" host --real-time --folder "$folder/machine" 2>&1 >/dev/null)"
rc=$?
[ "$rc" -eq 2 ] || fail "host --real-time: exit $rc, expected 2"
[[ "$(head -n 1 <<<"$said")" == "zar-front: host does not take --real-time"* ]] || fail "host --real-time: said '$said'"
[ ! -e "$folder/machine" ] || fail "host --real-time: the machine folder was made"
[ "$failures" -eq 0 ] && echo "every count outside 1 to 10 and a host on the strict clock refused before the boot"
exit $((failures > 0))
