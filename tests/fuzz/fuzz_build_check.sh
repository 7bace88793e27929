#!/usr/bin/env bash
# The libFuzzer build as docs/running.md gives it (clang, UBSan, every file
# with coverage counters, the libraries as unity units as on a fresh clone)
# still builds: the Win32 runtime links beside clang's sanitizer and
# coverage runtimes, the media converters' codec compiles in its unity unit
# and under clang's vector rules, and one fuzzer links and runs over its
# seed folder, finding every seed in it. Only those parts are built, in
# <build folder> (kept, so a second run rebuilds only what changed). Exits
# 77 (skipped) where clang or its i386 libFuzzer is not installed.
# Usage: fuzz_build_check.sh <repository> <build folder>
set -uo pipefail
root="$1" build="$2"

for tool in clang clang++ ninja; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "skipped: $tool is not installed"
        exit 77
    }
done
fuzzer="$(clang -m32 -print-file-name=libclang_rt.fuzzer-i386.a 2>/dev/null)"
if [ ! -f "$fuzzer" ]; then
    fuzzer="$(find "$(clang -print-resource-dir)" -name 'libclang_rt.fuzzer-i386.a' 2>/dev/null | head -n 1)"
fi
if [ -z "$fuzzer" ] || [ ! -f "$fuzzer" ]; then
    echo "skipped: clang's i386 libFuzzer runtime (libclang_rt.fuzzer-i386.a) is not installed"
    exit 77
fi

# What each part shows when it fails: the step's own error.
fail() {
    echo "FAILED: $*"
    exit 1
}
# The recipe's configure line; unity units as where no compiler cache wraps
# the compiler; warnings left as warnings as in a developer's tree (CI's
# CI=true would make them errors: clang warns where GCC, the build kept
# free of warnings, does not).
if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DZAR_SANITIZE=ON -DZAR_SANITIZERS=undefined \
        -DZAR_UNITY=ON -DZAR_WERROR=OFF >"$build.configure.log" 2>&1 || {
        cat "$build.configure.log"
        fail "configuring the libFuzzer build"
    }
fi
converters=()
for object in Unity/unity_0_cxx.cxx.o AmvToZar/amx_field_codec.cpp.o AmvToZar/amx_convert.cpp.o; do
    converters+=("shell/CMakeFiles/kivconverters.dir/$object")
done
# Every file of the converters' library compiles (its unity unit and the
# files kept out of it), the Win32 runtime links, one fuzzer links.
ninja -C "$build" -j "${ZAR_FUZZ_CHECK_JOBS:-2}" "${converters[@]}" win32 fuzz_image_files_fuzzer ||
    fail "building the libFuzzer build's parts (above: the step that failed)"

# The fuzzer runs over its seed folder and finds every seed in it, also
# under qemu-i386 where that is installed (whose 32-bit programs see the
# 64-bit host's directory offsets).
corpus="$build.corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
cp "$root"/tests/fuzz/corpus/fuzz_image_files/* "$corpus/"
seeds="$(find "$corpus" -type f | wc -l)"
runners=("$root/tools/run-i386")
command -v qemu-i386 >/dev/null 2>&1 && runners+=(qemu-i386)
for runner in "${runners[@]}"; do
    out="$("$runner" "$build/tests/fuzz/fuzz_image_files_fuzzer" -runs=0 "$corpus" 2>&1)"
    rc=$?
    if [ "$rc" -ne 0 ] || ! grep -q "INFO: *$seeds files found in $corpus" <<<"$out"; then
        echo "$out"
        fail "fuzz_image_files_fuzzer through $(basename "$runner") over its $seeds seeds: exit $rc, above what it found"
    fi
done
rm -rf "$corpus"
echo "the libFuzzer build builds: the Win32 runtime, the converters' codec, fuzz_image_files_fuzzer"
