# SPDX-License-Identifier: Apache-2.0
# The rollout's decisions, made from korvfw's run records (docs/report.md):
# whether a machine is updated, why it fails, and its summary.
import json

# The record's shape these filters read.
SCHEMA_VERSION = 1
# Kinds of controller notes after which the machine needs a hand.
HAND_KINDS = ("driver_not_bound", "driver_override_not_restored", "power_control_not_restored")


def korvfw_record(text):
    """The record a run wrote (the text of its file), or None when there is
    none or it is not a record these filters can read."""
    try:
        record = json.loads(text)
    except (TypeError, ValueError):
        return None
    if not isinstance(record, dict) or record.get("schema_version") != SCHEMA_VERSION:
        return None
    return record


def korvfw_lock_held(record):
    """Whether another korvfw run held the lock, so that nothing ran."""
    return record is not None and any(n["kind"] == "lock_held" for n in record["notes"])


def _record(value):
    """A record as given to a filter; anything else (a skipped run, which
    Ansible may hand over as the text "None") is no record."""
    return value if isinstance(value, dict) else None


def _name(controller):
    return controller["address"]


def _run_problems(record, what):
    """What makes a run's result unusable, whatever its controllers say."""
    if record is None:
        return ["%s: korvfw wrote no run record" % what]
    problems = []
    for note in record["config"]["slips"]:
        problems.append("%s: korvfw.cfg slip: %s" % (what, note["text"]))
    if record["left_out"]["count"] > 0:
        problems.append("%s: %d controllers left out: %s" % (
            what, record["left_out"]["count"], " ".join(record["left_out"]["named"])))
    for note in record["notes"]:
        if note["kind"] == "lock_held":
            problems.append("%s: another korvfw run held the lock" % what)
        elif note["kind"] not in ("controllers_left_out", "root_filesystem_unchecked",
                                  "filesystem_unchecked"):
            problems.append("%s: %s: %s" % (what, note["kind"], note["text"]))
    if record["interrupted"]:
        problems.append("%s: interrupted" % what)
    elif record["status"] is None:
        problems.append("%s: did not run (exit status %d)" % (what, record["exit_status"]))
    elif record["status"]["code"] < 0 and record["status"]["code"] != -2:
        problems.append("%s: could not run: %s (%d)" % (
            what, record["status"]["text"], record["status"]["code"]))
    return problems


def _below_target(record):
    target = record["target_version"]
    return [c for c in record["controllers"]
            if c["version_before"] is not None and c["version_before"] != target]


def korvfw_plan(check):
    """From the first /T's record: {"run_update": bool, "problems": [...]}. /U runs
    only when /T ran, found no run-level problem and at least one controller
    below the target; a controller whose version could not be read is a
    problem, not a reason to update."""
    check = _record(check)
    problems = _run_problems(check, "/T")
    if not problems:
        for c in check["controllers"]:
            if c["version_before"] is None:
                problems.append("/T: %s: running version could not be read" % _name(c))
    return {"run_update": not problems and bool(_below_target(check)), "problems": problems}


def _block_problems(record, what):
    """A block status below zero, a block not done, and a controller left in
    need of a hand (its driver not bound again, say)."""
    problems = []
    for c in record["controllers"]:
        if c["status"] is not None and c["status"]["code"] < 0:
            problems.append("%s: %s: %s (%d)" % (what, _name(c), c["status"]["text"],
                                                  c["status"]["code"]))
        elif c["result"] != "ok":
            problems.append("%s: %s: %s" % (what, _name(c), c["result"]))
        for note in c["notes"]:
            if note["kind"] in HAND_KINDS:
                problems.append("%s: %s: %s" % (what, _name(c), note["text"]))
    return problems


def korvfw_update_problems(update, what="/U"):
    """Why an update's result cannot be taken for success."""
    update = _record(update)
    problems = _run_problems(update, what)
    return problems + (_block_problems(update, what) if update is not None else [])


def korvfw_verify_problems(verify, what="/C"):
    """Why a /C's result cannot be taken for success."""
    verify = _record(verify)
    problems = _run_problems(verify, what)
    return problems + (_block_problems(verify, what) if verify is not None else [])


def korvfw_check_problems(check, what="/T afterwards"):
    """Why a final /T does not show every controller on the target."""
    check = _record(check)
    problems = _run_problems(check, what)
    if check is not None:
        for c in check["controllers"]:
            if c["version_before"] is None:
                problems.append("%s: %s: running version could not be read" % (what, _name(c)))
            elif c["version_before"] != check["target_version"]:
                problems.append("%s: %s runs %s, not %s" % (
                    what, _name(c), c["version_before"], check["target_version"]))
    return problems


def korvfw_problems(update, check):
    """Why the machine fails after the update (None: it did not run) and the
    final /T."""
    update = _record(update)
    problems = korvfw_update_problems(update) if update is not None else []
    return problems + korvfw_check_problems(check)


def korvfw_summary(before, update, after):
    """One line per controller: its version before and after and what /U did
    with the subsystem IDs it wrote; then every note of the three runs."""
    before, update, after = _record(before), _record(update), _record(after)
    lines = []
    runs = [("/T", before), ("/U", update), ("/T afterwards", after)]
    addresses = []
    for _, record in runs:
        for c in (record or {}).get("controllers", []):
            if c["address"] not in addresses:
                addresses.append(c["address"])

    def entry(record, address):
        for c in (record or {}).get("controllers", []):
            if c["address"] == address:
                return c
        return None

    for address in addresses:
        was = (entry(before, address) or {}).get("version_before") or "unknown"
        now = (entry(after, address) or {}).get("version_before") or "unknown"
        line = "%s: %s -> %s" % (address, was, now)
        updated = entry(update, address)
        if updated is None or updated["result"] == "not_reached":
            line += ", not updated"
        elif updated["result"] == "ok":
            ids = update["subsystem_ids"] or {}
            if ids.get("svid") or ids.get("ssid"):
                line += ", updated, subsystem IDs %s:%s" % (ids.get("svid") or "unchanged",
                                                            ids.get("ssid") or "unchanged")
            else:
                line += ", updated, no subsystem IDs written"
        elif updated["status"] is not None:
            line += ", update failed: %s (%d)" % (updated["status"]["text"],
                                                  updated["status"]["code"])
        else:
            line += ", update %s" % updated["result"]
        lines.append(line)
    for what, record in runs:
        if record is None:
            continue
        notes = list(record["config"]["slips"]) + list(record["notes"])
        for c in record["controllers"]:
            notes += [dict(n, text="%s: %s" % (c["address"], n["text"])) for n in c["notes"]]
        for note in notes:
            lines.append("%s note %s: %s" % (what, note["kind"], note["text"]))
    return lines


class FilterModule:
    def filters(self):
        return {
            "korvfw_record": korvfw_record,
            "korvfw_lock_held": korvfw_lock_held,
            "korvfw_plan": korvfw_plan,
            "korvfw_problems": korvfw_problems,
            "korvfw_update_problems": korvfw_update_problems,
            "korvfw_check_problems": korvfw_check_problems,
            "korvfw_summary": korvfw_summary,
        }


def station_step(step, path):
    """For examples/line-update.sh: the step's record at path (precheck:
    the /T before the update, which fails only where /T could not check, as
    korvfw_plan says), as lines to
    show (its notes, then one line per controller, then its problems), and
    the step's verdict: 0 passed, 1 failed, 3 interrupted."""
    try:
        with open(path) as f:
            record = korvfw_record(f.read())
    except OSError:
        record = None
    lines = []
    if record is not None:
        notes = list(record["config"]["slips"]) + list(record["notes"])
        for c in record["controllers"]:
            notes += [dict(n, text="%s: %s" % (c["address"], n["text"])) for n in c["notes"]]
        lines += ["%s note %s: %s" % (step, n["kind"], n["text"]) for n in notes]
        for c in record["controllers"]:
            versions = c["version_before"] or "unknown"
            if step == "verify":
                versions = c["flash_part"] or "no flash part"
            if step == "update":
                versions += " -> " + (c["version_after"] or "unchanged")
            status = c["status"]
            result = c["result"] if status is None or status["code"] >= 0 else \
                "%s: %s (%d)" % (c["result"], status["text"], status["code"])
            if step in ("precheck", "check") and c["version_before"] is not None and \
                    c["version_before"] != record["target_version"]:
                result = "below the target %s" % record["target_version"]
            lines.append("%s %s: %s, %s" % (step, c["address"], versions, result))
    if record is not None and record["interrupted"]:
        return lines, 3
    check = {"precheck": lambda r, what: korvfw_plan(r)["problems"],
             "update": korvfw_update_problems, "verify": korvfw_verify_problems,
             "check": korvfw_check_problems}[step]
    problems = check(record, step)
    lines += ["problem " + p for p in problems]
    return lines, 1 if problems else 0


if __name__ == "__main__":
    import sys
    shown, verdict = station_step(sys.argv[1], sys.argv[2])
    for line in shown:
        print(line)
    sys.exit(verdict)
