#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The progress line in a real terminal: korvfw-sim runs a paced update of the
# example bench in a tmux pane. While it runs, the pane shows a progress line
# beside "Update Section N" or "Verify Section N"; once it ends, the pane holds
# exactly the lines of a plain run. Standard output through "| tee" to the same
# terminal shows the plain run's lines, none ever lost or overwritten while it
# runs. A block that becomes the live one during a wait shows its line at
# once. With standard output in a file, KORVFW_PROGRESS=0, or standard error
# redirected, nothing at all is written on standard error.
#
#   progress_terminal_test.sh KORVFW_SIM EXAMPLE_BENCH KORVIMG
#
# Exit 77 (skipped) without tmux.
set -euo pipefail
sim=$(realpath "$1")
bench=$(realpath "$2")
korvimg=$(realpath "$3")
command -v tmux >/dev/null || { echo "tmux is not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/korvfw-progress.XXXXXX")
# One tmux server per pane, each on its own socket.
sockets=()
cleanup() {
    for socket in "${sockets[@]}"; do
        tmux -L "$socket" kill-server 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "progress test: $*"; exit 1; }

# A fresh copy of the bench; paced ($1 > 0) so that the flash work takes
# seconds of wall time. Its image fills most of a section, so that programming
# lasts long enough to be seen between two captures of the pane.
bench_copy() {
    rm -rf "$work/$1" && cp -R "$bench" "$work/$1"
    sed -i "s/^{/{ \"time_scale\": $2,/" "$work/$1/machine.json"
    "$korvimg" make -o "$work/$1/fw.bin" --code-size 60000 --fw-version 120516_00_01_05 >/dev/null
}

# What a plain run prints, standard error empty.
bench_copy plain 0
(cd "$work/plain" && "$sim" machine.json /U fw.bin >out.txt 2>err.txt) || fail "plain run failed"
[ ! -s "$work/plain/err.txt" ] || fail "a redirected run wrote on standard error: $(cat "$work/plain/err.txt")"

# Every run below is in a pane of its own, all at once: the runs are paced,
# so they wait rather than work, and together take the time of the longest.
# start_pane NAME FOLDER COMMAND runs the command in a fresh 100x50 pane;
# watch_panes then captures every pane every 0.1 s until each shows the
# command's end, and leaves, per pane, its captures in $work/NAME.captures
# (each capture preceded by a line "@ TIME", the capture's time in seconds)
# and its last one in $work/NAME.end.
panes=()
start_pane() {
    local name=$1 folder=$2 command=$3 socket="korvfw-progress-$$-$1"
    sockets+=("$socket")
    panes+=("$name")
    tmux -L "$socket" -f /dev/null new-session -d -x 100 -y 50 -c "$folder" \
        "$command; echo \"EXIT=\$?\"; sleep 60"
}
watch_panes() {
    local -A ended=()
    local name shown left
    for _ in $(seq 1 300); do
        left=0
        for name in "${panes[@]}"; do
            [ -z "${ended[$name]:-}" ] || continue
            shown=$(tmux -L "korvfw-progress-$$-$name" capture-pane -p -t 0)
            printf '@ %s\n%s\n' "${EPOCHREALTIME/,/.}" "$shown" >>"$work/$name.captures"
            if grep -q "^EXIT=" <<<"$shown"; then
                printf '%s\n' "$shown" >"$work/$name.end"
                ended[$name]=1
            else
                left=$((left + 1))
            fi
        done
        [ "$left" -gt 0 ] || return 0
        sleep 0.1
    done
    fail "the runs in the panes did not all end within 30 s"
}
# Every capture of pane $1, its times left out.
seen() {
    grep -v "^@ " "$work/$1.captures"
}
# The last capture of pane $1 without the blank lines tmux shows below the text.
pane_end() {
    sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$work/$1.end"
}

# Progress on: the line moves while the flash work runs, and the pane ends
# with the plain run's lines.
bench_copy shown 2
start_pane shown "$work/shown" "$sim machine.json /U fw.bin"

# A block that becomes the live one in the middle of a wait shows its line at
# once: with the bench's own image the second controller's erase outlasts the
# first controller's whole block, and "Update Section 1" of the second block
# must not stand bare (no line beside it) for half a second or more.
bench_copy later 3
cp "$bench/fw.bin" "$work/later/fw.bin"
start_pane later "$work/later" "$sim machine.json /U fw.bin"

# Standard output through tee to the same terminal: tee writes it there too,
# so the tool draws no line (it could not take back what tee wrote); the pane
# holds the plain run's lines at every moment and at the end, line by line.
bench_copy piped 2
start_pane piped "$work/piped" "$sim machine.json /U fw.bin | tee log"

# Standard output to a file, standard error the terminal: nothing reaches the
# pane, and the file holds the plain run's output.
bench_copy filed 2
start_pane filed "$work/filed" "$sim machine.json /U fw.bin >out.txt"

# KORVFW_PROGRESS=0, standard output to a file, standard error the terminal:
# nothing at all reaches the pane, and the output is the plain run's.
bench_copy quiet 1
start_pane quiet "$work/quiet" "KORVFW_PROGRESS=0 $sim machine.json /U fw.bin >out.txt"

# Standard output to a file, standard error redirected, in a terminal: the
# error file stays empty.
bench_copy redirected 1
start_pane redirected "$work/redirected" "$sim machine.json /U fw.bin >out.txt 2>err.txt"

watch_panes

expected="$(cat "$work/plain/out.txt")"$'\n'"EXIT=0"

grep -qE "^(Update|Verify) Section [12]  Section [12]: (erase|program|read-back) [0-9]+ of [0-9]+ bytes \([0-9]+%\)" \
    < <(seen shown) || fail "no progress line was seen while the update ran:
$(seen shown)"
grep -qE "Section [12]: program [0-9]+ of [0-9]+ bytes \(([1-9]|[1-9][0-9])%\)" < <(seen shown) ||
    fail "the progress line never moved through programming"
actual=$(pane_end shown)
[ "$actual" = "$expected" ] || fail "the pane does not show the plain run's lines once it ended:
$(diff <(echo "$expected") <(echo "$actual") || true)"
cmp -s "$work/shown/flash-3-0-0.bin" "$work/plain/flash-3-0-0.bin" || fail "the flash differs"

# The captures of pane $1 one by one in the array `captures`, their times
# in `times`.
split_captures() {
    captures=()
    times=()
    local line capture="" at=""
    while IFS= read -r line; do
        if [[ $line == "@ "* ]]; then
            [ -z "$at" ] || { captures+=("$capture"); times+=("$at"); }
            at=${line#@ }
            capture=""
        else
            capture+="$line"$'\n'
        fi
    done <"$work/$1.captures"
    [ -z "$at" ] || { captures+=("$capture"); times+=("$at"); }
}

# The later run: a section line that stands bare at one capture and still
# at a capture half a second or more after fails.
split_captures later
bare_since=""
for i in "${!captures[@]}"; do
    last=$(grep -v "^$" <<<"${captures[$i]}" | tail -n 1 || true)
    if [[ $last =~ ^(Update|Verify)\ Section\ [0-9]+$ ]]; then
        bare_since=${bare_since:-${times[$i]}}
        ! awk -v a="$bare_since" -v b="${times[$i]}" 'BEGIN { exit !(b - a >= 0.5) }' ||
            fail "a block shown live stood without its progress line for 0.5 s:
${captures[$i]}"
    else
        bare_since=""
    fi
done
grep -q "^2 > Bus:0x04" "$work/later.end" && grep -q "^EXIT=0" "$work/later.end" ||
    fail "the update with the bench's image did not end well:
$(cat "$work/later.end")"

# The guide's progress examples (docs/operations.md, each on the line after a
# "progress example" marker) are what the later run showed; a wait's length
# may differ in its digits.
guide="$bench/../../docs/operations.md"
examples=$(grep -A1 "^<!-- progress example:" "$guide" | grep "^    " | sed 's/^    //')
[ "$(wc -l <<<"$examples")" -eq 2 ] || fail "the guide's progress examples were not found"
while IFS= read -r example; do
    pattern=$(sed -e 's/[][().*^$\/]/\\&/g' -e 's/waiting [0-9]*\\\.[0-9]* s/waiting [0-9]+\\.[0-9] s/' <<<"$example")
    grep -qE "^$pattern\$" < <(seen later) || fail "the guide's progress example was not seen: $example"
done <<<"$examples"

# | tee: every capture taken while the run went on shows the plain run's first
# lines, the last one possibly unfinished: no line lost, overwritten or
# scrambled (the blank lines tmux shows below the text are left out).
mapfile -t plain_lines <"$work/plain/out.txt"
split_captures piped
for capture in "${captures[@]}"; do
    number=0
    while IFS= read -r line; do
        [[ $line != EXIT=* ]] || break
        want=${plain_lines[$number]-}
        [[ $want == "$line"* ]] || fail "| tee: line $((number + 1)) of the pane was \"$line\", not \"$want\":
$capture"
        number=$((number + 1))
    done < <(sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' <<<"$capture")
done
actual=$(pane_end piped)
[ "$actual" = "$expected" ] || fail "| tee: the pane does not show the plain run's lines:
$(diff <(echo "$expected") <(echo "$actual") || true)"
cmp -s "$work/piped/log" "$work/plain/out.txt" || fail "| tee: the log differs from the plain run's output"

for name in filed quiet redirected; do
    [ "$(seen "$name" | grep -v "^$" | sort -u)" = "EXIT=0" ] ||
        fail "$name: the terminal was written:
$(seen "$name")"
    cmp -s "$work/$name/out.txt" "$work/plain/out.txt" || fail "$name: the output differs"
done
[ ! -s "$work/redirected/err.txt" ] || fail "standard error was written when redirected"
echo "progress line: shown in a terminal, gone at the end, absent when off or redirected"
