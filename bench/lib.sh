# Shared by the bench scripts, which source it: a scratch directory whose processes are
# stopped by pid on exit, free loopback ports, and a nats-server of their own.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Until something accepts connections on 127.0.0.1:PORT (5 s at most).
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# $tmp, removed on exit after every pid in $pids is stopped (SIGINT) and waited for.
scratch() {
  tmp=$(mktemp -d)
  pids=()
  trap stop_scratch EXIT
}
stop_scratch() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}

# A JetStream nats-server on a free port, store and log in $tmp; sets nats_port.
start_nats() {
  nats_port=$(free_port)
  nats-server -js -a 127.0.0.1 -p "$nats_port" -sd "$tmp/nats" >"$tmp/nats.log" 2>&1 &
  pids+=($!)
  wait_port "$nats_port" || { echo "nats-server did not start" >&2; return 1; }
}

# ventrel-server of $build (and first of $BEFORE, when set, for before/after figures) on the
# site in $tmp/site and the nats-server of start_nats, each on a free port; sets `builds` and
# `ports` (one per build, in that order).
start_hosts() {
  builds=("$build")
  [[ -n ${BEFORE:-} ]] && builds=("$BEFORE" "$build")
  ports=()
  local b port
  for b in "${builds[@]}"; do
    port=$(free_port)
    "$b/ventrel-server" --path "$tmp/site/questions" --nats "nats://127.0.0.1:$nats_port" \
      --listen "127.0.0.1:$port" 2>>"$tmp/host.log" &
    pids+=($!)
    ports+=("$port")
    wait_port "$port" || { echo "ventrel-server did not start" >&2; return 1; }
  done
}
