#!/usr/bin/env bash
# The station's throughput side by side with two baselines, in one run on one machine:
#   discard  a minimal epoll server that reads the streams and counts frames (one core's
#            network ceiling);
#   append   the same, also opening a file, appending ~2 KB and closing it per frame: the
#            least any station saving each report as it arrives must do.
# For N = 10, 100, 1000 and 10000 DTU connections the same loadgen run (32-sensor reports as
# fast as the server takes them) goes against each, and against the station headless, as a
# service runs, with Autosave and its log on, in three forms:
#   station   list and autosave only (--no-history);
#   history   list, autosave and the history database (the default);
#   mqtt      list, autosave, history and forwarding every report to a local mosquitto
#             broker (only when mosquitto is installed).
# Also measured: the station's CPU time and peak RSS (with history), the RSS of an idle
# connection, site row included (10000 registered, silent DTUs), the worst stall of its
# event loop, and report latency at a fixed rate. Prints a table and writes it as CSV under
# bench/results/.
#
# Each figure is the median of three runs, the servers taking turns, since a shared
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
# 10000 connections: the station and the load generator each hold one descriptor per DTU.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge 10100 ] ||
    { echo "run-load: this machine allows $(ulimit -n) open files, 10000 DTUs need more" >&2; exit 2; }
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("",0)); print(s.getsockname()[1])'; }
cpu_seconds() { awk '{ printf "%.2f", ($14 + $15) / 100 }' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
wait_port() { for _ in $(seq 200); do (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
worst() { printf '%s\n' "$@" | sort -n | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }

# A local broker for the forwarding column.
broker_port=
if command -v mosquitto >/dev/null; then
    broker_port=$(free_port)
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" >"$work/mosquitto.conf"
    mosquitto -c "$work/mosquitto.conf" >/dev/null 2>&1 &
    wait_port "$broker_port" || broker_port=
fi
[ -n "$broker_port" ] || echo "run-load: mosquitto is not installed: no forwarding column" >&2

# start_station DIR PORT OPTIONS...: starts the headless station with its data in DIR and waits.
start_station() {
    local dir=$1 port=$2
    shift 2
    mkdir -p "$dir/run" && chmod 700 "$dir/run"
    XDG_RUNTIME_DIR="$dir/run" "$station_exe" --headless --data-dir "$dir" --port "$port" --autosave --log "$@" \
        2>"$dir/log" &
    station_pid=$!
    wait_port "$port"
}
stop_station() {
    kill -TERM "$station_pid"
    wait "$station_pid" || true
}
# station_run FORM N K: one loadgen run against a station of that form; sets out, cpu, hwm, stall.
station_run() {
    local form=$1 n=$2 k=$3 dir=$work/$1-$2 port options=()
    case $form in
    station) options=(--no-history) ;;
    mqtt) options=(--mqtt "mqtt://127.0.0.1:$broker_port" --mqtt-station bench) ;;
    esac
    rm -rf "$dir"
    port=$(free_port)
    start_station "$dir" "$port" ${options[@]+"${options[@]}"}
    local cpu0
    cpu0=$(cpu_seconds "$station_pid")
    out=$("$loadgen" --port "$port" --conns "$n" --reports "$k" --done-dir "$dir/Sensor_data" --timeout 900 || true)
    cpu=$(awk -v a="$cpu0" -v b="$(cpu_seconds "$station_pid")" 'BEGIN{printf "%.2f", b-a}')
    hwm=$(status_kb "$station_pid" VmHWM)
    stop_station
    stall=$(sed -n 's/.*ui: worst stall \([0-9]*\) ms.*/\1/p' "$dir/log" | tail -1)
}

rows=()
for n in 10 100 1000 10000; do
    k=$(( total / n > 0 ? total / n : 1 ))
    station_rates=(); history_rates=(); mqtt_rates=(); append_rates=(); discard_rates=()
    cpus=(); stalls=(); hwms=(); results=(); starved_all=()
    for _ in $(seq "$repeat"); do
        for form in station history ${broker_port:+mqtt}; do
            station_run "$form" "$n" "$k"
            eval "${form}_rates+=(\"\$(field reports_per_s \"\$out\")\")"
            results+=("$(field result "$out")"); starved_all+=("$(field starved "$out")"); stalls+=("${stall:-0}")
            if [ "$form" = history ]; then cpus+=("$cpu"); hwms+=("$hwm"); fi
        done
        # the append baseline
        rm -rf "$work/append-$n"; mkdir -p "$work/append-$n"; port=$(free_port)
        "$discard" --port "$port" --append "$work/append-$n" & base_pid=$!
        wait_port "$port"
        out=$("$loadgen" --port "$port" --conns "$n" --reports "$k" --done-dir "$work/append-$n" --timeout 900 || true)
        kill "$base_pid"; wait "$base_pid" 2>/dev/null || true
        append_rates+=("$(field reports_per_s "$out")")
        # the discard baseline
        port=$(free_port)
        "$discard" --port "$port" --expect $(( n * k )) >/dev/null & base_pid=$!
        wait_port "$port"
        out=$("$loadgen" --port "$port" --conns "$n" --reports "$k" --done-close --timeout 900 || true)
        wait "$base_pid" 2>/dev/null || true
        discard_rates+=("$(field reports_per_s "$out")")
    done
    station_rate=$(median "${station_rates[@]}"); history_rate=$(median "${history_rates[@]}")
    mqtt_rate=$([ -n "$broker_port" ] && median "${mqtt_rates[@]}" || echo "")
    append_rate=$(median "${append_rates[@]}"); discard_rate=$(median "${discard_rates[@]}")
    result=OK
    for r in "${results[@]}"; do [ "$r" = OK ] || result=INCOMPLETE; done
    rows+=("$n,$(( n * k )),$station_rate,$history_rate,${mqtt_rate},$append_rate,$discard_rate,$(ratio "$station_rate" "$append_rate"),$(ratio "$history_rate" "$append_rate"),$([ -n "$mqtt_rate" ] && ratio "$mqtt_rate" "$append_rate"),$(ratio "$station_rate" "$discard_rate"),$(median "${cpus[@]}"),$(( $(worst "${hwms[@]}") / 1024 )),$(worst "${stalls[@]}"),$(worst "${starved_all[@]}"),$result")
done

# RSS of an idle connection, its site row included: 10000 registered DTUs that say nothing.
idle_dtus=10000
dir=$work/idle; port=$(free_port)
start_station "$dir" "$port"
sleep 0.5
rss0=$(status_kb "$station_pid" VmRSS)
"$loadgen" --port "$port" --conns "$idle_dtus" --reports 0 --idle 60 >/dev/null & idle_pid=$!
connections=0
for _ in $(seq 600); do
    connections=$(grep -c '^.* register ' "$dir/log" || true)
    [ "$connections" -ge "$idle_dtus" ] && break
    sleep 0.1
done
sleep 1
rss1=$(status_kb "$station_pid" VmRSS)
kill "$idle_pid" 2>/dev/null; wait "$idle_pid" 2>/dev/null || true
stop_station
idle_kib=$(awk -v a="$rss0" -v b="$rss1" -v c="$connections" 'BEGIN{ if (c > 0) printf "%.1f", (b-a)/c; else print "?" }')

# Latency at a fixed rate: 100 DTUs, 2000 reports/s in all.
dir=$work/latency; port=$(free_port)
start_station "$dir" "$port"
out=$("$loadgen" --port "$port" --conns 100 --reports 100 --rate 2000 --done-dir "$dir/Sensor_data" --timeout 600 || true)
stop_station
latency="p50 $(field latency_ms_p50 "$out") ms, p99 $(field p99 "$out") ms, max $(field max "$out") ms"

header="dtus,reports,station_reports_per_s,history_reports_per_s,mqtt_reports_per_s,append_baseline_reports_per_s,discard_baseline_reports_per_s,station_over_append,history_over_append,mqtt_over_append,station_over_discard,history_cpu_s,history_peak_rss_mib,worst_stall_ms,starved_dtus,result"
# reports/s and CPU: medians of the runs; peak RSS, worst stall and starved DTUs: the worst run
mkdir -p "$root/bench/results"
csv=$root/bench/results/load-$(date +%Y%m%d-%H%M%S).csv
{
    echo "$header"
    printf '%s\n' "${rows[@]}"
    echo "# idle connection RSS: $idle_kib KiB each ($connections connections registered)"
    echo "# latency at 2000 reports/s over 100 DTUs, history on: $latency"
    echo "# medians of $repeat runs each; peak RSS, UI stall and starved DTUs: the worst run"
    echo "# machine: $(nproc) cores, $(uname -r)"
} | tee "$csv"
cp "$csv" "$root/bench/results/latest.csv"
column -s, -t < <(echo "$header"; printf '%s\n' "${rows[@]}") >&2 || true
