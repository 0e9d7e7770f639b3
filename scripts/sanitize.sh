#!/usr/bin/env bash
# Builds the station, its tests and the fuzz harnesses in one clang build with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-clang, installing what is missing),
# then runs the tests labelled unit or process under the sanitizers: not those that also need
# a broker, a network namespace or a minute of waiting, nor any other label. Arguments go to
# ctest. tests/fuzz/run.sh runs the harnesses from the same build.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/deps.sh"

ensure_packages "${KELVOR_PACKAGES[@]}" "${KELVOR_TEST_PACKAGES[@]}" "${KELVOR_CLANG_PACKAGES[@]}"
build=$KELVOR_ROOT/build-clang
configure_clang_build "$build"
started=$SECONDS
cmake --build "$build" -j "$KELVOR_JOBS" >/dev/null
echo "sanitize: built in $((SECONDS - started)) s"

sanitizer_environment
cd "$build"
# Every label but unit and process is left out, those added later too.
others=$(ctest --print-labels | sed -n 's/^  *//p' | grep -vxE 'unit|process' | paste -sd'|' -) || true
started=$SECONDS
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$KELVOR_JOBS" -L '^(unit|process)$' \
    ${others:+-LE "^($others)\$"} "$@"
echo "sanitize: tests ran in $((SECONDS - started)) s"
