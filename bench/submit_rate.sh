#!/usr/bin/env bash
# Submissions per second through ventrel-server's /api/submit_answer beside the bare NATS
# work one submission performs (bench/submit_ops.cpp: publish, two key-value puts, one
# conditional stream append), both at the same concurrency against one nats-server, runs
# alternated.
#   bench/submit_rate.sh BUILD_DIR [SECONDS] [CONNECTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
seconds=${2:-10}
connections=${3:-32}

source bench/lib.sh
scratch
start_nats
host_port=$(free_port)
# One worker per connection: a request holds its worker while it waits on NATS.
"$build/ventrel-server" --path examples/site/questions --nats "nats://127.0.0.1:$nats_port" \
  --listen "127.0.0.1:$host_port" --workers "$connections" 2>"$tmp/host.log" &
pids+=($!)
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$host_port/readyz" && break
  sleep 0.1
done

host_rate() {
  wrk -t2 -c"$connections" -d"${seconds}s" -s bench/submit.lua "http://127.0.0.1:$host_port" |
    awk '/Requests\/sec/ {print $2}'
}
nats_rate() { "$build/submit_ops" "nats://127.0.0.1:$nats_port" "$connections" "$seconds"; }

# Alternate the two so that drift on a shared machine hits both alike.
host_a=$(host_rate); nats_a=$(nats_rate)
host_b=$(host_rate); nats_b=$(nats_rate)
python3 - "$host_a" "$host_b" "$nats_a" "$nats_b" "$connections" <<'PY'
import sys
h = (float(sys.argv[1]) + float(sys.argv[2])) / 2
n = (float(sys.argv[3]) + float(sys.argv[4])) / 2
c = sys.argv[5]
print(f"/api/submit_answer over HTTP, {c} connections: {h:.0f} submissions/s ({sys.argv[1]}, {sys.argv[2]})")
print(f"bare NATS work of a submission, {c} threads:   {n:.0f} submissions/s ({sys.argv[3]}, {sys.argv[4]})")
print(f"ratio: {100 * h / n:.1f}%")
PY
if grep -q '"level":"error"' "$tmp/host.log"; then
  echo "the host logged errors:" >&2
  grep '"level":"error"' "$tmp/host.log" | head -5 >&2
  exit 1
fi
