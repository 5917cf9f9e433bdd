#!/usr/bin/env bash
# Peak resident memory of ventrel-server on a generated site (gen_site.py; PAGES_PER_DIR in the
# environment, default 49: 10,000 questions) after one SIGHUP reload beside 100 SIGHUPs sent
# over 10 s, each in a fresh process, for one build or two (before/after). The peak is the
# process's VmHWM once the reloads are over (the load at start is in both).
#   bench/reload_memory.sh BUILD_DIR [BEFORE_BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("${1:?build directory}")
[[ -n ${2:-} ]] && builds+=("$2")

source bench/lib.sh
scratch
start_nats
python3 bench/gen_site.py "$tmp/site" "${PAGES_PER_DIR:-49}"

kib() { awk "/^$2:/ {print \$2}" "/proc/$1/status"; }
reloads() { grep -c '"message":"content reloaded"' "$1" || true; }

# Starts a host, sends SIGNALS SIGHUPs spread over SPREAD seconds, waits until reloads stop,
# prints "reloads peak_kib".
run() { # build signals spread
  local port log pid count last stable
  port=$(free_port)
  log="$tmp/host-$RANDOM.log"
  "$1/ventrel-server" --path "$tmp/site/questions" --nats "nats://127.0.0.1:$nats_port" \
    --listen "127.0.0.1:$port" 2>"$log" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 600); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/readyz" && break
    sleep 0.1
  done
  for ((i = 0; i < $2; i++)); do
    kill -HUP "$pid"
    sleep "$(python3 -c "print($3 / $2)")"
  done
  # Over once the count of finished reloads has not moved for 3 s.
  last=-1
  stable=0
  while ((stable < 30)); do
    count=$(reloads "$log")
    if [[ $count == "$last" ]]; then stable=$((stable + 1)); else stable=0; last=$count; fi
    sleep 0.1
  done
  echo "$count $(kib "$pid" VmHWM)"
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
}

echo "$(date -u +%H:%M:%S) UTC, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)," \
  "$(find "$tmp/site/questions" -name '*.yaml' | wc -l) documents"
for b in "${builds[@]}"; do
  read -r one_count one_peak < <(run "$b" 1 0)
  read -r many_count many_peak < <(run "$b" 100 10)
  python3 -c "
import sys
b, oc, op, mc, mp = sys.argv[1], *map(int, sys.argv[2:])
print(f'{b}: 1 SIGHUP: {oc} reload(s), peak {op / 1024:.0f} MiB; '
      f'100 SIGHUPs in 10 s: {mc} reloads, peak {mp / 1024:.0f} MiB ({mp / op:.2f}x)')
" "$b" "$one_count" "$one_peak" "$many_count" "$many_peak"
done
