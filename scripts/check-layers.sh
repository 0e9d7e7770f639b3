#!/usr/bin/env bash
# The source folders form layers, lowest first. A file may include its own folder and the
# folders below it, never one above: so there are no circles between folders, and nothing
# outside app/ depends on the windows, and the web view (web/) reads the services, never the
# windows. Among the services that hear the station, none includes
# another's header (but for the few uses listed in allowed), and what they share of the site is
# the registry, never the table model. Prints every include that breaks a rule; exit 1 if any.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../src" && pwd)

layers=(platform settings protocol measurement server station site history accounts analysis alarms forward metrics services web ui app)

declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

# The services that hear the station, and what one of them may take from another: the analysis
# reads the history, the alarms judge with the analysis and keep their journal and the alarm
# program's waiting events in the history, forwarding keeps its outbox there (and takes only
# the outbox's interface from it: the services layer hands it the history's table).
consumers=" history analysis alarms forward metrics "
allowed=" analysis>history alarms>analysis alarms>history forward>history "

status=0
while IFS= read -r -d '' file; do
    rel=${file#"$src"/}
    folder=${rel%%/*}
    if [ -z "${rank[$folder]+x}" ]; then
        echo "$rel: folder '$folder' is not in the list of layers" >&2
        status=1
        continue
    fi
    while IFS=: read -r line target; do
        dep=${target%%/*}
        [ "$dep" = "$target" ] && continue # same folder, no path
        if [ -z "${rank[$dep]+x}" ]; then
            continue # a library's header, such as <QString>, never reaches here; other paths are not ours
        fi
        if [ "${rank[$dep]}" -gt "${rank[$folder]}" ]; then
            echo "$rel:$line includes $target: $folder may not include $dep, which lies above it" >&2
            status=1
        fi
        if [[ $consumers == *" $folder "* ]]; then
            if [[ $consumers == *" $dep "* && $dep != "$folder" && $allowed != *" $folder>$dep "* ]]; then
                echo "$rel:$line includes $target: $folder may not include another service ($dep)" >&2
                status=1
            elif [ "$dep" = site ] && [ "$target" != site/dturegistry.h ]; then
                echo "$rel:$line includes $target: $folder may read the site's registry only" >&2
                status=1
            elif [ "$folder" = forward ] && [ "$dep" = history ] && [ "$target" != history/outbox.h ]; then
                echo "$rel:$line includes $target: forward may take the outbox only from the history" >&2
                status=1
            fi
        fi
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$file" | sed -E 's/^([0-9]+):.*"([^"]+)".*/\1:\2/')
done < <(find "$src" -mindepth 2 -type f \( -name '*.h' -o -name '*.cpp' \) -print0)

[ $status -eq 0 ] && echo "layers: every include goes downward (${layers[*]}), no service includes another"
exit $status
