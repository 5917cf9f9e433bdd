#!/usr/bin/env bash
# Request rate of ventrel-server's /api/get_site beside a minimal Beast server answering
# the same bytes, both driven by wrk over keep-alive connections in one run.
#   bench/host_rate.sh BUILD_DIR [SECONDS] [CONNECTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
seconds=${2:-5}
connections=${3:-16}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

tmp=$(mktemp -d)
pids=()
minimal_pid=""
cleanup() {
  # The servers stop cleanly on SIGINT; the yardstick, a background job of this script,
  # ignores SIGINT and gets SIGTERM.
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  [ -z "$minimal_pid" ] || kill -TERM "$minimal_pid" 2>/dev/null || true
  for pid in "${pids[@]}" $minimal_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

nats_port=$(free_port)
nats-server -js -a 127.0.0.1 -p "$nats_port" -sd "$tmp/nats" >"$tmp/nats.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do # until the nats-server accepts connections
  (exec 3<>"/dev/tcp/127.0.0.1/$nats_port") 2>/dev/null && break
  sleep 0.05
done
host_port=$(free_port)
"$build/ventrel-server" --path examples/site/questions --nats "nats://127.0.0.1:$nats_port" \
  --listen "127.0.0.1:$host_port" 2>"$tmp/host.log" &
pids+=($!)
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$host_port/livez" && break
  sleep 0.1
done
curl -sf -X POST "http://127.0.0.1:$host_port/api/get_site" -o "$tmp/body.json"
minimal_port=$(free_port)
"$build/minimal_http_server" "$minimal_port" "$tmp/body.json" &
minimal_pid=$!
sleep 0.3

rate() { # port
  wrk -t1 -c"$connections" -d"${seconds}s" -s bench/post.lua "http://127.0.0.1:$1/api/get_site" |
    awk '/Requests\/sec/ {print $2}'
}
# Alternate the two so that drift on a shared machine hits both alike.
host_a=$(rate "$host_port"); minimal_a=$(rate "$minimal_port")
host_b=$(rate "$host_port"); minimal_b=$(rate "$minimal_port")
python3 - "$host_a" "$host_b" "$minimal_a" "$minimal_b" <<'PY'
import sys
h = (float(sys.argv[1]) + float(sys.argv[2])) / 2
m = (float(sys.argv[3]) + float(sys.argv[4])) / 2
print(f"ventrel-server /api/get_site: {h:.0f} requests/s")
print(f"minimal Beast handler:        {m:.0f} requests/s")
print(f"ratio: {100 * h / m:.1f}%")
PY
