#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A production-line station: update every controller from IMAGE, check the
# stored images, then check the running version against the target of
# korvfw.cfg. Each step's whole output is kept in station.log; the verdict is
# the last line printed and the exit status (0 pass, 1 fail). A step fails on
# its exit status, and also on the lines that say the machine needs a hand
# although the operation itself succeeded (see needs_hand below).
#
#   line-update.sh IMAGE                      on hardware (runs korvfw, as root)
#   line-update.sh IMAGE korvfw-sim bench.json   rehearsal on a simulated machine
#
# Run it in the folder that holds korvfw.cfg: korvfw reads it from there.
set -u

if [ "$#" -lt 1 ]; then
    echo "usage: $0 IMAGE [TOOL [MACHINE_FILE]]" >&2
    exit 2
fi
image=$1
shift
tool=("$@")
[ "${#tool[@]}" -gt 0 ] || tool=(korvfw)

log=station.log
: >"$log"

# Lines that mean the machine needs a hand even when the exit status is 0: a
# controller updated but left without its driver (its USB ports are dead until
# someone binds it) or without its power setting; and korvfw's note on
# standard error that it found more controllers than it works on in one run.
needs_hand='^(Cannot attach driver |Cannot set the power control of |korvfw: .* left out: )'

notes=$(mktemp) || exit 2
trap 'rm -f "$notes"' EXIT

# Runs one korvfw operation, appends its output to the log (standard error,
# korvfw's notes, after the exit status), and stops the station at the first
# step whose exit status is not 0 or whose output says the machine needs a
# hand. The exit status is the verdict: the output's last line ("Update
# Finished!!!" and the like) is printed whatever happened.
step() {
    local name=$1
    shift
    echo "== $name: ${tool[*]} $*" >>"$log"
    local start
    start=$(($(wc -c <"$log") + 1))
    "${tool[@]}" "$@" >>"$log" 2>"$notes"
    local status=$?
    local last hand
    last=$(tail -n 1 "$log")
    hand=$({ tail -c +"$start" "$log"; cat "$notes"; } | grep -E -m 1 "$needs_hand")
    echo "== exit status $status" >>"$log"
    if [ -s "$notes" ]; then
        echo "== standard error" >>"$log"
        cat "$notes" >>"$log"
    fi
    # Ctrl-C, a time-out's SIGTERM or a dropped session stop korvfw between
    # controllers, never inside one: the station was stopped, not failed.
    if [ "$status" -ne 0 ] && [[ $last == "Process Interrupted"* ]]; then
        echo "STATION STOPPED at $name; run the station again; see $log"
        exit 1
    fi
    if [ "$status" -ne 0 ]; then
        echo "STATION FAIL at $name (exit status $status); see $log"
        exit 1
    fi
    if [ -n "$hand" ]; then
        echo "$hand"
        echo "STATION FAIL at $name: the machine needs a hand (the line above); see $log"
        exit 1
    fi
}

step update /U "$image"
step verify /C
step check /T
echo "STATION PASS"
