#!/usr/bin/env bash
# Builds the station and its tests (installing what is missing) and runs every test offscreen.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/deps.sh"

# Beyond the station's own: benchmarks and what the tests run.
ensure_packages "${KELVOR_PACKAGES[@]}" libbenchmark-dev "${KELVOR_TEST_PACKAGES[@]}"
# KELVOR_BUILD_BENCH and KELVOR_BUILD_DOCSHOTS=OFF leave out the benchmarks and the program
# that draws the docs' pictures (CI does); unset, the build keeps what it had.
configure_build "$KELVOR_ROOT/build" -DKELVOR_BUILD_TESTS=ON -DKELVOR_WERROR="${KELVOR_WERROR:-OFF}" \
    ${KELVOR_BUILD_BENCH:+-DKELVOR_BUILD_BENCH="$KELVOR_BUILD_BENCH"} \
    ${KELVOR_BUILD_DOCSHOTS:+-DKELVOR_BUILD_DOCSHOTS="$KELVOR_BUILD_DOCSHOTS"}
cmake --build "$KELVOR_ROOT/build" -j "$KELVOR_JOBS" >/dev/null
cd "$KELVOR_ROOT/build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$KELVOR_JOBS" "$@"
