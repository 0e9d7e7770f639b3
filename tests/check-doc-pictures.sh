#!/bin/sh
# Fails when a picture the README or a page of docs/ shows is not in the repository: a page
# renamed or a picture left out of tools/docshots shows a broken image to the reader.
root=${1:?the source folder}
status=0
count=0
for page in "$root"/README.md "$root"/docs/*.md; do
    dir=$(dirname "$page")
    # Markdown images ![text](path) and HTML <img src="path">; links to other hosts are not ours.
    for path in $(grep -oE '!\[[^]]*\]\([^) ]+|<img [^>]*src="[^"]+' "$page" |
                  sed -E 's/^!\[[^]]*\]\(//; s/^<img [^>]*src="//' | grep -vE '^[a-z]+://'); do
        count=$((count + 1))
        if [ ! -f "$dir/$path" ]; then
            echo "${page#"$root"/}: no picture $path" >&2
            status=1
        fi
    done
done
[ $status -eq 0 ] && echo "$count pictures named in the README and docs/, every one there"
exit $status
