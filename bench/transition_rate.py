#!/usr/bin/env python3
# Round trips of /api/self_transition_answer beside /api/submit_answer from one sequential client:
# starts a nats-server and ventrel-server on free loopback ports with the example site, submits N
# answers to /volunteer, then moves each out of "open" with its e-mail.
#   bench/transition_rate.py build/release [N]
import json, shutil, socket, subprocess, sys, tempfile, time, urllib.parse, http.client
build = sys.argv[1]; n = int(sys.argv[2]) if len(sys.argv) > 2 else 300
def free():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
np, hp = free(), free()
store = tempfile.mkdtemp()
nats = subprocess.Popen(["nats-server", "-js", "-a", "127.0.0.1", "-p", str(np), "-sd", store], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(0.5)
host = subprocess.Popen([build + "/ventrel-server", "--path", "examples/site/questions", "--nats", f"nats://127.0.0.1:{np}", "--listen", f"127.0.0.1:{hp}"], stderr=subprocess.DEVNULL)
try:
    for _ in range(100):
        try:
            c = http.client.HTTPConnection("127.0.0.1", hp); c.request("GET", "/readyz")
            if c.getresponse().status == 200: break
        except OSError: pass
        time.sleep(0.1)
    conn = http.client.HTTPConnection("127.0.0.1", hp)
    def post(path, form):
        conn.request("POST", path, urllib.parse.urlencode(form), {"Content-Type": "application/x-www-form-urlencoded"})
        r = conn.getresponse(); body = r.read(); assert r.status == 200, body; return body
    ids = []
    t = time.perf_counter()
    for i in range(n):
        ids.append(json.loads(post("/api/submit_answer", {"question_id": "/volunteer", "alternative": "Sign me up", "responses_json": json.dumps({"email": f"v{i}@example.org"})}))["chain_hash"])
    ts = time.perf_counter() - t
    t = time.perf_counter()
    for i, id_ in enumerate(ids):
        post("/api/self_transition_answer", {"question_id": "/volunteer", "alternative": "Sign me up", "item_id": id_, "email": f"v{i}@example.org"})
    tm = time.perf_counter() - t
    print(f"{n} submissions: {n/ts:.0f}/s ({1000*ts/n:.2f} ms each); {n} self transitions: {n/tm:.0f}/s ({1000*tm/n:.2f} ms each); ratio {ts/tm:.2f}")
finally:
    host.terminate(); host.wait(); nats.send_signal(2); nats.wait(); shutil.rmtree(store, ignore_errors=True)
