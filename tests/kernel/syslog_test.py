#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# The system-log record of an update, through the real syslog(3) of the
# hardware program: korvfw runs through the kernel (scripts/rehearse --stats)
# on a copy of the example bench whose second controller is write-protected,
# in a private mount namespace whose /dev/log stands for the host's log (a
# datagram socket of this test). The rehearsal keeps the records to itself:
# the host's log gets nothing, and --stats shows one line per controller, the
# failure at level err. korvfw-sim, run the same way, leaves nothing.
#
#   syslog_test.py KORVFW_SIM REHEARSE BUILD_DIR EXAMPLE_BENCH
#
# Exit 77 (skipped) without root, /dev/fuse or unshare.
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

sim, rehearse, build, bench = (os.path.abspath(arg) for arg in sys.argv[1:5])

if os.geteuid() != 0:
    print("needs root (a private mount namespace and the rehearsal)")
    sys.exit(77)
if not os.path.exists("/dev/fuse") or shutil.which("unshare") is None:
    print("needs /dev/fuse and unshare")
    sys.exit(77)

# In the namespace: a fresh /dev holding the host's few nodes the rehearsal
# needs and this test's socket as /dev/log; nothing of it reaches the host.
NAMESPACE_SETUP = r"""
set -e
host_dev=$1; log=$2; shift 2
mount --rbind /dev "$host_dev"
mount -t tmpfs -o mode=755 korvfw-test-dev /dev
for node in null zero full random urandom tty fuse; do
    [ -e "$host_dev/$node" ] || continue
    touch "/dev/$node"
    mount --bind "$host_dev/$node" "/dev/$node"
done
ln -s /proc/self/fd /dev/fd
touch /dev/log
mount --bind "$log" /dev/log
exec "$@"
"""


def run_with_log(folder, command):
    """Runs command in folder with /dev/log bound to a socket of this test;
    returns its result and the (priority, text) of every datagram received."""
    scratch = tempfile.mkdtemp(prefix="korvfw-syslog-")
    try:
        log_path = os.path.join(scratch, "log")
        host_dev = os.path.join(scratch, "host-dev")
        os.mkdir(host_dev)
        receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        receiver.bind(log_path)
        os.chmod(log_path, 0o666)
        env = dict(os.environ, KORVFW_BUILD_DIR=build)
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "bash", "-c", NAMESPACE_SETUP,
             "setup", host_dev, log_path] + command,
            cwd=folder, env=env, capture_output=True, text=True, timeout=120)
        receiver.settimeout(0.5)
        received = []
        while True:
            try:
                datagram = receiver.recv(4096).decode()
            except socket.timeout:
                break
            match = re.fullmatch(r"<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d korvfw\[\d+\]: (.*)",
                                 datagram.rstrip("\n"))
            received.append((int(match.group(1)), match.group(2)) if match else (-1, datagram))
        receiver.close()
        return result, received
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def bench_copy(name, root):
    folder = os.path.join(root, name)
    shutil.copytree(bench, folder)
    machine = os.path.join(folder, "machine.json")
    with open(machine) as f:
        text = f.read()
    text = text.replace('"flash_part": "M25P05A"',
                        '"flash_part": "M25P05A", "faults": {"write_protected": true}')
    with open(machine, "w") as f:
        f.write(text)
    return folder


failures = []
with tempfile.TemporaryDirectory(prefix="korvfw-syslog-benches-") as root:
    result, received = run_with_log(bench_copy("hardware", root),
                                    [rehearse, "--stats", "machine.json", "/U", "fw.bin"])
    if result.returncode != 1 or "Update Finished!!!" not in result.stdout:
        failures.append("the rehearsed update did not run as expected (exit %d):\n%s%s"
                        % (result.returncode, result.stdout, result.stderr))
    expected = [
        "system_log: notice update 0000:03:00.0 5e2b:7c30 flash MX25L1021E from 120516_00_01_03 "
        "to 120516_00_01_04 subsystem 1a2b:3c4d result OK",
        "system_log: err update 0000:04:00.0 4d6a:3962 flash M25P05A from 120516_00_01_02 "
        "to 120516_00_01_04 subsystem 1a2b:3c4d result Data not match (-3)",
    ]
    # The controllers are updated at once: each line comes as its block ends.
    shown = sorted(line for line in result.stderr.splitlines() if line.startswith("system_log:"))
    if shown != sorted(expected):
        failures.append("the rehearsal's system log:\n  got      %r\n  expected %r"
                        % (shown, expected))
    if received:
        failures.append("the rehearsal reached the host's system log: %r" % received)

    result, received = run_with_log(bench_copy("simulator", root),
                                    [sim, "machine.json", "/U", "fw.bin"])
    if result.returncode != 1:
        failures.append("korvfw-sim did not run (exit %d): %s" % (result.returncode, result.stderr))
    if received:
        failures.append("korvfw-sim wrote to the system log: %r" % received)

for failure in failures:
    print("syslog test: " + failure)
if not failures:
    print("system log: one line per controller kept in the rehearsal, none on the host's "
          "log, none from korvfw-sim")
sys.exit(1 if failures else 0)
