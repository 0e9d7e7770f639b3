#!/usr/bin/env bash
# Builds the station (installing what is missing) and starts it. Arguments go to the station.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/deps.sh"

ensure_packages "${KELVOR_PACKAGES[@]}"
configure_build "$KELVOR_ROOT/build"
cmake --build "$KELVOR_ROOT/build" --target kelvor -j "$KELVOR_JOBS" >/dev/null
exec "$KELVOR_ROOT/build/src/kelvor" "$@"
