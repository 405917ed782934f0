#!/usr/bin/env bash
# Runs every `$ selftune ...` command the README shows, as written, in a scratch folder holding a copy of
# examples/ (the commands name their files relative to the repository): each must succeed.
# Usage: readme_examples_test.sh SELFTUNE SOURCE_DIR WORK_DIR
set -euo pipefail
selftune=$1
src=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
cp -r "$src/examples" "$work/examples"
cd "$work"
# The command finds its plug-ins beside itself: its own folder goes on the PATH, not a link to it.
export PATH="$(dirname "$selftune"):$PATH"
count=0
failed=0
while IFS= read -r line; do
    cmd=${line#\$ }
    count=$((count + 1))
    if ! out=$(bash -c "$cmd" 2>&1 </dev/null); then
        echo "FAILED: $cmd"
        echo "$out" | sed 's/^/    /'
        failed=$((failed + 1))
    fi
done < <(grep -E '^\$ selftune ' "$src/README.md")
if ((count == 0)); then
    echo "no \$ selftune command found in the README"
    exit 1
fi
echo "$((count - failed)) passed, $failed failed"
((failed == 0))
