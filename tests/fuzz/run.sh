#!/usr/bin/env bash
# Builds the fuzz harnesses in the clang sanitizer build (build-clang, shared with
# scripts/sanitize.sh; installing what is missing) and runs each for a bounded time (seconds,
# default 30) from its committed corpus in corpus/<name without fuzz_>/. New inputs go to a
# scratch folder, not into the repository.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/scripts/deps.sh"
seconds=${1:-30}

ensure_packages "${KELVOR_PACKAGES[@]}" "${KELVOR_CLANG_PACKAGES[@]}"
build=$root/build-clang
configure_clang_build "$build"
harnesses=$(cd "$root/tests/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')
# shellcheck disable=SC2086
cmake --build "$build" -j "$KELVOR_JOBS" --target $harnesses >/dev/null
sanitizer_environment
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
        for artifact in $found; do
            echo "$artifact:" >&2
            od -c "$artifact" | head -20 >&2
        done
        exit 1
    fi
done
