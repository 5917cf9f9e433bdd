#!/usr/bin/env bash
# The packages as an operator gets them: installs build/package/*.deb onto this machine,
# checks the example site with the packaged drevik, starts the packaged ventrel-server with
# the packaged configuration file (overridden by the environment where this machine
# differs) as an unprivileged user without new privileges or capabilities, as the unit runs
# it, against a nats-server of its own; stores an answer and reads it back through a jq
# filter (so the packaged jq worker runs), restores the store from a backup and reads it
# again, waits for /readyz, reloads and stops it; verifies
# the unit with systemd-analyze where systemd is present. Removes the packages again.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if sudo -n true 2>/dev/null; then sudo=sudo; else
    echo "package: skipped: installing the packages needs root or passwordless sudo"
    exit 0
  fi
fi
debs=("$root"/build/package/*.deb)
[ -e "${debs[0]}" ] || { echo "package: no packages in build/package" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
nats_pid="" server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  [ -z "$nats_pid" ] || kill -INT "$nats_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  $sudo dpkg --purge ventrel-server drevik >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package: FAILED: $*" >&2
  [ ! -s "$work/server.log" ] || tail -n 20 "$work/server.log" >&2
  exit 1
}

DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
  "${debs[@]}" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "the packages do not install"; }

/usr/bin/drevik --version | grep -q '^drevik [0-9]' || fail "drevik --version"
/usr/bin/ventrel-server --version | grep -q '^ventrel-server [0-9]' || fail "ventrel-server --version"
checked=$(/usr/bin/drevik --path examples/site/questions 2>/dev/null) || fail "drevik rejects the example site"
case "$checked" in OK:*) ;; *) fail "drevik printed: $checked" ;; esac

if command -v systemd-analyze >/dev/null; then
  # Only the unit's own lines count: a machine without systemd running has no man pages
  # or other units to resolve.
  verify=$(systemd-analyze verify /lib/systemd/system/ventrel-server.service 2>&1 |
    grep -v "man ventrel-server\|Failed to prepare filename" || true)
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
  echo "package: systemd-analyze verify: the unit is valid"
else
  echo "package: systemd-analyze skipped: systemd is not installed here"
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nats_port=$(free_port)
http_port=$(free_port)
mkdir -p "$work/store"
nats-server -js -a 127.0.0.1 -p "$nats_port" -sd "$work/store" >"$work/nats.log" 2>&1 &
nats_pid=$!
cp -r tests/package/site "$work/site"
chmod -R a+rX "$work/site"
# The unit's user is a dynamic one without privileges; nobody stands in for it here.
VENTREL_PATH="$work/site/questions" VENTREL_NATS_URL="nats://127.0.0.1:$nats_port" \
  VENTREL_LISTEN="127.0.0.1:$http_port" VENTREL_JQ_WORKERS=1 \
  $sudo setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs \
  --inh-caps=-all --bounding-set=-all \
  /usr/bin/ventrel-server --config /etc/ventrel/ventrel-server.conf >"$work/server.log" 2>&1 &
server_pid=$!
base="http://127.0.0.1:$http_port"
for _ in $(seq 300); do
  curl -sf -o /dev/null "$base/readyz" && break
  kill -0 "$server_pid" 2>/dev/null || fail "the packaged server exited"
  sleep 0.1
done
curl -sf -o /dev/null "$base/readyz" || fail "/readyz did not answer 200"
curl -sf -X POST "$base/api/submit_answer" --data-urlencode question_id=/ \
  --data-urlencode 'alternative=Leave a note' \
  --data-urlencode 'responses_json={"note":"packaged"}' >/dev/null || fail "submitting an answer"
notes=$(curl -sf -X POST "$base/api/get_resource" --data-urlencode question_id=/ \
  --data-urlencode 'alternative=Read the notes' --data-urlencode 'feature_name=Notes so far') ||
  fail "reading the notes"
case "$notes" in *packaged*) ;; *) fail "the notes through jq were: $notes" ;; esac
# The shipped alerting rules and dashboard ask only for metrics the host exports.
examples=/usr/share/doc/ventrel-server/examples
if command -v promtool >/dev/null; then
  promtool check rules "$examples/ventrel-rules.yml" >/dev/null || fail "promtool check rules"
else
  echo "package: promtool check skipped: promtool is not installed here"
fi
python3 -m json.tool "$examples/ventrel-dashboard.json" >/dev/null || fail "the dashboard is not JSON"
exported=$(curl -sf "$base/metrics" | sed -n 's/^# TYPE \(ventrel_[a-z_]*\) .*/\1/p')
for name in $(grep -oh 'ventrel_[a-z_]*' "$examples/ventrel-rules.yml" "$examples/ventrel-dashboard.json" |
  sed 's/_\(bucket\|sum\|count\)$//' | sort -u); do
  grep -qx "$name" <<<"$exported" || fail "the rules or the dashboard use $name, which /metrics lacks"
done

# Backup and restore as operations.md describes them: the store directory of a stopped
# nats-server, archived, unpacked elsewhere and served again; the host reconnects by itself.
kill -INT "$nats_pid"
wait "$nats_pid" || true
nats_pid=""
tar -C "$work" -czf "$work/backup.tar.gz" store
mkdir -p "$work/restored"
tar -C "$work/restored" -xzf "$work/backup.tar.gz"
rm -rf "$work/store"
nats-server -js -a 127.0.0.1 -p "$nats_port" -sd "$work/restored/store" >>"$work/nats.log" 2>&1 &
nats_pid=$!
for _ in $(seq 300); do # until the host is back on NATS and stores again
  curl -sf -o /dev/null -X POST "$base/api/submit_answer" --data-urlencode question_id=/ \
    --data-urlencode 'alternative=Leave a note' \
    --data-urlencode 'responses_json={"note":"after the restore"}' && break
  sleep 0.1
done
restored=$(curl -s -X POST "$base/api/get_resource" --data-urlencode question_id=/ \
  --data-urlencode 'alternative=Read the notes' --data-urlencode 'feature_name=Notes so far')
case "$restored" in *packaged*after\ the\ restore* | *after\ the\ restore*packaged*) ;;
  *) fail "after restoring the store the notes were: $restored" ;;
esac
kill -HUP "$server_pid"
for _ in $(seq 100); do
  grep -q '"content reloaded"' "$work/server.log" && break
  sleep 0.1
done
grep -q '"content reloaded"' "$work/server.log" || fail "SIGHUP did not reload"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" -eq 0 ] || fail "the server stopped with status $status"
echo "package: installed both packages; drevik checked the example site; the packaged server" \
  "answered /readyz, stored an answer and read it back through its jq worker as an" \
  "unprivileged user, again after the store was backed up and restored, reloaded on SIGHUP" \
  "and stopped cleanly"
