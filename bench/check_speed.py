#!/usr/bin/env python3
"""check_speed.py BUILD_DIR [ROUNDS]: times `drevik --path` on a generated
10,000-document site beside the lean single-threaded libyaml floor (yaml_floor), in
alternating runs, and reports wall times (minimum and median), the ratios, and
drevik's peak resident memory against the content's bytes. `drevik --threads 1` runs
in the same rotation, for the gain of parsing on all cores."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(argv):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, _, rusage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    out, err = proc.communicate()
    return elapsed, rusage.ru_maxrss * 1024, out.decode(), err.decode()


def content_bytes(questions):
    total = 0
    for dirpath, _, names in os.walk(questions):
        total += sum(os.path.getsize(os.path.join(dirpath, n)) for n in names if n.endswith(".yaml"))
    return total


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    with tempfile.TemporaryDirectory(prefix="ventrel-check-speed-") as root:
        subprocess.run([sys.executable, os.path.join(HERE, "gen_site.py"), root], check=True)
        questions = os.path.join(root, "questions")
        size = content_bytes(questions)
        commands = {
            "floor": [os.path.join(build, "yaml_floor"), questions],
            "drevik": [os.path.join(build, "drevik"), "--path", questions],
            "drevik-1-thread": [os.path.join(build, "drevik"), "--path", questions, "--threads", "1"],
        }
        times = {name: [] for name in commands}
        rss = {name: 0 for name in commands}
        for name, argv in commands.items():  # warm the page cache once
            _, _, out, err = run(argv)
            print(f"{name}: {out.strip() or err.strip()}")
        for _ in range(rounds):
            for name, argv in commands.items():
                elapsed, peak, _, _ = run(argv)
                times[name].append(elapsed)
                rss[name] = max(rss[name], peak)
        print(f"content: {size / 1e6:.1f} MB; {rounds} alternating rounds")
        for name in commands:
            print(f"{name:16} min {min(times[name]) * 1000:7.0f} ms  median "
                  f"{statistics.median(times[name]) * 1000:7.0f} ms  peak RSS {rss[name] / 1e6:6.1f} MB "
                  f"({rss[name] / size:.2f}x content)")
        for name in ("drevik", "drevik-1-thread"):
            print(f"{name} / floor: {min(times[name]) / min(times['floor']):.2f}x (minimums), "
                  f"{statistics.median(times[name]) / statistics.median(times['floor']):.2f}x (medians)")


if __name__ == "__main__":
    main()
