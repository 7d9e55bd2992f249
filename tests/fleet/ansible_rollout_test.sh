#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The fleet rollout of examples/ansible, run by ansible-core on this machine
# (connection local) against korvfw-sim: three hosts, each a copy of the
# example bench with its own machine file and working folder, one host per
# batch. Three runs:
#   1. every host is updated, and its report says so per controller;
#   2. the same again finds nothing to do and changes nothing;
#   3. fresh benches, the second host's second controller write-protected:
#      that host fails, and the third host, in a later batch, is not touched.
#
#   ansible_rollout_test.sh KORVFW_SIM EXAMPLES_DIR
#
# Exit 77 (skipped) without ansible-playbook or flock.
set -euo pipefail
sim=$(realpath "$1")
examples=$(realpath "$2")
command -v ansible-playbook >/dev/null || { echo "ansible-playbook is not installed"; exit 77; }
command -v flock >/dev/null || { echo "flock is not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/korvfw-fleet.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
fail() { echo "fleet test: $*"; exit 1; }

# Ansible keeps everything it writes under the scratch folder.
export HOME="$work/home" ANSIBLE_LOCAL_TEMP="$work/ansible-tmp" ANSIBLE_REMOTE_TEMP="$work/ansible-tmp"
export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3
export ANSIBLE_CALLBACK_RESULT_FORMAT=yaml ANSIBLE_LOCALHOST_WARNING=0
mkdir -p "$HOME"

# Three hosts: each its own bench (machine file and flash files) and its own
# working folder, all on localhost.
make_benches() {
    rm -rf "$work/hosts" "$work"/work-? && mkdir -p "$work/hosts"
    for host in a b c; do
        cp -R "$examples/bench" "$work/hosts/$host"
        rm "$work/hosts/$host/fw.bin" "$work/hosts/$host/korvfw.cfg"
    done
    cat >"$work/inventory.ini" <<INVENTORY
[korvel]
station-a korvfw_program="$sim $work/hosts/a/machine.json" korvfw_workdir=$work/work-a
station-b korvfw_program="$sim $work/hosts/b/machine.json" korvfw_workdir=$work/work-b
station-c korvfw_program="$sim $work/hosts/c/machine.json" korvfw_workdir=$work/work-c

[korvel:vars]
ansible_connection=local
korvfw_lock=$work/rollout.lock
korvfw_image_file=$examples/bench/fw.bin
korvfw_config_file=$examples/bench/korvfw.cfg
INVENTORY
}

rollout() {
    set +e
    ansible-playbook -i "$work/inventory.ini" -e korvfw_batch=1 "$examples/ansible/rollout.yml" \
        >"$work/run.txt" 2>&1
    status=$?
    set -e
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
updated_2="03:00.0: FAIL -> PASS, updated 120516_00_01_03 -> 120516_00_01_04"
updated_4="04:00.0: FAIL -> PASS, updated 120516_00_01_02 -> 120516_00_01_04"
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
expect_in_run "03:00.0: PASS -> PASS, not updated" "second run"
expect_in_run "04:00.0: PASS -> PASS, not updated" "second run"
for host in a b c; do
    recap "station-$host" | grep -q "changed=0 .*failed=0 skipped=2" ||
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
expect_in_run "04:00.0: FAIL -> FAIL, update failed: Data not match (-3)" "third run"
recap "station-a" | grep -q "changed=3 .*failed=0" || fail "third run, station-a: $(recap station-a)"
recap "station-b" | grep -q "failed=1" || fail "third run, station-b: $(recap station-b)"
[ -z "$(recap station-c)" ] || fail "station-c ran after the failed batch: $(recap station-c)"
diff -r "$work/host-c-before" "$work/hosts/c" >/dev/null || fail "station-c was touched"
[ ! -e "$work/work-c" ] || fail "station-c's working folder was made"
echo "fleet rollout: updates, finds nothing to do, stops at a failed host"
