#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The installed guide: every relative link of its pages (docs/, examples/)
# reaches an installed file, and the installed line script is executable and
# passes a station on the installed example bench.
#
#   installed_docs_test.sh BUILD_DIR KORVFW_SIM
set -euo pipefail
build=$(realpath "$1")
sim=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/korvfw-installed.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "installed docs: $*"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
docs=$(find "$work/prefix" -type d -path '*/doc/korvfw' | head -n 1)
[ -n "$docs" ] || fail "no doc folder installed"

# Markdown links [text](target), without their #fragment; web addresses aside.
missing=0
while IFS= read -r page; do
    while IFS= read -r target; do
        case "$target" in http://* | https://* | mailto:* | "") continue ;; esac
        [ -e "$(dirname "$page")/$target" ] || {
            echo "${page#"$docs"/}: link to $target: not installed"
            missing=1
        }
    done < <(grep -o '\]([^)]*)' "$page" | sed 's/^](//; s/)$//; s/#.*//')
done < <(find "$docs/docs" "$docs/examples" -name '*.md')
[ "$missing" -eq 0 ] || fail "links to files that are not installed"

script=$docs/examples/line-update.sh
[ -x "$script" ] || fail "line-update.sh is not executable"
cp -R "$docs/examples/bench" "$work/station"
(cd "$work/station" && "$script" fw.bin "$sim" machine.json >"$work/out") ||
    fail "the installed line script failed: $(cat "$work/out")"
[ "$(tail -n 1 "$work/out")" = "STATION PASS" ] || fail "$(cat "$work/out")"
echo "installed docs: links reach installed files; the line script runs as installed"
