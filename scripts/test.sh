#!/usr/bin/env bash
# Builds everything (command, plug-ins, tests, benchmarks) and runs every test; exits non-zero when a test
# fails. Arguments go to ctest.
set -euo pipefail
SELFTUNE_CMAKE_ARGS=(-DSELFTUNE_BUILD_TESTS=ON -DSELFTUNE_BUILD_BENCH=ON)
SELFTUNE_TARGETS=()
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "$@" || status=$?
# ctest lists a skipped test without its output; the reason each one printed (a test that skips says
# "skipped: REASON" or "NAME: SKIPPED: REASON") is in ctest's log.
log="$BUILD_DIR/Testing/Temporary/LastTest.log"
if [ -f "$log" ] && grep -qiE '(^|: )skipped: ' "$log"; then
    echo "Why tests were skipped:"
    grep -iE '(^|: )skipped: ' "$log" | sed 's/^/    /'
fi
exit "$status"
