#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A production-line station: update every controller from IMAGE, check the
# stored images, then check the running version against the target of
# korvfw.cfg. Each step's whole output is kept in station.log; the verdict is
# the last line printed and the exit status (0 pass, 1 fail).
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

# Runs one korvfw operation, appends its output to the log, and stops the
# station at the first step whose exit status is not 0. The exit status is
# the verdict: the output's last line ("Update Finished!!!" and the like) is
# printed whatever happened.
step() {
    local name=$1
    shift
    echo "== $name: ${tool[*]} $*" >>"$log"
    "${tool[@]}" "$@" >>"$log"
    local status=$?
    local last
    last=$(tail -n 1 "$log")
    echo "== exit status $status" >>"$log"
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
}

step update /U "$image"
step verify /C
step check /T
echo "STATION PASS"
