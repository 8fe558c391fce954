"""make demo: a private prosody on loopback, an alert from alice to bob, and
bob's client showing it arrive.

The demo server stays up afterwards, with bob still logged in, so that the
command it prints can be repeated by hand; `make demo-stop` stops it. Only
processes that the demo started are ever stopped: their pids are kept in
build/demo/pids."""

import os
import shlex
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import harness  # noqa: E402

DEMO_DIR = os.path.abspath(os.path.join(HERE, "..", "build", "demo"))
PIDS = os.path.join(DEMO_DIR, "pids")


def stop():
    """Stops what an earlier demo left running, and only that."""
    try:
        with open(PIDS) as f:
            pids = [int(p) for p in f.read().split()]
    except OSError:
        pids = []
    def ours(pid):
        # A pid may have been reused since (a reboot): only a process whose
        # command line names the demo's directory is the demo's, and one that
        # has ended (a zombie its parent has not reaped yet) is not running.
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmdline = f.read()
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rpartition(")")[2].split()[0]
        except (OSError, IndexError):
            return False
        return DEMO_DIR.encode() in cmdline and state not in ("Z", "X")

    running = [pid for pid in pids if ours(pid)]
    for pid in running:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    # Nothing is left running once this returns: a process that has not
    # ended within five seconds of its SIGTERM is killed.
    end = time.monotonic() + 5
    while running and time.monotonic() < end:
        time.sleep(0.05)
        running = [pid for pid in running if ours(pid)]
    for pid in running:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    shutil.rmtree(DEMO_DIR, ignore_errors=True)
    return len(pids)


def main(binary):
    stop()
    os.makedirs(DEMO_DIR)
    started = []
    ok = False
    try:
        pki = harness.Pki(DEMO_DIR)
        prosody = harness.Prosody(DEMO_DIR, pki).start()
        started.append(prosody.proc.pid)
        print("prosody running on 127.0.0.1: STARTTLS port %d, direct TLS port %d"
              % (prosody.starttls_port, prosody.tls_port))
        # bob's client writes what it receives to a file, so that it can stay
        # online after this script has ended.
        received = os.path.join(DEMO_DIR, "bob-received.log")
        with open(received, "wb") as log:
            bob = subprocess.Popen(
                [harness.PYTHON, os.path.join(HERE, "..", "tests", "integration", "receiver.py"),
                 "--port", str(prosody.tls_port), "--jid", "bob@localhost", "--password", "bobpw",
                 "--ca", pki.ca_file, "--direct-tls"],
                stdout=log, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, start_new_session=True)
        started.append(bob.pid)
        with open(PIDS, "w") as f:
            f.write(" ".join(map(str, started)) + "\n")
        if not wait_for(received, '"event": "ready"', 20):
            print("FAILED: bob's client did not log in")
            return 1
        print("bob@localhost is online (python3-slixmpp)")

        ini = harness.ini_for(prosody)
        exe = harness.install_beside(DEMO_DIR, ini, binary)
        rundir = os.path.dirname(exe)
        print("\n%s/nudgewire.ini:\n%s" % (rundir, "".join("  " + l + "\n" for l in ini.splitlines()
                                                             if not l.startswith("password"))
                                         + "  password = ********"))
        text = "disk /var is 97%% full on db1 <at> %s & more" % time.strftime("%H:%M:%S")
        env = harness.clean_env(SSL_CERT_FILE=pki.ca_file)
        # The whole command, so that it can be repeated by hand: the private
        # CA comes from SSL_CERT_FILE.
        command = "SSL_CERT_FILE=%s %s %s" % (shlex.quote(pki.ca_file), shlex.quote(exe), shlex.quote(text))
        print("\n$ %s" % command)
        start = time.monotonic()
        res = subprocess.run([exe, text], env=env, cwd=rundir, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=60)
        took = time.monotonic() - start
        sys.stdout.write(res.stdout.decode(errors="replace"))
        sys.stderr.write(res.stderr.decode(errors="replace"))
        print("exit status %d after %.3f s" % (res.returncode, took))
        body = wait_for(received, '"event": "message"', 10)
        if not body:
            print("FAILED: bob received nothing")
            return 1
        import json
        got = json.loads(body)
        print("\nbob's client received from %s:\n  %s" % (got["from"], got["body"]))
        if got["body"] != text or res.returncode != 0:
            print("FAILED: unexpected result")
            return 1
        print("\ndemo OK\n\nThe demo server is still up. Send another alert by hand:\n  %s\n"
              "and see what bob receives:\n  tail -f %s\nStop the demo server again with:\n  make demo-stop"
              % (command.replace(shlex.quote(text), "'your text'"), received))
        ok = True
        return 0
    except KeyboardInterrupt:
        print("\ninterrupted")
        return 130
    finally:
        if not ok:
            stop()


def wait_for(path, marker, timeout):
    """The first line of `path` that holds `marker`, waiting up to `timeout` s."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(path, errors="replace") as f:
                for line in f:
                    if marker in line:
                        return line
        except OSError:
            pass
        time.sleep(0.1)
    return None


def _interrupted(*_):
    raise KeyboardInterrupt


if __name__ == "__main__":
    if sys.argv[1:] == ["--stop"]:
        n = stop()
        print("demo server stopped" if n else "no demo server was running")
        sys.exit(0)
    signal.signal(signal.SIGTERM, _interrupted)
    signal.signal(signal.SIGHUP, _interrupted)
    sys.exit(main(sys.argv[1]))
