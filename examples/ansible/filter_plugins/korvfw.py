# SPDX-License-Identifier: Apache-2.0
# Reads korvfw's output, block by block, for the rollout's report.
import re

HEADER = re.compile(r"^(\d+) > Bus:0x([0-9A-F]{2}) Device:0x([0-9A-F]{2}) Function:0x([0-9A-F]{2})$")


def korvfw_blocks(output):
    """Each controller block of korvfw's output: its address (bus:device.function),
    and what it says: PASS or FAIL (/T), the Current and Update to versions and
    the abort line (/U), if any."""
    blocks = {}
    current = None
    for line in output.splitlines():
        match = HEADER.match(line)
        if match:
            bus, device, function = match.group(2, 3, 4)
            current = {}
            blocks["%s:%s.%d" % (bus.lower(), device.lower(), int(function, 16))] = current
            continue
        if current is None:
            continue
        if line in ("PASS!", "FAIL!"):
            current["check"] = line[:-1]
        elif line.startswith("Current   :"):
            current["from"] = line.split(":", 1)[1].strip()
        elif line.startswith("Update to :"):
            current["to"] = line.split(":", 1)[1].split("(")[0].strip()
        elif line.startswith("Process Aborted, "):
            current["aborted"] = line[len("Process Aborted, "):]
        elif line.startswith("Process Interrupted"):
            current = None
    return blocks


def korvfw_changes(before, update, after):
    """One line per controller: the check before and after, and what the
    update did to it."""
    checked_before = korvfw_blocks(before)
    updated = korvfw_blocks(update) if update else {}
    checked_after = korvfw_blocks(after)
    lines = []
    for address in sorted(set(checked_before) | set(updated) | set(checked_after)):
        was = checked_before.get(address, {}).get("check", "none")
        now = checked_after.get(address, {}).get("check", "none")
        line = "%s: %s -> %s" % (address, was, now)
        block = updated.get(address)
        if block is None:
            line += ", not updated"
        elif "aborted" in block:
            line += ", update failed: %s" % block["aborted"]
        else:
            line += ", updated %s -> %s" % (block.get("from", "unknown"), block.get("to", "unknown"))
        lines.append(line)
    return lines


class FilterModule:
    def filters(self):
        return {"korvfw_blocks": korvfw_blocks, "korvfw_changes": korvfw_changes}
