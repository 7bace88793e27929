#!/usr/bin/env bash
# The demo program's own reading of --boards, for a caller that does not go
# through ./zar: a count outside 1 to 10 is refused before anything boots (a
# machine without a board shows nothing the demo promises).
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
[ "$failures" -eq 0 ] && echo "every count outside 1 to 10 refused before the boot"
exit $((failures > 0))
