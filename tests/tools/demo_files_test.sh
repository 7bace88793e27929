#!/usr/bin/env bash
# Every file the demo writes is in its summary's list of files written, and
# each listed file is there and of the type its name says, as ImageMagick
# (pictures) and ffprobe (sound, video) read it: a picture viewer picks its
# reader by the extension.
# Usage: demo_files_test.sh <folder of demo_run.sh>
set -uo pipefail
run="$1"
machine="$run/machine"
out="$run/demo.out"
failures=0
fail() {
    printf 'FAILED: %s\n' "$*"
    failures=$((failures + 1))
}

# The summary's list: the lines under "files written (in DIR):" up to the blank line.
mapfile -t listed < <(sed -n '/^  files written (in /,/^$/{/^    /s/^    //p}' "$out")
[ "${#listed[@]}" -gt 0 ] || fail "the summary lists no file"

# What ImageMagick or ffprobe reads a file as, in the words of its extension.
read_as() {
    case "$1" in
    *.png | *.tga | *.TGA) identify -format '%m\n' "$1" 2>/dev/null | head -n 1 ;;
    *.wav | *.avi) ffprobe -v error -show_entries format=format_name -of csv=p=0 "$1" 2>/dev/null ;;
    *.log) [ "$(tr -d -c '\000' <"$1" | wc -c)" -eq 0 ] && echo text ;;
    esac
}
expected_reading() {
    case "$1" in
    *.png) echo PNG ;;
    *.tga | *.TGA) echo TGA ;;
    *.wav) echo wav ;;
    *.avi) echo avi ;;
    *.log) echo text ;;
    *) echo "a type no reader here knows" ;;
    esac
}

# Every file listed, and every file in output/, read as its name says.
mapfile -t inOutput < <(find "$machine/output" -type f | sed "s|^$machine/||" | sort)
mapfile -t judged < <(printf '%s\n' "${listed[@]}" "${inOutput[@]}" | sort -u)
for file in "${judged[@]}"; do
    path="$machine/$file"
    if [ ! -f "$path" ]; then
        fail "$file is listed but not there"
        continue
    fi
    got="$(read_as "$path")"
    want="$(expected_reading "$file")"
    [ "$got" = "$want" ] || fail "$file reads as '${got:-nothing}', not $want"
done

# Nothing the demo wrote into output/ is left out of the list. grep reads
# the whole list: with pipefail, grep -q leaving at its match would fail
# the pipeline whenever printf was still writing (SIGPIPE).
for file in "${inOutput[@]}"; do
    printf '%s\n' "${listed[@]}" | grep -xF -- "$file" >/dev/null || fail "$file was written but is not listed"
done

if [ "$failures" -ne 0 ]; then
    echo "--- the summary:"
    sed -n '/^== Summary ==/,$p' "$out"
    exit 1
fi
echo "${#listed[@]} files listed, each there and read as its name says; none left unlisted"
