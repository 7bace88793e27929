#!/usr/bin/env bash
# The library's floors, bottom up: core < api < play < effects. A file of
# lib/ may include headers of its own floor or of the floors below it,
# never of one above, and never a header of the kernel side (drivers/,
# platform/nt/, sim/): a lower floor that needs a higher one calls through
# an interface the higher one registers.
#
# An include is resolved as the compiler does: a quoted name in the
# including file's folder first, then the source root and the library's
# include folders in their order. Prints every include that runs upward
# and exits 1 when there is one.
#
# Usage: check_lib_layers.sh [source-root]
set -u
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 2

floors=(core api play effects)
search=(. lib/core lib/api lib/play lib/effects)
kernel_side='^(drivers|platform/nt|sim)/'
include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^">]+)[">]'

# The rank of the floor of a path under lib/, in 'rank' (-1: none).
floor_rank() {
    local path=${1#lib/} i
    rank=-1
    for i in "${!floors[@]}"; do
        [[ ${path%%/*} == "${floors[$i]}" ]] && rank=$i
    done
}

# The path (relative to the root) an include of 'name' from 'dir' finds, in
# 'target', or nothing for a header outside the tree (the standard library, a layer's
# own include folder not listed here).
resolve() {
    local dir=$1 name=$2 quoted=$3 d
    target=
    if [[ $quoted == 1 && -f $dir/$name ]]; then
        target=$dir/$name
        return
    fi
    for d in "${search[@]}"; do
        if [[ -f $d/$name ]]; then
            target=${d#.}/$name
            target=${target#/}
            return
        fi
    done
}

bad=0
while IFS= read -r file; do
    dir=${file%/*}
    floor_rank "$file"
    own=$rank
    while IFS= read -r line; do
        [[ $line =~ $include_line ]] || continue
        quoted=0
        [[ ${BASH_REMATCH[1]} == '"' ]] && quoted=1
        name=${BASH_REMATCH[2]}
        resolve "$dir" "$name" "$quoted"
        [[ -n $target ]] || continue
        if [[ $target =~ $kernel_side ]]; then
            echo "$file: includes $name ($target), a header of the kernel side"
            bad=1
            continue
        fi
        [[ $target == lib/* ]] || continue
        floor_rank "$target"
        if ((rank > own)); then
            echo "$file: includes $name ($target), a floor above lib/${floors[$own]}"
            bad=1
        fi
    done <"$file"
done < <(find lib -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if ((bad)); then
    echo "lib/: includes run upward (order: ${floors[*]})"
    exit 1
fi
echo "lib/: every include stays on its floor or below (order: ${floors[*]})"
