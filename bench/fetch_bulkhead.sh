#!/usr/bin/env bash
# /about latency while FETCHES slow https resource fetches are outstanding, against a
# stand-in https server that holds every /hold request until released. Runs itself inside a
# network namespace of its own (unshare --net, as root), with a nats-server and the host in
# it, so nothing leaves the machine. The host runs with its defaults (16 workers, the fetch
# bulkhead at 8 running and 4 waiting).
#   bench/fetch_bulkhead.sh BUILD_DIR [FETCHES] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z ${VENTREL_IN_NAMESPACE:-} ]]; then
  exec unshare --net env VENTREL_IN_NAMESPACE=1 "$0" "$@"
fi
build=${1:?build directory}
fetches=${2:-64}
seconds=${3:-5}
ip link set lo up
ip addr add 11.0.0.1/32 dev lo

source bench/lib.sh
scratch
start_nats
mkdir -p "$tmp/site/questions" "$tmp/https"
cat >"$tmp/site/questions/about.yaml" <<'YAML'
name: About
description: A page that needs nothing from outside.
alternatives:
  - name: See the slow data
    action: /hold
YAML
cat >"$tmp/site/questions/hold.yaml" <<'YAML'
name: Hold
description: Outside data that takes its time.
alternatives:
  - name: Show
    features:
      - name: Slow
        resource: {source: {kind: url, url: 'https://11.0.0.1/hold'}, public: true}
YAML
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=bench CA" -addext "subjectAltName=IP:11.0.0.1" \
  -keyout "$tmp/https/key.pem" -out "$tmp/https/ca.pem" 2>/dev/null
python3 tests/support/https_standin.py "$tmp/https/ca.pem" "$tmp/https/key.pem" \
  "$tmp/https/requests.log" >"$tmp/https/out" 2>/dev/null &
# Started in the background of a script, it ignores SIGINT: it is stopped by pid at the end.
standin_pid=$!
for _ in $(seq 100); do grep -q ready "$tmp/https/out" 2>/dev/null && break; sleep 0.05; done
port=$(free_port)
"$build/ventrel-server" --path "$tmp/site/questions" --nats "nats://127.0.0.1:$nats_port" \
  --listen "127.0.0.1:$port" --extra-ca-file "$tmp/https/ca.pem" --fetch-timeout-ms 60000 \
  2>"$tmp/host.log" &
pids+=($!)
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/readyz" && break; sleep 0.1; done

statuses="$tmp/statuses"
for ((i = 0; i < fetches; i++)); do
  curl -s -o /dev/null -w '%{http_code}\n' -X POST "http://127.0.0.1:$port/api/get_resource" \
    -d 'question_id=/hold&alternative=Show&feature_name=Slow' >>"$statuses" &
done
sleep 1
held=$(grep -c ' /hold$' "$tmp/https/requests.log" || true)
echo "$(date -u +%H:%M:%S) UTC, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg):" \
  "$fetches fetches sent, $held held at the stand-in, $(grep -c 503 "$statuses" || true) turned away"
wrk -t2 -c4 -d"${seconds}s" --latency "http://127.0.0.1:$port/about" |
  awk '/Latency/ && !/Distribution/ {print "/about latency avg " $2} / 50%| 99%/ {print "/about p" $1 " " $2} /Requests\/sec/ {print "/about " $2 " requests/s"}'
touch "$tmp/https/release"
for _ in $(seq 600); do (($(wc -l <"$statuses") == fetches)) && break; sleep 0.1; done
echo "fetch answers: $(sort "$statuses" | uniq -c | tr '\n' ' ')"
kill -TERM "$standin_pid"
wait "$standin_pid" 2>/dev/null || true
