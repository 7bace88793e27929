#!/usr/bin/env bash
# The library's floors: first the check itself on a small tree of each
# fault it must catch (and one it must let through), then the real tree.
# Usage: layers_test.sh <source-root>
set -u
root=$1
check=$root/tools/check_lib_layers.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

# case: a file, what it includes, and whether the check must pass (0) or fail (1)
cases=(
    "lib/core/a.cpp|#include \"lib/api/b.h\"|1"
    "lib/core/a.cpp|#include \"b.h\"|1"
    "lib/api/a.cpp|#include \"zar_play.h\"|1"
    "lib/play/a.cpp|#include \"lib/effects/e.h\"|1"
    "lib/play/a.cpp|#include \"zar_dve.h\"|1"
    "lib/api/a.cpp|#include \"zar_dve.h\"|1"
    "lib/api/a.cpp|#include \"drivers/board/k.h\"|1"
    "lib/play/a.cpp|#include <sim/chip.h>|1"
    "lib/play/a.cpp|#include \"b.h\"|0"
    "lib/play/a.cpp|#include \"lib/core/c.h\"|0"
    "lib/api/a.cpp|#include \"include/shared.h\"|0"
    "lib/effects/a.cpp|#include \"zar_play.h\"|0"
    "lib/effects/a.cpp|#include \"lib/core/c.h\"|0"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r file line expected <<<"$entry"
    tree=$scratch/tree
    rm -rf "$tree"
    mkdir -p "$tree"/lib/{core,api,play,effects} "$tree"/drivers/board "$tree"/sim "$tree"/include
    touch "$tree"/lib/api/b.h "$tree"/lib/play/b.h "$tree"/lib/play/zar_play.h "$tree"/lib/effects/e.h "$tree"/lib/effects/zar_dve.h \
        "$tree"/lib/core/c.h "$tree"/drivers/board/k.h "$tree"/sim/chip.h "$tree"/include/shared.h
    echo "$line" >"$tree/$file"
    "$check" "$tree" >/dev/null
    got=$?
    if [[ $got != "$expected" ]]; then
        echo "FAILED: $file with '$line' gave $got, expected $expected"
        failed=1
    fi
done

"$check" "$root" || failed=1
exit $failed
