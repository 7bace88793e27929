# shellcheck shell=bash
# ./zar bench: which benchmarks there are, what a command line asks of them
# (read before anything is set up or built), and running them. Sourced by
# ./zar (and by its test); expects ZAR_ROOT and, to run, ZAR_BUILD.
#
#   ./zar bench                       every benchmark, with its own defaults
#   ./zar bench NAME...               those named
#   ./zar bench NAME -- ARGUMENT...   one, with these arguments

# The benchmark programs, one a line: bench/CMakeLists.txt's programs.
zar_bench_names() {
    sed -n 's/^add_executable(\([a-z_]*\) .*/\1/p' "$ZAR_ROOT/bench/CMakeLists.txt"
}

# Reads ./zar bench's arguments into ZAR_OPT_BENCHMARKS (every benchmark
# when none is named) and ZAR_OPT_BENCH_ARGS (what follows '--'); returns 2
# with ZAR_OPT_ERROR saying what was wrong. Arguments go to one benchmark
# only: each benchmark reads its own.
zar_parse_bench_options() {
    ZAR_OPT_BENCHMARKS=() ZAR_OPT_BENCH_ARGS=() ZAR_OPT_HELP=0 ZAR_OPT_ERROR=""
    local known
    known="$(zar_bench_names)"
    while [ $# -gt 0 ]; do
        case "$1" in
        --)
            shift
            ZAR_OPT_BENCH_ARGS=("$@")
            break
            ;;
        -h | --help) ZAR_OPT_HELP=1 ;;
        -*)
            ZAR_OPT_ERROR="unknown option '$1' for ./zar bench (a benchmark's own arguments go after '--')"
            return 2
            ;;
        *)
            if ! grep -qxF -- "$1" <<<"$known"; then
                ZAR_OPT_ERROR="no benchmark named '$1'; the benchmarks: $(tr '\n' ' ' <<<"$known")"
                ZAR_OPT_ERROR="${ZAR_OPT_ERROR% }"
                return 2
            fi
            ZAR_OPT_BENCHMARKS+=("$1")
            ;;
        esac
        shift
    done
    if [ ${#ZAR_OPT_BENCH_ARGS[@]} -gt 0 ] && [ ${#ZAR_OPT_BENCHMARKS[@]} -ne 1 ]; then
        ZAR_OPT_ERROR="arguments after '--' go to one benchmark: name exactly one (got ${#ZAR_OPT_BENCHMARKS[@]})"
        return 2
    fi
    if [ ${#ZAR_OPT_BENCHMARKS[@]} -eq 0 ]; then
        mapfile -t ZAR_OPT_BENCHMARKS <<<"$known"
    fi
    return 0
}

# zar_run_benchmarks <name...> [-- <argument...>]: runs each benchmark of
# $ZAR_BUILD/bench to its end, one after the other, with the arguments given
# (if any). The libraries a benchmark loads by name (codecs, servers) are
# found through ZAR_DLL_PATH, which starts with the build's library folder.
# A benchmark that fails is named and the others still run; returns 1 when
# any failed, after a line naming each.
zar_run_benchmarks() {
    local names=() args=() name rc
    while [ $# -gt 0 ]; do
        if [ "$1" = -- ]; then
            shift
            args=("$@")
            break
        fi
        names+=("$1")
        shift
    done
    export ZAR_DLL_PATH="$ZAR_BUILD/lib${ZAR_DLL_PATH:+:$ZAR_DLL_PATH}"
    local failed=()
    for name in "${names[@]}"; do
        zar_say "bench: $name${args[0]+ ${args[*]}}"
        rc=0
        "$ZAR_ROOT/tools/run-i386" "$ZAR_BUILD/bench/$name" ${args[@]+"${args[@]}"} || rc=$?
        if [ "$rc" -ne 0 ]; then
            failed+=("$name (exit $rc)")
            zar_say "bench: $name failed (exit $rc); going on with the others"
        fi
        echo
    done
    if [ ${#failed[@]} -gt 0 ]; then
        zar_say "bench: ${#failed[@]} of ${#names[@]} benchmarks failed: $(printf '%s, ' "${failed[@]}" | sed 's/, $//')"
        return 1
    fi
    zar_say "bench: all ${#names[@]} ran to their end"
}
