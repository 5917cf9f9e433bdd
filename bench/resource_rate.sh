#!/usr/bin/env bash
# Request rate of /api/get_resource for a kv resource of 20 entries, read as it is and
# shaped by a jq filter, over HTTP with wrk against one ventrel-server.
#   bench/resource_rate.sh BUILD_DIR [SECONDS] [CONNECTIONS] [ROUNDS]
# Each round runs two wrk at once for SECONDS, one per feature with half of the CONNECTIONS
# each, so that both meet the same load on a shared machine; what the filter adds to a
# request time is the median of the rounds' ratios of the two rates.
# With BEFORE=OTHER_BUILD_DIR in the environment, that build's server runs beside the first
# on the same bucket and is measured in the same rounds, taking turns with it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
seconds=${2:-5}
connections=${3:-8}
rounds=${4:-5}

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

start_hosts || exit 1
for i in "${!builds[@]}"; do
  b=${builds[$i]} port=${ports[$i]}
  for feature in Raw Shaped; do
    echo "$b $feature: $(curl -s -X POST "http://127.0.0.1:$port/api/get_resource" \
      -d "question_id=/bench&alternative=Show&feature_name=$feature" | head -c 160)"
  done
done

rate() { # port feature connections
  FEATURE=$2 wrk -t1 -c"$3" -d"${seconds}s" -s bench/resource_post.lua \
    "http://127.0.0.1:$1/api/get_resource" | awk '/Requests\/sec/ {print $2}'
}
# Both features at once, half of the connections each: the two meet the same machine.
measure() { # build-index: requests/s without and with the filter
  local half=$((connections / 2))
  rate "${ports[$1]}" Raw "$half" >"$tmp/raw" &
  local raw_pid=$!
  rate "${ports[$1]}" Shaped "$half" >"$tmp/shaped"
  wait "$raw_pid"
  echo "$(<"$tmp/raw") $(<"$tmp/shaped")"
}
echo "$(date -u +%H:%M:%S) UTC, load $(cut -d' ' -f1-3 /proc/loadavg), $connections connections," \
  "$rounds rounds of ${seconds} s per build, both features at once"
results=()  # round, build index, requests/s without and with the filter: one line each
for ((round = 0; round < rounds; round++)); do
  order=("${!builds[@]}")
  ((round % 2 == 1)) && order=($(printf '%s\n' "${order[@]}" | tac))
  for i in "${order[@]}"; do results+=("$round $i $(measure "$i")"); done
done
echo "$(date -u +%H:%M:%S) UTC, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${results[@]}" | python3 -c '
import statistics, sys
names = sys.argv[1:]
rounds = {}
for line in sys.stdin:
    r, i, raw, shaped = line.split()
    rounds.setdefault(int(i), []).append((float(raw), float(shaped)))
for i, name in enumerate(names):
    raw = statistics.median(x for x, _ in rounds[i])
    shaped = statistics.median(y for _, y in rounds[i])
    # A connection waits for each answer: the time per request is the inverse of its rate.
    each = [100 * (x / y - 1) for x, y in rounds[i]]
    print(f"{name}:")
    print(f"  kv resource, no filter: {raw:.0f} requests/s (median of rounds)")
    print(f"  kv resource, jq filter: {shaped:.0f} requests/s (median of rounds)")
    print(f"  the filter adds {statistics.median(each):.1f}% to a request time (median of"
          f" {len(each)} rounds; each: " + " ".join(f"{x:+.1f}" for x in each) + ")")
' "${builds[@]}"
