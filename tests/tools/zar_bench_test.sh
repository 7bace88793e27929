#!/usr/bin/env bash
# ./zar bench: names checked before anything is built, arguments given to
# the one benchmark named, every benchmark run to its end with the build's
# library folder in ZAR_DLL_PATH, a failure named while the others still
# run; and the benchmark that stopped the run for want of that path
# (pixel_converters, whose codec library is loaded by name) runs through it.
# Usage: zar_bench_test.sh <repository> <build folder>
set -uo pipefail
root="$1" build="$2"
failures=0
fail() {
    printf 'FAILED: %s\n' "$*"
    failures=$((failures + 1))
}

ZAR_ROOT="$root"
# shellcheck source=tools/setup.sh
source "$root/tools/setup.sh"
# shellcheck source=tools/zar_bench.sh
source "$root/tools/zar_bench.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/zar-bench-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Whole command lines through ./zar: refused at once (exit 2, the mistake on
# the first line, then the usage), before any set-up or build (the build
# folder they are given is never made).
while IFS='|' read -r args first; do
    [ -n "$args" ] || continue
    read -ra argv <<<"$args"
    out="$(cd /tmp && ZAR_BUILD="$work/unbuilt" "$root/zar" "${argv[@]}" 2>&1)"
    rc=$?
    [ "$rc" = 2 ] || fail "./zar $args: exit $rc, expected 2"
    [[ "$(head -n 1 <<<"$out")" == "$first"* ]] || fail "./zar $args: first line '$(head -n 1 <<<"$out")', expected '$first...'"
    grep -q '^usage: ./zar <command>' <<<"$out" || fail "./zar $args: no usage"
    [ -e "$work/unbuilt" ] && fail "./zar $args: went on to set up or build"
done <<'CASES'
bench frob|zar: no benchmark named 'frob'; the benchmarks: ioctl_roundtrip idle_field
bench busy_field frob -- 3|zar: no benchmark named 'frob'
bench -- 3|zar: arguments after '--' go to one benchmark: name exactly one (got 0)
bench busy_field codec_throughput -- 3|zar: arguments after '--' go to one benchmark: name exactly one (got 2)
bench --rounds 3|zar: unknown option '--rounds' for ./zar bench (a benchmark's own arguments go after '--')
CASES

# What the parser hands on: the names in their order, the arguments after '--'.
while IFS='|' read -r args expected; do
    read -ra argv <<<"$args"
    zar_parse_bench_options "${argv[@]}" || fail "./zar bench $args: $ZAR_OPT_ERROR"
    got="${ZAR_OPT_BENCHMARKS[*]} | ${ZAR_OPT_BENCH_ARGS[*]+${ZAR_OPT_BENCH_ARGS[*]}}"
    [ "$got" = "$expected" ] || fail "./zar bench $args: read as '$got', expected '$expected'"
done <<'CASES'
busy_field -- 3|busy_field | 3
host_roundtrip -- 20000 3 2000|host_roundtrip | 20000 3 2000
codec_throughput debi_throughput|codec_throughput debi_throughput | 
pixel_converters --|pixel_converters | 
CASES
zar_parse_bench_options
[ "${#ZAR_OPT_BENCHMARKS[@]}" = "$(zar_bench_names | wc -l)" ] || fail "./zar bench: not every benchmark"
[ "${ZAR_OPT_BENCHMARKS[0]}" = ioctl_roundtrip ] || fail "./zar bench: the first is '${ZAR_OPT_BENCHMARKS[0]}'"

# Running: three stand-in benchmarks, the first failing. Each is a script,
# run directly (not through an emulator).
mkdir -p "$work/build/bench"
printf '#!/bin/sh\necho "first ran"\nexit 3\n' >"$work/build/bench/first"
printf '#!/bin/sh\necho "second: path=$ZAR_DLL_PATH args=$*"\n' >"$work/build/bench/second"
printf '#!/bin/sh\necho "third ran"\n' >"$work/build/bench/third"
chmod +x "$work/build/bench/"*
out="$(ZAR_BUILD="$work/build" ZAR_EMULATOR="" ZAR_DLL_PATH=/elsewhere zar_run_benchmarks first second third -- 7 x 2>&1)"
rc=$?
[ "$rc" -ne 0 ] || fail "a failed benchmark: the run ended with 0"
grep -q '^first ran$' <<<"$out" || fail "the first benchmark did not run"
grep -q "^second: path=$work/build/lib:/elsewhere args=7 x\$" <<<"$out" ||
    fail "the second benchmark: $(grep '^second' <<<"$out" || echo 'did not run')"
grep -q '^third ran$' <<<"$out" || fail "the third did not run after the first failed"
grep -q '^zar: bench: 1 of 3 benchmarks failed: first (exit 3)$' <<<"$out" || fail "no line naming the failure"
out="$(ZAR_BUILD="$work/build" ZAR_EMULATOR="" zar_run_benchmarks third 2>&1)"
[ $? -eq 0 ] || fail "a benchmark that passed: the run failed"
grep -q '^zar: bench: all 1 ran to their end$' <<<"$out" || fail "no closing line: $out"

# The real benchmark, one round: its codec library is found.
if [ -x "$build/bench/pixel_converters" ]; then
    out="$(ZAR_BUILD="$build" zar_run_benchmarks pixel_converters -- 1 2>&1)"
    rc=$?
    [ "$rc" -eq 0 ] || fail "pixel_converters 1 exited $rc: $(tail -n 3 <<<"$out")"
    grep -q '^M-JPEG field compression' <<<"$out" || fail "pixel_converters did not compress"
else
    fail "no $build/bench/pixel_converters"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "./zar bench: names, arguments and runs as expected"
