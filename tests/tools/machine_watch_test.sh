#!/usr/bin/env bash
# The rule a script follows watching a machine host (tools/machine_watch.sh),
# on a made-up clock and made-up readings: it waits as long as the machine
# moves, however slowly, gives up only on one that stood still for the
# whole bound (saying what it last read), and stops at once when what it
# waits for says it never comes. Then a real process: its reading stands
# still while it is stopped (SIGSTOP) and moves while it runs.
# Usage: machine_watch_test.sh <repository>
set -uo pipefail
root="$1"
failures=0
fail() {
    printf 'FAILED: %s\n' "$*"
    failures=$((failures + 1))
}

# shellcheck source=tools/machine_watch.sh
source "$root/tools/machine_watch.sh"

# The made-up clock: a pause is five seconds.
clock=0
zar_watch_now() { echo "$clock"; }
zar_watch_pause() { clock=$((clock + 5)); }
# A machine told as the seconds at which its reading changes, and the
# second what is waited for comes (-1 never, "end N" it says at N that it
# never comes).
moves=""
comes=""
fake_read() {
    local n=0 at
    for at in $moves; do [ "$at" -le "$clock" ] && n=$((n + 1)); done
    echo "$n"
}
fake_done() {
    case "$comes" in
    end\ *) [ "$clock" -ge "${comes#end }" ] && return 3 ;;
    -1) ;;
    *) [ "$clock" -ge "$comes" ] && return 0 ;;
    esac
    return 1
}

export ZAR_STILL_SECONDS=60
# moves | comes | status | the second it returned | what it says
while IFS='|' read -r name m c status at says; do
    [ -n "$name" ] || continue
    moves="$m" comes="$c" clock=0
    rc=0
    zar_wait_while_moving fake_read fake_done || rc=$?
    got="$rc $clock ${ZAR_WATCH_STILL}"
    want="$status $at $says"
    [ "$got" = "$want" ] || fail "$name: got '$got', expected '$want'"
done <<'CASES'
a slow host moving every 50 s|0 50 100 150 200 250|280|0|280|
a stop just under the bound|0 59 118|170|0|170|
a host still from the start||-1|1|60|it stood still for 60 s (its processor ticks and output sizes: 0)
a host that stops|0 30 90|-1|1|150|it stood still for 60 s (its processor ticks and output sizes: 3)
still for exactly the bound|0|61|1|60|it stood still for 60 s (its processor ticks and output sizes: 1)
what comes already|0|0|0|0|
a host that ended says so at once|0 10 20|end 15|3|15|
CASES

# A real process: its processor time stands still while it is stopped and
# moves while it runs (it spins); a file's growth is read too.
source "$root/tools/machine_watch.sh"
work="$(mktemp -d)"
trap 'kill -KILL "$spin" 2>/dev/null; rm -rf "$work"' EXIT
(while :; do :; done) &
spin=$!
kill -STOP "$spin"
first="$(zar_progress_reading "$spin" "$work/log")"
sleep 0.3
again="$(zar_progress_reading "$spin" "$work/log")"
[ "$first" = "$again" ] || fail "a stopped process read '$first' then '$again'"
[ "${first#* }" = "-" ] || fail "a file not yet there reads '${first#* }', not '-'"
kill -CONT "$spin"
# Waited for as a host is: it moves, so the wait goes on until the log comes.
ZAR_STILL_SECONDS=600
spin_read() { zar_progress_reading "$spin" "$work/log"; }
ticked() {
    local now
    now="$(zar_progress_reading "$spin")"
    [ "${now%% *}" -gt "${first%% *}" ]
}
zar_wait_while_moving spin_read ticked || fail "a spinning process was given up: $ZAR_WATCH_STILL"
printf 'x\n' >"$work/log"
[ "$(zar_progress_reading "$spin" "$work/log" | cut -d' ' -f2)" = 2 ] || fail "the log's two bytes were not read"
zar_process_alive "$spin" || fail "a running process was read as ended"
kill -KILL "$spin"
wait "$spin" 2>/dev/null
zar_process_alive "$spin" && fail "an ended process was read as running"
[ "$(zar_progress_reading "$spin")" = 0 ] || fail "an ended process read '$(zar_progress_reading "$spin")', not 0"

[ "$failures" -eq 0 ] || exit 1
echo "every case held"
