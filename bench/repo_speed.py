#!/usr/bin/env python3
"""repo_speed.py BUILD_DIR [DELAY_MS] [ROUNDS]: serves a generated site of 1,000
documents through the stand-in Gitea (gitea_serve) with DELAY_MS (5 by default) added
to every answer, and times `drevik --repo` fetching one file at a time beside the
default of 8 at once, in alternating runs."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    build = sys.argv[1]
    delay = sys.argv[2] if len(sys.argv) > 2 else "5"
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with tempfile.TemporaryDirectory(prefix="ventrel-repo-speed-") as root:
        # 200 directories of 4 pages and a dynamic page: 1,000 documents.
        subprocess.run([sys.executable, os.path.join(HERE, "gen_site.py"), root, "4"], check=True)
        server = subprocess.Popen([os.path.join(build, "gitea_serve"), root, delay],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            url = server.stdout.readline().strip()
            times = {"1": [], "8": []}
            for _ in range(rounds):
                for fetches in times:
                    start = time.perf_counter()
                    r = subprocess.run([os.path.join(build, "drevik"), "--repo", url,
                                        "--fetches", fetches], capture_output=True, text=True)
                    times[fetches].append(time.perf_counter() - start)
                    if r.returncode != 0:
                        print(r.stdout, r.stderr)
            print(f"{delay} ms per answer, {rounds} alternating rounds: {r.stdout.strip()}")
            for fetches, t in times.items():
                print(f"--fetches {fetches}: min {min(t):.2f} s  median {statistics.median(t):.2f} s")
            print(f"speed-up: {min(times['1']) / min(times['8']):.1f}x (minimums)")
        finally:
            server.stdin.close()
            server.wait()


if __name__ == "__main__":
    main()
