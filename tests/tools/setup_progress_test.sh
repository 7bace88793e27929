#!/usr/bin/env bash
# The set-up's own steps, with a ninja of the test's that counts its steps
# slowly: a dependency's build says how far it got every few seconds and
# takes ZAR_JOBS as its job limit; the build notes that a first build takes a
# while only for a tree never built; two runs at once leave each its whole
# part of build/setup.log, one after the other.
# Usage: setup_progress_test.sh <repository>
set -uo pipefail
ZAR_ROOT="$(cd "$1" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/setup-progress.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    printf 'FAILED: %s\n' "$*"
    failures=$((failures + 1))
}

# ninja as the dependencies' builds run it: one counter line a step, here a
# step every half second; it notes the arguments it was given.
mkdir -p "$work/bin"
cat >"$work/bin/ninja" <<'EOF'
#!/usr/bin/env bash
printf '%s\n' "$*" >>"$NINJA_ARGS"
for i in $(seq 1 "${STEPS:-16}"); do
    printf '[%d/%d] Building C object step%d.o\n' "$i" "${STEPS:-16}" "$i"
    sleep "${STEP_SECONDS:-0.5}"
done
EOF
chmod +x "$work/bin/ninja"
export PATH="$work/bin:$PATH" NINJA_ARGS="$work/ninja-args"

# A dependency's build: progress lines while it runs, ZAR_JOBS passed on.
(
    export ZAR_BUILD="$work/build" ZAR_JOBS=2
    # shellcheck source=tools/setup.sh
    source "$ZAR_ROOT/tools/setup.sh"
    zar_log_init dependency-test
    zar_counted_step "building libdemo (in $work)" zar_ninja -C "$work/dep" install
) 2>"$work/dep.err"
counted="$(grep -c '^zar: building libdemo (in [^)]*) \[[0-9]*/16\]$' "$work/dep.err")"
started=$(grep -c '^zar: building libdemo (in [^)]*)$' "$work/dep.err")
done_line=$(grep -c '^zar: building libdemo (in [^)]*): \[16/16\] done in [0-9]* s$' "$work/dep.err")
# Sixteen steps of half a second at least: a line every three seconds.
if [ "$started" -ne 1 ] || [ "$counted" -lt 2 ] || [ "$done_line" -ne 1 ]; then
    fail "the dependency's build said $started start, $counted progress and $done_line end lines: $(cat "$work/dep.err")"
fi
grep -qx -- '-j 2 -C '"$work"'/dep install' "$NINJA_ARGS" || fail "ninja was run as: $(cat "$NINJA_ARGS")"
grep -q '^\[16/16\] Building C object step16.o$' "$work/build/setup.log" || fail "the build's output is not in the log"

# A step that takes long (a link, a slow test) leaves no stretch silent:
# here a second of silence is enough for a line saying it is still at work.
(
    export ZAR_BUILD="$work/build" STEPS=2 STEP_SECONDS=3.5 ZAR_PROGRESS_SECONDS=1
    # shellcheck source=tools/setup.sh
    source "$ZAR_ROOT/tools/setup.sh"
    zar_log_init long-step-test
    zar_build
) 2>"$work/long-step.err"
still=$(grep -c '^zar: building \[1/2\]: still at work, [0-9]* s in, [0-9]* s without a step ending$' "$work/long-step.err")
[ "$still" -ge 1 ] || fail "a long step went without a line saying the build is at work: $(cat "$work/long-step.err")"
grep -q '^zar: building: \[2/2\] done in [0-9]* s$' "$work/long-step.err" || fail "no end line: $(cat "$work/long-step.err")"

# The first build's note: on a tree never built, not on one built before.
rm -f "$NINJA_ARGS"
for built in no yes; do
    [ "$built" = yes ] && : >"$work/build/.ninja_log"
    (
        export ZAR_BUILD="$work/build" STEPS=2 STEP_SECONDS=0
        unset ZAR_JOBS
        # shellcheck source=tools/setup.sh
        source "$ZAR_ROOT/tools/setup.sh"
        zar_log_init build-test
        zar_build
    ) 2>"$work/build-$built.err"
    notes=$(grep -c 'the first build takes a while' "$work/build-$built.err")
    want=$([ "$built" = no ] && echo 1 || echo 0)
    [ "$notes" -eq "$want" ] || fail "built before: $built; the first-build note shown $notes times: $(cat "$work/build-$built.err")"
done
grep -q -- '-j' "$NINJA_ARGS" && fail "without ZAR_JOBS ninja still got a job limit: $(cat "$NINJA_ARGS")"

# Two runs at once: each run's part of the log stays whole.
rm -f "$work/build/setup.log"
for run in first second; do
    (
        export ZAR_BUILD="$work/build" STEPS=4 STEP_SECONDS=0.3
        # shellcheck source=tools/setup.sh
        source "$ZAR_ROOT/tools/setup.sh"
        zar_log_init "$run"
        zar_step "$run: one step" echo "$run one"
        sleep 0.5
        zar_counted_step "$run: its build" zar_ninja -C "$work/$run"
        zar_step "$run: last step" echo "$run last"
    ) 2>/dev/null &
done
wait
# Each heading is followed by its own run's sections only.
owner=""
while IFS= read -r line; do
    case "$line" in
    "#### "*) owner="${line##* ./zar }" ;;
    "## first"* | "## second"*)
        section="${line#\#\# }"
        [ "${section%%:*}" = "$owner" ] || fail "a section of the $owner run's part is '$line'"
        ;;
    esac
done <"$work/build/setup.log"
[ "$(grep -c '^#### ' "$work/build/setup.log")" -eq 2 ] || fail "the log holds not two runs: $(cat "$work/build/setup.log")"
ls "$work/build"/.setup.log.* >/dev/null 2>&1 && fail "a run's own part of the log was left behind"

[ "$failures" -eq 0 ] && echo "the set-up's builds say how far they got, take ZAR_JOBS, and keep each run's log whole"
exit $((failures > 0))
