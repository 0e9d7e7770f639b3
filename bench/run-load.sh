#!/usr/bin/env bash
# The station's throughput side by side with two baselines, in one run on one machine:
#   discard  a minimal epoll server that reads the streams and counts frames (one core's
#            network ceiling);
#   append   the same, also opening a file, appending ~2 KB and closing it per frame: the
#            least any station saving each report as it arrives must do.
# For N = 10, 100 and 1000 DTU connections the same loadgen run (32-sensor reports as fast as
# the server takes them) goes against each. The station runs offscreen with Autosave and its
# log on, as a service would. Also measured: the station's CPU time and peak RSS, the RSS of
# an idle connection (1000 registered, silent DTUs), the worst stall of its window thread,
# and report latency at a fixed rate. Prints a table and writes it as CSV under
# bench/results/.
#
# Each figure is the median of three runs, station and baselines taking turns, since a shared
# machine's speed drifts from one minute to the next.
#
#   bench/run-load.sh [total-reports-per-run (default 60000)] [runs per figure (default 3)]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KELVOR_BUILD:-$root/build}
total=${1:-60000}
repeat=${2:-3}
station_exe=$build/src/kelvor
loadgen=$build/bench/loadgen
discard=$build/bench/discard-server
for f in "$station_exe" "$loadgen" "$discard"; do
    [ -x "$f" ] || { echo "run-load: $f is missing; build first (scripts/test.sh)" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("",0)); print(s.getsockname()[1])'; }
cpu_seconds() { awk '{ printf "%.2f", ($14 + $15) / 100 }' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
wait_port() { for _ in $(seq 200); do (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
worst() { printf '%s\n' "$@" | sort -n | tail -1; }

# start_station DIR PORT: starts the station in DIR (its data files go there) and waits.
start_station() {
    mkdir -p "$1/run" && chmod 700 "$1/run"
    cp "$station_exe" "$1/kelvor"
    QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$1/run" "$1/kelvor" --port "$2" --open --autosave --log 2>"$1/log" &
    station_pid=$!
    wait_port "$2"
}
stop_station() {
    kill -TERM "$station_pid"
    wait "$station_pid" || true
}

rows=()
for n in 10 100 1000; do
    k=$(( total / n ))
    station_rates=(); append_rates=(); discard_rates=(); cpus=(); stalls=(); hwms=(); results=(); starved_all=()
    for _ in $(seq "$repeat"); do
        # the station
        dir=$work/station-$n; rm -rf "$dir"; port=$(free_port)
        start_station "$dir" "$port"
        cpu0=$(cpu_seconds "$station_pid")
        out=$("$loadgen" --port "$port" --conns "$n" --reports "$k" --done-dir "$dir/Sensor_data" --timeout 600 || true)
        cpu1=$(cpu_seconds "$station_pid")
        hwms+=("$(status_kb "$station_pid" VmHWM)")
        stop_station
        stalls+=("$(sed -n 's/.*ui: worst stall \([0-9]*\) ms.*/\1/p' "$dir/log" | tail -1)")
        station_rates+=("$(field reports_per_s "$out")"); results+=("$(field result "$out")"); starved_all+=("$(field starved "$out")")
        cpus+=("$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN{printf "%.2f", b-a}')")
        # the append baseline
        rm -rf "$work/append-$n"; mkdir -p "$work/append-$n"; port=$(free_port)
        "$discard" --port "$port" --append "$work/append-$n" & base_pid=$!
        wait_port "$port"
        out=$("$loadgen" --port "$port" --conns "$n" --reports "$k" --done-dir "$work/append-$n" --timeout 600 || true)
        kill "$base_pid"; wait "$base_pid" 2>/dev/null || true
        append_rates+=("$(field reports_per_s "$out")")
        # the discard baseline
        port=$(free_port)
        "$discard" --port "$port" --expect $(( n * k )) >/dev/null & base_pid=$!
        wait_port "$port"
        out=$("$loadgen" --port "$port" --conns "$n" --reports "$k" --done-close --timeout 600 || true)
        wait "$base_pid" 2>/dev/null || true
        discard_rates+=("$(field reports_per_s "$out")")
    done
    station_rate=$(median "${station_rates[@]}"); append_rate=$(median "${append_rates[@]}"); discard_rate=$(median "${discard_rates[@]}")
    result=OK
    for r in "${results[@]}"; do [ "$r" = OK ] || result=INCOMPLETE; done
    starved=$(worst "${starved_all[@]}")
    stall=$(worst "${stalls[@]}")
    hwm=$(worst "${hwms[@]}")
    rows+=("$n,$(( n * k )),$station_rate,$append_rate,$discard_rate,$(awk -v a="$station_rate" -v b="$append_rate" 'BEGIN{printf "%.2f", a/b}'),$(awk -v a="$station_rate" -v b="$discard_rate" 'BEGIN{printf "%.2f", a/b}'),$(median "${cpus[@]}"),$(( hwm / 1024 )),${stall:-?},$starved,$result")
done

# RSS of an idle connection: 1000 registered DTUs that say nothing.
dir=$work/idle; port=$(free_port)
start_station "$dir" "$port"
sleep 0.5
rss0=$(status_kb "$station_pid" VmRSS)
"$loadgen" --port "$port" --conns 1000 --reports 0 --idle 4 >/dev/null & idle_pid=$!
sleep 3
connections=$(grep -c '^.* register ' "$dir/log" || true)
rss1=$(status_kb "$station_pid" VmRSS)
wait "$idle_pid" || true
stop_station
idle_kib=$(awk -v a="$rss0" -v b="$rss1" -v c="$connections" 'BEGIN{ if (c > 0) printf "%.1f", (b-a)/c; else print "?" }')

# Latency at a fixed rate: 100 DTUs, 2000 reports/s in all.
dir=$work/latency; port=$(free_port)
start_station "$dir" "$port"
out=$("$loadgen" --port "$port" --conns 100 --reports 100 --rate 2000 --done-dir "$dir/Sensor_data" --timeout 600 || true)
stop_station
latency="p50 $(field latency_ms_p50 "$out") ms, p99 $(field p99 "$out") ms, max $(field max "$out") ms"

header="dtus,reports,station_reports_per_s,append_baseline_reports_per_s,discard_baseline_reports_per_s,station_over_append,station_over_discard,station_cpu_s,station_peak_rss_mib,worst_ui_stall_ms,starved_dtus,result"
# reports/s and CPU: medians of the runs; peak RSS, worst stall and starved DTUs: the worst run
mkdir -p "$root/bench/results"
csv=$root/bench/results/load-$(date +%Y%m%d-%H%M%S).csv
{
    echo "$header"
    printf '%s\n' "${rows[@]}"
    echo "# idle connection RSS: $idle_kib KiB each ($connections connections registered)"
    echo "# latency at 2000 reports/s over 100 DTUs: $latency"
    echo "# medians of $repeat runs each; peak RSS, UI stall and starved DTUs: the worst run"
    echo "# machine: $(nproc) cores, $(uname -r)"
} | tee "$csv"
cp "$csv" "$root/bench/results/latest.csv"
column -s, -t < <(echo "$header"; printf '%s\n' "${rows[@]}") >&2 || true
