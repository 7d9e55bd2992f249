#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A production-line station: check that korvfw can work here (/T: korvfw.cfg
# read without a slip, a target, no controller left out), update every
# controller from IMAGE, check the stored images, then check the running
# version against the target of korvfw.cfg. Each step's whole output is kept in station.log. Every decision
# is made from the step's run record (KORVFW_REPORT, docs/report.md), never
# from the console output, by the rules the Ansible rollout uses
# (ansible/filter_plugins/korvfw.py, beside this script; needs python3): a
# korvfw.cfg slip, a controller left out, a run that could not start, a
# block that failed, a driver not bound again, a controller below the target.
# Each step shows every note of korvfw and one line per controller; the
# verdict is the last line printed and the exit status (0 pass, 1 fail).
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

decide="$(dirname "$(realpath "$0")")/ansible/filter_plugins/korvfw.py"
[ -f "$decide" ] || { echo "$0: $decide is missing" >&2; exit 2; }

log=station.log
: >"$log"

records=$(mktemp -d) || exit 2
trap 'rm -rf "$records"' EXIT

# Runs one korvfw operation with its run record, appends its output to the
# log (standard output, the exit status, standard error), shows the record's
# notes and controllers, and stops the station at the first step the record
# does not pass.
step() {
    local name=$1
    shift
    local record=$records/$name.json
    echo "== $name: ${tool[*]} $*" >>"$log"
    KORVFW_REPORT=$record "${tool[@]}" "$@" >>"$log" 2>"$records/err"
    echo "== exit status $?" >>"$log"
    if [ -s "$records/err" ]; then
        echo "== standard error" >>"$log"
        cat "$records/err" >>"$log"
    fi
    python3 "$decide" "$name" "$record" | tee -a "$log"
    local verdict=${PIPESTATUS[0]}
    # Ctrl-C, a time-out's SIGTERM or a dropped session stop korvfw between
    # controllers, never inside one: the station was stopped, not failed.
    if [ "$verdict" -eq 3 ]; then
        echo "STATION STOPPED at $name; run the station again; see $log"
        exit 1
    fi
    if [ "$verdict" -ne 0 ]; then
        echo "STATION FAIL at $name; see $log"
        exit 1
    fi
}

step precheck /T
step update /U "$image"
step verify /C
step check /T
echo "STATION PASS"
