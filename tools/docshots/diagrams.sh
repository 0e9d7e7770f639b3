#!/usr/bin/env bash
# Renders every Graphviz source in docs/ (docs/NAME.dot) to docs/NAME.svg, so the pictures of the
# manual follow their sources. Needs graphviz (apt install graphviz); not part of the build.
set -euo pipefail
docs=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../docs" && pwd)
command -v dot >/dev/null || { echo "diagrams.sh: graphviz's dot is missing (apt install graphviz)" >&2; exit 1; }
for source in "$docs"/*.dot; do
    dot -Tsvg "$source" -o "${source%.dot}.svg"
    echo "${source%.dot}.svg"
done
