#!/usr/bin/env bash
# ./zar's command line: what it reads from each line (any order, both forms
# of --folder, --host beside --folder and --reset), and what it answers to
# a line it cannot follow, before anything is set up or built.
# Usage: zar_options_test.sh <repository>
set -uo pipefail
root="$1"
failures=0
fail() {
    printf 'FAILED: %s\n' "$*"
    failures=$((failures + 1))
}

# shellcheck source=tools/zar_options.sh
source "$root/tools/zar_options.sh"

# What the demo's parser makes of a line, the demo program's own options last.
parsed() {
    zar_parse_demo_options "$@" || {
        echo "error: $ZAR_OPT_ERROR"
        return
    }
    echo "host=$ZAR_OPT_HOST reset=$ZAR_OPT_RESET folder=$ZAR_OPT_FOLDER help=$ZAR_OPT_HELP front=${ZAR_OPT_FRONT[*]+${ZAR_OPT_FRONT[*]}}"
}

# Lines the demo reads: the arguments, then what it must make of them.
while IFS='|' read -r args expected; do
    [ -n "$args" ] || continue
    read -ra argv <<<"$args"
    got="$(parsed "${argv[@]}")"
    [ "$got" = "$expected" ] || fail "./zar demo $args: read as '$got', expected '$expected'"
done <<'CASES'
--reset --host --folder /tmp/m|host=1 reset=1 folder=/tmp/m help=0 front=
--folder=/tmp/m --host --reset|host=1 reset=1 folder=/tmp/m help=0 front=
--boards 2 --real-time --folder /tmp/m --foreign|host=0 reset=0 folder=/tmp/m help=0 front=--boards 2 --real-time --foreign
--digital-io --boards=03|host=0 reset=0 folder= help=0 front=--digital-io --boards 3
--host --help|host=1 reset=0 folder= help=1 front=
--folder|error: --folder needs a value: the machine folder
--folder --reset|error: --folder needs a value: the machine folder
--folder=|error: --folder needs a value: the machine folder
--reset --boards|error: --boards needs a value: a number of boards, 1 to 10
--boards 11|error: --boards takes a number from 1 to 10, not '11'
--boards 0|error: --boards takes a number from 1 to 10, not '0'
--boards=00|error: --boards takes a number from 1 to 10, not '00'
--boards two|error: --boards takes a number from 1 to 10, not 'two'
--boards=two|error: --boards takes a number from 1 to 10, not 'two'
--reset --frob|error: unknown option '--frob' for ./zar demo
extra|error: unknown option 'extra' for ./zar demo
CASES

# The machine command's action and folder, in any order.
for line in "--folder /tmp/m stop|stop /tmp/m" "status|status " "|status " "start --folder=/tmp/h|start /tmp/h"; do
    read -ra argv <<<"${line%%|*}"
    zar_parse_machine_options ${argv[@]+"${argv[@]}"} || fail "./zar machine ${line%%|*}: $ZAR_OPT_ERROR"
    [ "$ZAR_OPT_ACTION $ZAR_OPT_FOLDER" = "${line#*|}" ] ||
        fail "./zar machine ${line%%|*}: read as '$ZAR_OPT_ACTION $ZAR_OPT_FOLDER'"
done

# ./zar test's options are ctest's: those it takes pass (a value after
# them, or after '=' for a long one), anything else is refused.
while IFS='|' read -r args expected; do
    [ -n "$args" ] || continue
    read -ra argv <<<"$args"
    got=ok
    zar_parse_test_options "${argv[@]}" || got="error: $ZAR_OPT_ERROR"
    [ "$got" = "$expected" ] || fail "./zar test $args: read as '$got', expected '$expected'"
done <<'CASES'
-R zarkd_i2c_test|ok
-L board -E slow -j 4 --output-on-failure|ok
--tests-regex=^host -j8 -N --no-tests=error|ok
--repeat until-fail:3 --timeout 60 -VV|ok
--test-dir build --interactive-debug-mode 0 --force-new-ctest-process --no-compress-output -T Test|ok
--tomorrow-tag --http1.0 --extra-submit notes.txt --test-timeout 60 --overwrite CTEST_TIMEOUT=60 --submit-index 1|ok
--version|ok
--version v.txt -R host|ok
--build-and-test src bld --build-generator Ninja --build-options -DX=1 --test-command ctest -R x|ok
--build-and-test src|error: --build-and-test needs two values: the source and the build folder (ctest's option, as ./zar test passes it on)
-R|error: -R needs a value (ctest's option, as ./zar test passes it on)
-L board --timeout=|error: --timeout needs a value (ctest's option, as ./zar test passes it on)
-R x --folder /tmp/m|error: unknown option '--folder' for ./zar test (it takes ctest's options: -R NAME, -L LABEL, -E NAME, -j N, --output-on-failure, ...; ctest --help lists them)
-jx|error: unknown option '-jx' for ./zar test (it takes ctest's options: -R NAME, -L LABEL, -E NAME, -j N, --output-on-failure, ...; ctest --help lists them)
zarkd_i2c_test|error: ./zar test takes ctest's options, not 'zarkd_i2c_test' (a test is picked with -R 'zarkd_i2c_test')
CASES

# Every option the installed ctest lists in its help passes, alone, with
# one or two values after it, or with its value after '=' (--no-tests=).
if command -v ctest >/dev/null; then
    while read -r option; do
        zar_parse_test_options "$option" || zar_parse_test_options "$option" 1 ||
            zar_parse_test_options "$option" 1 2 || zar_parse_test_options "$option=error" ||
            fail "./zar test $option: refused, though ctest --help lists it: $ZAR_OPT_ERROR"
    done < <(ctest --help | sed -nE 's/^ {2}(-[^ =<\[]+).*/\1/p' | tr ',' '\n' | sed -E 's/\[.*//' | grep '^[-/]')
    count="$(ctest --help | sed -nE 's/^ {2}(-[^ =<\[]+).*/\1/p' | wc -l)"
    [ "$count" -gt 40 ] || fail "only $count options read from ctest --help"
fi

# Whole command lines through ./zar itself: its exit status, the first line
# it writes (to standard error for a mistake, standard output for help) and
# that the usage follows a mistake. None of them gets as far as a build.
while IFS='|' read -r args status first; do
    [ -n "$args$status" ] || continue
    read -ra argv <<<"$args"
    out="$(cd /tmp && "$root/zar" ${argv[@]+"${argv[@]}"} 2>&1)"
    rc=$?
    [ "$rc" = "$status" ] || fail "./zar $args: exit $rc, expected $status"
    [ "$(head -n 1 <<<"$out")" = "$first" ] || fail "./zar $args: first line '$(head -n 1 <<<"$out")', expected '$first'"
    grep -q '^usage: ./zar <command>' <<<"$out" || fail "./zar $args: no usage"
    grep -q 'zar-front' <<<"$out" && fail "./zar $args: the internal program's usage"
done <<'CASES'
|2|zar: no command given
frob|2|zar: unknown command 'frob'
--folder /tmp/m demo|2|zar: unknown command '--folder'
help|0|usage: ./zar <command> [options]
--help|0|usage: ./zar <command> [options]
demo --reset --help|0|usage: ./zar <command> [options]
demo --folder|2|zar: --folder needs a value: the machine folder
demo --host --bogus|2|zar: unknown option '--bogus' for ./zar demo
demo --boards 0|2|zar: --boards takes a number from 1 to 10, not '0'
demo --host --real-time|2|zar: --real-time cannot go with --host: the host's clock waits for a host that falls behind (every field made), --real-time passes the fields it misses; choose one
demo --real-time --folder /tmp/m --host|2|zar: --real-time cannot go with --host: the host's clock waits for a host that falls behind (every field made), --real-time passes the fields it misses; choose one
machine stat|2|zar: unknown action 'stat' for ./zar machine (start, stop or status)
machine stop --folder|2|zar: --folder needs a value: the machine folder
setup now|2|zar: ./zar setup takes no arguments (got 'now')
test --folder x|2|zar: unknown option '--folder' for ./zar test (it takes ctest's options: -R NAME, -L LABEL, -E NAME, -j N, --output-on-failure, ...; ctest --help lists them)
CASES

# Asking after the host of a folder that is not there leaves it not there.
absent="$(mktemp -u "${TMPDIR:-/tmp}/zar-no-machine.XXXXXX")"
for action in status stop; do
    out="$("$root/zar" machine "$action" --folder "$absent" 2>&1)"
    [ "$out" = "no machine host runs for $absent (there is no such folder)" ] || fail "./zar machine $action: '$out'"
    [ -e "$absent" ] && fail "./zar machine $action --folder made the folder $absent"
    rm -rf "$absent"
done

# The usage names every option the demo takes.
for option in --folder --reset --host --boards --foreign --digital-io --real-time; do
    zar_usage_text | grep -- "$option" >/dev/null || fail "the usage does not name $option"
done
# ... and says the range of boards it takes.
zar_usage_text | grep -Eq -- '--boards N +boards in the machine, 1 to 10' || fail "the usage does not give --boards' range"

[ "$failures" -eq 0 ] && echo "all ./zar command lines read as expected"
exit $((failures > 0))
