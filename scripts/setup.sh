#!/usr/bin/env bash
# Installs the Debian packages selftune builds with (only those missing), then configures and builds it.
# Sourced by demo.sh and test.sh; BUILD_DIR (default: build) is where the build goes, JOBS (default: the
# number of processors) how many compile at once. The sourcing script may set SELFTUNE_CMAKE_ARGS (options
# for the configure step) and SELFTUNE_TARGETS (what to build; empty: everything).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

PACKAGES=(
    g++ cmake ninja-build pkg-config
    libgtest-dev libbenchmark-dev libcli11-dev
    libtomlplusplus-dev libeigen3-dev nlohmann-json3-dev libplplot-dev plplot-driver-cairo libmatio-dev
    libfmt-dev         # header-only: the shortest digits of the numbers in result.csv
    libxml2-dev libzip-dev   # libzip: FMU archives (libxml2: their model descriptions, and the tests)
    unzip              # the FMU test unpacks an exported FMU to check what its binaries need
    parallel
    python3 dpkg-dev file   # the install-and-consume test compares summaries; cpack -G DEB runs dpkg-shlibdeps and file
    python3-dev python3-numpy pybind11-dev python3-pytest python3-matplotlib   # the Python module, its tests, the example's plot
    python3-scipy      # result.mat read back by scipy.io.loadmat (the test skips without it)
    python3-pandas     # to_pandas() of results and study tables (its tests skip without it)
    hyperfine          # the start-up time of the command (README, Benchmarks)
)
# The Slurm test's packages (slurm-wlm munge) are not installed here: their maintainer scripts enable
# system services and start munged on a machine with systemd. scripts/slurm/one_node.sh installs them
# when the test first needs them, as root, with service starts refused.

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if ((${#missing[@]})); then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            echo "selftune: these Debian packages are missing: ${missing[*]}" >&2
            echo "selftune: this user is not root and there is no sudo; install them as root with" >&2
            echo "    apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
            echo "selftune: then run this script again" >&2
            exit 1
        fi
        SUDO="sudo"
    fi
    echo "selftune: installing ${missing[*]}${SUDO:+ (with sudo)}" >&2
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
# A build folder keeps the generator it was first configured with.
GENERATOR=(-G Ninja)
if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then GENERATOR=(); fi
cmake -S "$ROOT" -B "$BUILD_DIR" "${GENERATOR[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${SELFTUNE_CMAKE_ARGS[@]+"${SELFTUNE_CMAKE_ARGS[@]}"} >/dev/null
TARGET_ARGS=()
if [ -n "${SELFTUNE_TARGETS[*]-}" ]; then TARGET_ARGS=(--target "${SELFTUNE_TARGETS[@]}"); fi
cmake --build "$BUILD_DIR" -j "$JOBS" ${TARGET_ARGS[@]+"${TARGET_ARGS[@]}"}
