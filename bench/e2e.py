"""End-to-end figures for `make bench`: from process start to the alert
arriving at a real recipient over direct TLS to a private prosody, the process's
CPU time and peak memory, the bare connect + TLS handshake under it, and where
the time of one run goes."""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
import harness  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "25"))


def phases(exe, rundir, env):
    """One run under strace: the time of each step, from the syscalls."""
    if not shutil.which("strace"):
        return []
    log = os.path.join(rundir, "strace.txt")
    subprocess.run(["strace", "-f", "-ttt", "-e", "trace=execve,connect,sendto,write", "-o", log,
                    exe, "phases"], cwd=rundir, env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    events = []
    for line in open(log):
        m = re.match(r"\d+\s+([\d.]+) (\w+)\((\d+)?", line)
        if not m:
            continue
        t, call, fd = float(m.group(1)), m.group(2), m.group(3)
        if call == "execve":
            events.append((t, "process start"))
        elif call == "connect" and "AF_INET" in line:
            events.append((t, "TCP connect"))
        elif call == "sendto" and fd:
            events.append((t, "send %d bytes" % int(re.search(r"\) = (\d+)", line).group(1))
                           if re.search(r"\) = (\d+)", line) else "send"))
    if not events:
        return []
    t0 = events[0][0]
    names = {1: "TLS ClientHello", 2: "TLS Finished", 3: "stream header", 4: "SASL auth",
             5: "second stream header", 6: "bind request", 7: "presence", 8: "alert message"}
    out, sends = [], 0
    for t, what in events:
        if what.startswith("send"):
            sends += 1
            what = "%s (%s)" % (names.get(sends, "write"), what)
        out.append(("%8.2f ms" % ((t - t0) * 1000), what))
    return out


def main(build):
    build = os.path.abspath(build)
    exe_src = os.path.join(build, "nudgewire")
    spawn = os.path.join(build, "spawn_measured")
    tmp = tempfile.mkdtemp(prefix="nudgewire-bench-")
    prosody = receiver = None
    try:
        pki = harness.Pki(tmp)
        prosody = harness.Prosody(tmp, pki, loglevel="error").start()
        receiver = harness.Receiver(prosody.tls_port, "bob@localhost", "bobpw", pki.ca_file)
        exe = harness.install_beside(tmp, harness.ini_for(prosody), exe_src)
        rundir = os.path.dirname(exe)
        env = harness.clean_env(SSL_CERT_FILE=pki.ca_file)

        lat, cpu, rss, wall = [], [], [], []
        for i in range(RUNS):
            body = "bench %d" % i
            t0 = time.time()
            report = os.path.join(tmp, "usage")
            p = subprocess.Popen([spawn, report, exe, body], cwd=rundir, env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            got = receiver.wait_for_messages(i + 1, timeout=10)
            if len(got) != i + 1 or got[-1][1] != body:
                raise SystemExit("alert %d did not arrive: %r" % (i, got[-3:]))
            arrived = receiver.last_event_time
            p.wait()
            with open(report) as f:
                usage = f.read().split()
            wall.append(time.time() - t0)
            utime, stime, maxrss, status = float(usage[0]), float(usage[1]), int(usage[2]), int(usage[3])
            if status != 0:
                raise SystemExit("run %d ended with %d" % (i, status))
            lat.append((arrived - t0) * 1000)
            cpu.append(utime + stime)
            rss.append(maxrss / 1024)

        floor = subprocess.run([os.path.join(build, "bench_tls_floor"), str(prosody.tls_port), "localhost",
                                str(RUNS)], env=env, stdout=subprocess.PIPE, check=True, text=True)
        fmed, fmin, fmax = (float(x) for x in floor.stdout.split())

        def row(name, vals, unit, goal=""):
            print("| %-44s | %8.2f | %8.2f | %8.2f | %-4s | %-10s |" % (
                name, statistics.median(vals), min(vals), max(vals), unit, goal))

        print("\nend to end, %d runs over direct TLS to a local prosody\n" % RUNS)
        print("| %-44s | %8s | %8s | %8s | %-4s | %-10s |" % ("figure", "median", "min", "max", "unit", "goal"))
        print("|%s|%s|%s|%s|%s|%s|" % ("-" * 46, "-" * 10, "-" * 10, "-" * 10, "-" * 6, "-" * 12))
        row("process start -> alert at the recipient", lat, "ms", "< 15")
        row("bare TCP connect + TLS handshake (floor)", [fmed, fmin, fmax], "ms")
        row("process CPU time, user + sys", cpu, "ms", "< 10")
        row("process peak RSS", rss, "MiB", "< 6")
        row("process wall time (includes the 1 s window)", [w * 1000 for w in wall], "ms")
        ph = phases(exe, rundir, env)
        if ph:
            print("\nwhere the time of one run goes (under strace, which slows it down):\n")
            for t, what in ph:
                print("  %s  %s" % (t, what))
        return 0
    finally:
        if receiver:
            receiver.stop()
        if prosody:
            prosody.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
