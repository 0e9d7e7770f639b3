#!/usr/bin/env bash
# Builds the station and its tests (installing what is missing) and runs every test offscreen.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/deps.sh"

# Beyond the station's own: benchmarks, locales, the tools of the link-failure tests, and the
# MQTT broker, its clients and openssl (the forwarding tests run a real broker, with TLS).
ensure_packages "${KELVOR_PACKAGES[@]}" libbenchmark-dev locales iproute2 nftables mosquitto mosquitto-clients openssl
configure_build "$KELVOR_ROOT/build" -DKELVOR_BUILD_TESTS=ON -DKELVOR_WERROR="${KELVOR_WERROR:-OFF}"
cmake --build "$KELVOR_ROOT/build" -j "$KELVOR_JOBS" >/dev/null
cd "$KELVOR_ROOT/build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$KELVOR_JOBS" "$@"
