#!/usr/bin/env bash
# The sanitizer build (AddressSanitizer and UBSan, cmake -DZAR_SANITIZE=ON)
# in build-asan/ (or the folder ZAR_SANITIZE_BUILD names), beside the
# ordinary build, and a run of the suites that drive the drivers, the host
# and the library: the board driver, the media file system, the machine
# host, ZarDll's frame, the play engine, the time-code driver with KivSync
# and the service. Set-up, log and output as for ./zar test; further
# arguments go to ctest (-R picks tests within these suites, and then only
# what the picked tests need is built). Either way the shared libraries of
# lib/ are built too: programs load them by name at run time.
#
#   tools/sanitize.sh [--suites board,mediafs,...] [ctest options]
#   tools/sanitize.sh --readers [ctest options]
#
# --suites runs only the suites it names, by their labels: board, mediafs,
# host, api, play, tandrel (the time-code driver and KivSync), service.
#
# --readers is the run small enough for CI: the readers of files from
# outside (the fuzz targets of tests/fuzz over their seed corpus, label
# "fuzz") and the library's export frame (every export walked with bad
# handles and short records), in build-readers/ with UBSan alone, which
# holds under the emulator too (ZAR_READERS_SANITIZERS=address,undefined
# adds AddressSanitizer where the host runs i386 programs itself).
#
# Natively LeakSanitizer runs as well: a test program that ends with memory
# nothing reaches any more fails. Memory kept on purpose until the process
# ends stays reachable (the library frees what it keeps as it unloads).
#
# Under the emulator the sanitized programs run several times slower,
# LeakSanitizer is off (see tools/run-i386) and the emulated address space
# is kept within the three gigabytes AddressSanitizer shadows there
# (QEMU_RESERVED_VA, set for the tests by CMakeLists.txt).
set -euo pipefail

ZAR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The suites by their folders' labels (zar_add_tests in CMakeLists.txt),
# and each one's build targets: only what the suites run is built.
declare -A ZAR_SANITIZE_SUITE_TARGETS=(
    [board]=tests/drivers/board/all
    [mediafs]=tests/drivers/mediafs/all
    [host]=tests/platform/host/all
    [api]=tests/lib/api/all
    [play]=tests/lib/play/all
    [tandrel]="tests/drivers/tandrel/all tests/tandrel/all"
    [service]=tests/service/all
)
ZAR_SANITIZE_PICKED=(board mediafs host api play tandrel service)

ZAR_READERS=0
if [ "${1:-}" = --readers ]; then
    ZAR_READERS=1
    shift
elif [ "${1:-}" = --suites ]; then
    [ $# -ge 2 ] || { echo "sanitize.sh: --suites wants a list of suites (${ZAR_SANITIZE_PICKED[*]})" >&2; exit 2; }
    IFS=, read -r -a ZAR_SANITIZE_PICKED <<<"$2"
    for suite in "${ZAR_SANITIZE_PICKED[@]}"; do
        [ -n "${ZAR_SANITIZE_SUITE_TARGETS[$suite]+set}" ] ||
            { echo "sanitize.sh: no suite '$suite'; the suites are: board mediafs host api play tandrel service" >&2; exit 2; }
    done
    shift 2
fi
if [ "$ZAR_READERS" = 1 ]; then
    ZAR_BUILD="$ZAR_ROOT/build-readers"
    ZAR_CMAKE_OPTIONS=(-DZAR_SANITIZE=ON "-DZAR_SANITIZERS=${ZAR_READERS_SANITIZERS:-undefined}")
else
    ZAR_BUILD="${ZAR_SANITIZE_BUILD:-$ZAR_ROOT/build-asan}"
    ZAR_CMAKE_OPTIONS=(-DZAR_SANITIZE=ON)
fi
# shellcheck source=tools/setup.sh
source "$ZAR_ROOT/tools/setup.sh"

ZAR_SANITIZE_SUITES="^($(IFS='|'; echo "${ZAR_SANITIZE_PICKED[*]}"))\$"
ZAR_SANITIZE_TARGETS=()
for suite in "${ZAR_SANITIZE_PICKED[@]}"; do
    read -r -a targets <<<"${ZAR_SANITIZE_SUITE_TARGETS[$suite]}"
    ZAR_SANITIZE_TARGETS+=("${targets[@]}")
done
# The readers' run: the fuzz targets and the export frame's test.
ZAR_READERS_TESTS='^(fuzz\.|export_table_test$)'
ZAR_READERS_TARGETS=(tests/fuzz/all export_table_test)

zar_log_init sanitize "$@"
zar_setup
if ! grep -q '^ZAR_SANITIZE:BOOL=ON$' "$ZAR_BUILD/CMakeCache.txt"; then
    zar_die "$ZAR_BUILD is configured without ZAR_SANITIZE=ON; delete it and run again"
fi
# An undefined-behaviour finding fails its test, as an address finding does.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1"
if [ "$ZAR_READERS" = 1 ]; then
    zar_build "${ZAR_READERS_TARGETS[@]}"
    zar_test -R "$ZAR_READERS_TESTS" "$@"
else
    # A narrowed run (-R) builds what its tests need; where that cannot be
    # told (a program not built yet lists its cases only once built), the
    # suites' programs.
    if [ $# -gt 0 ] && mapfile -t needed < <(zar_test_targets -L "$ZAR_SANITIZE_SUITES" "$@" || echo "-whole-") &&
        [ "${needed[0]-}" != "-whole-" ] && [ -n "${needed[0]-}" ]; then
        ZAR_BUILD_WHAT="building what the picked tests need (${#needed[@]} programs and libraries)" zar_build "${needed[@]}"
    else
        # The suites' programs and the shared libraries of lib/, as a
        # narrowed run builds them: a program loads a codec or an extension
        # by name at run time, which no suite's target names (without the
        # MJPEG codec the service's import into a compressed clip fails).
        zar_ninja -C "$ZAR_BUILD" build.ninja >/dev/null
        mapfile -t libraries < <(zar_ninja -C "$ZAR_BUILD" -t targets all | sed -nE 's#^(lib/[^/]+\.so): .*#\1#p')
        ZAR_BUILD_WHAT="building the suites' programs and the ${#libraries[@]} shared libraries of lib/" \
            zar_build "${ZAR_SANITIZE_TARGETS[@]}" "${libraries[@]}"
    fi
    zar_test -L "$ZAR_SANITIZE_SUITES" "$@"
fi
