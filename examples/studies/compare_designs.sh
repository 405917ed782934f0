#!/usr/bin/env bash
# Compares every second-order synthesis block on the pole-placement example's loop (its own block keeps
# its xi and omega; the others take theirs, or the per-block defaults of docs/studies.md), then three
# chosen blocks on the built-in loop. Usage: compare_designs.sh [SELFTUNE]   (default build/bin/selftune)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
selftune=${1:-$here/../../build/bin/selftune}
"$selftune" compare "$here/../pole_placement.toml" --all --out selftune-out/compare_pole_placement
"$selftune" compare --designs ug2_back,pole2_k_v1,fset2_a --steps 300 --out selftune-out/compare_three
