#!/usr/bin/env bash
# Builds everything (command, plug-ins, tests, benchmarks) and runs every test; exits non-zero when a test
# fails. Arguments go to ctest.
set -euo pipefail
SELFTUNE_CMAKE_ARGS=(-DSELFTUNE_BUILD_TESTS=ON -DSELFTUNE_BUILD_BENCH=ON)
SELFTUNE_TARGETS=()
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "$@"
