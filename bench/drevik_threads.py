#!/usr/bin/env python3
"""drevik_threads.py BUILD_DIR [RUNS] [BEFORE_DREVIK]: runs `drevik --path` on a generated
10,000-document site at 2, 8 and 15 threads (more than the machine's cores are not
skipped), RUNS times each (default 15), all settings taking turns, and reports per thread
count the fastest, median and slowest wall time, the slowest over the fastest, and the
median of context switches (voluntary + involuntary, from /usr/bin/time). With
BEFORE_DREVIK, that binary takes its turns too, for a before/after comparison in one run."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
THREADS = (2, 8, 15)


def run(argv):
    with tempfile.NamedTemporaryFile(prefix="ventrel-cs-") as out:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-o", out.name, "-f", "%w %c"] + argv,
                              capture_output=True, check=False)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit(f"{argv}: {proc.stderr.decode()}")
        voluntary, involuntary = open(out.name).read().split()[-2:]
    return elapsed, (int(voluntary), int(involuntary))


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    before = sys.argv[3] if len(sys.argv) > 3 else None
    binaries = {"after": os.path.join(build, "drevik")}
    if before:
        binaries["before"] = before
    with tempfile.TemporaryDirectory(prefix="ventrel-threads-") as root:
        subprocess.run([sys.executable, os.path.join(HERE, "gen_site.py"), root], check=True)
        questions = os.path.join(root, "questions")
        settings = [(b, t) for b in binaries for t in THREADS]
        results = {s: [] for s in settings}
        for b, t in settings:  # warm the page cache once
            run([binaries[b], "--path", questions, "--threads", str(t)])
        for r in range(runs):
            order = settings[r % len(settings):] + settings[:r % len(settings)]
            for b, t in order:
                results[(b, t)].append(run([binaries[b], "--path", questions, "--threads", str(t)]))
        print(f"{os.cpu_count()} cores, {runs} runs per setting, taking turns; load average "
              f"{os.getloadavg()[0]:.2f}")
        print(f"{'build':>7} {'threads':>7} {'fastest':>9} {'median':>9} {'slowest':>9} "
              f"{'slow/fast':>9} {'waits':>7} {'preempts':>8}")
        for b, t in settings:
            times = [e for e, _ in results[(b, t)]]
            waits = statistics.median(c[0] for _, c in results[(b, t)])
            preempts = statistics.median(c[1] for _, c in results[(b, t)])
            print(f"{b:>7} {t:7d} {min(times) * 1000:7.1f}ms {statistics.median(times) * 1000:7.1f}ms "
                  f"{max(times) * 1000:7.1f}ms {max(times) / min(times):9.2f} {waits:7.0f} "
                  f"{preempts:8.0f}")


if __name__ == "__main__":
    main()
