#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs the examples of the guide against the built programs.

Every code block in README.md, docs/ and examples/ that follows a marker line

    <!-- example: SETUP -->

(indented like the block, when the block is inside a list item)
is run: each line "$ COMMAND" in the block is a command, and the lines after
it, up to the next "$ " line or the end of the block, are what the command
prints (standard output, then standard error). The commands of one block run
one after another through /bin/sh in a fresh scratch folder prepared by SETUP;
the output must match byte for byte. A page without markers is skipped.

The setups (see SETUPS below):
    bench            a copy of examples/bench
    bench-updated    the same after "korvfw /U fw.bin"
    bench-protected  the same, with the controller on bus 4 write-protected
    no-controllers   a machine with no controller on the bus
    empty            an empty folder

In every setup the built korvfw-sim and korvimg are on the PATH, and "korvfw"
is korvfw-sim on the folder's machine.json: the same output as korvfw on a
machine with those controllers.

usage: guide_examples.py PROGRAM_FOLDER SOURCE_FOLDER
Exit status 0 when every example matches, 1 when any differs.
"""

import difflib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARKER = re.compile(r"^( *)<!-- example: ([a-z-]+) -->\s*$")


def copy_bench(source, folder):
    shutil.copytree(os.path.join(source, "examples", "bench"), folder, dirs_exist_ok=True)


def setup_bench(source, folder, env):
    copy_bench(source, folder)


def setup_bench_updated(source, folder, env):
    copy_bench(source, folder)
    subprocess.run(["korvfw", "/U", "fw.bin"], cwd=folder, env=env, check=True,
                   stdout=subprocess.DEVNULL)


def setup_bench_protected(source, folder, env):
    copy_bench(source, folder)
    path = os.path.join(folder, "machine.json")
    with open(path) as f:
        machine = json.load(f)
    for controller in machine["controllers"]:
        if controller["bus"] == 4:
            controller["faults"] = {"write_protected": True}
    with open(path, "w") as f:
        json.dump(machine, f, indent=2)


def setup_no_controllers(source, folder, env):
    with open(os.path.join(folder, "machine.json"), "w") as f:
        f.write('{"controllers": []}\n')


def setup_empty(source, folder, env):
    pass


SETUPS = {
    "bench": setup_bench,
    "bench-updated": setup_bench_updated,
    "bench-protected": setup_bench_protected,
    "no-controllers": setup_no_controllers,
    "empty": setup_empty,
}


class Example:
    def __init__(self, page, line, setup, lines):
        self.page = page
        self.line = line
        self.setup = setup
        self.lines = lines  # the block's text, one entry per line, without line ends


def read_block(lines, start, indent):
    """The code block starting at lines[start], fenced or indented by four
    spaces more than `indent` (the marker's own indentation, inside a list
    item), as its text lines, or None when no block starts there."""
    margin = " " * indent
    if lines[start].startswith(margin + "```"):
        end = start + 1
        while end < len(lines) and not lines[end].startswith(margin + "```"):
            end += 1
        return [line[indent:] for line in lines[start + 1:end]]
    prefix = margin + "    "
    if not lines[start].startswith(prefix):
        return None
    end = start
    while end < len(lines) and (lines[end].startswith(prefix) or lines[end].strip() == ""):
        end += 1
    while end > start and lines[end - 1].strip() == "":
        end -= 1
    # Blank lines inside an indented block are part of the output.
    return [line[len(prefix):] if line.startswith(prefix) else ""
            for line in lines[start:end]]


def find_examples(page, display):
    with open(page, encoding="utf-8") as f:
        lines = f.read().split("\n")
    examples = []
    problems = []
    for number, text in enumerate(lines):
        match = MARKER.match(text)
        if not match:
            if text.lstrip().startswith("<!-- example"):
                problems.append(f"{display}:{number + 1}: marker not understood: {text}")
            continue
        start = number + 1
        while start < len(lines) and lines[start].strip() == "":
            start += 1
        block = read_block(lines, start, len(match.group(1))) if start < len(lines) else None
        if not block or not block[0].startswith("$ "):
            problems.append(f"{display}:{number + 1}: no code block starting with \"$ \" "
                            "after the marker")
            continue
        if match.group(2) not in SETUPS:
            problems.append(f"{display}:{number + 1}: unknown setup \"{match.group(2)}\"")
            continue
        examples.append(Example(display, start + 1, match.group(2), block))
    return examples, problems


def split_commands(example):
    """(command, expected output) pairs of the example."""
    runs = []
    for line in example.lines:
        if line.startswith("$ "):
            runs.append([line[2:], []])
        else:
            runs[-1][1].append(line + "\n")
    return [(command, "".join(output)) for command, output in runs]


def run_example(example, source, programs):
    with tempfile.TemporaryDirectory(prefix="korvfw-guide-") as scratch:
        folder = os.path.join(scratch, "work")
        tools = os.path.join(scratch, "bin")
        os.makedirs(folder)
        os.makedirs(tools)
        wrapper = os.path.join(tools, "korvfw")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec korvfw-sim machine.json "$@"\n')
        os.chmod(wrapper, 0o755)
        env = dict(os.environ)
        env["PATH"] = os.pathsep.join([tools, programs, env.get("PATH", "/usr/bin:/bin")])
        env["LC_ALL"] = "C"
        SETUPS[example.setup](source, folder, env)

        failures = []
        for command, expected in split_commands(example):
            result = subprocess.run(["/bin/sh", "-c", command], cwd=folder, env=env,
                                    capture_output=True)
            actual = (result.stdout + result.stderr).decode("utf-8", "replace")
            if actual != expected:
                diff = difflib.unified_diff(
                    expected.splitlines(keepends=True), actual.splitlines(keepends=True),
                    fromfile=f"{example.page}:{example.line} (the guide)",
                    tofile=f"$ {command} (exit status {result.returncode})")
                shown = "".join(line if line.endswith("\n") else line + "\n\\ no line end\n"
                                for line in diff)
                failures.append(f"{example.page}:{example.line}: $ {command}\n"
                                f"output differs ({example.setup}):\n{shown}")
        return failures


def guide_pages(source):
    pages = [os.path.join(source, "README.md")]
    for folder in ("docs", "examples"):
        for root, dirs, files in os.walk(os.path.join(source, folder)):
            dirs.sort()
            pages += [os.path.join(root, name) for name in sorted(files) if name.endswith(".md")]
    return pages


def main(argv):
    if len(argv) != 3:
        print("usage: guide_examples.py PROGRAM_FOLDER SOURCE_FOLDER", file=sys.stderr)
        return 2
    programs = os.path.abspath(argv[1])
    source = os.path.abspath(argv[2])
    failures = []
    count = 0
    for page in guide_pages(source):
        examples, problems = find_examples(page, os.path.relpath(page, source))
        failures += problems
        for example in examples:
            count += 1
            failures += run_example(example, source, programs)
    for failure in failures:
        print(failure)
    print(f"{count} examples of the guide run, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
