#!/usr/bin/env python3
"""check_speed.py BUILD_DIR [ROUNDS] [BEFORE_BUILD_DIR]: times `drevik --path` on a
generated 10,000-document site beside the lean single-threaded libyaml floor
(yaml_floor), in alternating runs, and reports wall times (minimum and median), the
ratios, and drevik's peak resident memory against the content's bytes. `drevik
--threads 1` runs in the same rotation, for the gain of parsing on all cores, and `drevik
--format json --all` beside the plain run; with
BEFORE_BUILD_DIR, that build's drevik runs in it too, for a before/after comparison.
Peak memory is measured by /usr/bin/time, whose own small footprint is what a child
inherits before exec (a child forked from Python would report Python's)."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(argv):
    with tempfile.NamedTemporaryFile(prefix="ventrel-rss-") as rss:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-o", rss.name, "-f", "%M"] + argv,
                              capture_output=True, check=False)
        elapsed = time.perf_counter() - start
        peak_kib = int(open(rss.name).read().split()[-1])
    return elapsed, peak_kib * 1024, proc.stdout.decode(), proc.stderr.decode()


def content_bytes(questions):
    total = 0
    for dirpath, _, names in os.walk(questions):
        total += sum(os.path.getsize(os.path.join(dirpath, n)) for n in names if n.endswith(".yaml"))
    return total


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    before = sys.argv[3] if len(sys.argv) > 3 else None
    with tempfile.TemporaryDirectory(prefix="ventrel-check-speed-") as root:
        subprocess.run([sys.executable, os.path.join(HERE, "gen_site.py"), root], check=True)
        questions = os.path.join(root, "questions")
        size = content_bytes(questions)
        commands = {
            "floor": [os.path.join(build, "yaml_floor"), questions],
            "drevik": [os.path.join(build, "drevik"), "--path", questions],
            "drevik-1-thread": [os.path.join(build, "drevik"), "--path", questions, "--threads", "1"],
            "drevik-json-all": [os.path.join(build, "drevik"), "--path", questions, "--format", "json",
                                "--all"],
        }
        if before:
            commands["before"] = [os.path.join(before, "drevik"), "--path", questions]
            commands["before-1-thread"] = [os.path.join(before, "drevik"), "--path", questions,
                                           "--threads", "1"]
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
        print(f"content: {size / 1e6:.1f} MB; {rounds} alternating rounds; "
              f"load average {os.getloadavg()[0]:.2f}")
        for name in commands:
            print(f"{name:16} min {min(times[name]) * 1000:7.0f} ms  median "
                  f"{statistics.median(times[name]) * 1000:7.0f} ms  peak RSS {rss[name] / 1e6:6.1f} MB "
                  f"({rss[name] / size:.2f}x content)")
        for name in [n for n in commands if n != "floor"]:
            print(f"{name} / floor: {min(times[name]) / min(times['floor']):.2f}x (minimums), "
                  f"{statistics.median(times[name]) / statistics.median(times['floor']):.2f}x (medians)")
        print(f"drevik-json-all / drevik: "
              f"{min(times['drevik-json-all']) / min(times['drevik']):.2f}x (minimums), "
              f"{statistics.median(times['drevik-json-all']) / statistics.median(times['drevik']):.2f}x "
              f"(medians)")


if __name__ == "__main__":
    main()
