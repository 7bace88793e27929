#!/usr/bin/env bash
# A whole demo on a fresh machine ends cleanly: every check passes, and the
# machine's shutdown finds no thread still blocked (a thread of the library
# left waiting was let go at the end of every run).
# Usage: demo_shutdown_test.sh <folder of demo_run.sh>
set -uo pipefail
out="$1/demo.out"
rc="$(cat "$1/demo.rc" 2>/dev/null || echo "none")"
failures=0
fail() {
    printf 'FAILED: %s\n' "$*"
    failures=$((failures + 1))
}
[ "$rc" = 0 ] || fail "the demo exited $rc"
grep -q '^Machine shut down' "$out" || fail "the machine did not shut down"
if grep -q 'still blocked at shutdown' "$out"; then
    fail "$(grep 'still blocked at shutdown' "$out")"
fi
if [ "$failures" -ne 0 ]; then
    echo "--- the demo's output (exit $rc):"
    cat "$out"
    exit 1
fi
echo "the demo ended with every thread joined"
