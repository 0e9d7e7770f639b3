#!/bin/sh
# Fails when one of the test programs named needs Qt Widgets or QCustomPlot: the tests of the
# core and the services link no windows.
status=0
for program in "$@"; do
    if [ ! -f "$program" ]; then
        echo "$program: no such program" >&2
        status=1
        continue
    fi
    needed=$(readelf -d "$program" | grep -E 'NEEDED.*(libQt6Widgets|libQCustomPlot)') || true
    if [ -n "$needed" ]; then
        echo "$program links the windows' libraries:" >&2
        echo "$needed" >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "$# test programs without widgets"
exit $status
