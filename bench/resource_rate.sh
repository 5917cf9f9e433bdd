#!/usr/bin/env bash
# Request rate of /api/get_resource for a kv resource of 20 entries, read as it is and
# shaped by a jq filter, over HTTP with wrk against one ventrel-server, alternated in one run.
#   bench/resource_rate.sh BUILD_DIR [SECONDS] [CONNECTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
seconds=${2:-5}
connections=${3:-8}

source bench/lib.sh
scratch
start_nats
"$build/kv_put" "nats://127.0.0.1:$nats_port" bench_items 20

cp -r examples/site "$tmp/site"
cat >"$tmp/site/questions/bench.yaml" <<'YAML'
name: Bench
description: Reads a kv bucket as it is and through a jq filter.
alternatives:
  - name: Show
    features:
      - name: Raw
        resource: {source: {kind: kv, bucket: bench_items}, public: true}
      - name: Shaped
        resource:
          source: {kind: kv, bucket: bench_items}
          public: true
          jq: '[.[] | select(.price > 10) | {name, price}] | sort_by(.price)'
YAML
host_port=$(free_port)
"$build/ventrel-server" --path "$tmp/site/questions" --nats "nats://127.0.0.1:$nats_port" \
  --listen "127.0.0.1:$host_port" 2>"$tmp/host.log" &
pids+=($!)
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$host_port/livez" && break
  sleep 0.1
done
for feature in Raw Shaped; do
  echo "$feature: $(curl -s -X POST "http://127.0.0.1:$host_port/api/get_resource" \
    -d "question_id=/bench&alternative=Show&feature_name=$feature" | head -c 160)"
done

rate() { # feature
  FEATURE=$1 wrk -t1 -c"$connections" -d"${seconds}s" -s bench/resource_post.lua \
    "http://127.0.0.1:$host_port/api/get_resource" | awk '/Requests\/sec/ {print $2}'
}
# Alternate the two so that drift on a shared machine hits both alike.
raw_a=$(rate Raw); shaped_a=$(rate Shaped)
raw_b=$(rate Raw); shaped_b=$(rate Shaped)
python3 - "$raw_a" "$raw_b" "$shaped_a" "$shaped_b" <<'PY'
import sys
r = (float(sys.argv[1]) + float(sys.argv[2])) / 2
s = (float(sys.argv[3]) + float(sys.argv[4])) / 2
print(f"kv resource, no filter:   {r:.0f} requests/s ({1000 / r:.3f} ms each)")
print(f"kv resource, jq filter:   {s:.0f} requests/s ({1000 / s:.3f} ms each)")
print(f"the filter adds {100 * (r / s - 1):.1f}% to a request's time")
PY
