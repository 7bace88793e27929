#!/bin/bash
# ./zar's check of a machine folder names the real cause: a read-only disk,
# a full disk, a file where the folder should be. Needs to mount two small
# tmpfs (root); skipped (77) where it cannot.
root="${1:-$(cd "$(dirname "$0")/../.." && pwd)}"
work="$(mktemp -d)"
trap 'umount "$work/ro" "$work/full" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/ro" "$work/full"
mount -t tmpfs -o ro,size=64k tmpfs "$work/ro" 2>/dev/null || exit 77
mount -t tmpfs -o size=64k tmpfs "$work/full" 2>/dev/null || exit 77
mkdir -p "$work/full/machine"
dd if=/dev/zero of="$work/full/fill" bs=4k count=1000 2>/dev/null
: >"$work/afile"
# The function as ./zar has it, with its way of dying.
eval "$(sed -n '/^usable_machine_folder() {/,/^}/p' "$root/zar")"
zar_die() { echo "$*"; exit 1; }
fails=0
check() {  # folder, words the message must hold
    local said
    said="$(usable_machine_folder "$1"; echo "accepted")"
    if [[ "$said" != *"$2"* ]]; then
        echo "FAIL: $1: expected a message with '$2', got: $said"
        fails=$((fails + 1))
    else
        echo "ok: $1: $said"
    fi
}
check "$work/ro/machine" "Read-only file system"
check "$work/ro" "Read-only file system"
check "$work/full/machine" "No space left on device"
check "$work/afile" "is a file"
# A refused probe leaves nothing behind in the folder.
if ls -A "$work/full/machine" | grep -q .; then
    echo "FAIL: the write probe was left in $work/full/machine"
    fails=$((fails + 1))
fi
[ "$fails" = 0 ]
