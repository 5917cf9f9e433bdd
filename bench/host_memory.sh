#!/usr/bin/env bash
# Resident memory of ventrel-server with a generated 10,000-question site beside the same
# server with no question, and while a SIGHUP reloads the large site.
#   bench/host_memory.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}

source bench/lib.sh
scratch
start_nats
python3 bench/gen_site.py "$tmp/empty" --empty
python3 bench/gen_site.py "$tmp/large"
content_bytes=$(find "$tmp/large/questions" -type f -name '*.yaml' -printf '%s\n' | awk '{s += $1} END {print s}')

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

serve() { # site log; sets served_pid once the server answers
  local port
  port=$(free_port)
  "$build/ventrel-server" --path "$1/questions" --nats "nats://127.0.0.1:$nats_port" \
    --listen "127.0.0.1:$port" --workers 1 2>"$2" &
  served_pid=$!
  pids+=("$served_pid")
  for _ in $(seq 300); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/readyz" && break
    sleep 0.1
  done
  # A few requests, so that both have touched what serving needs.
  for _ in 1 2 3; do curl -sf -o /dev/null -X POST "http://127.0.0.1:$port/api/get_site"; done
}

serve "$tmp/empty" "$tmp/empty.log"
empty_pid=$served_pid
serve "$tmp/large" "$tmp/large.log"
large_pid=$served_pid
sleep 0.5
empty_rss=$(rss_kib "$empty_pid")
large_rss=$(rss_kib "$large_pid")

# Reload the large site and sample until the new content is in place, then a little longer.
kill -HUP "$large_pid"
peak=$large_rss
start=$(date +%s.%N)
swapped=""
for _ in $(seq 400); do
  now=$(rss_kib "$large_pid")
  ((now > peak)) && peak=$now
  if [ -z "$swapped" ] && grep -q '"content reloaded"' "$tmp/large.log"; then
    swapped=$(date +%s.%N)
    after_swap_at=$(python3 -c "print($swapped + 0.2)")
  fi
  if [ -n "$swapped" ] && python3 -c "import sys; sys.exit(0 if $(date +%s.%N) > $after_swap_at else 1)"; then
    break
  fi
  sleep 0.01
done
after_rss=$(rss_kib "$large_pid")
python3 - "$content_bytes" "$empty_rss" "$large_rss" "$peak" "$after_rss" "$start" "${swapped:-0}" <<'PY'
import sys
content, empty, large, peak, after = (int(v) for v in sys.argv[1:6])
start, swapped = float(sys.argv[6]), float(sys.argv[7])
above = (large - empty) * 1024
print(f"question documents:             {content / 1e6:.2f} MB")
print(f"RSS, no question:               {empty / 1024:.1f} MiB")
print(f"RSS, 10,000 questions:          {large / 1024:.1f} MiB "
      f"({above / content:.2f}x the content above the empty process)")
print(f"RSS peak during SIGHUP reload:  {peak / 1024:.1f} MiB "
      f"(reload took {swapped - start:.2f} s)" if swapped else "reload did not finish")
print(f"RSS 0.2 s after the swap:       {after / 1024:.1f} MiB "
      f"({(after - empty) * 1024 / content:.2f}x the content above the empty process)")
PY
