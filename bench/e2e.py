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


def measure(spawn, exe, rundir, env, receiver, tmp, body, count):
    """One run: latency to the recipient, CPU time, peak RSS, wall time."""
    t0 = time.time()
    report = os.path.join(tmp, "usage")
    p = subprocess.Popen([spawn, report, exe, body], cwd=rundir, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    got = receiver.wait_for_messages(count, timeout=10)
    if len(got) != count or got[-1][1] != body:
        raise SystemExit("alert %r did not arrive: %r" % (body, got[-3:]))
    arrived = receiver.last_event_time
    p.wait()
    wall = time.time() - t0
    with open(report) as f:
        utime, stime, maxrss, status = f.read().split()
    if int(status) != 0:
        raise SystemExit("run %r ended with %s" % (body, status))
    return (arrived - t0) * 1000, float(utime) + float(stime), int(maxrss) / 1024, wall * 1000


def scram_login(spawn, exe, tmp, plain_cpu):
    """The same runs against a prosody that offers no PLAIN, so that the
    program logs in with SCRAM-SHA-1 (at prosody's iteration count): its CPU
    time next to that of the PLAIN logins above."""
    prosody = receiver = None
    try:
        pki = harness.Pki(tmp, name="nudgewire bench SCRAM CA")
        prosody = harness.Prosody(os.path.join(tmp, "scram"), pki, loglevel="error",
                                  extra_config='disable_sasl_mechanisms = { "PLAIN" }').start()
        receiver = harness.Receiver(prosody.tls_port, "bob@localhost", "bobpw", pki.ca_file)
        env = harness.clean_env(SSL_CERT_FILE=pki.ca_file)
        scram_exe = harness.install_beside(tmp, harness.ini_for(prosody), exe)
        cpu = [measure(spawn, scram_exe, os.path.dirname(scram_exe), env, receiver, tmp, "bench scram %d" % i,
                       i + 1)[1] for i in range(RUNS)]
        print("\nprocess CPU time of one run (user + sys) by login, median (min-max) of %d runs each:\n" % RUNS)
        for label, vals in (("PLAIN (runs above)", plain_cpu), ("SCRAM-SHA-1, prosody without PLAIN", cpu)):
            print("  %-36s %6.2f ms (%.2f-%.2f)" % (label, statistics.median(vals), min(vals), max(vals)))
    finally:
        if receiver:
            receiver.stop()
        if prosody:
            prosody.stop()


def room_alerts(spawn, exe, tmp, chat_latency):
    """Alerts into a group chat room on the same kind of prosody: from
    process start to the alert in the room (as an occupant sees it), next to
    the chat alerts above. A room alert asks the room what it is and joins it
    before it posts."""
    prosody = occupant = owner = None
    try:
        pki = harness.Pki(tmp, name="nudgewire bench room CA")
        prosody = harness.Prosody(os.path.join(tmp, "rooms"), pki, loglevel="error", room_owner="owner").start()
        service = harness.room_service("localhost")
        owner = harness.RoomOwner(prosody.tls_port, "owner@localhost", harness.ROOM_OWNER_PASSWORD, pki.ca_file,
                                  service)
        owner.create(harness.Room("bench"))
        room = owner.jid_of("bench")
        occupant = harness.Receiver(prosody.tls_port, "bob@localhost", "bobpw", pki.ca_file, join=[room + "/bob"])
        env = harness.clean_env(SSL_CERT_FILE=pki.ca_file)
        room_exe = harness.install_beside(tmp, harness.ini_for(prosody, dest=None), exe)
        latency, wall = [], []
        for i in range(RUNS):
            body = "bench room %d" % i
            t0 = time.time()
            res = subprocess.run([room_exe, "xmpp:%s?join" % room, body], cwd=os.path.dirname(room_exe), env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
            if res.returncode != 0:
                raise SystemExit("room alert %r ended with %d: %r" % (body, res.returncode, res.stdout))
            wall.append((time.time() - t0) * 1000)
            got = [e for e in occupant.wait_for_groupchat(i + 1, timeout=10) if e["body"] == body]
            if not got:
                raise SystemExit("room alert %r did not arrive" % body)
            latency.append((got[0]["t"] - t0) * 1000)
        med, chat = statistics.median(latency), statistics.median(chat_latency)
        print("\nalerts into a group chat room, %d runs, median (min-max):\n" % RUNS)
        print("  process start -> alert in the room    %7.2f ms (%.2f-%.2f)" % (med, min(latency), max(latency)))
        print("  process start -> chat alert (above)   %7.2f ms" % chat)
        print("  room / chat                           %7.2f" % (med / chat))
        print("  process wall time (ends once the room has taken it) %.2f ms" % statistics.median(wall))
    finally:
        for p in (occupant, owner, prosody):
            if p:
                p.stop()


def main(build, baseline=None):
    """Figures of the build's program; with a baseline build, of both side by
    side, their runs taken in turns against the same server."""
    build = os.path.abspath(build)
    spawn = os.path.join(build, "spawn_measured")
    programs = [("this build", os.path.join(build, "nudgewire"))]
    if baseline:
        programs.append(("baseline", os.path.join(os.path.abspath(baseline), "nudgewire")))
    tmp = tempfile.mkdtemp(prefix="nudgewire-bench-")
    prosody = receiver = None
    try:
        pki = harness.Pki(tmp)
        prosody = harness.Prosody(tmp, pki, loglevel="error").start()
        receiver = harness.Receiver(prosody.tls_port, "bob@localhost", "bobpw", pki.ca_file)
        env = harness.clean_env(SSL_CERT_FILE=pki.ca_file)
        exes = [(name, harness.install_beside(tmp, harness.ini_for(prosody), src)) for name, src in programs]

        figures = {name: ([], [], [], []) for name, _ in exes}
        count = 0
        for i in range(RUNS):
            for name, exe in exes:
                count += 1
                for series, value in zip(figures[name], measure(spawn, exe, os.path.dirname(exe), env, receiver,
                                                                 tmp, "bench %s %d" % (name, i), count)):
                    series.append(value)

        floor = subprocess.run([os.path.join(build, "bench_tls_floor"), str(prosody.tls_port), "localhost",
                                str(RUNS)], env=env, stdout=subprocess.PIPE, check=True, text=True)
        fmed, fmin, fmax = (float(x) for x in floor.stdout.split())

        names = [name for name, _ in exes]
        print("\nend to end, %d runs %sover direct TLS to a local prosody\n"
              % (RUNS, "of each program, in turns, " if baseline else ""))
        head = "| %-44s |" % "figure" + "".join(" %-26s |" % n for n in names) + " unit |"
        print(head)
        print("|" + "-" * 46 + "|" + "".join("-" * 28 + "|" for _ in names) + "------|")

        def row(label, index, unit):
            cells = ""
            for n in names:
                vals = figures[n][index]
                cells += " %8.2f (%6.2f-%7.2f) |" % (statistics.median(vals), min(vals), max(vals))
            print("| %-44s |%s %-4s |" % (label, cells, unit))

        row("process start -> alert at the recipient", 0, "ms")
        row("process CPU time, user + sys", 1, "ms")
        row("process peak RSS", 2, "MiB")
        row("process wall time (includes the 1 s window)", 3, "ms")
        print("\nmedian (min-max); bare TCP connect + TLS handshake (floor): %.2f ms (%.2f-%.2f)" % (fmed, fmin, fmax))
        scram_login(spawn, exes[0][1], tmp, figures[names[0]][1])
        room_alerts(spawn, exes[0][1], tmp, figures[names[0]][0])
        ph = phases(exes[0][1], os.path.dirname(exes[0][1]), env)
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
    sys.exit(main(*sys.argv[1:3]))
