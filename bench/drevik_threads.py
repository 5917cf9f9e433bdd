#!/usr/bin/env python3
"""drevik_threads.py BUILD_DIR [RUNS] [BEFORE_DREVIK]: runs `drevik --path` on a generated
10,000-document site, RUNS times each setting (default 15), all settings taking turns, beside
the lean single-threaded libyaml floor (yaml_floor):
  - unpinned at `--threads` 2, 8 and 15 (more than the machine's cores are not skipped);
  - pinned with `taskset -c 0-(N-1)` to N = 2, 4, 8 and 15 cores (those the machine has), at
    its default thread count, which should follow the cores it may run on.
It reports per setting the fastest, median and slowest wall time, the slowest over the
fastest, the median over the floor's median, the medians of CPU time and context switches
(voluntary + involuntary), and how many cores the rest of the machine kept busy meanwhile
(from /proc/stat), in the median run and in the slowest, to tell a slow run of drevik's
own from one that waited for cores others held, and the spread over the quiet runs alone. With BEFORE_DREVIK, that binary takes its
turns too, for a before/after comparison in one run."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
THREADS = (2, 8, 15)
CORES = (2, 4, 8, 15)
QUIET = 2.0  # cores others may keep busy during a run that counts as quiet


def busy_seconds():
    """CPU time the whole machine has spent busy so far (all cores, from /proc/stat)."""
    with open("/proc/stat") as stat:
        fields = [int(v) for v in stat.readline().split()[1:]]
    idle = fields[3] + fields[4]  # idle, iowait
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def run(argv):
    """Wall time, CPU time and context switches (voluntary, involuntary) of one run, and the
    cores the rest of the machine kept busy meanwhile, on average."""
    busy = busy_seconds()
    start = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=[
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    busy = busy_seconds() - busy
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv}: exit status {os.waitstatus_to_exitcode(status)}")
    cpu = usage.ru_utime + usage.ru_stime
    return {"wall": elapsed, "cpu": cpu, "waits": usage.ru_nvcsw, "preempts": usage.ru_nivcsw,
            "others": max(0.0, busy - cpu) / elapsed}


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    before = sys.argv[3] if len(sys.argv) > 3 else None
    binaries = {"after": os.path.join(build, "drevik")}
    if before:
        binaries["before"] = before
    cores = [c for c in CORES if c <= os.cpu_count()]
    with tempfile.TemporaryDirectory(prefix="ventrel-threads-") as root:
        subprocess.run([sys.executable, os.path.join(HERE, "gen_site.py"), root], check=True)
        questions = os.path.join(root, "questions")
        commands = {("floor", "", "1 thread"): [os.path.join(build, "yaml_floor"), questions]}
        for b, path in binaries.items():
            for t in THREADS:
                commands[(b, "any", f"{t} threads")] = [path, "--path", questions, "--threads",
                                                        str(t)]
            for c in cores:
                commands[(b, str(c), "default")] = ["taskset", "-c", f"0-{c - 1}", path, "--path",
                                                    questions]
        settings = list(commands)
        results = {s: [] for s in settings}
        for s in settings:  # warm the page cache once
            run(commands[s])
        load_before = os.getloadavg()[0]
        for r in range(runs):
            order = settings[r % len(settings):] + settings[:r % len(settings)]
            for s in order:
                results[s].append(run(commands[s]))
        print(f"{os.cpu_count()} cores, {runs} runs per setting, taking turns; load average "
              f"{load_before:.2f} before, {os.getloadavg()[0]:.2f} after")
        floor = statistics.median(r["wall"] for r in results[settings[0]])
        print(f"{'build':>7} {'cores':>5} {'threads':>10} {'fastest':>9} {'median':>9} "
              f"{'slowest':>9} {'slow/fast':>9} {'/floor':>6} {'cpu':>8} {'waits':>6} "
              f"{'preempts':>8} {'others':>6} {'at slowest':>10} {'quiet slow/fast':>15}")
        for s in settings:
            b, c, t = s
            rows = results[s]
            times = [r["wall"] for r in rows]
            median = {k: statistics.median(r[k] for r in rows)
                      for k in ("cpu", "waits", "preempts", "others")}
            slowest = max(rows, key=lambda r: r["wall"])
            quiet = [r["wall"] for r in rows if r["others"] <= QUIET]
            quiet_spread = f"{max(quiet) / min(quiet):.2f} ({len(quiet)})" if quiet else "-"
            print(f"{b:>7} {c:>5} {t:>10} {min(times) * 1000:7.1f}ms "
                  f"{statistics.median(times) * 1000:7.1f}ms {max(times) * 1000:7.1f}ms "
                  f"{max(times) / min(times):9.2f} {statistics.median(times) / floor:6.2f} "
                  f"{median['cpu'] * 1000:6.0f}ms {median['waits']:6.0f} {median['preempts']:8.0f} "
                  f"{median['others']:6.1f} {slowest['others']:10.1f} {quiet_spread:>15}")
        print("cpu: user + system time of the run; others: cores the rest of the machine kept "
              "busy meanwhile (median; then during the slowest run); quiet: the spread over the "
              f"runs while others kept at most {QUIET:g} cores busy (how many runs)")

if __name__ == "__main__":
    main()
