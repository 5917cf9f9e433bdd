#!/usr/bin/env python3
"""Crash and cluster runs of ventrel-server under steady submission load.

  bench/cluster_faults.py BUILD_DIR [--seconds N] [--clients N] [--movers N]
                          [--only single|cluster|rate|diverge|fsync]
                          [--pause S] [--partition S] [--audit] [--rebuild]

single   one nats-server with a file store, SIGKILLed mid-load and restarted on the same store:
         every acknowledged answer must be in its bucket with its chain node and its one event;
         how long after the server's return the host answers again (it is not restarted).
cluster  a three-node JetStream cluster on loopback, two hosts (--replicas 3) sharing the load;
         one node SIGKILLed mid-load and brought back: nothing acknowledged lost or doubled,
         and the longest window without an acknowledged write. Beside the submissions, rounds
         of concurrent transitions: each round places an order and has --movers clerks
         confirm it at once through both hosts; exactly one may win, every loser is told of
         the conflict or that the state no longer allows the move, the winner's move is in
         EVENTS once and no loser's is; a move whose outcome the client could not learn
         (timeout, storage failure) is counted apart and must be stored once or not at all.
rate     submissions per second: two hosts on the cluster beside one host on one server, the
         same client concurrency (wrk), runs alternated.
diverge  a three-node cluster whose nodes live in network namespaces of their own, joined by a
         bridge in this script's own namespace (it re-runs itself under `unshare --net`, so it
         needs root), two hosts (--replicas 3) under submission load: the EVENTS leader is
         paused (SIGSTOP) for --pause seconds, then the leader is cut off (its bridge port
         down: every packet to and from it dropped) for --partition seconds and healed. Then
         the leadership of EVENTS is stepped to each node in turn and, with each leading, every
         message is read by sequence from the leader: acknowledged events it lacks, and
         sequences whose message differs between the copies. With --audit,
         `ventrel-audit --each-leader` (BUILD_DIR) runs at the end and its findings are
         counted by kind for each node leading. With --rebuild, a diverged copy is removed
         (`$JS.API.STREAM.PEER.REMOVE.EVENTS`) while a sound one leads, and once the stream
         has three current copies again every copy is read once more.
fsync    what an acknowledgement leaves in the page cache: the fsync/fdatasync and write calls
         (strace -f) of a single nats-server and of one node of a three-node cluster during
         --seconds of submission load through one host, and the kernel's writeback settings.

BUILD_DIR needs ventrel-server and answers_check (a build with -DVENTREL_BENCH=ON). Every
process is started here and ended by its pid. Exits 1 when anything acknowledged is missing.
"""

import argparse
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUESTIONS = os.path.join(ROOT, "examples", "site", "questions")


def free_ports(count):
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def accepts(port, address="127.0.0.1"):
    try:
        socket.create_connection((address, port), timeout=0.2).close()
        return True
    except OSError:
        return False


def wait_until(predicate, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return False


class Nats:
    """nats-server nodes: one alone, or a cluster with routes on loopback; or, with `netns`, a
    cluster whose nodes each live in a network namespace of their own (created here, deleted
    by stop()), reached over a bridge in this process's namespace, so that a node can be cut
    off."""

    def __init__(self, tmp, size, extra=(), netns=False, wrap=None):
        os.makedirs(tmp, exist_ok=True)
        self.tmp = tmp
        self.netns = netns
        self.wrap = wrap or {}  # node index -> a command that runs its nats-server
        if netns:
            self.nodes = [
                {"name": f"n{i + 1}", "address": f"198.18.0.{i + 1}", "port": 4222, "cport": 6222,
                 "ns": f"ventrel-bench-{os.getpid()}-n{i + 1}", "link": f"vb{i + 1}", "proc": None}
                for i in range(size)
            ]
            self.make_namespaces()
        else:
            ports = free_ports(2 * size)
            self.nodes = [
                {"name": f"n{i + 1}", "address": "127.0.0.1", "port": ports[2 * i],
                 "cport": ports[2 * i + 1], "ns": None, "proc": None}
                for i in range(size)
            ]
        self.extra = list(extra)
        for i in range(size):
            self.start(i)

    def make_namespaces(self):
        run = lambda *args: subprocess.run(list(args), check=True)
        run("ip", "link", "set", "lo", "up")
        run("ip", "link", "add", "vbr", "type", "bridge")
        run("ip", "addr", "add", "198.18.0.254/24", "dev", "vbr")
        run("ip", "link", "set", "vbr", "up")
        for n in self.nodes:
            run("ip", "netns", "add", n["ns"])
            run("ip", "link", "add", n["link"], "type", "veth", "peer", "name", "eth0", "netns",
                n["ns"])
            run("ip", "link", "set", n["link"], "master", "vbr", "up")
            inside = ["ip", "netns", "exec", n["ns"]]
            run(*inside, "ip", "addr", "add", n["address"] + "/24", "dev", "eth0")
            run(*inside, "ip", "link", "set", "eth0", "up")
            run(*inside, "ip", "link", "set", "lo", "up")

    def cut(self, i, off):
        """Drops every packet to and from node i (its bridge port down), or heals it."""
        subprocess.run(["ip", "link", "set", self.nodes[i]["link"], "down" if off else "up"],
                       check=True)

    def urls(self):
        return ",".join(f"nats://{n['address']}:{n['port']}" for n in self.nodes)

    def start(self, i):
        n = self.nodes[i]
        args = ["nats-server", "-js", "-n", n["name"], "-a", n["address"], "-p", str(n["port"]),
                "-sd", os.path.join(self.tmp, n["name"])] + self.extra
        if len(self.nodes) > 1:
            routes = ",".join(f"nats://{o['address']}:{o['cport']}"
                              for o in self.nodes if o is not n)
            args += ["--cluster_name", "ventrel-bench", "--cluster",
                     f"nats://{n['address']}:{n['cport']}", "--routes", routes]
        if n["ns"]:
            args = ["ip", "netns", "exec", n["ns"]] + args  # execs nats-server: same pid
        args = self.wrap.get(i, []) + args
        log = open(os.path.join(self.tmp, n["name"] + ".log"), "a")
        n["proc"] = subprocess.Popen(args, stdout=log, stderr=log)
        if not wait_until(lambda: accepts(n["port"], n["address"]), 20):
            raise RuntimeError(f"nats-server {n['name']} did not start")

    def kill(self, i):
        proc = self.nodes[i]["proc"]
        proc.send_signal(signal.SIGKILL)
        proc.wait()

    def pause(self, i, paused):
        self.nodes[i]["proc"].send_signal(signal.SIGSTOP if paused else signal.SIGCONT)

    def stop(self):
        for n in self.nodes:
            if n["proc"] and n["proc"].poll() is None:
                n["proc"].send_signal(signal.SIGCONT)
                n["proc"].send_signal(signal.SIGINT)
        for n in self.nodes:
            if n["proc"]:
                try:
                    n["proc"].wait(10)
                except subprocess.TimeoutExpired:
                    n["proc"].kill()
                    n["proc"].wait()
        if self.netns:
            for n in self.nodes:
                subprocess.run(["ip", "netns", "del", n["ns"]], stderr=subprocess.DEVNULL)


class Host:
    def __init__(self, build, tmp, name, nats_urls, replicas, workers):
        self.port = free_ports(1)[0]
        self.log_path = os.path.join(tmp, name + ".log")
        self.proc = subprocess.Popen(
            [os.path.join(build, "ventrel-server"), "--path", QUESTIONS, "--nats", nats_urls,
             "--replicas", str(replicas), "--listen", f"127.0.0.1:{self.port}",
             "--workers", str(workers)],
            stdout=subprocess.DEVNULL, stderr=open(self.log_path, "w"))
        if not wait_until(lambda: self.ready(), 60, 0.1):
            raise RuntimeError(f"{name} did not become ready; see {self.log_path}")

    def ready(self):
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=1)
            c.request("GET", "/readyz")
            ok = c.getresponse().status == 200
            c.close()
            return ok
        except OSError:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Load:
    """Client threads submitting feedback notes round-robin over the hosts, each on its own
    keep-alive connection; records every acknowledged chain hash with its time."""

    def __init__(self, hosts, clients):
        self.hosts = hosts
        self.acks = []  # (time, hash)
        self.failures = 0
        self.lock = threading.Lock()
        self.running = True
        self.threads = [threading.Thread(target=self.run, args=(i,)) for i in range(clients)]
        for t in self.threads:
            t.start()

    def run(self, index):
        host = self.hosts[index % len(self.hosts)]
        conn = None
        n = 0
        while self.running:
            n += 1
            body = urllib.parse.urlencode({
                "question_id": "/about", "alternative": "Leave feedback",
                "responses_json": '{"client":%d,"n":%d}' % (index, n)})
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=10)
                conn.request("POST", "/api/submit_answer", body,
                             {"Content-Type": "application/x-www-form-urlencoded"})
                response = conn.getresponse()
                text = response.read()
                if response.status == 200:
                    chain = json.loads(text)["chain_hash"]
                    with self.lock:
                        self.acks.append((time.monotonic(), chain))
                    continue
                if response.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                if conn:
                    conn.close()
                conn = None
            with self.lock:
                self.failures += 1
            time.sleep(0.05)

    def stop(self):
        self.running = False
        for t in self.threads:
            t.join()

    def first_ack_after(self, moment):
        with self.lock:
            later = [t for t, _ in self.acks if t >= moment]
        return min(later) if later else None

    def longest_gap(self, start, end):
        with self.lock:
            times = sorted(t for t, _ in self.acks if start <= t <= end)
        points = [start] + times + [end]
        return max(b - a for a, b in zip(points, points[1:]))


def post(port, path, form, cookie=None, timeout=10):
    """(status, body) of one form POST on a connection of its own; (None, error) when the
    client could not learn the answer."""
    headers = {"Content-Type": "application/x-www-form-urlencoded", "Connection": "close"}
    if cookie:
        headers["Cookie"] = cookie
        headers["Sec-Fetch-Site"] = "same-origin"  # signed-in posts from elsewhere are refused
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        conn.request("POST", path, urllib.parse.urlencode(form), headers)
        response = conn.getresponse()
        body = response.read().decode("utf-8", "replace")
        conn.close()
        return response.status, body
    except (OSError, http.client.HTTPException) as e:
        return None, repr(e)


class Rounds:
    """Rounds of one move of one record sent by several clerks through both hosts at once:
    an order is placed (orders are for members), then every clerk asks to confirm it at the
    same moment."""

    OUTCOMES = ("won", "conflict", "not_allowed", "wrong_refusal", "unknown")

    def __init__(self, build, urls, hosts, movers):
        self.hosts = hosts
        self.movers = movers
        self.clerks = []
        lines = []
        for i in range(movers):
            sid = f"bench-clerk-{i}-{os.urandom(16).hex()}"
            self.clerks.append((f"clerk{i}", f"ventrel_session={sid}"))
            lines.append(sid + " " + json.dumps({"user": {
                "sub": f"s-clerk{i}", "username": f"clerk{i}", "display_name": "Clerk",
                "groups": ["staff", "members"]}}))
        done = subprocess.run([os.path.join(build, "answers_check"), urls, "--sessions"],
                              input="\n".join(lines) + "\n", capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError("storing the clerks' sessions: " + done.stderr)
        self.rounds = []  # (id, [(clerk, outcome, detail)])
        self.wins = []  # times of successful moves
        self.placed = []  # (time, id) of acknowledged orders
        self.place_refusals = 0
        self.running = True
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def place(self, n):
        while self.running:
            host = self.hosts[n % len(self.hosts)]
            status, body = post(host.port, "/api/submit_answer", {
                "question_id": "/orders/kit", "alternative": "Place the order",
                "responses_json": json.dumps({"email": f"round{n}@example.org"})},
                self.clerks[n % self.movers][1])
            if status == 200:
                return json.loads(body)["chain_hash"]
            self.place_refusals += 1
            time.sleep(0.05)
        return None

    def classify(self, item, status, body):
        if status == 200 and body == "null":
            return "won"
        prefix = "ServerError|" + item + ": error running server function: "
        if status == 500 and body.startswith(prefix):
            message = body[len(prefix):]
            if message == "item was just changed by someone else, try again":
                return "conflict"
            if message == 'no transition to "confirmed" from this item\'s current state "confirmed"':
                return "not_allowed"
            if message == "unknown answer":
                return "wrong_refusal"  # the order was acknowledged before the round began
        return "unknown"

    def run(self):
        n = 0
        while self.running:
            n += 1
            item = self.place(n)
            if item is None:
                break
            self.placed.append((time.monotonic(), item))
            form = {"question_id": "/staff/desk", "alternative": "Orders",
                    "items[0][feature_name]": "Open orders", "items[0][item_id]": item,
                    "items[0][to]": "confirmed"}
            results = [None] * self.movers
            gate = threading.Barrier(self.movers)

            def move(i):
                gate.wait()
                host = self.hosts[i % len(self.hosts)]
                status, body = post(host.port, "/api/transition_answers", form, self.clerks[i][1])
                results[i] = (self.clerks[i][0], self.classify(item, status, body),
                              f"{status} {body[:160]}", time.monotonic())

            movers = [threading.Thread(target=move, args=(i,)) for i in range(self.movers)]
            for t in movers:
                t.start()
            for t in movers:
                t.join()
            self.wins += [r[3] for r in results if r[1] == "won"]
            self.rounds.append((item, [r[:3] for r in results]))

    def stop(self):
        self.running = False
        self.thread.join()

    def check(self, build, urls):
        """Compares every round's answers with the moves stored in EVENTS; prints the counts
        and returns whether nothing was lost, doubled or stored against a refusal."""
        ids = "\n".join(item for item, _ in self.rounds) + "\n"
        done = subprocess.run([os.path.join(build, "answers_check"), urls, "orders", "--history"],
                              input=ids, capture_output=True, text=True)
        sys.stderr.write(done.stderr)
        if done.returncode != 0:
            print("  transitions: reading the histories failed")
            return False
        stored = {}
        for line in done.stdout.splitlines():
            parts = line.split()
            stored[parts[0]] = parts[1:]
        counts = {o: 0 for o in self.OUTCOMES}
        winners = {}
        lost = doubled = refused_but_stored = unknown_stored = missing_seed = 0
        bad = []
        for item, results in self.rounds:
            events = stored.get(item, [])
            if not events or not events[0].startswith("placed:"):
                missing_seed += 1
            moves = [e.split(":", 1)[1] for e in events if e.startswith("confirmed:")]
            won = sum(1 for _, outcome, _ in results if outcome == "won")
            winners[won] = winners.get(won, 0) + 1
            if len(moves) > 1 or won > 1:
                doubled += 1
                bad.append((item, results, events))
            for clerk, outcome, detail in results:
                counts[outcome] += 1
                times = moves.count(clerk)
                if outcome == "won" and times != 1:
                    lost += times == 0
                    bad.append((item, results, events))
                elif outcome in ("conflict", "not_allowed", "wrong_refusal") and times:
                    refused_but_stored += 1
                    bad.append((item, results, events))
                elif outcome == "unknown" and times:
                    unknown_stored += 1
        print(f"  transitions: {len(self.rounds)} rounds of {self.movers} clerks over "
              f"{len(self.hosts)} hosts; winners per round "
              + ", ".join(f"{k}: {v}" for k, v in sorted(winners.items())))
        print(f"    answers: " + ", ".join(f"{o} {counts[o]}" for o in self.OUTCOMES)
              + f"; orders refused while placing {self.place_refusals}")
        print(f"    stored: lost wins {lost}, doubled rounds {doubled}, refusals stored "
              f"{refused_but_stored}, unknown outcomes stored {unknown_stored} of "
              f"{counts['unknown']}, orders without their first event {missing_seed}")
        for item, results, events in bad[:5]:
            print(f"    round {item[:12]}: {results} -> {events}")
        unknown = [d for item, results in self.rounds for _, o, d in results if o == "unknown"]
        for detail in sorted(set(unknown))[:8]:
            print(f"    unknown outcome: {detail}")
        wrong = [d for item, results in self.rounds for _, o, d in results if o == "wrong_refusal"]
        for detail in sorted(set(wrong))[:3]:
            print(f"    wrong refusal: {detail}")
        return lost == 0 and doubled == 0 and refused_but_stored == 0 and missing_seed == 0


class RawNats:
    """A plain NATS connection for JetStream API requests that no client library here makes:
    leader step-downs and reads by sequence answered by a stream's leader alone."""

    def __init__(self, address, port, timeout=5.0):
        self.sock = socket.create_connection((address, port), timeout=timeout)
        self.buf = b""
        self.line()  # INFO
        self.sock.sendall(b'CONNECT {"verbose":false,"pedantic":false,"headers":true,'
                          b'"no_responders":true}\r\nPING\r\n')
        while self.line() != b"PONG":
            pass
        self.inbox = "_INBOX." + os.urandom(8).hex()
        self.sock.sendall(f"SUB {self.inbox}.* 1\r\n".encode())
        self.count = 0

    def close(self):
        self.sock.close()

    def line(self):
        while b"\r\n" not in self.buf:
            self.fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise OSError("connection closed")
        self.buf += data

    def take(self, n):
        while len(self.buf) < n + 2:
            self.fill()
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def requests(self, items, timeout=5.0):
        """Sends every (subject, payload) at once; their answers as parsed JSON (None where
        the server answered with a status only, e.g. no responders), in the order asked."""
        replies = {}
        out = []
        for subject, payload in items:
            self.count += 1
            reply = f"{self.inbox}.{self.count}"
            replies[reply] = len(out)
            out.append(None)
            body = payload.encode() if isinstance(payload, str) else payload
            self.sock.sendall(f"PUB {subject} {reply} {len(body)}\r\n".encode() + body + b"\r\n")
        self.sock.settimeout(timeout)
        left = len(items)
        while left:
            parts = self.line().split()
            if not parts:
                continue
            if parts[0] == b"PING":
                self.sock.sendall(b"PONG\r\n")
            elif parts[0] in (b"MSG", b"HMSG"):
                size = int(parts[-1])
                header = int(parts[-2]) if parts[0] == b"HMSG" else 0
                data = self.take(size)
                index = replies.pop(parts[1].decode(), None)
                if index is not None:
                    body = data[header:]
                    out[index] = json.loads(body) if body else None
                    left -= 1
            elif parts[0] == b"-ERR":
                raise OSError(b" ".join(parts).decode())
        return out

    def request(self, subject, payload="", timeout=5.0):
        return self.requests([(subject, payload)], timeout)[0]


def stream_info(raw, stream, timeout=2.0):
    try:
        info = raw.request(f"$JS.API.STREAM.INFO.{stream}", "", timeout)
    except (OSError, socket.timeout):
        return None
    return info if info and "error" not in info else None


def stream_leader(raw, stream):
    info = stream_info(raw, stream)
    return (info or {}).get("cluster", {}).get("leader")


def step_leader_to(raw, stream, name, attempts=30):
    """Steps the stream's leadership down until `name` leads it (the server picks the new
    leader among the current replicas); whether it got there."""
    for _ in range(attempts):
        wait_until(lambda: stream_leader(raw, stream) is not None, 30, 0.2)
        leader = stream_leader(raw, stream)
        if leader == name:
            return True
        try:
            raw.request(f"$JS.API.STREAM.LEADER.STEPDOWN.{stream}", "", 5)
        except (OSError, socket.timeout):
            pass
        wait_until(lambda: stream_leader(raw, stream) not in (None, leader), 30, 0.2)
    return stream_leader(raw, stream) == name


def read_by_sequence(raw, stream, last):
    """{sequence: (subject, data) or None where the leader holds no message} up to `last`,
    each read with a request only the stream's leader answers (not a direct read, which any
    replica may answer). Sequences the leader did not answer for (it may still be taking
    over) are asked again for a while; those never answered are left out."""
    messages = {}
    pending = list(range(1, last + 1))
    for _ in range(20):
        retry = []
        for start in range(0, len(pending), 500):
            seqs = pending[start:start + 500]
            try:
                answers = raw.requests([(f"$JS.API.STREAM.MSG.GET.{stream}",
                                         json.dumps({"seq": q})) for q in seqs], 30)
            except (OSError, socket.timeout):
                answers = [None] * len(seqs)
            for q, answer in zip(seqs, answers):
                message = (answer or {}).get("message")
                if message:
                    messages[q] = (message["subject"], base64.b64decode(message.get("data", "")))
                elif (answer or {}).get("error", {}).get("err_code") == 10037:  # no message
                    messages[q] = None
                else:
                    retry.append(q)
        pending = retry
        if not pending:
            break
        time.sleep(0.5)
    return messages


def check(build, urls, acks):
    hashes = "\n".join(h for _, h in acks) + "\n"
    result = subprocess.run([os.path.join(build, "answers_check"), urls, "feedback", "--events"],
                            input=hashes, capture_output=True, text=True)
    sys.stderr.write(result.stderr)
    return result.returncode == 0, result.stdout.strip()


def fault_run(build, tmp, cluster, seconds, clients, movers=4):
    size = 3 if cluster else 1
    nats = Nats(os.path.join(tmp, "cluster" if cluster else "single"), size)
    hosts = []
    try:
        replicas = 3 if cluster else 1
        hosts = [Host(build, tmp, f"host{i + 1}-{'c' if cluster else 's'}", nats.urls(), replicas,
                      clients) for i in range(2 if cluster else 1)]
        rounds = Rounds(build, nats.urls(), hosts, movers) if cluster else None
        load = Load(hosts, clients)
        time.sleep(seconds / 3)
        killed_at = time.monotonic()
        nats.kill(0)
        time.sleep(seconds / 3 if cluster else 2)
        nats.start(0)
        back_at = time.monotonic()
        ready_at = None
        if not cluster:
            wait_until(lambda: hosts[0].ready(), 10, 0.01)
            ready_at = time.monotonic()
        time.sleep(seconds / 3)
        load.stop()
        if rounds:
            rounds.stop()
        end = time.monotonic()
        load_average = os.getloadavg()
        ok, counts = check(build, nats.urls(), load.acks)
        distinct = len({h for _, h in load.acks})
        name = "three-node cluster, two hosts" if cluster else "single nats-server"
        print(f"{name}: {len(load.acks)} acknowledged ({distinct} distinct), "
              f"{load.failures} refused or failed; {counts}")
        first = load.first_ack_after(back_at)
        if cluster:
            ok &= rounds.check(build, nats.urls())
            writes = sorted([t for t, _ in load.acks] + rounds.wins
                            + [t for t, _ in rounds.placed])
            points = [killed_at] + [t for t in writes if killed_at <= t <= end] + [end]
            print(f"  longest window without an acknowledged write (submission or move), from "
                  f"the kill on: {max(b - a for a, b in zip(points, points[1:])):.2f} s; "
                  f"without an acknowledged submission: {load.longest_gap(killed_at, end):.2f} s")
            print(f"  first acknowledged submission after the node's return: "
                  f"{(first - back_at) if first else float('nan'):.2f} s")
        else:
            print(f"  host ready again {ready_at - back_at:.2f} s and answering submissions again "
                  f"{(first - back_at) if first else float('nan'):.2f} s after the server accepted"
                  f" connections (no host restart)")
        print(f"  load average at the end: {load_average[0]:.2f} {load_average[1]:.2f} "
              f"{load_average[2]:.2f}")
        return ok and distinct == len(load.acks)
    finally:
        for h in hosts:
            h.stop()
        nats.stop()


def rebuild_copies(raw, names, diverged, acked):
    """Removes each diverged copy of EVENTS while a sound copy leads (the cluster then places
    the stream on that node again, copied from the leader), then reads every copy again."""
    sound = [n for n in names if n not in diverged]
    for name in diverged:
        step_leader_to(raw, "EVENTS", sound[0])
        answer = raw.request("$JS.API.STREAM.PEER.REMOVE.EVENTS", json.dumps({"peer": name}), 10)
        print(f"  removed the copy on {name}: {answer}")

        def whole_again():
            info = stream_info(raw, "EVENTS") or {}
            replicas = info.get("cluster", {}).get("replicas", [])
            return len(replicas) == 2 and all(r.get("current") for r in replicas)
        started = time.monotonic()
        if not wait_until(whole_again, 120, 0.5):
            print("  EVENTS did not get its third copy back within 120 s")
            return
        print(f"  three current copies again after {time.monotonic() - started:.1f} s")
    copies = {}
    for name in names:
        if not step_leader_to(raw, "EVENTS", name):
            print(f"  could not make {name} lead EVENTS")
            continue
        last = stream_info(raw, "EVENTS")["state"]["last_seq"]
        copies[name] = read_by_sequence(raw, "EVENTS", last)
        have = {m[0].rsplit(".", 1)[1] for m in copies[name].values()
                if m and m[0].startswith("events.feedback.")}
        print(f"  after the rebuild, {name} leading: acknowledged submissions without their "
              f"event: {len(acked - have)}")
    if len(copies) > 1:
        seqs = set.intersection(*(set(m) for m in copies.values()))
        differing = sum(1 for q in seqs if len({m[q] for m in copies.values()}) > 1)
        print(f"  after the rebuild, sequences that differ: {differing} of {len(seqs)}")


def diverge_run(build, tmp, args):
    nats = Nats(os.path.join(tmp, "diverge"), 3, netns=True)
    hosts = []
    load = None
    ok = True
    try:
        hosts = [Host(build, tmp, f"host{i + 1}-d", nats.urls(), 3, args.clients)
                 for i in range(2)]
        warm_up(hosts)
        raw = RawNats(nats.nodes[0]["address"], nats.nodes[0]["port"])
        names = [n["name"] for n in nats.nodes]
        load = Load(hosts, args.clients)
        time.sleep(5)
        faults = []
        leader = stream_leader(raw, "EVENTS")
        i = names.index(leader)
        start = time.monotonic()
        nats.pause(i, True)
        time.sleep(args.pause)
        nats.pause(i, False)
        faults.append((f"EVENTS leader {leader} paused {args.pause:.0f} s", start,
                       time.monotonic()))
        time.sleep(5)
        wait_until(lambda: stream_leader(raw, "EVENTS") is not None, 30, 0.2)
        leader = stream_leader(raw, "EVENTS")
        i = names.index(leader)
        start = time.monotonic()
        nats.cut(i, True)
        time.sleep(args.partition)
        nats.cut(i, False)
        faults.append((f"EVENTS leader {leader} cut off {args.partition:.0f} s", start,
                       time.monotonic()))
        time.sleep(10)
        load.stop()
        end = time.monotonic()
        acked = {h for _, h in load.acks}
        print(f"diverge: {len(load.acks)} submissions acknowledged ({len(acked)} distinct), "
              f"{load.failures} refused or failed; "
              + subprocess.run(["nats-server", "--version"], capture_output=True,
                               text=True).stdout.strip())
        for name, a, b in faults:
            print(f"  {name}: longest window without an acknowledged submission from then "
                  f"{load.longest_gap(a, min(end, b + 10)):.2f} s")
        # Let every copy catch up before anyone leads from it.
        def current():
            info = stream_info(raw, "EVENTS") or {}
            replicas = info.get("cluster", {}).get("replicas", [])
            return len(replicas) == 2 and all(r.get("current") for r in replicas)
        if not wait_until(current, 60, 0.5):
            print("  replicas of EVENTS not current after 60 s")
        copies = {}
        for name in names:
            if not step_leader_to(raw, "EVENTS", name):
                print(f"  could not make {name} lead EVENTS")
                ok = False
                continue
            info = stream_info(raw, "EVENTS")
            last = info["state"]["last_seq"]
            messages = read_by_sequence(raw, "EVENTS", last)
            copies[name] = messages
            unanswered = last - len(messages)
            have = {m[0].rsplit(".", 1)[1] for m in messages.values()
                    if m and m[0].startswith("events.feedback.")}
            lost = len(acked - have) if unanswered == 0 else None
            ok &= lost == 0
            print(f"  {name} leading: {sum(1 for m in messages.values() if m)} messages up to "
                  f"sequence {last}"
                  + (f", {unanswered} sequences never answered" if unanswered else "")
                  + (f", acknowledged submissions without their event: {lost}"
                     if lost is not None else ""))
        diverged = []
        if len(copies) > 1:
            seqs = set.intersection(*(set(m) for m in copies.values()))
            differing = [q for q in seqs if len({m[q] for m in copies.values()}) > 1]
            ok &= not differing
            print(f"  sequences whose message differs between the copies: {len(differing)} of "
                  f"{len(seqs)} read from every copy")
            # A copy that differs from the other two at some sequence is the diverged one.
            for name, messages in copies.items():
                others = [m for n, m in copies.items() if n != name]
                if any(all(o[q] != messages[q] for o in others) and others[0][q] == others[1][q]
                       for q in differing):
                    diverged.append(name)
        checked_ok, counts = check(build, nats.urls(), load.acks)
        print(f"  with {stream_leader(raw, 'EVENTS')} leading, read as the host reads: {counts}")
        raw.close()
        ok &= checked_ok
        if args.audit:
            started = time.monotonic()
            done = subprocess.run([os.path.join(build, "ventrel-audit"), "--path", QUESTIONS,
                                   "--nats", nats.urls(), "--settle-ms", "0", "--each-leader"],
                                  capture_output=True, text=True)
            print(f"  ventrel-audit --each-leader (exit {done.returncode}, "
                  f"{time.monotonic() - started:.1f} s) {done.stderr.strip()}")
            kinds = {}
            found = {}  # node -> its finding lines
            for line in done.stdout.splitlines():
                node, _, rest = line.partition(" leading: ")
                if rest.startswith("audited "):
                    print(f"    {node} leading: " + rest.split(": ", 1)[1]
                          + "; " + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items())))
                    kinds = {}
                else:
                    kinds[rest.split()[0]] = kinds.get(rest.split()[0], 0) + 1
                    found.setdefault(node, set()).add(rest)
            # What one copy alone shows is that copy's.
            for node, lines in sorted(found.items()):
                others = [found.get(n, set()) for n in names if n != node]
                own = sorted(l for l in lines if not any(l in o for o in others))
                kinds = {}
                for l in own:
                    kinds[l.split()[0]] = kinds.get(l.split()[0], 0) + 1
                print(f"    only with {node} leading: {len(own)} finding(s)"
                      + "".join(f"; {k} {v}" for k, v in sorted(kinds.items())))
        if diverged and args.rebuild:
            raw = RawNats(nats.nodes[0]["address"], nats.nodes[0]["port"])
            rebuild_copies(raw, names, diverged, acked)
            raw.close()
        return ok
    finally:
        if load and load.running:
            load.stop()
        for h in hosts:
            h.stop()
        nats.stop()


def fsync_run(build, tmp, seconds, clients):
    settings = {name: open(f"/proc/sys/vm/{name}").read().strip()
                for name in ("dirty_expire_centisecs", "dirty_writeback_centisecs",
                             "dirty_background_ratio", "dirty_ratio")}
    print(f"kernel {os.uname().release}: " + ", ".join(f"vm.{k} {v}" for k, v in settings.items()))
    for size in (1, 3):
        trace = os.path.join(tmp, f"strace-{size}.log")
        traced = size - 1  # with three nodes, one of them (whichever streams it leads)
        nats = Nats(os.path.join(tmp, f"fsync-{size}"), size, wrap={traced: [
            "strace", "-f", "-tt", "-e", "trace=fsync,fdatasync,write,pwrite64,writev",
            "-o", trace]})
        hosts = []
        try:
            hosts = [Host(build, tmp, f"fsync-host-{size}", nats.urls(), size, clients)]
            warm_up(hosts)
            load = Load(hosts, clients)
            start = time.time()
            time.sleep(seconds)
            load.stop()
            end = time.time()
        finally:
            for h in hosts:
                h.stop()
            # The traced server is strace's child: stop it by its own pid, then strace ends.
            tracer = nats.nodes[traced]["proc"]
            children = open(f"/proc/{tracer.pid}/task/{tracer.pid}/children").read().split()
            for child in children:
                os.kill(int(child), signal.SIGINT)
            nats.stop()
        counts = {}
        syncs = []
        day = time.strftime("%Y-%m-%d ", time.localtime(start))
        for line in open(trace):
            parts = line.split(None, 2)
            if len(parts) < 3 or "(" not in parts[2]:
                continue
            at = time.mktime(time.strptime(day + parts[1].split(".")[0], "%Y-%m-%d %H:%M:%S"))
            at += float("0." + parts[1].split(".")[1])
            if not start <= at <= end:
                continue
            call = parts[2].split("(", 1)[0]
            counts[call] = counts.get(call, 0) + 1
            if call in ("fsync", "fdatasync"):
                syncs.append(at - start)
        writes = sum(counts.get(c, 0) for c in ("write", "pwrite64", "writev"))
        name = "single nats-server" if size == 1 else f"cluster node {traced + 1} of 3 (R3)"
        print(f"{name}: {len(load.acks)} submissions acknowledged in {end - start:.0f} s; "
              f"fsync {counts.get('fsync', 0)}, fdatasync {counts.get('fdatasync', 0)} against "
              f"{writes} writes; syncs at " + ", ".join(f"{t:.1f}" for t in syncs) + " s")


def warm_up(hosts):
    """Submits through each host until one is acknowledged: a new cluster places the buckets'
    replicas on the first submissions."""
    for h in hosts:
        load = Load([h], 1)
        wait_until(lambda: len(load.acks) > 0, 30, 0.05)
        load.stop()


def wrk_rate(hosts, connections, seconds):
    per = max(1, connections // len(hosts))
    procs = [subprocess.Popen(
        ["wrk", "-t1", f"-c{per}", f"-d{seconds}s", "-s", os.path.join(ROOT, "bench", "submit.lua"),
         f"http://127.0.0.1:{h.port}"], stdout=subprocess.PIPE, text=True) for h in hosts]
    total = 0.0
    for p in procs:
        out, _ = p.communicate()
        for line in out.splitlines():
            if line.startswith("Requests/sec:"):
                total += float(line.split()[1])
    return total


def rate_run(build, tmp, seconds, connections):
    single = Nats(os.path.join(tmp, "rate-single"), 1)
    cluster = Nats(os.path.join(tmp, "rate-cluster"), 3)
    hosts = []
    try:
        one = Host(build, tmp, "rate-one", single.urls(), 1, connections)
        two = [Host(build, tmp, f"rate-c{i}", cluster.urls(), 3, connections) for i in range(2)]
        hosts = [one] + two
        warm_up(hosts)
        a1 = wrk_rate([one], connections, seconds)
        b1 = wrk_rate(two, connections, seconds)
        a2 = wrk_rate([one], connections, seconds)
        b2 = wrk_rate(two, connections, seconds)
        print(f"submissions/s, {connections} connections: one host on one server "
              f"{(a1 + a2) / 2:.0f} ({a1:.0f}, {a2:.0f}); two hosts on the three-node cluster "
              f"(R3) {(b1 + b2) / 2:.0f} ({b1:.0f}, {b2:.0f})")
    finally:
        for h in hosts:
            h.stop()
        single.stop()
        cluster.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--movers", type=int, default=4,
                        help="clerks moving the same record at once in each round")
    parser.add_argument("--only", choices=["single", "cluster", "rate", "diverge", "fsync"])
    parser.add_argument("--pause", type=float, default=15,
                        help="diverge: seconds the EVENTS leader is paused")
    parser.add_argument("--partition", type=float, default=20,
                        help="diverge: seconds the EVENTS leader is cut off")
    parser.add_argument("--audit", action="store_true",
                        help="diverge: run ventrel-audit on the store at the end")
    parser.add_argument("--rebuild", action="store_true",
                        help="diverge: remove a diverged copy and read every copy again")
    args = parser.parse_args()
    if args.only == "diverge" and os.environ.get("VENTREL_BENCH_NETNS") != "1":
        # Network namespaces of its own: the nodes' bridge never touches this machine's.
        os.execvpe("unshare", ["unshare", "--net", sys.executable] + sys.argv,
                   dict(os.environ, VENTREL_BENCH_NETNS="1"))
    build = os.path.abspath(args.build)
    tmp = tempfile.mkdtemp(prefix="ventrel-cluster-bench-")
    ok = True
    try:
        if args.only in (None, "single"):
            ok &= fault_run(build, tmp, False, args.seconds, args.clients)
        if args.only in (None, "cluster"):
            ok &= fault_run(build, tmp, True, args.seconds, args.clients, args.movers)
        if args.only in (None, "rate"):
            rate_run(build, tmp, max(5, int(args.seconds / 2)), args.clients)
        if args.only == "diverge":
            ok &= diverge_run(build, tmp, args)
        if args.only == "fsync":
            fsync_run(build, tmp, args.seconds, args.clients)
    finally:
        if ok:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print(f"logs kept in {tmp}", file=sys.stderr)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
