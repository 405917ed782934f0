#!/usr/bin/env bash
# Builds selftune and runs every test; exits non-zero when a test fails.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "$@"
