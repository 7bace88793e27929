#!/usr/bin/env bash
# The rule a script follows watching a machine host (tools/machine_watch.sh),
# on a made-up clock and made-up readings: it waits as long as the machine
# moves, however slowly, gives up only on one that stood still for the
# whole bound (saying what it last read), and stops at once when what it
# waits for says it never comes. Then real processes standing in for a
# host: the machine time one publishes is read, and stands while it is
# stopped (SIGSTOP); one that only spins reads as still; and one being ended
# is killed once it stands still, or once its clock runs on while its
# shutdown says nothing.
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
a host still from the start||-1|1|60|it stood still for 60 s (its machine time in ns and output sizes: 0)
a host that stops|0 30 90|-1|1|150|it stood still for 60 s (its machine time in ns and output sizes: 3)
still for exactly the bound|0|61|1|60|it stood still for 60 s (its machine time in ns and output sizes: 1)
what comes already|0|0|0|0|
a host that ended says so at once|0 10 20|end 15|3|15|
CASES

# Real processes, on the real clock again, with a short bound.
source "$root/tools/machine_watch.sh"
export ZAR_STILL_SECONDS=2
work="$(mktemp -d)"
stand_ins=()
trap 'for p in "${stand_ins[@]}"; do kill -KILL "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
# A stand-in host of folder $1 that publishes its machine time ($2 ns more
# every tenth of a second; 0: its clock stands) and, on SIGTERM, either
# ends ("ends") or goes on ("hangs"), as $3 says.
stand_in() {
    mkdir -p "$1"
    (
        trap '[ "$3" = ends ] && exit 0' TERM
        t=1000
        while :; do
            printf '%020d\n' "$t" >"$1/machine.time.new" && mv "$1/machine.time.new" "$1/machine.time"
            t=$((t + $2))
            sleep 0.1
        done
    ) &
    stand_ins+=($!)
    disown "$!"
    # Its first publication comes after its trap is set.
    until [ -s "$1/machine.time" ]; do sleep 0.05; done
}

# The published time is read, and it stands while the host is stopped.
stand_in "$work/a" 1000000 hangs
ran=${stand_ins[-1]}
[ "$(zar_machine_time "$work/nowhere")" = 0 ] || fail "a folder no host published in reads '$(zar_machine_time "$work/nowhere")'"
first="$(zar_progress_reading "$work/a" "$work/log")"
[ "${first#* }" = "-" ] || fail "a file not yet there reads '${first#* }', not '-'"
[ "${first%% *}" -ge 1000 ] || fail "the published time read '${first%% *}'"
moved() { [ "$(zar_machine_time "$work/a")" -gt "${first%% *}" ]; }
a_read() { zar_progress_reading "$work/a" "$work/log"; }
zar_wait_while_moving a_read moved || fail "a host whose time moves was given up: $ZAR_WATCH_STILL"
kill -STOP "$ran"
sleep 0.2
stopped="$(zar_progress_reading "$work/a" "$work/log")"
sleep 0.4
[ "$(zar_progress_reading "$work/a" "$work/log")" = "$stopped" ] || fail "a stopped host's reading moved"
never() { return 1; }
zar_wait_while_moving a_read never && fail "a stopped host was waited for to the end"
[[ "$ZAR_WATCH_STILL" == "it stood still for "* ]] || fail "a stopped host was not told as still: '$ZAR_WATCH_STILL'"
kill -CONT "$ran"
printf 'x\n' >"$work/log"
[ "$(zar_progress_reading "$work/a" "$work/log" | cut -d' ' -f2)" = 2 ] || fail "the log's two bytes were not read"

# A process that only spins (and lets no SIGTERM end it) publishes
# nothing: however busy, it is still.
(
    trap '' TERM
    while :; do :; done
) &
spin=$!
stand_ins+=("$spin")
disown "$spin"
mkdir -p "$work/spin"
spin_read() { zar_progress_reading "$work/spin" "$work/spin.log"; }
zar_wait_while_moving spin_read never && fail "a spinning process was waited for to the end"
zar_process_alive "$spin" || fail "a running process was read as ended"

# Ending hosts: pid | what it does on SIGTERM | ended with | killed
end_case() {
    local name="$1" pid="$2" folder="$3" want="$4" rc=0
    zar_end_host "$pid" "$folder" "$folder/host.log" || rc=$?
    [ "$rc" = "$want" ] || fail "$name: zar_end_host returned $rc, expected $want ($ZAR_WATCH_STILL)"
    zar_process_alive "$pid" && fail "$name: the host still runs"
}
stand_in "$work/ends" 1000000 ends
end_case "a host that shuts down" "${stand_ins[-1]}" "$work/ends" 0
# Its clock runs on (a second of machine time every tenth of a second of
# the real clock), its shutdown says nothing: killed within the bound of
# its own time.
stand_in "$work/hangs" 1000000000 hangs
end_case "a host whose shutdown hung while its clock ran" "${stand_ins[-1]}" "$work/hangs" 1
[[ "$ZAR_WATCH_STILL" == *"of its machine time"* ]] || fail "a hung shutdown was told as '$ZAR_WATCH_STILL'"
end_case "a host that only spins" "$spin" "$work/spin" 1
[[ "$ZAR_WATCH_STILL" == "it stood still for "* ]] || fail "a spinning host was told as '$ZAR_WATCH_STILL'"
kill -STOP "$ran"
end_case "a stopped host" "$ran" "$work/a" 1

[ "$failures" -eq 0 ] || exit 1
echo "every case held"
