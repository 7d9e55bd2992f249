#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The fleet rollout of examples/ansible, run by ansible-core on this machine
# (connection local) against korvfw-sim: three hosts, each a copy of the
# example bench with its own machine file and working folder, one host per
# batch. Three runs:
#   1. every host is updated, and its summary says so per controller;
#   2. the same again finds nothing to do and changes nothing;
#   3. fresh benches, the second host's second controller write-protected:
#      that host fails, and the third host, in a later batch, is not touched.
# Then one host per row, each a way a wrapper could take a failure for
# success: the host must fail with its reason, and not be flashed where /T
# could not check (a header typo, no target, a bad SVID value, eleven
# controllers, another run holding korvfw's lock); a driver that will not bind
# again after /U fails the host (through scripts/rehearse, when this machine
# can run it).
#
#   ansible_rollout_test.sh KORVFW_SIM EXAMPLES_DIR
#
# Exit 77 (skipped) without ansible-playbook or flock.
set -euo pipefail
sim=$(realpath "$1")
examples=$(realpath "$2")
build=$(dirname "$sim")
source_dir=$(dirname "$examples")
command -v ansible-playbook >/dev/null || { echo "ansible-playbook is not installed"; exit 77; }
command -v flock >/dev/null || { echo "flock is not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/korvfw-fleet.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
fail() { echo "fleet test: $*"; exit 1; }

# Ansible keeps everything it writes under the scratch folder.
export HOME="$work/home" ANSIBLE_LOCAL_TEMP="$work/ansible-tmp" ANSIBLE_REMOTE_TEMP="$work/ansible-tmp"
export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3
# JSON results: one line per string, however long, to search.
export ANSIBLE_CALLBACK_RESULT_FORMAT=json ANSIBLE_LOCALHOST_WARNING=0
mkdir -p "$HOME"

# Three hosts: each its own bench (machine file and flash files) and its own
# working folder, all on localhost.
make_benches() {
    local hosts=${1:-a b c}
    rm -rf "$work/hosts" "$work"/work-? && mkdir -p "$work/hosts"
    for host in $hosts; do
        cp -R "$examples/bench" "$work/hosts/$host"
        rm "$work/hosts/$host/fw.bin" "$work/hosts/$host/korvfw.cfg"
    done
    {
        echo "[korvel]"
        for host in $hosts; do
            echo "station-$host korvfw_program=\"$sim $work/hosts/$host/machine.json\" korvfw_workdir=$work/work-$host"
        done
    } >"$work/inventory.ini"
    cat >>"$work/inventory.ini" <<INVENTORY

[korvel:vars]
ansible_connection=local
korvfw_lock=$work/rollout.lock
korvfw_image_file=$examples/bench/fw.bin
korvfw_config_file=$examples/bench/korvfw.cfg
korvfw_lock_retries=2
korvfw_lock_delay=0
INVENTORY
}

# One rollout, korvfw_batch hosts at a time ($1, 1 by default).
rollout() {
    set +e
    ansible-playbook -i "$work/inventory.ini" -e korvfw_batch="${1:-1}" "$examples/ansible/rollout.yml" \
        >"$work/run.txt" 2>&1
    status=$?
    set -e
    cat "$work/run.txt" >>"$work/all-runs.txt"
}

expect_in_run() {
    grep -qF -- "$1" "$work/run.txt" || fail "$2: no \"$1\" in the run:
$(cat "$work/run.txt")"
}

# Everything "ok=N changed=M ... failed=F" of a host's recap line.
recap() {
    sed -n "s/^$1 *: \(.*\)$/\1/p" "$work/run.txt" | tr -s ' '
}

# 1. Every host updated.
make_benches
rollout
[ "$status" -eq 0 ] || fail "the first rollout failed:
$(cat "$work/run.txt")"
updated_2="0000:03:00.0: 120516_00_01_03 -> 120516_00_01_04, updated, subsystem IDs 0x1a2b:0x3c4d"
updated_4="0000:04:00.0: 120516_00_01_02 -> 120516_00_01_04, updated, subsystem IDs 0x1a2b:0x3c4d"
expect_in_run "$updated_2" "first run"
expect_in_run "$updated_4" "first run"
for host in a b c; do
    (cd "$work/work-$host" && "$sim" "$work/hosts/$host/machine.json" /T >/dev/null) ||
        fail "host $host was not updated"
    [ -f "$work/work-$host/korvfw.new" ] || fail "the update on $host did not run in its working folder"
    recap "station-$host" | grep -q "changed=3 .*failed=0" || fail "station-$host: $(recap "station-$host")"
done

# 2. Nothing to do: /U is skipped on every host, nothing changes.
cp -R "$work/hosts" "$work/hosts-after-1"
rollout
[ "$status" -eq 0 ] || fail "the second rollout failed:
$(cat "$work/run.txt")"
expect_in_run "0000:03:00.0: 120516_00_01_04 -> 120516_00_01_04, not updated" "second run"
expect_in_run "0000:04:00.0: 120516_00_01_04 -> 120516_00_01_04, not updated" "second run"
for host in a b c; do
    recap "station-$host" | grep -q "changed=0 .*failed=0 skipped=3" ||
        fail "second run, station-$host: $(recap "station-$host")"
done
diff -r "$work/hosts-after-1" "$work/hosts" >/dev/null || fail "the second rollout changed a machine"

# 3. A write-protected controller on the second host fails it and stops the
# rollout: the third host's batch never starts.
make_benches
sed -i 's/"flash_part": "M25P05A"/"flash_part": "M25P05A", "faults": {"write_protected": true}/' \
    "$work/hosts/b/machine.json"
cp -R "$work/hosts/c" "$work/host-c-before"
rollout
[ "$status" -ne 0 ] || fail "the rollout with a write-protected controller succeeded"
expect_in_run "0000:04:00.0: 120516_00_01_02 -> 120516_00_01_02, update failed: Data not match (-3)" "third run"
expect_in_run "/U: 0000:04:00.0: Data not match (-3)" "third run"
recap "station-a" | grep -q "changed=3 .*failed=0" || fail "third run, station-a: $(recap station-a)"
recap "station-b" | grep -q "failed=1" || fail "third run, station-b: $(recap station-b)"
[ -z "$(recap station-c)" ] || fail "station-c ran after the failed batch: $(recap station-c)"
diff -r "$work/host-c-before" "$work/hosts/c" >/dev/null || fail "station-c was touched"
[ ! -e "$work/work-c" ] || fail "station-c's working folder was made"

# One host per row, all in one batch (each of them fails at the check before
# /U, so none stops another before it got there): korvfw.cfg text (empty: the
# bench's), a change to its machine file, the program (empty: korvfw-sim on
# its machine file) and the reason the host must fail with.
bench_cfg=$(cat "$examples/bench/korvfw.cfg")
row_names=()
row_cfgs=()
row_edits=()
row_programs=()
row_reasons=()
row() {
    row_names+=("$1")
    row_cfgs+=("$2")
    row_edits+=("$3")
    row_programs+=("$4")
    row_reasons+=("$5")
}
# A host's line in the inventory: a setting of its own added, or its program
# replaced.
host_setting() {
    local host=$1 setting=$2
    sed -i "s|^station-$host .*|& $setting|" "$work/inventory.ini"
}
host_program() {
    local host=$1 program=$2
    sed -i "s|^station-$host korvfw_program=\"[^\"]*\"|station-$host korvfw_program=\"$program\"|" \
        "$work/inventory.ini"
}
not_flashed() {
    local host=$1 name=$2
    diff -r "$work/host-$host-before" "$work/hosts/$host" >/dev/null || fail "$name: station-$host was flashed"
    [ ! -e "$work/work-$host/update.json" ] || fail "$name: /U ran"
}

row "header typo" "${bench_cfg/\[Customer\]/[customer]}" "" "" \
    '/T: korvfw.cfg slip: korvfw.cfg line 2: [customer] does not open a customer section'
row "no target" $'[Customer]\nSVID = 0x1A2B' "" "" "/T: could not run: Invalid parameter (-4)"
row "bad SVID value" "${bench_cfg/SVID = 0x1A2B /SVID = 0x1A2B;}" "" "" \
    '/T: korvfw.cfg slip: korvfw.cfg line 3: SVID = \"0x1A2B;\" is not a plain hexadecimal number'
row "eleven controllers" "" '
import json, sys
controllers = [{"bus": bus, "device": 0, "function": 0, "vendor_id": "0x5E2B",
                "device_id": "0x7C30", "running_version": "120516_00_01_03", "probe_byte": "0x1A",
                "flash_part": "MX25L1021E", "flash_file": "flash-%d-0-0.bin" % bus}
               for bus in range(3, 14)]
json.dump({"controllers": controllers}, open(sys.argv[1], "w"))' "" \
    "/T: 1 controllers left out: 0000:0d:00.0"

# Another run holds korvfw's own lock: what korvfw prints and records then.
cat >"$work/locked-korvfw" <<'LOCKED'
#!/bin/sh
echo run >>"$(dirname "$0")/lock-attempts"
echo "Another korvfw run is in progress; try again when it has finished"
cat >"$KORVFW_REPORT" <<RECORD
{"schema_version": 1, "program": "korvfw", "version": "1.0", "operation": "check",
 "words": ["/T"], "started": "2026-01-01T00:00:00.000Z", "ended": "2026-01-01T00:00:00.000Z",
 "exit_status": 1, "status": null, "interrupted": false, "image": null,
 "subsystem_ids": null, "target_version": null,
 "config": {"read": false, "found": false, "values": {}, "slips": []},
 "left_out": {"count": 0, "named": []},
 "notes": [{"kind": "lock_held",
            "text": "Another korvfw run is in progress; try again when it has finished"}],
 "controllers": []}
RECORD
exit 1
LOCKED
chmod +x "$work/locked-korvfw"
rm -f "$work/lock-attempts"
row "lock held" "" "" "$work/locked-korvfw" "/T: another korvfw run held the lock"

hosts=""
for i in "${!row_names[@]}"; do
    hosts+=" r$i"
done
make_benches "$hosts"
for i in "${!row_names[@]}"; do
    host=r$i
    if [ -n "${row_cfgs[$i]}" ]; then
        printf '%s\n' "${row_cfgs[$i]}" >"$work/$host.cfg"
        host_setting "$host" "korvfw_config_file=$work/$host.cfg"
    fi
    [ -z "${row_edits[$i]}" ] || python3 -c "${row_edits[$i]}" "$work/hosts/$host/machine.json"
    [ -z "${row_programs[$i]}" ] || host_program "$host" "${row_programs[$i]}"
    rm -rf "$work/host-$host-before" && cp -R "$work/hosts/$host" "$work/host-$host-before"
done
rollout "${#row_names[@]}"
[ "$status" -ne 0 ] || fail "the rows' rollout succeeded:
$(cat "$work/run.txt")"
for i in "${!row_names[@]}"; do
    host=r$i name=${row_names[$i]}
    recap "station-$host" | grep -q "failed=1" || fail "$name: station-$host: $(recap "station-$host")"
    grep -F "fatal: [station-$host]" "$work/run.txt" | grep -qF -- "${row_reasons[$i]}" ||
        fail "$name: station-$host did not fail with \"${row_reasons[$i]}\":
$(cat "$work/run.txt")"
    not_flashed "$host" "$name"
done
[ "$(wc -l <"$work/lock-attempts")" -gt 1 ] || fail "lock held: korvfw was not tried again"

# A driver that will not take its controller again after /U, through the
# kernel (scripts/rehearse): root, /dev/fuse and unshare, or the row is skipped.
if [ "$(id -u)" -eq 0 ] && [ -c /dev/fuse ] && command -v unshare >/dev/null &&
    [ -x "$build/korvfw" ] && [ -x "$build/korvfw-pcifs" ]; then
    make_benches a
    python3 -c '
import json, sys
machine = json.load(open(sys.argv[1]))
machine["controllers"][1]["driver"] = "xhci_hcd"
machine["controllers"][1]["faults"] = {"driver_refuses_bind": True}
json.dump(machine, open(sys.argv[1], "w"))' "$work/hosts/a/machine.json"
    host_program a "env KORVFW_BUILD_DIR=$build $source_dir/scripts/rehearse $work/hosts/a/machine.json"
    rollout
    [ "$status" -ne 0 ] || fail "driver refuses bind: the rollout succeeded:
$(cat "$work/run.txt")"
    recap station-a | grep -q "failed=1" || fail "driver refuses bind: station-a: $(recap station-a)"
    expect_in_run "/U: 0000:04:00.0: Cannot attach driver xhci_hcd to 0000:04:00.0 again: No such device" \
        "driver refuses bind"
    expect_in_run "/U note driver_not_bound: 0000:04:00.0: Cannot attach driver" "driver refuses bind"
    driver_row=ran
else
    echo "fleet test: the driver_refuses_bind row needs root, /dev/fuse, unshare and korvfw-pcifs; skipped"
    driver_row=skipped
fi

# The guide's summary example (docs/fleet.md, the block after the "summary
# example" marker): each of its lines is one that a rollout above printed; a
# line ending in "..." is the start of one.
examples=$(sed -n '/<!-- summary example:/,/^$/p' "$source_dir/docs/fleet.md" | sed -n 's/^       //p')
[ "$(wc -l <<<"$examples")" -eq 4 ] || fail "the guide's summary example was not found"
while IFS= read -r example; do
    if [ "$driver_row" = skipped ] && [[ $example == *driver_not_bound* ]]; then
        continue
    fi
    grep -qF -- "${example%...}" "$work/all-runs.txt" ||
        fail "docs/fleet.md: no rollout printed the example line: $example"
done <<<"$examples"
echo "fleet rollout: updates, finds nothing to do, stops at a failed host, fails each host with its reason"
