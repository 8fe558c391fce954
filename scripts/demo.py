"""make demo: a private prosody on loopback, an alert from alice to bob, and
bob's client showing it arrive. Everything started here is stopped again, also
on failure or Ctrl-C."""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
import harness  # noqa: E402


def main(binary):
    tmp = tempfile.mkdtemp(prefix="nudgewire-demo-")
    prosody = receiver = None
    try:
        pki = harness.Pki(tmp)
        prosody = harness.Prosody(tmp, pki).start()
        print("prosody running on 127.0.0.1: STARTTLS port %d, direct TLS port %d"
              % (prosody.starttls_port, prosody.tls_port))
        receiver = harness.Receiver(prosody.tls_port, "bob@localhost", "bobpw", pki.ca_file)
        print("bob@localhost is online (python3-slixmpp)")

        ini = harness.ini_for(prosody)
        exe = harness.install_beside(tmp, ini, binary)
        rundir = os.path.dirname(exe)
        print("\n%s/nudgewire.ini:\n%s" % (rundir, "".join("  " + l + "\n" for l in ini.splitlines()
                                                             if not l.startswith("password"))
                                         + "  password = ********"))
        text = "disk /var is 97%% full on db1 <at> %s & more" % time.strftime("%H:%M:%S")
        env = harness.clean_env(SSL_CERT_FILE=pki.ca_file)
        print("\n$ %s '%s'" % (exe, text))
        start = time.monotonic()
        import subprocess
        res = subprocess.run([exe, text], env=env, cwd=rundir, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=60)
        took = time.monotonic() - start
        sys.stdout.write(res.stdout.decode(errors="replace"))
        sys.stderr.write(res.stderr.decode(errors="replace"))
        print("exit status %d after %.3f s" % (res.returncode, took))
        got = receiver.wait_for_messages(1, timeout=10)
        if not got:
            print("FAILED: bob received nothing")
            return 1
        sender, body = got[0]
        print("\nbob's client received from %s:\n  %s" % (sender, body))
        if body != text or res.returncode != 0:
            print("FAILED: unexpected result")
            return 1
        print("\ndemo OK")
        return 0
    except KeyboardInterrupt:
        print("\ninterrupted")
        return 130
    finally:
        if receiver:
            receiver.stop()
        if prosody:
            prosody.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def _interrupted(*_):
    raise KeyboardInterrupt


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, _interrupted)
    signal.signal(signal.SIGHUP, _interrupted)
    sys.exit(main(sys.argv[1]))
