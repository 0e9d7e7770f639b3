#!/usr/bin/env bash
# Builds the station and the DTU simulator (installing what is missing) and starts the
# station. Arguments go to the station. Without a display the station starts headless.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/deps.sh"

ensure_packages "${KELVOR_PACKAGES[@]}"
configure_build "$KELVOR_ROOT/build"
cmake --build "$KELVOR_ROOT/build" --target kelvor dtu-sim -j "$KELVOR_JOBS" >/dev/null

station=$KELVOR_ROOT/build/src/kelvor
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "kelvor: no display here, so the station starts headless: listening on port 8000, autosaving"
    echo "kelvor: to $KELVOR_ROOT/build/src/Sensor_data, logging to standard error. Stop it with Ctrl+C."
    # A login session gives a runtime folder; a bare shell or a container may not.
    export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp/runtime-$(id -u)}
    mkdir -p -m 700 "$XDG_RUNTIME_DIR"
    exec "$station" --headless --port 8000 --autosave --log "$@"
fi
exec "$station" "$@"
