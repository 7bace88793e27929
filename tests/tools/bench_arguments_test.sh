#!/usr/bin/env bash
# Every benchmark refuses an argument it cannot use before it measures
# anything: exit 2, one usage line on standard error naming the argument,
# nothing on standard output. A word where a count goes, for each program;
# then the values that once ran a benchmark of nothing, printed figures of
# nothing or never ended; then every counted argument at and past both of
# its bounds, and the decimal seconds in other notations.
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

# Every counted argument at and past its most: the most is taken (shown by
# the next argument, an 'x', being the one refused: nothing runs), one more
# is refused. The most is what the program can count, multiply and hold: an
# int or long counter's largest value, a product that must stay inside 32
# bits, the figures kept for every round, the buffer of a 32-bit process,
# what the program's drives and a media folder hold. (Each run costs an emulated start:
# the least bounds are left to the cases above.) name|arguments before|most
while IFS='|' read -r name before most; do
    [ -n "$name" ] || continue
    [ -n "${program[$name]:-}" ] || {
        fail "no benchmark $name"
        continue
    }
    read -ra argv <<<"$before"
    refused "$name" "${argv[@]}" "$most" x
    refused "$name" "${argv[@]}" "$((most + 1))"
done <<'BOUNDS'
dv_audio||2147483647
dv_audio|1|1000000
waveform_round||2147483647
waveform_round|1|625
waveform_round|1 525|1000000
play_resampler||1000
busy_field||100000
effects_field||5368709
idle_field||257440597
debi_throughput||2147483647
debi_throughput|1|268435455
host_roundtrip||2147483647
host_roundtrip|100|100000
host_roundtrip|100 1|3600000
audio_fields||1000000
audio_fillers||59
audio_resampler||1000000
clip_files||100000
clip_files|2|810
clip_files|100000|83
clip_transfer||100000
codec_throughput||1000000
drive_map_scan||4000
dve_moves||100000
dve_reset||100000
dve_tables||100000
frame_files||10000
framestore_read||100000
gfx_bitmap_load||100000
gfx_motion_fields||1000000
hd_frame||10000
host_clients||100000000
host_clients|--busy|100000000
ioctl_roundtrip||100000000
media_capture||100000
media_capture|1|1000000
mediafs_drive||16384
mediafs_drive|1|2048
mediafs_drive|1 2048|2048
mediafs_scan||1100
pixel_converters||100000
scsi_throughput||2047
scsi_throughput|1|1024
scsi_throughput|2047|2096128
shell_column||1000000
side_file_entries||1000
side_file_entries|1|100000
tandrel_fields||1000000
test_reference||100000
timecode_capture||1000000
update_download||1024
variplay_fields||100000
wave_stream||1000000
wfx_decode||100000
zardll_request||100000000
BOUNDS

# Seconds are plain decimals up to 60: taken at the most and between whole
# numbers, refused past it and in any other notation (hexadecimal,
# exponent, sign).
for name in node_workers play_group; do
    for taken in 60 1.5; do
        refused "$name" "$taken" x
    done
    for bad in 60.001 0x2 0x1p0 6e1 +5 1.2.3; do
        refused "$name" "$bad"
    done
done

# The standard is 525 or 625 lines and nothing between: every refusal of
# it names the two, not a range that a value between them seems to fit.
for bad in 0 524 600 626 99999 frob; do
    said="$(ZAR_MACHINE= timeout 300 "$runner" "${program[waveform_round]}" 1 "$bad" 2>&1 >/dev/null </dev/null | head -n 1)"
    [[ "$said" == *"[standard: 525 or 625] ('$bad' is not)" ]] || fail "waveform_round 1 $bad: said '$said'"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "every benchmark refused what it cannot use"
