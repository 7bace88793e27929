# shellcheck shell=bash
# Watching a machine host on the real clock from a script (./zar, the
# measuring scripts): a host that falls behind slows the machine, it does
# not fail it, so a script waits on a host as long as it moves (its
# processor time or its output grows) and gives up only on one that stood
# still for ZAR_STILL_SECONDS (default 60), saying what it last saw. The
# same rule the host tests follow (tests/platform/host/machine_progress.h).

# zar_progress_reading <pid> [file...]: how far the process got, as one
# line: its processor time (clock ticks, its reaped children's too; 0 once
# it is gone) and the size of each file. Any change is progress.
zar_progress_reading() {
    local pid="$1" stat ticks=0 sizes="" f
    shift
    if stat="$(cat "/proc/$pid/stat" 2>/dev/null)"; then
        # The name in parentheses may hold spaces: the fields follow its last ')'.
        ticks="$(printf '%s\n' "${stat##*) }" | awk '{ print $12 + $13 + $14 + $15 }')"
    fi
    for f in "$@"; do sizes+=" $(stat -c %s "$f" 2>/dev/null || echo -)"; done
    printf '%s%s\n' "$ticks" "$sizes"
}

# zar_process_alive <pid>: whether the process still runs (an ended one
# its parent has not yet reaped counts as ended).
zar_process_alive() {
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
    stat="${stat##*) }"
    [ "${stat:0:1}" != Z ]
}

# The clock a watcher waits on (a test of the rule replaces both).
zar_watch_now() { date +%s; }
zar_watch_pause() { sleep 0.2; }

# zar_wait_while_moving <reader> <condition>: runs the command <condition>
# until it returns 0 (then returns 0), as long as the output of the
# command <reader> keeps changing within ZAR_STILL_SECONDS. A condition
# that returns 2 or more ends the wait at once with that status; a
# machine that stood still the whole bound returns 1 with
# ZAR_WATCH_STILL saying for how long and what it last read.
zar_wait_while_moving() {
    local reader="$1" condition="$2" bound="${ZAR_STILL_SECONDS:-60}" rc reading last="" since now
    since="$(zar_watch_now)"
    ZAR_WATCH_STILL=""
    while :; do
        rc=0
        $condition || rc=$?
        [ "$rc" -eq 0 ] && return 0
        [ "$rc" -ge 2 ] && return "$rc"
        reading="$($reader)"
        now="$(zar_watch_now)"
        if [ "$reading" != "$last" ]; then
            last="$reading"
            since="$now"
        elif [ $((now - since)) -ge "$bound" ]; then
            ZAR_WATCH_STILL="it stood still for $((now - since)) s (its processor ticks and output sizes: $reading)"
            return 1
        fi
        zar_watch_pause
    done
}

# zar_end_host <pid> <log>: ends a machine host (SIGTERM: it shuts its
# machine down, once it has booted: a booting host ends once it serves) and
# waits for it as long as it moves; a host that stood still is killed.
# Returns 1 with ZAR_WATCH_STILL set when it had to be killed.
zar_end_host() {
    ZAR_END_PID="$1" ZAR_END_LOG="$2"
    kill -TERM "$ZAR_END_PID" 2>/dev/null || return 0
    zar_end_read() { zar_progress_reading "$ZAR_END_PID" "$ZAR_END_LOG"; }
    zar_end_gone() { ! zar_process_alive "$ZAR_END_PID"; }
    zar_wait_while_moving zar_end_read zar_end_gone && return 0
    kill -KILL "$ZAR_END_PID" 2>/dev/null || true
    while zar_process_alive "$ZAR_END_PID"; do sleep 0.1; done
    return 1
}
