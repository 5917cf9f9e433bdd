#!/usr/bin/env bash
# The staff desk's first page over one bucket of stored answers, through a running
# ventrel-server: its time (curl's total, one request at a time) and its HTML bytes.
#   bench/desk_bench.sh BUILD_DIR [ANSWERS] [REQUESTS] [ROUNDS]
# The bucket holds ANSWERS answers (10,000 by default), a third of them confirmed. Two desks
# read it: one as the example site's, through a jq filter, one as it is. Each round asks each
# desk REQUESTS times, the desks taking turns, and the filtered desk REQUESTS times more each
# right after one answer was moved (what was kept of the unchanged bucket no longer serves);
# the figures are the medians over all rounds.
# With BEFORE=OTHER_BUILD_DIR in the environment, that build's server is measured beside the
# first on the same bucket, in the same rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
answers=${2:-10000}
requests=${3:-10}
rounds=${4:-3}

source bench/lib.sh
scratch
start_nats
cookie=$("$build/desk_fill" "nats://127.0.0.1:$nats_port" bench_desk "$answers")

mkdir -p "$tmp/site/questions"
cat >"$tmp/site/questions/desk.yaml" <<'YAML'
name: Desk
alternatives:
  - name: Orders
    features:
      - name: Filtered
        resource:
          source: {kind: kv, bucket: bench_desk}
          requires_group: staff
          jq: '.[] | select(.state != "shipped")'
          transitions:
            - {from: open, to: confirmed, label: Confirm}
            - {from: confirmed, to: shipped, label: Mark shipped}
            - {to: cancelled, label: Cancel}
YAML
cat >"$tmp/site/questions/plain.yaml" <<'YAML'
name: Plain desk
alternatives:
  - name: Orders
    features:
      - name: Plain
        resource:
          source: {kind: kv, bucket: bench_desk}
          requires_group: staff
          transitions:
            - {from: open, to: confirmed, label: Confirm}
            - {from: confirmed, to: shipped, label: Mark shipped}
YAML

start_hosts || exit 1
for port in "${ports[@]}"; do
  # The first listing parses every entry; the figures are of the desk as staff keep using it.
  curl -sf -o /dev/null -H "Cookie: $cookie" "http://127.0.0.1:$port/desk"
  curl -sf -o /dev/null -H "Cookie: $cookie" "http://127.0.0.1:$port/plain"
done

# One line per request: "{seconds} {bytes}".
ask() { # port page
  for _ in $(seq "$requests"); do
    curl -s -o "$tmp/page.html" -w '%{time_total} %{size_download}\n' -H "Cookie: $cookie" \
      "http://127.0.0.1:$1/$2"
  done
}
# Moves the next open answer to "confirmed", as staff do between two looks at the desk. The
# answers' numbers are counted in a file: the asking runs in subshells.
echo 1 >"$tmp/next_open"
move_one() { # port
  local n
  n=$(<"$tmp/next_open")
  while ((n % 3 == 0)); do n=$((n + 1)); done
  echo $((n + 1)) >"$tmp/next_open"
  local answer
  answer=$(curl -s -H "Cookie: $cookie" -H 'Sec-Fetch-Site: same-origin' \
    -X POST "http://127.0.0.1:$1/api/transition_answers" \
    --data-urlencode question_id=/desk --data-urlencode alternative=Orders \
    --data-urlencode 'items[0][feature_name]=Filtered' \
    --data-urlencode "items[0][item_id]=$(printf '%064x' "$n")" \
    --data-urlencode 'items[0][to]=confirmed')
  [[ $answer == null ]] || { echo "move of answer $n failed: $answer" >&2; exit 1; }
}
ask_moved() { # port
  for _ in $(seq "$requests"); do
    move_one "$1"
    curl -s -o "$tmp/page.html" -w '%{time_total} %{size_download}\n' -H "Cookie: $cookie" \
      "http://127.0.0.1:$1/desk"
  done
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

declare -A times bytes
for round in $(seq "$rounds"); do
  for i in "${!builds[@]}"; do
    for desk in plain filtered moved; do
      case $desk in
        plain) out=$(ask "${ports[$i]}" plain) ;;
        filtered) out=$(ask "${ports[$i]}" desk) ;;
        moved) out=$(ask_moved "${ports[$i]}") ;;
      esac
      times[$i.$desk]+="$(awk '{print $1 * 1000}' <<<"$out")"$'\n'
      bytes[$i.$desk]+="$(awk '{print $2}' <<<"$out")"$'\n'
    done
  done
  echo "round $round done" >&2
done

grep -o 'tr id="r-' "$tmp/page.html" | wc -l | sed 's/^/rows on the last page read: /'
echo "cores: $(nproc); answers: $answers; $requests requests x $rounds rounds per desk"
for i in "${!builds[@]}"; do
  for desk in filtered plain moved; do
    t=$(grep . <<<"${times[$i.$desk]}" | median)
    s=$(grep . <<<"${bytes[$i.$desk]}" | median)
    printf '%s %-8s first page: median %.1f ms, %d bytes of HTML\n' "${builds[$i]}" "$desk" "$t" "$s"
  done
done
