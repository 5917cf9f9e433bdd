#!/usr/bin/env bash
# Request rate and server CPU per request of ventrel-server's /api/get_site and
# /api/get_question (the page "/volunteer") beside a minimal Beast server answering the same
# bytes: both on THREADS I/O threads (the host with --io-threads THREADS and --workers 1,
# since both operations are answered on the I/O threads), both driven by wrk (WRK_THREADS
# threads, by default twice THREADS; keep-alive connections) in pairs of runs that alternate.
# WORKERS=N gives the host that many workers instead of one; WORKERS=default leaves its own
# default.
#   bench/host_rate.sh BUILD_DIR [SECONDS] [CONNECTIONS] [PAIRS] [THREADS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
seconds=${2:-5}
connections=${3:-32}
pairs=${4:-3}
threads=${5:-1}
wrk_threads=${WRK_THREADS:-$((2 * threads))}
workers=(--workers "${WORKERS:-1}")
[ "${WORKERS:-}" = default ] && workers=()

source bench/lib.sh

tmp=$(mktemp -d)
pids=()
minimal_pids=()
cleanup() {
  # The servers stop cleanly on SIGINT; the yardstick, a background job of this script,
  # ignores SIGINT and gets SIGTERM.
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${minimal_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" "${minimal_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

start_nats
host_port=$(free_port)
"$build/ventrel-server" --path examples/site/questions --nats "nats://127.0.0.1:$nats_port" \
  --listen "127.0.0.1:$host_port" "${workers[@]}" --io-threads "$threads" 2>"$tmp/host.log" &
host_pid=$!
pids+=($host_pid)
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$host_port/livez" && break
  sleep 0.1
done
question_body="path=/volunteer"
declare -A minimal_port minimal_pid
for operation in get_site get_question; do
  form=""
  [ "$operation" = get_question ] && form=$question_body
  curl -sf -X POST "http://127.0.0.1:$host_port/api/$operation" --data "$form" -o "$tmp/$operation.json"
  minimal_port[$operation]=$(free_port)
  "$build/minimal_http_server" "${minimal_port[$operation]}" "$tmp/$operation.json" "$threads" &
  minimal_pid[$operation]=$!
  minimal_pids+=($!)
done
sleep 0.3

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; } # user + system, in clock ticks

run() { # operation port pid -> "requests/s cpu-microseconds-per-request"
  local before after out body=""
  [ "$1" = get_question ] && body=$question_body
  before=$(cpu_ticks "$3")
  out=$(BODY=$body wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" -s bench/post.lua \
    "http://127.0.0.1:$2/api/$1")
  after=$(cpu_ticks "$3")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ {requests = $1}
    /Requests\/sec/ {rate = $2}
    END {printf "%s %.2f\n", rate, ticks / hz * 1e6 / requests}' <<<"$out"
}

for operation in get_site get_question; do
  results=()
  for ((i = 0; i < pairs; ++i)); do
    # Alternate which goes first, so that drift on a shared machine hits both alike.
    if ((i % 2 == 0)); then
      host=$(run "$operation" "$host_port" "$host_pid")
      minimal=$(run "$operation" "${minimal_port[$operation]}" "${minimal_pid[$operation]}")
    else
      minimal=$(run "$operation" "${minimal_port[$operation]}" "${minimal_pid[$operation]}")
      host=$(run "$operation" "$host_port" "$host_pid")
    fi
    results+=("$host $minimal")
  done
  printf '%s\n' "${results[@]}" | OPERATION=$operation THREADS=$threads python3 -c '
import os, statistics, sys
op = os.environ["OPERATION"]; threads = os.environ["THREADS"]
rows = [list(map(float, line.split())) for line in sys.stdin if line.strip()]
for i, (hr, hc, mr, mc) in enumerate(rows, 1):
    print(f"{op} pair {i}: ventrel-server {hr:.0f}/s {hc:.1f} us CPU/request;"
          f" minimal {mr:.0f}/s {mc:.1f} us CPU/request;"
          f" rate {100 * hr / mr:.1f}%, CPU {hc / mc:.2f}x")
hr = sum(r[0] for r in rows) / len(rows); mr = sum(r[2] for r in rows) / len(rows)
hc = sum(r[1] for r in rows) / len(rows); mc = sum(r[3] for r in rows) / len(rows)
print(f"mean: ventrel-server /api/{op} ({threads} I/O threads) {hr:.0f} requests/s,"
      f" {hc:.1f} us CPU/request")
print(f"      minimal Beast handler ({threads} threads) {mr:.0f} requests/s, {mc:.1f} us CPU/request")
print(f"      rate {100 * hr / mr:.1f}% of the handler, CPU per request {hc / mc:.2f}x")
ratios = sorted(100 * r[0] / r[2] for r in rows)
print(f"      rate per pair: median {statistics.median(ratios):.1f}%, lowest {ratios[0]:.1f}%,"
      f" highest {ratios[-1]:.1f}%; load average {os.getloadavg()[0]:.2f}")
'
done
