#!/usr/bin/env bash
# The host under NATS trouble and session load, against a real nats-server on loopback:
#   1. nats-server paused (SIGSTOP) for 10 s under 256 clients on /api/get_site, with 4 more
#      on /livez: p99 latency of each over the whole run, beside the same run unpaused;
#   2. nats-server gone for OUTAGE seconds (150 by default), then back on the same port:
#      time from its return until /api/current_user answers 200 again;
#   3. 256 clients on /api/current_user (one session read each) beside 256 threads making
#      raw key-value gets of the same key, alternated: requests/s and p99 of both.
#   bench/host_faults.sh BUILD_DIR [OUTAGE_SECONDS] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
outage=${2:-150}
seconds=${3:-5}

source bench/lib.sh

tmp=$(mktemp -d)
nats_pid=""
host_pid=""
cleanup() {
  [ -z "$nats_pid" ] || { kill -CONT "$nats_pid" 2>/dev/null; kill -INT "$nats_pid" 2>/dev/null; } || true
  [ -z "$host_pid" ] || kill -TERM "$host_pid" 2>/dev/null || true
  for pid in $nats_pid $host_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

nats_port=$(free_port)
start_nats() {
  nats-server -js -a 127.0.0.1 -p "$nats_port" -sd "$tmp/nats" >>"$tmp/nats.log" 2>&1 &
  nats_pid=$!
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$nats_port") 2>/dev/null && return
    sleep 0.025
  done
  echo "nats-server did not start" >&2
  exit 1
}
start_nats
host_port=$(free_port)
ulimit -n 4096 2>/dev/null || true
"$build/ventrel-server" --path examples/site/questions --nats "nats://127.0.0.1:$nats_port" \
  --listen "127.0.0.1:$host_port" --max-connections-per-client 1024 2>"$tmp/host.log" &
host_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$host_port/readyz" && break
  sleep 0.1
done
url="http://127.0.0.1:$host_port"

p99() { awk '/^ *99%/ {print $2}'; }
rate() { awk '/Requests\/sec/ {print $2}'; }

# The same load with and without the pause, so that a busy machine shows in both.
load_run() { # label, pause?
  wrk -t1 -c256 -d14s --latency -s bench/post.lua "$url/api/get_site" >"$tmp/site.txt" &
  local site_wrk=$!
  wrk -t1 -c4 -d14s --latency "$url/livez" >"$tmp/livez.txt" &
  local livez_wrk=$!
  if [ "$2" = pause ]; then
    sleep 2
    kill -STOP "$nats_pid"
    sleep 10
    kill -CONT "$nats_pid"
  fi
  wait "$site_wrk" "$livez_wrk"
  echo "$1 /api/get_site: p99 $(p99 <"$tmp/site.txt"), $(rate <"$tmp/site.txt") requests/s;" \
    "/livez: p99 $(p99 <"$tmp/livez.txt")"
}
echo "== 1. nats-server paused 10 s under 256 clients (beside the same load unpaused)"
load_run "unpaused:" none
load_run "paused:  " pause

echo "== 2. nats-server away ${outage} s, then back"
kill -INT "$nats_pid"
wait "$nats_pid" 2>/dev/null || true
nats_pid=""
sleep "$outage"
during=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$url/api/current_user" \
  -H 'Cookie: ventrel_session=benchmarkbenchmarkbenchmark0000' -H 'Sec-Fetch-Site: same-origin')
start_nats
back=$(date +%s.%N)
while :; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$url/api/current_user" \
    -H 'Cookie: ventrel_session=benchmarkbenchmarkbenchmark0000' -H 'Sec-Fetch-Site: same-origin')
  [ "$code" = 200 ] && break
  sleep 0.02
done
served=$(date +%s.%N)
echo "while away: /api/current_user answered $during"
python3 -c "print(f'full service {float(\"$served\") - float(\"$back\"):.2f} s after nats-server returned')"

echo "== 3. /api/current_user beside raw key-value gets, 256 at once"
host_rate() { wrk -t1 -c256 -d"${seconds}s" --latency -s bench/post.lua "$url/api/current_user"; }
raw_rate() { "$build/kv_get_rate" "nats://127.0.0.1:$nats_port" 256 "$seconds"; }
host_rate >"$tmp/h1.txt"; raw_rate >"$tmp/r1.txt"
host_rate >"$tmp/h2.txt"; raw_rate >"$tmp/r2.txt"
python3 - "$tmp" <<'PY'
import re, sys
d = sys.argv[1]
def wrk(path):
    text = open(path).read()
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    m = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)", text, re.M)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    return rate, p99, int(non2xx.group(1)) if non2xx else 0
h = [wrk(f"{d}/h{i}.txt") for i in (1, 2)]
r = [tuple(map(float, open(f"{d}/r{i}.txt").read().split())) for i in (1, 2)]
hr = sum(x[0] for x in h) / 2; hp = max(x[1] for x in h)
rr = sum(x[0] for x in r) / 2; rp = max(x[1] for x in r)
print(f"/api/current_user: {hr:.0f} requests/s, p99 {hp:.1f} ms, non-2xx {sum(x[2] for x in h)}")
print(f"raw KV get:        {rr:.0f} requests/s, p99 {rp:.1f} ms")
print(f"raw / host: {rr / hr:.2f}x")
PY
grep -c '"NATS' "$tmp/host.log" | xargs echo "NATS connection log lines:"
