#!/usr/bin/env bash
# Rewrites the key tables of docs/scenario.md from the simulator's key table, and the metrics tables of
# docs/scenario.md and docs/studies.md from its metrics table (the prose stays as written).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target scenario_doc metric_doc
"$BUILD_DIR/bin/scenario_doc" "$ROOT/docs/scenario.md"
for page in scenario studies; do "$BUILD_DIR/bin/metric_doc" "$ROOT/docs/$page.md"; done
