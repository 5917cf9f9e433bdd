#!/usr/bin/env bash
# CPU per submission of ventrel-server and of nats-server at a given concurrency, for several
# sizes of the host's pool of NATS connections (--nats-connections), beside the bare NATS work
# of a submission (submit_ops, one connection shared by as many threads). One host per pool
# size runs against one nats-server; every round measures each in turn (order rotated), and
# the report gives medians of the rounds: submissions/s, host and nats-server CPU in
# microseconds per submission (user + system time from /proc), and their ratio.
#   bench/submit_cpu.sh BUILD_DIR [SECONDS] [CONNECTIONS] [ROUNDS] [POOL SIZES...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
seconds=${2:-8}
connections=${3:-32}
rounds=${4:-3}
shift $(($# < 4 ? $# : 4))
sizes=("$@")
((${#sizes[@]})) || sizes=(1 2 4 8)

source bench/lib.sh
scratch
start_nats
nats_pid=${pids[-1]}
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system, in clock ticks

ports=()
hosts=()
for n in "${sizes[@]}"; do
  port=$(free_port)
  "$build/ventrel-server" --path examples/site/questions --nats "nats://127.0.0.1:$nats_port" \
    --listen "127.0.0.1:$port" --workers "$connections" --nats-connections "$n" \
    2>>"$tmp/host.log" &
  pids+=($!)
  hosts+=($!)
  ports+=("$port")
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/readyz" && break
    sleep 0.1
  done
done

# One measurement: "label rate host_us nats_us".
measure_host() { # index
  local h0 n0 h1 n1 rate
  h0=$(cpu "${hosts[$1]}"); n0=$(cpu "$nats_pid")
  rate=$(wrk -t4 -c"$connections" -d"${seconds}s" -s bench/submit.lua "http://127.0.0.1:${ports[$1]}" |
    awk '/Requests\/sec/ {print $2}')
  h1=$(cpu "${hosts[$1]}"); n1=$(cpu "$nats_pid")
  echo "pool=${sizes[$1]} $rate $h0 $h1 $n0 $n1"
}
measure_bare() {
  local n0 n1 rate
  n0=$(cpu "$nats_pid")
  rate=$("$build/submit_ops" "nats://127.0.0.1:$nats_port" "$connections" "$seconds")
  n1=$(cpu "$nats_pid")
  echo "bare $rate 0 0 $n0 $n1"
}

echo "$(date -u +%H:%M:%S) UTC, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)," \
  "$connections connections, $rounds rounds of ${seconds} s each"
results=()
turns=("${!sizes[@]}" bare)
for ((round = 0; round < rounds; round++)); do
  for ((k = 0; k < ${#turns[@]}; k++)); do
    t=${turns[$(((k + round) % ${#turns[@]}))]}
    if [[ $t == bare ]]; then results+=("$(measure_bare)"); else results+=("$(measure_host "$t")"); fi
  done
done
echo "$(date -u +%H:%M:%S) UTC, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${results[@]}" | python3 -c '
import statistics, sys
ticks, seconds = float(sys.argv[1]), float(sys.argv[2])
rows = {}
for line in sys.stdin:
    label, rate, h0, h1, n0, n1 = line.split()
    rate = float(rate)
    done = rate * seconds
    host = (float(h1) - float(h0)) / ticks * 1e6 / done
    nats = (float(n1) - float(n0)) / ticks * 1e6 / done
    rows.setdefault(label, []).append((rate, host, nats))
print("%8s %8s %8s %8s %9s" % ("run", "subm/s", "host_us", "nats_us", "host/nats"))
for label, got in rows.items():
    rate = statistics.median(r[0] for r in got)
    host = statistics.median(r[1] for r in got)
    nats = statistics.median(r[2] for r in got)
    ratio = "%9.2f" % (host / nats) if host else "%9s" % "-"
    print("%8s %8.0f %8.0f %8.0f %s" % (label, rate, host, nats, ratio))
' "$ticks" "$seconds"
if grep -q '"level":"error"' "$tmp/host.log"; then
  echo "the hosts logged errors:" >&2
  grep '"level":"error"' "$tmp/host.log" | head -5 >&2
  exit 1
fi
