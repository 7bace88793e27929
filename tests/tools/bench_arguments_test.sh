#!/usr/bin/env bash
# Every benchmark refuses an argument it cannot use before it measures
# anything: exit 2, one usage line on standard error naming the argument,
# nothing on standard output. A word where a count goes, for each program;
# then the values that once ran a benchmark of nothing, printed figures of
# nothing or never ended.
# Usage: bench_arguments_test.sh <run-i386> <benchmark program...>
set -uo pipefail
runner="$1"
shift
failures=0
fail() {
    printf 'FAILED: %s\n' "$*"
    failures=$((failures + 1))
}
declare -A program
for path in "$@"; do program[$(basename "$path")]="$path"; done

# refused <name> <argument...>: the benchmark refuses this command line.
refused() {
    local name="$1" out err rc
    shift
    out="$(mktemp)" err="$(mktemp)"
    # A refusal is immediate; the bound only turns a hang into a failure.
    ZAR_MACHINE= timeout 300 "$runner" "${program[$name]}" "$@" >"$out" 2>"$err" </dev/null
    rc=$?
    local said lines
    said="$(head -n 1 "$err")"
    lines=$(wc -l <"$err")
    [ "$rc" -eq 2 ] || fail "$name $*: exit $rc, expected 2 (said: $(head -c 300 "$err"))"
    [ "$lines" -eq 1 ] || fail "$name $*: $lines lines on standard error, expected one: $(head -c 300 "$err")"
    [[ "$said" == "usage: ${program[$name]}"*"('${!#}' is "* ]] || fail "$name $*: said '$said'"
    [ ! -s "$out" ] || fail "$name $*: printed on standard output: $(head -c 300 "$out")"
    rm -f "$out" "$err"
}

[ $# -gt 30 ] || fail "only $# benchmark programs given"
for name in "${!program[@]}"; do
    refused "$name" frob
done

# name|arguments: the last argument is the one refused.
while IFS='|' read -r name args; do
    [ -n "$name" ] || continue
    [ -n "${program[$name]:-}" ] || {
        fail "no benchmark $name"
        continue
    }
    read -ra argv <<<"$args"
    refused "$name" "${argv[@]}"
done <<'CASES'
scsi_throughput|1 0
scsi_throughput|0
scsi_throughput|1 2048
audio_fields|0
audio_fields|-5
audio_fields|300 300
waveform_round|10 600
waveform_round|10 525 7 1
node_workers|0.5
node_workers|nan
node_workers|10s
play_group|inf
clip_files|300 811
clip_transfer|59
variplay_fields|119
frame_files|1
mediafs_drive|150 200 0
host_clients|--busy x
host_roundtrip|20000 3 2000 1
debi_throughput|20000 0 1
codec_throughput|99999999999999999999999
converters|1
window_paint|1
CASES

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "every benchmark refused what it cannot use"
