#!/usr/bin/env bash
# Measures what a machine host's clients keep on a busy host: two busy
# loops a processor, a machine host with four boards, and take_client
# processes recording takes of 10-150 frames (20-300 fields), first one at
# a time, then four at once (one a board). Each shape gets a host of its
# own, so the host's account of the time its machine waited (for itself and
# for the client threads it woke) is the shape's. Prints one table row a
# shape: takes, fields kept of asked, fields stored whole, takes short or
# failed, machine time, the time waited split, and the rate.
#
#   tools/measure_host_takes.sh [TAKES]      (TAKES a shape, default 50)
#   ZAR_EMULATE=1 tools/measure_host_takes.sh [TAKES]   (under the emulator)
set -u
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZAR_BUILD:-$root/build}"
takes="${1:-50}"
run="$root/tools/run-i386"
front="$build/tools/zar-front"
client="$build/tests/tools/take_client"
# shellcheck source=tools/machine_watch.sh
source "$root/tools/machine_watch.sh"
work="$(mktemp -d)"
busy=()
hostPid=""
workPid=""
folder=""
# The host is ended (and waited for as long as it moves) before its folder
# goes: deleted under a host still booting, it would live on orphaned.
cleanup() {
    for p in "${busy[@]}"; do kill "$p" 2>/dev/null; done
    if [ -n "$workPid" ]; then kill -KILL -- "-$workPid" 2>/dev/null || kill -KILL "$workPid" 2>/dev/null; fi
    if [ -n "$hostPid" ] && ! zar_end_host "$hostPid" "$folder" "$work/host-$hostShape.out"; then
        echo "the machine host (pid $hostPid) stopped moving as it shut down and was killed: $ZAR_WATCH_STILL" >&2
    fi
    [ -n "${ZAR_KEEP_MEASURE:-}" ] && echo "kept in $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for _ in $(seq $((2 * $(nproc)))); do
    (while :; do :; done) &
    busy+=($!)
done

# One take on board $1 with frame count $2 named $3, a client of the host
# of $folder: its lines in $work/$3.out.
take() { ZAR_MACHINE="$folder" "$run" "$client" 1 "$2" "$3" "$1" >"$work/$3.out" 2>&1; }

shape() {
    local name="$1"
    folder="$work/machine-$1"
    mkdir -p "$folder"
    "$run" "$front" host --folder "$folder" --boards 4 >"$work/host-$name.out" 2>&1 &
    hostPid=$!
    hostShape="$name"
    # A busy host boots slowly: waited for as long as it moves.
    boot_read() { zar_progress_reading "$folder" "$work/host-$hostShape.out"; }
    boot_done() {
        grep -q "^Machine host serving" "$work/host-$hostShape.out" && return 0
        zar_process_alive "$hostPid" || return 2
        return 1
    }
    local rc=0
    zar_wait_while_moving boot_read boot_done || rc=$?
    if [ "$rc" -ne 0 ]; then
        echo "the machine host of shape '$name' did not come up: ${ZAR_WATCH_STILL:-it ended}; its last words:" >&2
        tail -n 5 "$work/host-$name.out" >&2
        exit 1
    fi
    local started=$SECONDS
    # The takes run beside the watch: a host that stops moving once they
    # began is given up (its clients would wait on it for good).
    set -m
    if [ "$name" = one ]; then
        (for i in $(seq "$takes"); do take 0 $((10 + RANDOM % 141)) "$name$i"; done) &
    else
        (
            for r in $(seq $(((takes + 3) / 4))); do
                four=()
                for b in 0 1 2 3; do
                    take "$b" $((10 + RANDOM % 141)) "$name$r-$b" &
                    four+=($!)
                done
                wait "${four[@]}"
            done
        ) &
    fi
    workPid=$!
    set +m
    takes_read() { zar_progress_reading "$folder" "$work/host-$hostShape.out" "$work/$hostShape"*.out; }
    takes_done() {
        zar_process_alive "$workPid" && return 1
        return 0
    }
    if ! zar_wait_while_moving takes_read takes_done; then
        echo "the machine host of shape '$name' stopped moving during its takes: $ZAR_WATCH_STILL; its last words:" >&2
        tail -n 5 "$work/host-$name.out" >&2
        exit 1
    fi
    wait "$workPid" 2>/dev/null
    workPid=""
    local wall=$((SECONDS - started))
    if ! zar_end_host "$hostPid" "$folder" "$work/host-$name.out"; then
        echo "the machine host of shape '$name' stopped moving as it shut down and was killed: $ZAR_WATCH_STILL" >&2
        hostPid=""
        exit 1
    fi
    wait "$hostPid" 2>/dev/null
    hostPid=""
    cat "$work/$name"*.out | awk -v shape="$name" -v wall="$wall" -v served="$(grep '^Machine host served' "$work/host-$name.out")" '
        /^clip 0: asked/ { n++; asked += $4; kept += $6; if ($8 != 0 || $6 != $4) short++ }
        /^clip 0 read back: [0-9]/ { stored += $5; whole += $7 }
        END {
            split(served, w, " ")
            printf "| %s | %d | %d / %d | %d | %d | %s s | %s s | %s s | %s | %d s |\n",
                shape == "one" ? "one at a time" : "four at once", n, kept, asked, whole, short + 0,
                w[4], w[17], w[21], substr(w[28], 2), wall
        }'
}

echo "| Clients | Takes | Fields kept / asked | Stored fields whole | Takes short or failed | Machine time | Waited for itself | Waited for clients | Rate | Wall |"
echo "|---|---|---|---|---|---|---|---|---|---|"
shape one
shape four
