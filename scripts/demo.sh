#!/usr/bin/env bash
# Builds selftune and runs the main job: the default self-tuning loop, results written to selftune-out/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
if "$BUILD_DIR/bin/selftune" --help 2>/dev/null | grep -q "^  simulate"; then
    "$BUILD_DIR/bin/selftune" simulate "$@"
else
    "$BUILD_DIR/bin/selftune" blocks
    "$BUILD_DIR/bin/selftune" eval ug2_back -- -1.25 0.25 0.5 0.125 1
fi
