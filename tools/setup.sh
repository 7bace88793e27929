# shellcheck shell=bash
# Set-up steps of ./zar, sourced by it: Debian packages, the 32-bit
# dependency prefix, configure, build and test. Every step says in one line
# what it starts (the build and the tests with a progress line every few
# seconds) and writes what it did to build/setup.log, which keeps every run's
# steps one run after the other; a step that fails prints its whole output
# and stops the run.
#
# Expects ZAR_ROOT (the repository) to be set by the caller.

ZAR_BUILD="${ZAR_BUILD:-$ZAR_ROOT/build}"
ZAR_DEPS="$ZAR_ROOT/.deps/i386"
ZAR_LOG="$ZAR_BUILD/setup.log"

# What the build needs from Debian. 'file' checks the dependency prefix;
# dpkg-dev unpacks source packages.
ZAR_PACKAGES=(g++-multilib lib32z1-dev cmake ninja-build nasm dpkg-dev googletest file)
# The window layer's font (drawn through FreeType, the same on every host).
ZAR_PACKAGES+=(fonts-dejavu-core fonts-dejavu-extra)
# The DV tests make DV with ffmpeg and read our DV AVI files with ffprobe.
ZAR_PACKAGES+=(ffmpeg)
# The graphics tests make bitmaps and compare pictures with ImageMagick.
ZAR_PACKAGES+=(imagemagick)
# The image-library stand-in reads TGA, BMP and PIC with stb_image; its
# tests read our IFF files with netpbm's ilbmtoppm and our RLA files with
# GraphicsMagick.
ZAR_PACKAGES+=(libstb-dev netpbm graphicsmagick)
# The Internet layer's tests run an FTP server on loopback with Debian's
# pyftpdlib (under Debian's own python3).
ZAR_PACKAGES+=(python3-pyftpdlib)

# Bump when the libjpeg-turbo recipe below changes: an older prefix is rebuilt.
ZAR_JPEG_RECIPE=1

# Our own apt source file for Debian source packages; a name no other tool
# uses, so it can be rewritten freely.
ZAR_SRC_LIST_BASE=/etc/apt/sources.list.d/zar-deb-src

zar_say() { printf 'zar: %s\n' "$*" >&2; }

zar_die() {
    printf 'zar: error: %s\n' "$*" >&2
    exit 1
}

# This run's part of the log: kept in a file of its own while the run goes
# on and added to build/setup.log whole as it ends (zar_log_flush, under a
# lock on the log), so two runs at once never interleave their parts.
ZAR_RUN_LOG="$ZAR_LOG"

# Starts this run's part of the log; the runs before it stay above it.
# Whatever ends the run adds its part to the log: a run that replaces
# itself with another program calls zar_log_flush first.
zar_log_init() {
    mkdir -p "$ZAR_BUILD"
    ZAR_RUN_LOG="$(mktemp "$ZAR_BUILD/.setup.log.XXXXXX")"
    trap zar_log_flush EXIT
    trap zar_interrupted INT
    printf '\n#### %s ./zar %s\n' "$(date -Is)" "$*" >>"$ZAR_RUN_LOG"
}

# Ctrl-C reaches ./zar and the step it runs (ninja, ctest, a package
# tool) at once: the step stops and ends non-zero, and then (bash runs a
# trap once the command in front has ended) the run ends here, reported as
# the interruption it is rather than as the step's failure with its output.
# ZAR_DOING names the step.
ZAR_DOING=""
ZAR_STEP_OUT=""
zar_interrupted() {
    [ -t 2 ] && printf '\r\033[K' >&2
    if [ -n "$ZAR_STEP_OUT" ] && [ -f "$ZAR_STEP_OUT" ]; then
        cat "$ZAR_STEP_OUT" >>"$ZAR_RUN_LOG"
        printf '## interrupted (Ctrl-C)\n' >>"$ZAR_RUN_LOG"
        rm -f "$ZAR_STEP_OUT"
    fi
    zar_say "interrupted (Ctrl-C)${ZAR_DOING:+ while $ZAR_DOING}: stopped there, not a failure; what ran is in $ZAR_LOG"
    exit 130
}

zar_log_flush() {
    [ "$ZAR_RUN_LOG" != "$ZAR_LOG" ] || return 0
    if [ -f "$ZAR_RUN_LOG" ]; then
        (
            flock 8
            cat "$ZAR_RUN_LOG" >&8
        ) 8>>"$ZAR_LOG"
        rm -f "$ZAR_RUN_LOG"
    fi
    ZAR_RUN_LOG="$ZAR_LOG"
}

# Reads a build or test tool's output and, every few seconds, says how far
# it got: the latest line that matches the extended regex $1, cut to its
# counter ("[412/1288]", "37/215"). On a terminal the line is rewritten in
# place; elsewhere (a log, CI) one line each time. A long step (a link, one
# slow test) prints nothing for a while: then, every ZAR_PROGRESS_SECONDS
# (10) without a line, it says how long it has been at work, so a wait
# never looks like a hang.
zar_progress() {
    local pattern="$1" what="$2" line last="" shown=$SECONDS start=$SECONDS heard=$SECONDS partial="" rc
    local quiet="${ZAR_PROGRESS_SECONDS:-10}"
    while :; do
        rc=0
        IFS= read -r -t 1 line || rc=$?
        if [ "$rc" -gt 128 ]; then
            # No whole line within the second: what came of one is kept.
            partial+="$line"
            if [ $((SECONDS - shown)) -ge "$quiet" ]; then
                shown=$SECONDS
                zar_progress_say "$what ${last:-starting}: still at work, $((SECONDS - start)) s in, $((SECONDS - heard)) s without a step ending"
            fi
            continue
        fi
        line="$partial$line"
        partial=""
        if [ "$rc" -ne 0 ] && [ -z "$line" ]; then break; fi
        heard=$SECONDS
        if [[ "$line" =~ $pattern ]]; then
            if [ -z "$last" ]; then
                zar_say "$what${3:+ ($3)}"
                shown=$SECONDS
            fi
            last="${BASH_REMATCH[1]}"
            if [ $((SECONDS - shown)) -ge 3 ]; then
                shown=$SECONDS
                zar_progress_say "$what $last"
            fi
        fi
        [ "$rc" -eq 0 ] || break
    done
    [ -n "$last" ] || return 0
    [ -t 2 ] && printf '\r\033[K' >&2
    zar_say "$what: $last done in $((SECONDS - start)) s"
}

# One progress line: rewritten in place on a terminal, a line of its own
# elsewhere.
zar_progress_say() {
    if [ -t 2 ]; then printf '\r\033[Kzar: %s ' "$*" >&2; else zar_say "$*"; fi
}

# Runs a command (or one of our functions) in a subshell that stops at its
# first failing command, and leaves its status in ZAR_RC. Bash ignores
# 'set -e' inside anything tested with '||' or 'if', so this must itself be
# called as a plain command; it always returns 0.
zar_run_strict() {
    local had_e=0
    case $- in *e*) had_e=1 ;; esac
    set +e
    (
        set -eo pipefail
        "$@"
    )
    ZAR_RC=$?
    [ "$had_e" -eq 1 ] && set -e
    return 0
}

# zar_step <what> <command...>: runs the command with its output going to the
# log only. On failure the command's output is shown in full, since that is
# the one moment somebody needs to read it.
zar_step() {
    local what="$1"
    shift
    local out
    out="$(mktemp "${TMPDIR:-/tmp}/zar-step.XXXXXX")"
    printf '\n## %s\n$ %s\n' "$what" "$*" >>"$ZAR_RUN_LOG"
    ZAR_DOING="$what" ZAR_STEP_OUT="$out"
    zar_run_strict "$@" >"$out" 2>&1
    zar_step_end "$what" "$ZAR_RC" "$out"
}

# zar_step_end <what> <status> <output file>: the step's output into the log,
# and on failure onto the terminal, then the run ends.
zar_step_end() {
    cat "$3" >>"$ZAR_RUN_LOG"
    if [ "$2" -ne 0 ]; then
        printf 'zar: %s failed (exit %d). Its output:\n' "$1" "$2" >&2
        cat "$3" >&2
        rm -f "$3"
        printf 'zar: the whole log is %s\n' "$ZAR_LOG" >&2
        exit "$2"
    fi
    rm -f "$3"
}

# The counter ninja prints before each step ("[412/1288] "), which
# zar_progress reads.
ZAR_NINJA_COUNTER='^(\[[0-9]+/[0-9]+\])'
export NINJA_STATUS='[%f/%t] '

# zar_ninja <ninja arguments...>: ninja with the job limit ZAR_JOBS names
# (default: every core), for our build and the dependencies' alike.
zar_ninja() {
    ninja ${ZAR_JOBS:+-j "$ZAR_JOBS"} "$@"
}

# zar_counted_step <what> <command...>: zar_step for a command that runs a
# ninja build: its counter is shown every few seconds as it goes.
zar_counted_step() {
    local what="$1"
    shift
    local out had_e=0
    out="$(mktemp "${TMPDIR:-/tmp}/zar-step.XXXXXX")"
    printf '\n## %s\n$ %s\n' "$what" "$*" >>"$ZAR_RUN_LOG"
    ZAR_DOING="$what" ZAR_STEP_OUT="$out"
    case $- in *e*) had_e=1 ;; esac
    set +e
    (
        set -eo pipefail
        "$@"
    ) 2>&1 | tee "$out" | zar_progress "$ZAR_NINJA_COUNTER" "$what"
    local rc=${PIPESTATUS[0]}
    [ "$had_e" -eq 1 ] && set -e
    zar_step_end "$what" "$rc" "$out"
}

# zar_quiet <what> <command...>: like zar_step, but a failure is only noted
# in the log (apt-get update fails on one index or another on many machines,
# and the install right after it is what tells whether that mattered).
zar_quiet() {
    local what="$1"
    shift
    local rc=0
    printf '\n## %s (failure tolerated)\n$ %s\n' "$what" "$*" >>"$ZAR_RUN_LOG"
    zar_run_strict "$@" >>"$ZAR_RUN_LOG" 2>&1
    rc=$ZAR_RC
    [ "$rc" -eq 0 ] || printf '## exit %d, carrying on\n' "$rc" >>"$ZAR_RUN_LOG"
    return 0
}

# Runs a command as root: directly when we are root, else through sudo.
# Under CI nothing may wait for a password, so sudo must not prompt there.
zar_as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        if [ "${CI:-}" = true ]; then
            sudo -n "$@"
        else
            sudo "$@"
        fi
    else
        echo "root is needed for: $* (not root, and sudo is not installed)" >&2
        return 1
    fi
}

zar_apt_get() {
    zar_as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 "$@"
}

# ---- Packages ----

# zar_missing_packages <package...>: those of them not installed.
zar_missing_packages() {
    local p status
    for p in "$@"; do
        status="$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)"
        [ "$status" = installed ] || printf '%s\n' "$p"
    done
}

# zar_install <package...>: installs those not installed yet.
zar_install() {
    local missing
    mapfile -t missing < <(zar_missing_packages "$@")
    [ "${#missing[@]}" -eq 0 ] && return 0
    zar_say "installing Debian packages: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ] && [ "${CI:-}" != true ] && command -v sudo >/dev/null 2>&1; then
        # A password prompt must reach the terminal before output is hidden.
        sudo -v || zar_die "sudo is needed to install: ${missing[*]}"
    fi
    zar_quiet "apt-get update" zar_apt_get update
    zar_step "installing ${missing[*]}" zar_apt_get install -y --no-install-recommends "${missing[@]}"
    mapfile -t missing < <(zar_missing_packages "$@")
    [ "${#missing[@]}" -eq 0 ] || zar_die "still not installed after apt-get install: ${missing[*]}"
}

zar_packages() { zar_install "${ZAR_PACKAGES[@]}"; }

# ---- Running i386 programs ----

# shellcheck source=tools/i386_runner.sh
source "$ZAR_ROOT/tools/i386_runner.sh"

# The smallest i386 program, built once into the build folder.
ZAR_PROBE="$ZAR_BUILD/i386-probe"

# Decides how the system's i386 programs run (tools/i386_runner.sh has the
# rule) and exports ZAR_EMULATOR (empty: directly), installing qemu-user
# where it is needed and missing. tools/run-i386 reads the choice, so tests,
# the demo, the benchmarks and every program they start go the same way.
zar_choose_runner() {
    local rc=0
    [ -x "$ZAR_PROBE" ] || [ "${ZAR_EMULATE:-0}" = 1 ] ||
        zar_step "building the i386 probe program" zar_i386_probe_build "$ZAR_PROBE"
    zar_i386_choose "$ZAR_PROBE" || rc=$?
    if [ "$rc" -eq 1 ]; then
        zar_run_strict zar_install qemu-user
        zar_i386_choose "$ZAR_PROBE" || zar_die "this host cannot run 32-bit x86 programs: $ZAR_I386_FIX"
    elif [ "$rc" -ne 0 ]; then
        zar_die "cannot build the i386 probe program $ZAR_PROBE (gcc -m32)"
    fi
    export ZAR_EMULATOR
    [ -n "$ZAR_EMULATOR" ] || return 0
    zar_i386_probe_build "$ZAR_PROBE" || zar_die "cannot build the i386 probe program $ZAR_PROBE"
    "$ZAR_EMULATOR" "$ZAR_PROBE" >/dev/null 2>&1 || zar_die "$ZAR_EMULATOR does not run the i386 probe program $ZAR_PROBE"
    zar_say "running the 32-bit programs under qemu-i386 ($ZAR_EMULATOR_WHY): several times slower"
}

# ---- Debian source entries ----

# (Output is captured before matching: 'grep -q' stopping early would make a
# pipefail pipeline report the writer's SIGPIPE.)
zar_have_source() {
    local records
    records="$(apt-cache showsrc "$1" 2>/dev/null || true)"
    grep -q '^Package:' <<<"$records"
}

# deb822 stanzas of the enabled *.sources files whose Types offer binaries
# but no sources, rewritten as deb-src stanzas. Continuation lines (an
# inline Signed-By key) stay with their field; comments and Architectures
# (meaningless for sources) are dropped.
zar_derive_deb822() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        [ "$f" = "$ZAR_SRC_LIST_BASE.sources" ] && continue
        awk '
            function flush(   i) {
                if (n > 0 && hasdeb && !hassrc && !disabled) {
                    if (printed) print ""
                    print "Types: deb-src"
                    for (i = 1; i <= n; i++) print lines[i]
                    printed = 1
                }
                n = 0; hasdeb = 0; hassrc = 0; disabled = 0; keep = 0
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/ { if (keep) lines[++n] = $0; next }
            {
                field = tolower($0); sub(/:.*/, "", field)
                value = $0; sub(/^[^:]*:[ \t]*/, "", value)
                keep = 0
                if (field == "types") {
                    m = split(value, t, /[ \t]+/)
                    for (i = 1; i <= m; i++) {
                        if (t[i] == "deb") hasdeb = 1
                        if (t[i] == "deb-src") hassrc = 1
                    }
                } else if (field == "enabled") {
                    if (tolower(value) ~ /^(no|false|0)/) disabled = 1
                } else if (field != "architectures") {
                    keep = 1
                    lines[++n] = $0
                }
            }
            END { flush() }
        ' "$f"
    done
}

# One-line entries ("deb [options] uri suite components") as "deb-src".
zar_derive_one_line() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        [ "$f" = "$ZAR_SRC_LIST_BASE.list" ] && continue
        sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$f"
    done
}

zar_write_source_entries() {
    local tmp822 tmpline
    tmp822="$(mktemp)"
    tmpline="$(mktemp)"
    zar_derive_deb822 >"$tmp822"
    zar_derive_one_line >"$tmpline"
    if [ ! -s "$tmp822" ] && [ ! -s "$tmpline" ]; then
        rm -f "$tmp822" "$tmpline"
        echo "no 'deb' entry in the machine's apt sources to derive a 'deb-src' entry from" >&2
        return 1
    fi
    local f
    for f in "$tmp822:.sources" "$tmpline:.list"; do
        local src="${f%%:*}" ext="${f##*:}"
        if [ -s "$src" ]; then
            { printf '# Source packages for ./zar, derived from this machine'"'"'s own entries.\n'; cat "$src"; } |
                zar_as_root tee "$ZAR_SRC_LIST_BASE$ext" >/dev/null
            zar_as_root chmod 644 "$ZAR_SRC_LIST_BASE$ext"
            echo "wrote $ZAR_SRC_LIST_BASE$ext:"
            cat "$ZAR_SRC_LIST_BASE$ext"
        fi
    done
    rm -f "$tmp822" "$tmpline"
}

zar_ensure_source() {
    local pkg="$1"
    zar_have_source "$pkg" && return 0
    zar_step "adding deb-src entries" zar_write_source_entries
    zar_quiet "apt-get update (for source indexes)" zar_apt_get update
    zar_have_source "$pkg" ||
        zar_die "Debian's source package '$pkg' is not known to apt even after adding deb-src entries" \
            "($ZAR_SRC_LIST_BASE.*) and apt-get update; see $ZAR_LOG"
}

# ---- libjpeg-turbo, i386, into .deps/i386 ----

zar_jpeg_ready() {
    [ -f "$ZAR_DEPS/.libjpeg-turbo" ] &&
        [ "$(cat "$ZAR_DEPS/.libjpeg-turbo")" = "recipe $ZAR_JPEG_RECIPE" ] &&
        [ -f "$ZAR_DEPS/lib/libjpeg.a" ]
}

# Checks that what was installed is i386 code with the i386 SIMD in it.
zar_jpeg_verify() {
    local so a obj kinds symbols
    so="$(readlink -f "$ZAR_DEPS/lib/libjpeg.so")"
    a="$ZAR_DEPS/lib/libjpeg.a"
    kinds="$(file "$so")"
    echo "$kinds"
    grep -q 'ELF 32-bit LSB shared object, Intel 80386' <<<"$kinds" || {
        echo "$so is not an i386 shared object" >&2
        return 1
    }
    obj="$(mktemp -d)"
    (cd "$obj" && ar x "$a")
    kinds="$(file "$obj"/*.o)"
    rm -rf "$obj"
    echo "$a: $(wc -l <<<"$kinds") objects"
    if grep -v 'ELF 32-bit LSB relocatable, Intel 80386' <<<"$kinds"; then
        echo "$a holds objects that are not i386" >&2
        return 1
    fi
    symbols="$(nm "$a" 2>/dev/null)"
    grep -q ' T jsimd_idct_islow_sse2$' <<<"$symbols" || {
        echo "$a lacks the i386 SIMD routines (built without nasm?)" >&2
        return 1
    }
    echo "libjpeg-turbo is i386 with its SIMD routines: ok"
}

zar_jpeg_fetch() {
    cd "$1"
    # As root apt cannot drop to its sandbox user in a private temp folder and
    # says so; the download itself is the same.
    apt-get source libjpeg-turbo
}

zar_jpeg_build() {
    local work="$1"
    local src
    src="$(find "$work" -mindepth 2 -maxdepth 2 -name CMakeLists.txt -printf '%h\n' | head -n 1)"
    [ -n "$src" ] || {
        echo "no unpacked libjpeg-turbo tree in $work" >&2
        return 1
    }
    # Cross-compiling to i386 on the same machine: naming the processor makes
    # libjpeg-turbo pick its 32-bit SIMD, and nasm then assembles elf32.
    cat >"$work/i386.cmake" <<'EOF'
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
EOF
    cmake -S "$src" -B "$work/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$work/i386.cmake" \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$ZAR_DEPS" \
        -DCMAKE_INSTALL_LIBDIR:PATH=lib \
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
        -DENABLE_SHARED=ON -DENABLE_STATIC=ON \
        -DWITH_SIMD=ON -DREQUIRE_SIMD=ON \
        -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF
    zar_ninja -C "$work/build" install
}

zar_jpeg() {
    zar_jpeg_ready && return 0
    # Two runs at once (a test run and a demo) must not build it twice.
    mkdir -p "$ZAR_ROOT/.deps"
    exec 9>"$ZAR_ROOT/.deps/.lock"
    flock 9
    if zar_jpeg_ready; then
        exec 9>&-
        return 0
    fi
    zar_say "building libjpeg-turbo (i386) from Debian's source package into .deps/i386"
    local start=$SECONDS
    zar_ensure_source libjpeg-turbo
    rm -rf "$ZAR_DEPS"
    mkdir -p "$ZAR_DEPS"
    local work
    work="$(mktemp -d "${TMPDIR:-/tmp}/zar-jpeg.XXXXXX")"
    # A failure exits; the temp tree is not worth a trap, the log names it.
    zar_step "fetching Debian's source package libjpeg-turbo (apt-get source, in $work)" zar_jpeg_fetch "$work"
    zar_counted_step "building libjpeg-turbo (in $work)" zar_jpeg_build "$work"
    zar_step "checking the libjpeg-turbo prefix" zar_jpeg_verify
    rm -rf "$work"
    echo "recipe $ZAR_JPEG_RECIPE" >"$ZAR_DEPS/.libjpeg-turbo"
    exec 9>&-
    zar_say "libjpeg-turbo built in $((SECONDS - start)) s"
}

# ---- libpng and FreeType, i386, into .deps/i386 ----
# The window layer writes its pictures with libpng and draws text with
# FreeType; Debian has neither as a lib32 package. Both are built static from
# Debian's source packages beside libjpeg-turbo (whose rebuild empties the
# prefix, and with it this step's mark, so they follow it).

ZAR_GUI_RECIPE=1

zar_gui_ready() {
    [ "$(cat "$ZAR_DEPS/.gui-libs" 2>/dev/null)" = "recipe $ZAR_GUI_RECIPE" ] &&
        [ -f "$ZAR_DEPS/lib/libpng16.a" ] && [ -f "$ZAR_DEPS/lib/libfreetype.a" ]
}

# apt-get source <package> into $1; a security index that names a version its
# pool does not hold yet falls back to the release's own version.
zar_gui_fetch() {
    cd "$1"
    apt-get source "$2" || {
        local codename
        codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
        rm -rf "${1:?}"/*
        apt-get source "$2/$codename"
    }
}

zar_gui_cmake() {
    local work="$1" package="$2"
    shift 2
    local src
    src="$(find "$work" -mindepth 2 -maxdepth 2 -name CMakeLists.txt -printf '%h\n' | head -n 1)"
    [ -n "$src" ] || {
        echo "no unpacked $package tree in $work" >&2
        return 1
    }
    printf '%s\n' 'set(CMAKE_SYSTEM_NAME Linux)' 'set(CMAKE_SYSTEM_PROCESSOR i386)' \
        'set(CMAKE_C_FLAGS_INIT "-m32")' 'set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")' \
        'set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")' >"$work/i386.cmake"
    cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/i386.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$ZAR_DEPS" -DCMAKE_INSTALL_LIBDIR:PATH=lib \
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON "$@"
    zar_ninja -C "$work/build" install
}

zar_gui_verify() {
    local a kinds obj
    for a in "$ZAR_DEPS/lib/libpng16.a" "$ZAR_DEPS/lib/libfreetype.a"; do
        obj="$(mktemp -d)"
        (cd "$obj" && ar x "$a")
        kinds="$(file "$obj"/*.o)"
        rm -rf "$obj"
        if grep -v 'ELF 32-bit LSB relocatable, Intel 80386' <<<"$kinds"; then
            echo "$a holds objects that are not i386" >&2
            return 1
        fi
        echo "$a: i386, ok"
    done
}

zar_gui_libs() {
    zar_gui_ready && return 0
    mkdir -p "$ZAR_ROOT/.deps"
    exec 9>"$ZAR_ROOT/.deps/.lock"
    flock 9
    if zar_gui_ready; then
        exec 9>&-
        return 0
    fi
    zar_say "building libpng and FreeType (i386) from Debian's source packages into .deps/i386"
    local start=$SECONDS work
    zar_ensure_source libpng1.6
    zar_ensure_source freetype
    work="$(mktemp -d "${TMPDIR:-/tmp}/zar-gui.XXXXXX")"
    mkdir -p "$work/png" "$work/ft"
    zar_step "fetching Debian's source package libpng1.6 (in $work/png)" zar_gui_fetch "$work/png" libpng1.6
    zar_counted_step "building libpng (in $work/png)" zar_gui_cmake "$work/png" libpng \
        -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DPNG_HARDWARE_OPTIMIZATIONS=OFF \
        -DZLIB_LIBRARY=/usr/lib32/libz.so -DZLIB_INCLUDE_DIR=/usr/include
    zar_step "fetching Debian's source package freetype (in $work/ft)" zar_gui_fetch "$work/ft" freetype
    zar_counted_step "building FreeType (in $work/ft)" zar_gui_cmake "$work/ft" freetype \
        -DBUILD_SHARED_LIBS=OFF -DFT_DISABLE_ZLIB=ON -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON \
        -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
    zar_step "checking the libpng and FreeType builds" zar_gui_verify
    rm -rf "$work"
    echo "recipe $ZAR_GUI_RECIPE" >"$ZAR_DEPS/.gui-libs"
    exec 9>&-
    zar_say "libpng and FreeType built in $((SECONDS - start)) s"
}

# ---- libtiff, i386, into .deps/i386 ----
# The image-library stand-in reads TIFF files of every kind through libtiff;
# Debian has no lib32 package of it. Built static from Debian's source
# package with zlib (deflate and PixarLog) and without the other codecs.
# Its own mark, so a prefix built without it gains it without a rebuild of
# the rest.

ZAR_TIFF_RECIPE=1

zar_tiff_ready() {
    [ "$(cat "$ZAR_DEPS/.tiff-lib" 2>/dev/null)" = "recipe $ZAR_TIFF_RECIPE" ] && [ -f "$ZAR_DEPS/lib/libtiff.a" ]
}

zar_tiff_verify() {
    local obj kinds
    obj="$(mktemp -d)"
    (cd "$obj" && ar x "$ZAR_DEPS/lib/libtiff.a")
    kinds="$(file "$obj"/*.o)"
    rm -rf "$obj"
    if grep -v 'ELF 32-bit LSB relocatable, Intel 80386' <<<"$kinds"; then
        echo "$ZAR_DEPS/lib/libtiff.a holds objects that are not i386" >&2
        return 1
    fi
    echo "$ZAR_DEPS/lib/libtiff.a: i386, ok"
}

zar_tiff_lib() {
    zar_tiff_ready && return 0
    mkdir -p "$ZAR_ROOT/.deps"
    exec 9>"$ZAR_ROOT/.deps/.lock"
    flock 9
    if zar_tiff_ready; then
        exec 9>&-
        return 0
    fi
    zar_say "building libtiff (i386) from Debian's source package into .deps/i386"
    local start=$SECONDS work
    zar_ensure_source tiff
    work="$(mktemp -d "${TMPDIR:-/tmp}/zar-tiff.XXXXXX")"
    zar_step "fetching Debian's source package tiff (in $work)" zar_gui_fetch "$work" tiff
    zar_counted_step "building libtiff (in $work)" zar_gui_cmake "$work" tiff \
        -DCMAKE_CXX_FLAGS=-m32 -DBUILD_SHARED_LIBS=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
        -Dtiff-deprecated=OFF -Dcxx=OFF -Djpeg=OFF -Dold-jpeg=OFF -Djbig=OFF -Dlerc=OFF -Dlzma=OFF \
        -Dwebp=OFF -Dzstd=OFF -Dlibdeflate=OFF -Dzlib=ON -Dpixarlog=ON \
        -DZLIB_LIBRARY=/usr/lib32/libz.so -DZLIB_INCLUDE_DIR=/usr/include
    zar_step "checking the libtiff build" zar_tiff_verify
    rm -rf "$work"
    echo "recipe $ZAR_TIFF_RECIPE" >"$ZAR_DEPS/.tiff-lib"
    exec 9>&-
    zar_say "libtiff built in $((SECONDS - start)) s"
}

# ---- Configure, build, test ----

zar_setup() {
    command -v dpkg-query >/dev/null 2>&1 || zar_die "this set-up is for Debian (dpkg-query not found)"
    zar_packages
    zar_choose_runner
    zar_jpeg
    zar_gui_libs
    zar_tiff_lib
    if [ -f "$ZAR_BUILD/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$ZAR_BUILD/CMakeCache.txt"; then
        zar_die "$ZAR_BUILD was configured with another generator than Ninja; delete it and run again"
    fi
    if [ ! -f "$ZAR_BUILD/build.ninja" ]; then
        zar_say "configuring the build in $ZAR_BUILD (cmake)"
        zar_step "configuring (cmake -G Ninja)" cmake -S "$ZAR_ROOT" -B "$ZAR_BUILD" -G Ninja \
            ${ZAR_CMAKE_OPTIONS[@]+"${ZAR_CMAKE_OPTIONS[@]}"}
    elif [ "${CI:-}" = true ] && ! grep -q '^ZAR_WERROR:BOOL=ON$' "$ZAR_BUILD/CMakeCache.txt"; then
        # A tree configured before CI ran in it: CI builds with warnings as errors all the same.
        zar_step "configuring with warnings as errors (CI)" cmake -S "$ZAR_ROOT" -B "$ZAR_BUILD" -DZAR_WERROR=ON
    fi
}

# zar_build [target...]: everything when no target is named. ZAR_JOBS caps
# the parallel jobs of the build and the test run (default: every core).
# Ninja's own counter shows how far it is; its output goes to the log, and
# all of it to the terminal when the build fails. A tree not built before
# is told that its first build takes a while.
zar_build() {
    local what="${ZAR_BUILD_WHAT:-building${1:+ $*}}" out rc note=""
    [ -f "$ZAR_BUILD/.ninja_log" ] || note="the first build takes a while; README.md says how long"
    out="$(mktemp "${TMPDIR:-/tmp}/zar-build.XXXXXX")"
    printf '\n## %s\n$ ninja -C %s %s\n' "$what" "$ZAR_BUILD" "$*" >>"$ZAR_RUN_LOG"
    ZAR_DOING="$what" ZAR_STEP_OUT="$out"
    set +e
    zar_ninja -C "$ZAR_BUILD" "$@" 2>&1 | tee "$out" | zar_progress "$ZAR_NINJA_COUNTER" "$what" "$note"
    rc=${PIPESTATUS[0]}
    set -e
    zar_step_end "$what" "$rc" "$out"
}

# zar_test_targets <ctest options...>: the build outputs the tests these
# options pick need, one a line: every file of the build that a picked
# test's command line or environment names (its program, the programs a
# script is given, also as "-DNAME=<file>"); a program's own dependencies
# come with it, as the build declares them. The shared libraries of lib/
# come too whenever a test is picked: a program loads them by name at run
# time (LoadLibrary, a codec, a shell extension, the library a check reads),
# which no link declares, and one left stale would be tested as it was.
# Returns 1 (printing nothing) when that cannot be narrowed: no build
# configured yet, no test picked, a test whose program was never built, or
# a test that is given the whole build folder.
zar_test_targets() {
    [ -f "$ZAR_BUILD/build.ninja" ] || return 1
    # The test list as the current CMakeLists.txt files make it.
    zar_ninja -C "$ZAR_BUILD" build.ninja >/dev/null 2>&1 || return 1
    local listing outputs rc=0
    listing="$(mktemp "${TMPDIR:-/tmp}/zar-tests.XXXXXX")"
    outputs="$(mktemp "${TMPDIR:-/tmp}/zar-outputs.XXXXXX")"
    if (cd "$ZAR_BUILD" && ctest --show-only=json-v1 "$@") >"$listing" 2>/dev/null &&
        zar_ninja -C "$ZAR_BUILD" -t targets all >"$outputs" 2>/dev/null; then
        python3 -c '
import json, os, sys
build = os.path.realpath(sys.argv[1])
with open(sys.argv[2]) as f:
    outputs = {line.rsplit(": ", 1)[0] for line in f}
with open(sys.argv[3]) as f:
    tests = json.load(f).get("tests", [])
if not tests:
    sys.exit(1)
needed = set()
for test in tests:
    # A program whose cases are listed from it once built stands as
    # <program>_NOT_BUILT until then: only the whole build makes it.
    if test.get("name", "").endswith("_NOT_BUILT"):
        sys.exit(1)
    words = list(test.get("command") or [])
    for p in test.get("properties", []):
        if p.get("name") == "ENVIRONMENT":
            for item in p.get("value", []):
                words += item.split("=", 1)[-1].split(":")
    # "-DLIBRARY=/path": the file after the name.
    words += [word.split("=", 1)[1] for word in words if "=" in word]
    for word in words:
        path = os.path.realpath(word) if word.startswith("/") else None
        if path == build:
            sys.exit(1)
        if path and path.startswith(build + "/"):
            relative = path[len(build) + 1:]
            if relative in outputs:
                needed.add(relative)
needed.update(o for o in outputs if o.startswith("lib/") and o.endswith(".so") and "/" not in o[4:])
print("\n".join(sorted(needed)))
' "$ZAR_BUILD" "$outputs" "$listing" || rc=1
    else
        rc=1
    fi
    rm -f "$listing" "$outputs"
    return "$rc"
}

# zar_build_for_tests <ctest options...>: builds what the tests these
# options pick need (zar_test_targets), or everything when no option is
# given or the pick cannot be narrowed.
zar_build_for_tests() {
    local targets=()
    if [ $# -gt 0 ] && mapfile -t targets < <(zar_test_targets "$@" || echo "-whole-") &&
        [ "${targets[0]-}" != "-whole-" ]; then
        if [ ${#targets[@]} -eq 0 ] || [ -z "${targets[0]}" ]; then
            zar_say "the tests picked need nothing built"
            return 0
        fi
        ZAR_BUILD_WHAT="building what the tests picked need (${#targets[@]} programs and libraries, with their parts)" \
            zar_build "${targets[@]}"
        return
    fi
    zar_build
}

# The $2 slowest tests of the ctest log $1, slowest first: seconds, then name.
zar_slowest_tests() {
    sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: +([^ ]+) .* ([0-9]+\.[0-9]+) sec$/\2 \1/p' "$1" |
        sort -rn | head -n "$2"
}

# The cost file a tree's first test run starts from: the measured costs of
# $1 (CTest's format: name, runs, seconds; then "---" and the tests that
# failed), and every test of the build they do not name (one added since
# they were measured) as costly as the costliest they name. CTest starts a
# test it has no cost for last, and a long one started last keeps one
# processor waiting alone at the end of the run; a short one started early
# costs nothing.
zar_seed_test_costs() {
    local names
    names="$(mktemp "${TMPDIR:-/tmp}/zar-tests.XXXXXX")"
    (cd "$ZAR_BUILD" && ctest -N) 2>/dev/null | sed -nE 's/^ *Test +#[0-9]+: +([^ ]+)$/\1/p' >"$names" || true
    awk '
        FILENAME == ARGV[1] { listed[++n] = $1; next }
        /^#/ { next }
        /^---/ { ended = 1 }
        ended { failed[++f] = $0; next }
        NF >= 3 {
            print
            known[$1] = 1
            if ($3 + 0 > top) top = $3 + 0
        }
        END {
            for (i = 1; i <= n; i++)
                if (!(listed[i] in known)) printf "%s 1 %g\n", listed[i], top
            print "---"
            for (i = 2; i <= f; i++) print failed[i]
        }
    ' "$names" "$1"
    rm -f "$names"
}

# Runs every test; prints CTest's summary on success and, on failure, every
# line but the passing tests' and the start notices (so the failures with
# their output, then the summary); then the slowest five tests, where a run
# that grew slow shows first. The full run is in build/test.log.
zar_test() {
    local log="$ZAR_BUILD/test.log" rc=0 costs="$ZAR_BUILD/Testing/Temporary/CTestCostData.txt"
    # A Ctrl-C from here on is told as one while the tests ran: the costs
    # below are read through ctest too.
    ZAR_DOING="running the tests (build/test.log has those that ran)"
    # A tree's first run starts the slowest tests first, from the costs a
    # two-processor run measured (tools/test_costs.txt); later runs go by
    # their own, which CTest keeps.
    if [ ! -f "$costs" ] && [ -f "$ZAR_ROOT/tools/test_costs.txt" ]; then
        mkdir -p "$(dirname "$costs")"
        zar_seed_test_costs "$ZAR_ROOT/tools/test_costs.txt" >"$costs" || true
    fi
    # Each processor is two halves: a test that computes takes both, one
    # that mostly waits on its clients or the real clock takes one, so two
    # such tests, or one beside a computing test, share a processor instead
    # of leaving it idle (cmake/test_slots.cmake names them). CTest runs as
    # many tests as the halves allow.
    local processors="${ZAR_JOBS:-$(nproc)}" share=()
    if [ "$processors" -ge 2 ]; then
        printf '{"version": {"major": 1, "minor": 0}, "local": [{"processor_halves": [{"id": "all", "slots": %d}]}]}\n' \
            $((processors * 2)) >"$ZAR_BUILD/test-processors.json"
        share=(--resource-spec-file "$ZAR_BUILD/test-processors.json" -j $((processors * 2)))
    else
        share=(-j "$processors")
    fi
    set +e
    (cd "$ZAR_BUILD" && ctest --output-on-failure --no-tests=error "${share[@]}" "$@") 2>&1 |
        tee "$log" | zar_progress '^ *([0-9]+/[0-9]+) Test ' "running the tests" "the whole output goes to $log"
    rc=${PIPESTATUS[0]}
    set -e
    if [ "$rc" -eq 0 ]; then
        sed -n '/tests passed, .* tests failed out of/,$p' "$log" | sed '/^[[:space:]]*$/d'
    else
        grep -Ev '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed |^ +Start +[0-9]+: ' "$log" || true
    fi
    local slowest
    slowest="$(zar_slowest_tests "$log" 5)"
    if [ -n "$slowest" ]; then
        echo "The slowest five tests (seconds):"
        awk '{printf "  %8.1f  %s\n", $1, $2}' <<<"$slowest"
    fi
    return "$rc"
}
