#!/usr/bin/env bash
# Builds the station and the DTU simulator (installing what is missing) and starts the
# station, a line for each step. Arguments go to the station. `--demo` first starts the
# demonstration site instead, on a fresh folder under build/ (further arguments go to
# `kelvor demo`). Without a display the station starts headless.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/deps.sh"

demo=false
if [ "${1:-}" = "--demo" ]; then
    demo=true
    shift
fi

build=$KELVOR_ROOT/build
echo "kelvor: checking the Debian packages the build needs"
ensure_packages "${KELVOR_PACKAGES[@]}"
echo "kelvor: configuring a Release build in $build"
configure_build "$build"
echo "kelvor: building kelvor and dtu-sim in $build ($KELVOR_JOBS jobs; nothing to do when nothing changed)"
cmake --build "$build" --target kelvor dtu-sim -j "$KELVOR_JOBS"

station=$build/src/kelvor
headless=false
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    headless=true
    # A login session gives a runtime folder; a bare shell or a container may not.
    export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp/runtime-$(id -u)}
    mkdir -p -m 700 "$XDG_RUNTIME_DIR"
fi

if $demo; then
    folder=$build/demo-$(date +%Y%m%d-%H%M%S)
    echo "kelvor: starting the demonstration site: 90 days of history, then three simulated DTUs every 10 s"
    echo "kelvor: its data go to $folder (run 'build/src/kelvor demo --data-dir $folder' to see it again);"
    if $headless; then
        echo "kelvor: no display here, so it runs headless on port 8001, logging to standard error. Stop it with Ctrl+C."
    else
        echo "kelvor: the window opens on port 8001. Stop it by closing the window (or Ctrl+C here)."
    fi
    exec "$station" demo --data-dir "$folder" "$@"
fi

if $headless; then
    echo "kelvor: starting the station headless (no display here): listening on port 8000, autosaving"
    echo "kelvor: to $build/src/Sensor_data, logging to standard error. Stop it with Ctrl+C."
    exec "$station" --headless --port 8000 --autosave --log "$@"
fi
echo "kelvor: starting the station's window; its data go to $build/src/Sensor_data. Stop it by closing the window."
exec "$station" "$@"
