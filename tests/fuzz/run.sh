#!/usr/bin/env bash
# Builds the fuzz harnesses with clang and runs each for a bounded time (seconds, default 30)
# from its committed corpus. New inputs go to a scratch folder, not into the repository.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
seconds=${1:-30}
build=$root/build-fuzz
CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVOR_BUILD_FUZZ=ON \
    -DKELVOR_BUILD_TESTS=OFF -DKELVOR_BUILD_BENCH=OFF >/dev/null
harnesses=$(cd "$root/tests/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $harnesses >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for h in $harnesses; do
    corpus=$root/tests/fuzz/corpus/${h#fuzz_}
    mkdir -p "$scratch/$h"
    echo "== $h ($seconds s)"
    "$build/tests/fuzz/$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$scratch/$h-" "$scratch/$h" "$corpus" 2>&1 |
        grep -E '^(stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)' || true
    found=$(find "$scratch" -maxdepth 1 -name "$h-*" -type f)
    if [ -n "$found" ]; then
        echo "fuzzing found a failure in $h:" >&2
        echo "$found" >&2
        exit 1
    fi
done
