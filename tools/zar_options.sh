# shellcheck shell=bash
# The options of ./zar's commands, read before anything is set up or built,
# so that a mistyped command line is answered at once and in ./zar's words.
# Sourced by ./zar (and by its test). Each parser leaves what it read in
# ZAR_OPT_* variables and returns 0, or returns 2 with ZAR_OPT_ERROR saying
# what was wrong.

# The whole usage; also what ./zar --help prints.
zar_usage_text() {
    cat <<'EOF'
usage: ./zar <command> [options]
  demo [--folder DIR] [--reset] [--host] [--boards N] [--foreign] [--digital-io] [--real-time]
        boot the machine in DIR (default .machine/default) and show it, section by section,
        on a virtual clock: a slow or emulated host takes longer but changes nothing shown
          --reset       delete the machine folder first and start afresh
          --boards N    boards in the machine, 1 to 10 (default 1)
          --foreign     also a bridge of the same family with someone else's subsystem ids
          --digital-io  the boards carry the digital-I/O option
          --real-time   the host's clock kept strictly instead: a host that falls behind
                        misses fields, and the checks that count them fail (not with --host)
          --host        serve the machine from a host process, on the host's clock, and run
                        the board part of the demo from client processes; a host that falls
                        behind slows the machine's time (every field made), and the demo
                        prints the rate the machine ran at against the wall clock
  test [ctest options]          build and run every test, or only those ctest's options pick
                                (-R NAME, -L LABEL: only what they need is built); an option
                                ctest does not take is refused before anything is built
  bench [NAME...] [-- ARGS]     build and run the benchmarks (all, or those named), each to its
                                end; ARGS go to the one benchmark named (docs/figures.md gives
                                each figure's command)
  machine start|stop|status [--folder DIR]
                                the machine host, in the background, on the host's clock:
                                a host that falls behind slows the machine's time
  setup                         only the set-up and configure steps
  build [ninja targets]         set-up, then build
  help                          this text (also --help, -h)
Options may come in any order; --folder DIR and --folder=DIR are the same.
EOF
}

# zar_take_value <option> <next argument or empty> <what the value is>:
# the value of an option that needs one; ZAR_OPT_ERROR when there is none
# (the end of the line, or another option in its place).
zar_take_value() {
    local option="$1" next="$2" what="$3"
    if [ -z "$next" ] || [[ "$next" == -* ]]; then
        ZAR_OPT_ERROR="$option needs a value: $what"
        return 2
    fi
    ZAR_OPT_VALUE="$next"
}

# The shared --folder option: sets ZAR_OPT_FOLDER; ZAR_OPT_SHIFT says how
# many arguments it used. Returns 1 when $1 is not --folder.
zar_folder_option() {
    ZAR_OPT_SHIFT=1
    case "$1" in
    --folder=*)
        ZAR_OPT_FOLDER="${1#--folder=}"
        [ -n "$ZAR_OPT_FOLDER" ] || {
            ZAR_OPT_ERROR="--folder needs a value: the machine folder"
            return 2
        }
        ;;
    --folder)
        zar_take_value --folder "${2:-}" "the machine folder" || return 2
        ZAR_OPT_FOLDER="$ZAR_OPT_VALUE"
        ZAR_OPT_SHIFT=2
        ;;
    *) return 1 ;;
    esac
}

# zar_read_options <handler> <arguments...>: walks a command's arguments.
# The shared --folder option is read here; every other one goes to
# <handler> with the rest of the line (an option may take the next argument
# as its value), which may set ZAR_OPT_SHIFT to the arguments it used (1 by
# default) and returns 2 with ZAR_OPT_ERROR saying what was wrong.
zar_read_options() {
    local handler="$1" rc
    shift
    while [ $# -gt 0 ]; do
        rc=0
        zar_folder_option "$@" || rc=$?
        [ "$rc" -eq 2 ] && return 2
        if [ "$rc" -eq 1 ]; then
            ZAR_OPT_SHIFT=1
            "$handler" "$@" || return 2
        fi
        shift "$ZAR_OPT_SHIFT"
    done
}

# ./zar demo's options. ZAR_OPT_FRONT holds those the demo program itself
# takes (the folder and --reset are handled here and passed on).
zar_parse_demo_options() {
    ZAR_OPT_HOST=0 ZAR_OPT_RESET=0 ZAR_OPT_HELP=0 ZAR_OPT_FOLDER="" ZAR_OPT_ERROR=""
    ZAR_OPT_FRONT=()
    zar_read_options zar_demo_option "$@" || return 2
    # The host's clock waits for a host that falls behind (every field
    # made); --real-time passes the fields a late host misses. One machine
    # cannot do both.
    if [ "$ZAR_OPT_HOST" = 1 ] && [[ " ${ZAR_OPT_FRONT[*]-} " == *" --real-time "* ]]; then
        ZAR_OPT_ERROR="--real-time cannot go with --host: the host's clock waits for a host that falls behind (every field made), --real-time passes the fields it misses; choose one"
        return 2
    fi
}

# One option of ./zar demo (other than --folder).
zar_demo_option() {
    case "$1" in
    --host) ZAR_OPT_HOST=1 ;;
    --reset) ZAR_OPT_RESET=1 ;;
    -h | --help) ZAR_OPT_HELP=1 ;;
    --foreign | --digital-io | --real-time) ZAR_OPT_FRONT+=("$1") ;;
    --boards | --boards=*)
        local boards
        if [ "$1" = --boards ]; then
            zar_take_value --boards "${2:-}" "a number of boards, 1 to 10" || return 2
            boards="$ZAR_OPT_VALUE"
            ZAR_OPT_SHIFT=2
        else
            boards="${1#--boards=}"
        fi
        # A machine without a board has nothing to show but its name space.
        if ! [[ "$boards" =~ ^[0-9]+$ ]] || [ "$((10#$boards))" -gt 10 ] || [ "$((10#$boards))" -eq 0 ]; then
            ZAR_OPT_ERROR="--boards takes a number from 1 to 10, not '$boards'"
            return 2
        fi
        ZAR_OPT_FRONT+=(--boards "$((10#$boards))")
        ;;
    *)
        ZAR_OPT_ERROR="unknown option '$1' for ./zar demo"
        return 2
        ;;
    esac
}

# ./zar machine's action and options: ZAR_OPT_ACTION, ZAR_OPT_FOLDER.
zar_parse_machine_options() {
    ZAR_OPT_ACTION="" ZAR_OPT_FOLDER="" ZAR_OPT_HELP=0 ZAR_OPT_ERROR=""
    zar_read_options zar_machine_option "$@" || return 2
    [ -n "$ZAR_OPT_ACTION" ] || ZAR_OPT_ACTION=status
}

# One argument of ./zar machine (other than --folder).
zar_machine_option() {
    case "$1" in
    start | stop | status)
        if [ -n "$ZAR_OPT_ACTION" ]; then
            ZAR_OPT_ERROR="./zar machine takes one action, not both '$ZAR_OPT_ACTION' and '$1'"
            return 2
        fi
        ZAR_OPT_ACTION="$1"
        ;;
    -h | --help) ZAR_OPT_HELP=1 ;;
    -*)
        ZAR_OPT_ERROR="unknown option '$1' for ./zar machine"
        return 2
        ;;
    *)
        ZAR_OPT_ERROR="unknown action '$1' for ./zar machine (start, stop or status)"
        return 2
        ;;
    esac
}

# The options ./zar test hands to ctest, read before anything is set up or
# built, so that a mistyped one (another command's --folder, a stray word)
# is refused at once instead of after a build of the whole tree: ctest's
# options that take a value (as the next argument, or after '=' for the
# long ones), and those that take none.
ZAR_CTEST_VALUE_OPTIONS=" -R --tests-regex -E --exclude-regex -L --label-regex -LE --label-exclude -j --parallel -C --build-config -I --tests-information -O --output-log --output-junit -FA --fixture-exclude-any -FS --fixture-exclude-setup -FC --fixture-exclude-cleanup --repeat --repeat-until-fail --timeout --stop-time --test-load --max-width --test-output-size-passed --test-output-size-failed --test-output-truncation --resource-spec-file -D --dashboard -M --test-model -T --test-action -S --script -SP --script-new-process -A --add-notes --group --preset --test-dir --extra-submit --test-timeout --overwrite --submit-index --interactive-debug-mode --build-target --build-run-dir --build-exe-dir --build-generator --build-generator-platform --build-generator-toolset --build-project --build-makeprogram --build-config-sample --help-manual --help-command --help-module --help-policy --help-property --help-variable "
ZAR_CTEST_FLAG_OPTIONS=" -V --verbose -VV --extra-verbose -Q --quiet -N --show-only -U --union -F --progress --debug --output-on-failure --stop-on-failure --rerun-failed --schedule-random --print-labels --no-label-summary --no-subproject-summary --list-presets --force-new-ctest-process --no-compress-output --tomorrow-tag --http1.0 --build-nocmake --build-two-config --build-noclean -h -H --help -help -usage /? "
# Those whose value (a file to write to) may be left out.
ZAR_CTEST_OPTIONAL_VALUE_OPTIONS=" --version -version /V --help-full --help-manual-list --help-command-list --help-commands --help-module-list --help-modules --help-policy-list --help-policies --help-property-list --help-properties --help-variable-list --help-variables "

zar_parse_test_options() {
    ZAR_OPT_ERROR=""
    local option name
    while [ $# -gt 0 ]; do
        option="$1"
        shift
        name="${option%%=*}"
        case "$option" in
        --no-tests=error | --no-tests=ignore | --show-only=* | --interactive-debug-mode=*) continue ;;
        -j[0-9]*) [[ "$option" =~ ^-j[0-9]+$ ]] && continue ;;
        esac
        if [[ "$ZAR_CTEST_FLAG_OPTIONS" == *" $option "* ]]; then continue; fi
        if [[ "$ZAR_CTEST_OPTIONAL_VALUE_OPTIONS" == *" $option "* ]]; then
            [ $# -gt 0 ] && [[ "$1" != -* ]] && shift
            continue
        fi
        case "$option" in
        # Building a project and testing it: its two folders, then options
        # of its own, and the test command with the rest of the line.
        --build-and-test)
            if [ $# -lt 2 ]; then
                ZAR_OPT_ERROR="$option needs two values: the source and the build folder (ctest's option, as ./zar test passes it on)"
                return 2
            fi
            shift 2
            continue
            ;;
        --build-options)
            while [ $# -gt 0 ] && [[ "$1" != --* ]]; do shift; done
            continue
            ;;
        --test-command) return 0 ;;
        esac
        if [[ "$ZAR_CTEST_VALUE_OPTIONS" == *" $name "* ]]; then
            # --name=value for a long option; else the next argument.
            if [ "$name" != "$option" ]; then
                [[ "$name" == --* ]] && [ -n "${option#*=}" ] && continue
                ZAR_OPT_ERROR="$name needs a value (ctest's option, as ./zar test passes it on)"
                return 2
            fi
            if [ $# -eq 0 ]; then
                ZAR_OPT_ERROR="$option needs a value (ctest's option, as ./zar test passes it on)"
                return 2
            fi
            shift
            continue
        fi
        case "$option" in
        -*) ZAR_OPT_ERROR="unknown option '$option' for ./zar test (it takes ctest's options: -R NAME, -L LABEL, -E NAME, -j N, --output-on-failure, ...; ctest --help lists them)" ;;
        *) ZAR_OPT_ERROR="./zar test takes ctest's options, not '$option' (a test is picked with -R '$option')" ;;
        esac
        return 2
    done
}
