# shellcheck shell=sh
# How the system's i386 programs run on this host: the one rule that both
# ./zar (tools/setup.sh, at set-up) and tools/run-i386 (for a program started
# without ./zar: a command typed from the docs, a build configured by hand)
# follow. Plain sh, since tools/run-i386 is.
#
# A host whose kernel refuses i386 programs (its 32-bit emulation is off)
# runs them under Debian's qemu-i386; ZAR_EMULATE=1 asks for that anywhere.
# Whether the kernel runs them is asked of the smallest i386 program.

# zar_i386_probe_build <probe>: builds the probe program once. Written under
# another name and moved, so programs started at once never run half of it.
zar_i386_probe_build() {
    [ -x "$1" ] && return 0
    mkdir -p "$(dirname "$1")" || return 1
    printf 'int main(void) { return 0; }\n' >"$1.$$.c" &&
        gcc -m32 -o "$1.$$" "$1.$$.c" &&
        mv -f "$1.$$" "$1"
    set -- "$1" "$?"
    rm -f "$1.$$.c" "$1.$$"
    return "$2"
}

# zar_i386_choose <probe>: sets ZAR_EMULATOR to the emulator the programs run
# under (empty: directly) and ZAR_EMULATOR_WHY to the reason; returns 1 with
# ZAR_EMULATOR empty when they need one and qemu-i386 is not installed, and
# 2 when the probe program cannot be built.
zar_i386_choose() {
    ZAR_EMULATOR=""
    ZAR_EMULATOR_WHY=""
    if [ "${ZAR_EMULATE:-0}" = 1 ]; then
        ZAR_EMULATOR_WHY="ZAR_EMULATE=1"
    else
        zar_i386_probe_build "$1" || return 2
        "$1" >/dev/null 2>&1 && return 0
        ZAR_EMULATOR_WHY="this host's kernel does not run 32-bit x86 programs"
    fi
    ZAR_EMULATOR="$(command -v qemu-i386 || true)"
    [ -n "$ZAR_EMULATOR" ]
}

# What fixes a host that needs the emulator and lacks it.
ZAR_I386_FIX="turn on the kernel's 32-bit emulation (CONFIG_IA32_EMULATION; boot option ia32_emulation=1) or install Debian's qemu-user"
