# shellcheck shell=bash
# Watching a machine host on the real clock from a script (./zar, the
# measuring scripts): a host that falls behind slows the machine, it does
# not fail it, so a script waits on a host as long as it moves (the
# machine time it publishes, or its output, grows) and gives up only on one that stood
# still for ZAR_STILL_SECONDS (default 60), saying what it last saw. The
# same rule the host tests follow (tests/platform/host/machine_progress.h).

# zar_machine_time <folder>: the machine time (ns since it booted) the
# host of <folder> last published in its machine.time (0 when none did).
zar_machine_time() {
    local t
    t="$(tr -dc 0-9 2>/dev/null <"$1/machine.time")" || t=""
    printf '%s\n' "$((10#${t:-0}))"
}

# zar_progress_reading <folder> [file...]: how far the machine of <folder>
# got, as one line: its published machine time and the size of each file
# (its log, its clients' output). Any change is progress; a host that only
# spins, or that was stopped, changes neither.
zar_progress_reading() {
    local folder="$1" sizes="" f
    shift
    for f in "$@"; do sizes+=" $(stat -c %s "$f" 2>/dev/null || echo -)"; done
    printf '%s%s\n' "$(zar_machine_time "$folder")" "$sizes"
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
            ZAR_WATCH_STILL="it stood still for $((now - since)) s (its machine time in ns and output sizes: $reading)"
            return 1
        fi
        zar_watch_pause
    done
}

# zar_end_host <pid> <folder> <log>: ends a machine host (SIGTERM: it shuts
# its machine down, once it has booted: a booting host ends once it serves)
# and waits for it as long as it moves. A host that stood still is killed,
# and so is one whose shutdown hung while its clock ran on: one that said
# nothing more for ZAR_STILL_SECONDS of its own machine time (a slow host's
# machine time is slow too, so it is given that much longer). Returns 1
# with ZAR_WATCH_STILL set when it had to be killed.
zar_end_host() {
    ZAR_END_PID="$1" ZAR_END_FOLDER="$2" ZAR_END_LOG="$3"
    kill -TERM "$ZAR_END_PID" 2>/dev/null || return 0
    ZAR_END_SAID="" ZAR_END_MARK=""
    zar_end_read() { zar_progress_reading "$ZAR_END_FOLDER" "$ZAR_END_LOG"; }
    zar_end_gone() {
        zar_process_alive "$ZAR_END_PID" || return 0
        local said time
        said="$(stat -c %s "$ZAR_END_LOG" 2>/dev/null || echo -)"
        time="$(zar_machine_time "$ZAR_END_FOLDER")"
        if [ "$said" != "$ZAR_END_SAID" ] || [ -z "$ZAR_END_MARK" ] || [ "$time" -lt "$ZAR_END_MARK" ]; then
            ZAR_END_SAID="$said" ZAR_END_MARK="$time"
        elif [ $((time - ZAR_END_MARK)) -ge $((${ZAR_STILL_SECONDS:-60} * 1000000000)) ]; then
            ZAR_WATCH_STILL="its shutdown said nothing for $(((time - ZAR_END_MARK) / 1000000000)) s of its machine time"
            return 3
        fi
        return 1
    }
    zar_wait_while_moving zar_end_read zar_end_gone && return 0
    kill -KILL "$ZAR_END_PID" 2>/dev/null || true
    while zar_process_alive "$ZAR_END_PID"; do sleep 0.1; done
    return 1
}
