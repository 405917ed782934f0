#!/usr/bin/env bash
# Builds what the demo needs (the selftune command and the plug-ins, and the Python module where it is
# configured) and runs the main job: the default self-tuning loop, results written to selftune-out/.
# Arguments go to selftune simulate.
set -euo pipefail
SELFTUNE_CMAKE_ARGS=(-DSELFTUNE_BUILD_TESTS=OFF -DSELFTUNE_BUILD_BENCH=OFF)
SELFTUNE_TARGETS=(selftune selftune_example_fmu) # the plant FMU of examples/fmu_plant.toml as well
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
# The README's Python examples run after the demo (import from build/python).
if grep -q '^SELFTUNE_BUILD_PYTHON:BOOL=ON$' "$BUILD_DIR/CMakeCache.txt"; then
    cmake --build "$BUILD_DIR" -j "$JOBS" --target selftune_python
fi
cd "$ROOT"
"$BUILD_DIR/bin/selftune" simulate "$@"
