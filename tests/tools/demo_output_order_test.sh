#!/usr/bin/env bash
# The demo's report and the traces the library and the kernel write to
# standard error arrive in a file as they were made: each trace line whole,
# in the section that made it. The library's note on the media drive's
# device comes from the first open of the board, in the board set-up.
# Usage: demo_output_order_test.sh <folder of demo_run.sh>
set -uo pipefail
out="$1/demo.out"
failures=0
fail() {
    printf 'FAILED: %s\n' "$*"
    failures=$((failures + 1))
}
# Every trace of the library starts a line of its own (the report's own
# lines name the library after a space: "through ZarDll: ok").
torn="$(grep -n '[^ ]ZarDll: ' "$out" | grep -v '^[0-9]*:ZarDll: ' | head -n 1)"
[ -z "$torn" ] || fail "a line of the library's trace inside another line: $torn"
note="$(grep -n "^ZarDll: board 0: the media drive's device" "$out")"
count="$(grep -c "ZarDll: board 0: the media drive's device" "$out")"
[ "$count" -eq 1 ] || fail "the note on the media drive's device appears $count times, not once"
[ -n "$note" ] || fail "the note on the media drive's device does not start a line"
if [ -n "$note" ]; then
    # The heading of the section the note falls in.
    section="$(head -n "${note%%:*}" "$out" | grep '^== ' | tail -n 1)"
    [ "$section" = "== Board set-up through ZarDll ==" ] || fail "the note on the media drive's device falls under '$section'"
    grep -q "does not answer yet" <<<"$note" || fail "the note does not say the media drive is only not there yet: $note"
fi
if [ "$failures" -ne 0 ]; then
    echo "--- the demo's output up to the board set-up:"
    sed -n '1,/^== Fields/p' "$out"
    exit 1
fi
echo "the library's note is a line of its own, once, in the board set-up"
