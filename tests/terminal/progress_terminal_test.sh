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

# Runs a command in a fresh 100x50 pane and waits for it to end; $pane_seen
# collects every capture taken while it ran, one every 0.1 s, and the array
# pane_captures holds them one by one.
run_in_pane() {
    local folder=$1 command=$2
    socket="korvfw-progress-$$-${#sockets[@]}"
    sockets+=("$socket")
    tmux -L "$socket" -f /dev/null new-session -d -x 100 -y 50 -c "$folder" \
        "$command; echo \"EXIT=\$?\"; sleep 60"
    pane_seen=""
    pane_captures=()
    for _ in $(seq 1 300); do
        local shown
        shown=$(tmux -L "$socket" capture-pane -p -t 0)
        pane_seen+="$shown"$'\n'
        pane_captures+=("$shown")
        if grep -q "^EXIT=" <<<"$shown"; then
            pane_end=$shown
            return 0
        fi
        sleep 0.1
    done
    fail "the run in the pane did not end within 30 s"
}

# Progress on: the line moves while the flash work runs, and the pane ends
# with the plain run's lines.
bench_copy shown 2
run_in_pane "$work/shown" "$sim machine.json /U fw.bin"
grep -qE "^(Update|Verify) Section [12]  Section [12]: (erase|program|read-back) [0-9]+ of [0-9]+ bytes \([0-9]+%\)" \
    <<<"$pane_seen" || fail "no progress line was seen while the update ran:
$pane_seen"
grep -qE "Section [12]: program [0-9]+ of [0-9]+ bytes \(([1-9]|[1-9][0-9])%\)" <<<"$pane_seen" ||
    fail "the progress line never moved through programming"
expected="$(cat "$work/plain/out.txt")"$'\n'"EXIT=0"
actual=$(sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' <<<"$pane_end")
[ "$actual" = "$expected" ] || fail "the pane does not show the plain run's lines once it ended:
$(diff <(echo "$expected") <(echo "$actual") || true)"
cmp -s "$work/shown/flash-3-0-0.bin" "$work/plain/flash-3-0-0.bin" || fail "the flash differs"

# Every capture taken while a run went on shows the plain run's first lines,
# the last one possibly unfinished: no line lost, overwritten or scrambled.
# (The blank lines tmux shows below the text are left out.)
only_plain_lines_seen() {
    local what=$1 capture=$2 line number=0
    local -a plain_lines
    mapfile -t plain_lines <"$work/plain/out.txt"
    while IFS= read -r line; do
        if [[ $line == EXIT=* ]]; then
            break
        fi
        local want=${plain_lines[$number]-}
        [[ $want == "$line"* ]] || fail "$what: line $((number + 1)) of the pane was \"$line\", not \"$want\":
$capture"
        number=$((number + 1))
    done < <(sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' <<<"$capture")
}

# A block that becomes the live one in the middle of a wait shows its line at
# once: with the bench's own image the second controller's erase outlasts the
# first controller's whole block, and "Update Section 1" of the second block
# must not stand bare (no line beside it) for half a second or more.
bench_copy later 3
cp "$bench/fw.bin" "$work/later/fw.bin"
run_in_pane "$work/later" "$sim machine.json /U fw.bin"
bare=0
for capture in "${pane_captures[@]}"; do
    last=$(grep -v "^$" <<<"$capture" | tail -n 1 || true)
    if [[ $last =~ ^(Update|Verify)\ Section\ [0-9]+$ ]]; then
        bare=$((bare + 1))
        [ $bare -lt 5 ] || fail "a block shown live stood without its progress line for 0.5 s:
$capture"
    else
        bare=0
    fi
done
grep -q "^2 > Bus:0x04" <<<"$pane_end" && grep -q "^EXIT=0" <<<"$pane_end" ||
    fail "the update with the bench's image did not end well:
$pane_end"

# The guide's progress examples (docs/operations.md, each on the line after a
# "progress example" marker) are what this run showed; a wait's length may
# differ in its digits.
guide="$bench/../../docs/operations.md"
examples=$(grep -A1 "^<!-- progress example:" "$guide" | grep "^    " | sed 's/^    //')
[ "$(wc -l <<<"$examples")" -eq 2 ] || fail "the guide's progress examples were not found"
while IFS= read -r example; do
    pattern=$(sed -e 's/[][().*^$\/]/\\&/g' -e 's/waiting [0-9]*\\\.[0-9]* s/waiting [0-9]+\\.[0-9] s/' <<<"$example")
    grep -qE "^$pattern\$" <<<"$pane_seen" || fail "the guide's progress example was not seen: $example"
done <<<"$examples"

# Standard output through tee to the same terminal: tee writes it there too,
# so the tool draws no line (it could not take back what tee wrote); the pane
# holds the plain run's lines at every moment and at the end, line by line.
bench_copy piped 2
run_in_pane "$work/piped" "$sim machine.json /U fw.bin | tee log"
for capture in "${pane_captures[@]}"; do
    only_plain_lines_seen "| tee" "$capture"
done
actual=$(sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' <<<"$pane_end")
[ "$actual" = "$expected" ] || fail "| tee: the pane does not show the plain run's lines:
$(diff <(echo "$expected") <(echo "$actual") || true)"
cmp -s "$work/piped/log" "$work/plain/out.txt" || fail "| tee: the log differs from the plain run's output"

# Standard output to a file, standard error the terminal: nothing reaches the
# pane, and the file holds the plain run's output.
bench_copy filed 2
run_in_pane "$work/filed" "$sim machine.json /U fw.bin >out.txt"
[ "$(grep -v "^$" <<<"$pane_seen" | sort -u)" = "EXIT=0" ] ||
    fail "> file: the terminal was written:
$pane_seen"
cmp -s "$work/filed/out.txt" "$work/plain/out.txt" || fail "> file: the output differs"

# KORVFW_PROGRESS=0, standard output to a file, standard error the terminal:
# nothing at all reaches the pane, and the output is the plain run's.
bench_copy quiet 1
run_in_pane "$work/quiet" "KORVFW_PROGRESS=0 $sim machine.json /U fw.bin >out.txt"
[ "$(grep -v "^$" <<<"$pane_seen" | sort -u)" = "EXIT=0" ] ||
    fail "KORVFW_PROGRESS=0 still wrote on the terminal:
$pane_seen"
cmp -s "$work/quiet/out.txt" "$work/plain/out.txt" || fail "KORVFW_PROGRESS=0 changed the output"

# Standard output to a file, standard error redirected, in a terminal: the
# error file stays empty.
bench_copy redirected 1
run_in_pane "$work/redirected" "$sim machine.json /U fw.bin >out.txt 2>err.txt"
[ ! -s "$work/redirected/err.txt" ] || fail "standard error was written when redirected"
cmp -s "$work/redirected/out.txt" "$work/plain/out.txt" || fail "a redirected run's output differs"
echo "progress line: shown in a terminal, gone at the end, absent when off or redirected"
