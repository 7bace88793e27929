#!/usr/bin/env bash
# One machine a folder: while a demo runs on a machine folder, a second
# demo (with --reset too) and a host on the same folder refuse, name the
# demo's process, and leave the folder as it was; once the first has ended
# the folder is free again. A demo refused by a host is told the command
# that stops the host.
# A folder no machine can use (a file in its place) is told its cause, not
# taken for a busy one. A booting machine is waited for as long as it moves.
# Usage: folder_claim_test.sh <run-i386> <zar-front>
set -uo pipefail
runner="$1" front="$2"
# shellcheck source=tools/machine_watch.sh
source "$(dirname "$runner")/machine_watch.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/folder-claim.XXXXXX")"
folder="$work/machine"
first=""
cleanup() {
    if [ -n "$first" ]; then
        kill "$first" 2>/dev/null
        wait "$first" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    printf 'FAILED: %s\n' "$*"
    failures=$((failures + 1))
}

# A file where the folder should be: refused at once, naming that.
printf 'a file\n' >"$work/a-file"
for program in demo host; do
    out="$(ZAR_MACHINE= "$runner" "$front" "$program" --folder "$work/a-file" 2>&1)"
    rc=$?
    [ "$rc" -ne 0 ] || fail "zar-front $program ran on a file as its folder"
    grep -qF "the machine folder $work/a-file is a file, not a folder" <<<"$out" ||
        fail "zar-front $program on a file does not say so: $out"
    grep -q "one machine runs on a folder at a time" <<<"$out" &&
        fail "zar-front $program on a file speaks of another machine: $out"
done
# ... and so are the commands of ./zar that start a host, before a build.
for command in "machine start" "demo --host"; do
    read -ra argv <<<"$command"
    out="$("$(dirname "$runner")/../zar" "${argv[@]}" --folder "$work/a-file" 2>&1)"
    rc=$?
    [ "$rc" -ne 0 ] || fail "./zar $command ran on a file as its folder"
    [ "$out" = "zar: error: the machine folder $work/a-file is a file, not a folder" ] ||
        fail "./zar $command on a file does not say so: $out"
done
[ "$(cat "$work/a-file")" = "a file" ] || fail "the file given as a folder was changed"

ZAR_MACHINE= "$runner" "$front" demo --folder "$folder" >"$work/first.out" 2>&1 &
first=$!
# The claim is taken before anything else; the boot writes the registry.
watched_read() { zar_progress_reading "$folder" "$work/first.out"; }
booted() {
    [ -s "$folder/registry.txt" ] && return 0
    zar_process_alive "$first" || return 2
    return 1
}
zar_wait_while_moving watched_read booted
[ -s "$folder/registry.txt" ] || fail "the first demo did not boot its machine: $(cat "$work/first.out")"
holder="$(tr -d '\n' <"$folder/host.lock" 2>/dev/null)"
[ "$holder" = "$first" ] || fail "the claim names process '$holder', not the demo's $first"

for second in "demo --folder $folder --reset" "demo --folder $folder" "host --folder $folder"; do
    read -ra argv <<<"$second"
    out="$(ZAR_MACHINE= "$runner" "$front" "${argv[@]}" 2>&1)"
    rc=$?
    [ "$rc" -ne 0 ] || fail "zar-front $second ran beside the first demo"
    grep -q "served by process $first" <<<"$out" || fail "zar-front $second does not name process $first: $out"
    [ -s "$folder/registry.txt" ] || fail "zar-front $second deleted the first demo's machine"
done

kill "$first" 2>/dev/null
wait "$first" 2>/dev/null
first=""
flock -n "$folder/host.lock" true || fail "the folder is still claimed after the demo ended"

# A host holding the folder: the refusal says how to stop it.
ZAR_MACHINE= "$runner" "$front" host --folder "$folder" >"$work/host.out" 2>&1 &
first=$!
watched_read() { zar_progress_reading "$folder" "$work/host.out"; }
serving() {
    [ "$(cat "$folder/host.pid" 2>/dev/null | tr -d '\n')" = "$first" ] && return 0
    zar_process_alive "$first" || return 2
    return 1
}
zar_wait_while_moving watched_read serving
if [ "$(cat "$folder/host.pid" 2>/dev/null | tr -d '\n')" != "$first" ]; then
    fail "the host did not come up: $(cat "$work/host.out")"
else
    out="$(ZAR_MACHINE= "$runner" "$front" demo --folder "$folder" 2>&1)"
    grep -qF "./zar machine stop --folder $folder" <<<"$out" ||
        fail "a demo refused by the host does not name ./zar machine stop: $out"
fi
kill -TERM "$first" 2>/dev/null
wait "$first" 2>/dev/null
first=""

[ "$failures" -eq 0 ] && echo "a second machine on the folder refused, naming the demo's process (and a host's stop command)"
exit $((failures > 0))
