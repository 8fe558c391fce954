#!/usr/bin/env bash
# Run as root right after `apt-get install -y ./build/nudgewire_*.deb`, or as
# the package's autopkgtest (debian/tests/control): the installed package
# delivers a real alert. A private prosody on loopback (from
# tests/integration/harness.py) gets an account; its settings go into
# /etc/nudgewire/nudgewire.ini for the run, and the file is put back as it
# was afterwards. The alert is sent by /usr/bin/nudgewire found through PATH,
# from a directory that holds a nudgewire.ini of its own, which must not be
# read. Exits non-zero unless the alert arrives.
set -euo pipefail
cd "$(dirname "$0")/.."
conf=/etc/nudgewire/nudgewire.ini
fail() { echo "deb-delivery-test: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "deb-delivery-test: run as root (it writes $conf)" >&2; exit 2; }
# Under autopkgtest the test's Depends bring the servers in.
[ -n "${AUTOPKGTEST_TMP:-}" ] || bash scripts/install-deps.sh test

dpkg-query -W -f='${Conffiles}\n' nudgewire | grep -q "^ $conf " || fail "$conf is not a conffile"
[ "$(stat -c %a "$conf")" = 640 ] || fail "$conf has mode $(stat -c %a "$conf"), not 640"
[ "$(readlink /usr/lib/nudgewire/nudgewire.ini)" = "$conf" ] || fail "no link to $conf beside the program"

exec /usr/bin/python3 - "$conf" <<'EOF'
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, "tests/integration")
from harness import Pki, Prosody, Receiver, clean_env, ini_for

conf = sys.argv[1]
saved = open(conf, "rb").read()
tmp = tempfile.mkdtemp(prefix="nw-deb-delivery-")
text = "sent by the installed nudgewire package"
try:
    pki = Pki(tmp)
    with Prosody(tmp, pki) as prosody, \
         Receiver(prosody.tls_port, "bob@localhost", "bobpw", pki.ca_file) as bob:
        with open(conf, "w") as f:  # the file keeps its mode and owner
            f.write(ini_for(prosody))
        elsewhere = os.path.join(tmp, "elsewhere")
        os.mkdir(elsewhere)
        with open(os.path.join(elsewhere, "nudgewire.ini"), "w") as f:
            f.write("not the installed configuration\n")
        run = subprocess.run(["nudgewire", text], cwd=elsewhere,
                             env=clean_env(PATH="/usr/bin:/bin", SSL_CERT_FILE=pki.ca_file),
                             capture_output=True, text=True, timeout=60)
        got = bob.wait_for_messages(1, timeout=20)
        log = prosody.log_text()
finally:
    with open(conf, "wb") as f:
        f.write(saved)
    shutil.rmtree(tmp, ignore_errors=True)

delivered = [m for m in got if m[0].startswith("alice@localhost") and m[1] == text]
print("nudgewire exited with %d; bob received %r" % (run.returncode, got))
if run.returncode != 0 or not delivered:
    print("stdout: %r\nstderr: %r\nprosody log, last lines:\n%s"
          % (run.stdout, run.stderr, "\n".join(log.splitlines()[-20:])))
    sys.exit(1)
print("deb-delivery-test: the alert arrived")
EOF
