#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The run record (docs/report.md) of korvfw-sim, run by run.

Each case runs korvfw-sim twice in a fresh copy of examples/bench, once
without KORVFW_REPORT and once with it: standard output and exit status must
be the same byte for byte, the record must match docs/report.schema.json and
say what the case expects. Then: the example of docs/report.md is what a run
writes, every field of the schema is explained there, a record that cannot be
written is a note and nothing else, and a link at the record's name is
replaced, never written through.

usage: report_test.py KORVFW_SIM SOURCE_FOLDER
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import jsonschema

SIM = os.path.realpath(sys.argv[1])
SOURCE = os.path.realpath(sys.argv[2])
SCHEMA = json.load(open(os.path.join(SOURCE, "docs", "report.schema.json")))
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what)


def bench(folder, cfg=None, machine=None):
    shutil.copytree(os.path.join(SOURCE, "examples", "bench"), folder)
    if cfg is not None:
        with open(os.path.join(folder, "korvfw.cfg"), "w") as f:
            f.write(cfg)
    if machine is not None:
        machine(os.path.join(folder, "machine.json"))


def run(folder, words, report=None):
    env = dict(os.environ)
    env.pop("KORVFW_REPORT", None)
    if report is not None:
        env["KORVFW_REPORT"] = report
    return subprocess.run([SIM, "machine.json"] + words, cwd=folder, env=env,
                          capture_output=True)


def eleven_controllers(path):
    controllers = []
    for bus in range(3, 14):
        controllers.append({"bus": bus, "device": 0, "function": 0,
                            "vendor_id": "0x5E2B", "device_id": "0x7C30",
                            "running_version": "120516_00_01_03", "probe_byte": "0x1A",
                            "flash_part": "MX25L1021E", "flash_file": "flash-%d-0-0.bin" % bus})
    with open(path, "w") as f:
        json.dump({"controllers": controllers}, f)


def write_protect_second(path):
    machine = json.load(open(path))
    machine["controllers"][1]["faults"] = {"write_protected": True}
    with open(path, "w") as f:
        json.dump(machine, f)


def no_controllers(path):
    with open(path, "w") as f:
        json.dump({"controllers": []}, f)


BENCH_CFG = open(os.path.join(SOURCE, "examples", "bench", "korvfw.cfg")).read()


def kinds(notes):
    return [n["kind"] for n in notes]


# (name, words, korvfw.cfg text or None for the bench's, machine change, expectation)
CASES = [
    ("update", ["/U", "fw.bin"], None, None,
     lambda r: r["status"]["code"] == 0 and r["subsystem_ids"] == {"svid": "0x1a2b", "ssid": "0x3c4d"}
     and [c["result"] for c in r["controllers"]] == ["ok", "ok"]
     and [c["version_after"] for c in r["controllers"]] == ["120516_00_01_04"] * 2
     and r["controllers"][1]["version_before"] == "120516_00_01_02"),
    ("header typo", ["/T"], BENCH_CFG.replace("[Customer]", "[customer]"), None,
     lambda r: r["status"]["code"] == -4 and r["target_version"] is None
     and kinds(r["config"]["slips"]) == ["config_line"]
     and [c["result"] for c in r["controllers"]] == ["not_reached"] * 2),
    ("no target", ["/T"], "[Customer]\nSVID = 0x1A2B\n", None,
     lambda r: r["status"]["code"] == -4 and r["config"]["values"] == {"SVID": 0x1A2B}),
    ("bad SVID value", ["/U", "fw.bin"], BENCH_CFG.replace("SVID = 0x1A2B ", "SVID = 0x1A2B;"), None,
     lambda r: kinds(r["config"]["slips"]) == ["config_line"]
     and r["subsystem_ids"]["svid"] != "0x1a2b"),
    ("no korvfw.cfg", ["/T"], "", None, lambda r: True),
    ("eleven controllers", ["/T"], None, eleven_controllers,
     lambda r: r["left_out"] == {"count": 1, "named": ["0000:0d:00.0"]}
     and kinds(r["notes"]) == ["controllers_left_out"] and len(r["controllers"]) == 10),
    ("write-protected", ["/U", "fw.bin"], None, write_protect_second,
     lambda r: r["exit_status"] == 1 and r["status"]["code"] == -2
     and r["controllers"][1]["status"]["code"] == -3
     and r["controllers"][1]["result"] == "failed" and r["controllers"][1]["version_after"] is None
     and r["controllers"][0]["result"] == "ok"),
    ("no controller", ["/D"], None, no_controllers,
     lambda r: r["status"]["code"] == -6 and r["controllers"] == []),
    ("verify", ["/C"], None, None,
     lambda r: r["operation"] == "verify" and r["controllers"][0]["flash_part"] == "MX25L1021E"
     and {s["step"] for s in r["controllers"][0]["sections"]} == {"check"}),
    ("display", ["/D"], None, None,
     lambda r: r["controllers"][0]["version_before"] == "120516_00_01_03"),
    ("usage", [], None, None,
     lambda r: r["operation"] is None and r["status"] is None and r["exit_status"] == 0),
    ("two operations", ["/D", "/T"], None, None,
     lambda r: r["status"] is None and r["exit_status"] == 1),
]

with tempfile.TemporaryDirectory() as scratch:
    for number, (name, words, cfg, machine, expect) in enumerate(CASES):
        plain = os.path.join(scratch, "plain-%d" % number)
        recorded = os.path.join(scratch, "recorded-%d" % number)
        for folder in (plain, recorded):
            bench(folder, cfg, machine)
            if cfg == "":
                os.remove(os.path.join(folder, "korvfw.cfg"))
        without = run(plain, words)
        report = os.path.join(recorded, "run.json")
        with_record = run(recorded, words, report)
        check(without.stdout == with_record.stdout, name + ": standard output differs")
        check(without.returncode == with_record.returncode, name + ": exit status differs")
        check(without.stderr == with_record.stderr, name + ": standard error differs")
        try:
            record = json.load(open(report))
            jsonschema.validate(record, SCHEMA)
        except Exception as e:  # noqa: BLE001 - any failure is the case's
            check(False, "%s: %s" % (name, e))
            continue
        check(record["exit_status"] == with_record.returncode, name + ": exit status not recorded")
        check(record["words"] == words and record["program"] == "korvfw-sim", name + ": words")
        # Every note on standard error is in the record, with its text.
        texts = [n["text"] for n in record["notes"] + record["config"]["slips"]]
        for c in record["controllers"]:
            texts += [n["text"] for n in c["notes"]]
        for line in with_record.stderr.decode().splitlines():
            check(line.startswith("korvfw: ") and line[len("korvfw: "):] in texts,
                  "%s: note not in the record: %s" % (name, line))
        check(expect(record), name + ": record not as expected:\n" + json.dumps(record, indent=1))

    # An interrupted /U: a stop before the second controller.
    folder = os.path.join(scratch, "interrupted")
    bench(folder, BENCH_CFG + "SEQUENTIAL = 1\n")
    machine = json.load(open(os.path.join(folder, "machine.json")))
    machine["time_scale"] = 0.2
    json.dump(machine, open(os.path.join(folder, "machine.json"), "w"))
    env = dict(os.environ, KORVFW_REPORT="run.json")
    process = subprocess.Popen([SIM, "machine.json", "/U", "fw.bin"], cwd=folder, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = b""
    while b"Update Section 1" not in seen:
        piece = os.read(process.stdout.fileno(), 4096)
        if not piece:
            break
        seen += piece
    process.send_signal(signal.SIGTERM)
    process.communicate()
    record = json.load(open(os.path.join(folder, "run.json")))
    jsonschema.validate(record, SCHEMA)
    check(record["interrupted"] and record["status"] == {"code": -10, "text": "Interrupted"}
          and [c["result"] for c in record["controllers"]] == ["ok", "not_reached"],
          "interrupted: " + json.dumps(record, indent=1))

    # A record that cannot be written: a note, and nothing else changes.
    folder = os.path.join(scratch, "unwritable")
    bench(folder)
    without = run(folder, ["/D"])
    unwritable = run(folder, ["/D"], os.path.join(folder, "no-such-folder", "run.json"))
    check(unwritable.stdout == without.stdout and unwritable.returncode == without.returncode,
          "unwritable: output or status changed")
    check(re.fullmatch(rb"korvfw: the run record could not be written to .*no-such-folder/run.json "
                       rb"\(.*\)\n", unwritable.stderr) is not None,
          "unwritable: %r" % unwritable.stderr)

    # A link planted at the record's name is replaced, and its target kept.
    target = os.path.join(scratch, "precious")
    with open(target, "w") as f:
        f.write("keep\n")
    os.symlink(target, os.path.join(folder, "planted.json"))
    run(folder, ["/D"], os.path.join(folder, "planted.json"))
    check(open(target).read() == "keep\n", "link: written through")
    check(not os.path.islink(os.path.join(folder, "planted.json")), "link: not replaced")

    # docs/report.md: its example is what the run it names writes (times
    # aside), and every field of the schema is explained there.
    page = open(os.path.join(SOURCE, "docs", "report.md")).read()
    match = re.search(r"<!-- record: ([^>]*) -->\n+```json\n(.*?)```", page, re.S)
    check(match is not None, "docs/report.md: no marked example")
    if match:
        words = match.group(1).split()
        example = json.loads(match.group(2))
        jsonschema.validate(example, SCHEMA)
        folder = os.path.join(scratch, "example")
        bench(folder)
        run(folder, words, "run.json")
        actual = json.load(open(os.path.join(folder, "run.json")))
        for key in ("started", "ended"):
            actual[key] = example[key]
        check(actual == example, "docs/report.md: the example differs from the run:\n" +
              json.dumps(actual, indent=2))

    def fields(schema, found):
        if isinstance(schema, dict):
            for key, value in schema.get("properties", {}).items():
                found.add(key)
            for value in schema.values():
                fields(value, found)
        elif isinstance(schema, list):
            for value in schema:
                fields(value, found)
        return found

    for field in sorted(fields(SCHEMA, set())):
        check("`%s`" % field in page, "docs/report.md does not explain `%s`" % field)
    # Every kind the tool gives a note is explained there too.
    note_h = open(os.path.join(SOURCE, "src", "base", "note.h")).read()
    for kind in re.findall(r'NoteKind NOTE_[A-Z_]+\{"([a-z_]+)"', note_h):
        check("`%s`" % kind in page, "docs/report.md does not explain the kind `%s`" % kind)

if failures:
    print("%d checks of the run record failed" % len(failures))
    sys.exit(1)
print("run record: %d runs, the example and the schema's fields checked" % len(CASES))
