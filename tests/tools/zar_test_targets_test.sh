#!/usr/bin/env bash
# ./zar test with ctest's options builds only what the tests they pick
# need: each picked test's program, and the programs a script test is
# given; a pick it cannot narrow (no test, a test given the whole build
# folder) builds everything. Read from this build's own test list.
# Usage: zar_test_targets_test.sh <repository> <build folder>
set -uo pipefail
root="$1"
ZAR_ROOT="$root" ZAR_BUILD="$2"
# shellcheck source=tools/setup.sh
source "$root/tools/setup.sh"
failures=0
fail() {
    printf 'FAILED: %s\n' "$*"
    failures=$((failures + 1))
}

# ctest options;the build outputs besides lib/'s shared libraries,
# space-separated ("whole": everything)
while IFS=';' read -r options expected; do
    read -ra argv <<<"$options"
    got="$(zar_test_targets "${argv[@]}" | grep -v '^lib/lib[^/]*\.so$' | tr '\n' ' ')" || got=whole
    got="${got% }"
    [ "$got" = "$expected" ] || fail "ctest $options: '$got', expected '$expected'"
done <<'CASES'
-R ^fuzz\.fuzz_wave_file$;tests/fuzz/fuzz_wave_file
-R ^FuzzCorpusRun\.;tests/fuzz/fuzz_wave_file
-R ^(fuzz\.fuzz_wave_file|fuzz\.fuzz_dv_frame)$;tests/fuzz/fuzz_dv_frame tests/fuzz/fuzz_wave_file
-R ^ZarCommandLine\.;tools/zar-front
-R ^ZarBench\.;whole
-R ^NoSuchTestAnywhere$;whole
CASES

# A test program picked by name: only it (and its parts) is built, with
# the libraries a program loads by name at run time, which no link
# declares: the HD codecs the service's requests load, the time-code
# library whose exports a check reads from "-DLIBRARY=<file>".
got="$(zar_test_targets -R '^machine_folder_test$' | grep -v '^lib/lib[^/]*\.so$')"
[ "$got" = "tests/tools/machine_folder_test" ] || fail "-R machine_folder_test: '$got'"
for pick in '^service_requests_test$:lib/libhdc_enc.so lib/libhdc_dec.so lib/libDVCProHD.so' \
    '^KivSync\.DynamicSymbolsAreExactlyTheExports$:lib/libKivSync.so'; do
    got="$(zar_test_targets -R "${pick%%:*}")" || got=whole
    for file in ${pick#*:}; do
        grep -qx "$file" <<<"$got" || fail "-R ${pick%%:*}: $file not built"
    done
done
# The benchmarks' argument test is given every benchmark program.
count=$(zar_test_targets -R '^BenchArguments\.' | grep -c '^bench/')
[ "$count" = "$(grep -c '^add_executable([a-z_]* ' "$root/bench/CMakeLists.txt")" ] ||
    fail "-R BenchArguments: $count benchmark programs"

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "each pick builds what its tests need"
