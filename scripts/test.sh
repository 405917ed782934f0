#!/usr/bin/env bash
# Builds everything (command, plug-ins, tests, benchmarks) and runs every test; exits non-zero when a test
# fails. Arguments go to ctest.
set -euo pipefail
SELFTUNE_CMAKE_ARGS=(-DSELFTUNE_BUILD_TESTS=ON -DSELFTUNE_BUILD_BENCH=ON)
SELFTUNE_TARGETS=()
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
status=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "$@" 2>&1 | tee "$out" || status=$?
# ctest lists a skipped test without its output; the reason each one printed (a test that skips says
# "skipped: REASON" or "NAME: SKIPPED: REASON") is in ctest's log. ctest also counts a skipped test among
# the passed ones: the closing count keeps the skips apart.
skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$out" || true)
if ((skipped)); then
    log="$BUILD_DIR/Testing/Temporary/LastTest.log"
    echo "Why tests were skipped:"
    grep -iE '(^|: )skipped: ' "$log" 2>/dev/null | sed 's/^/    /' || echo "    (no reason printed; see $log)"
    total=$(sed -n 's/^[0-9]*% tests passed, [0-9]* tests\{0,1\} failed out of \([0-9]*\)$/\1/p' "$out" | tail -n 1)
    failed=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of [0-9]*$/\1/p' "$out" | tail -n 1)
    if [ -n "$total" ] && [ -n "$failed" ]; then
        echo "tests: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
    fi
fi
exit "$status"
