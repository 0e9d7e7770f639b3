#!/usr/bin/env bash
# Makes the Debian package kelvor_<version>-<revision>_amd64.deb from the Release build in
# build/ (the one scripts/test.sh makes), building only what the package holds when that is
# missing or out of date, and prints the package's path on standard output.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/deps.sh"

ensure_packages "${KELVOR_PACKAGES[@]}" "${KELVOR_PACKAGING_PACKAGES[@]}"
build=$KELVOR_ROOT/build
# A package installs under /usr; the prefix changes no compiled file, so nothing is rebuilt.
# cpack would build every target (tests, benchmarks) before installing; the package needs
# only the two programs, built here.
configure_build "$build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
cmake --build "$build" --target kelvor dtu-sim -j "$KELVOR_JOBS" >/dev/null
rm -rf "$build/packages"
(cd "$build" && cpack --config CPackConfig.cmake >&2)
shopt -s nullglob
packages=("$build"/packages/kelvor_*.deb)
if [ ${#packages[@]} -ne 1 ]; then
    echo "kelvor: cpack made ${#packages[@]} packages in $build/packages, not one" >&2
    exit 1
fi
echo "${packages[0]}"
