"""Shared test harness: a private CA, a private prosody on loopback, a
slixmpp recipient, and a way to run the binary beside its nudgewire.ini.

Everything lives in a temporary directory given by the caller; every process
started here is stopped by pid, also when a test fails."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("NUDGEWIRE_BIN") or os.path.join(HERE, "..", "..", "build", "nudgewire")
# The same program with a 5-second session-opening time limit (tests only),
# for the tests that provoke a time-out. Five seconds is far beyond what the
# work before any wait needs, even under a sanitizer on a loaded machine.
SHORT_LIMIT_BIN = (os.environ.get("NUDGEWIRE_SHORT_LIMIT_BIN")
                   or os.path.join(HERE, "..", "..", "build", "nudgewire-short-limit"))
SHORT_LIMIT = 5.0
# The same program with a window of 200 ms (tests only), for the runs whose
# outcome does not hang on the second itself: a delivery, the bytes of an
# opening, the lines of a failure. The real program (BIN) stays for what the
# second is for: pings answered and bounces or stream errors taken within it,
# a run's wall time. Its whole run's limit is the opening's 20 s and the
# window.
QUICK_BIN = (os.environ.get("NUDGEWIRE_QUICK_BIN")
             or os.path.join(HERE, "..", "..", "build", "nudgewire-quick"))
QUICK_WINDOW = 0.2
# A library the tests preload to make getrandom fail or getaddrinfo list given
# addresses (tests/support/shims.cpp).
SHIMS = os.environ.get("NUDGEWIRE_SHIMS") or os.path.join(HERE, "..", "..", "build", "libtest_shims.so")
# Preloaded to refuse every allocation from the nth on (tests/support/refused_memory.cpp).
REFUSED_MEMORY = (os.environ.get("NUDGEWIRE_REFUSED_MEMORY")
                  or os.path.join(HERE, "..", "..", "build", "libtest_refused_memory.so"))
# Runs a command and reports its peak memory (tools/spawn_measured.cpp).
SPAWN = os.environ.get("NUDGEWIRE_SPAWN") or os.path.join(HERE, "..", "..", "build", "spawn_measured")
# The program under test is a sanitizer build (CMakeLists.txt).
SANITIZED = os.environ.get("NUDGEWIRE_SANITIZED") == "1"
PYTHON = "/usr/bin/python3"  # Debian's, the one that has slixmpp
# The lines of a run whose server passed one of the XML reader's limits, as
# the user reads them (README, man page). Spelt here once, apart from the
# program, so that a change of these lines shows.
XML_TOO_LARGE = "XML element larger than 1 MiB"
XML_TOO_DEEP = "XML elements nested deeper than 256 levels"


# The ports this test process has taken, each with its lock held for as long
# as the process lives (tests/integration, free_port).
_PORT_LOCKS = []
_PORT_LOCK_DIR = "/tmp/nudgewire-test-ports"


def _port_range():
    """Ports on loopback that the kernel never picks for an outgoing
    connection: below its local port range, or above it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    return range(10000, low) if low - 10000 >= 4000 else range(high + 1, 65536)


def free_port():
    """A port on 127.0.0.1 that nothing listens on, for a server to take.
    Outside the kernel's range for outgoing connections, so that no client's
    connection can take it before its server binds it; and locked, so that no
    other test process (the modules run side by side) takes it too."""
    import fcntl
    import random
    os.makedirs(_PORT_LOCK_DIR, exist_ok=True)
    try:
        os.chmod(_PORT_LOCK_DIR, 0o1777)
    except OSError:
        pass
    ports = _port_range()
    for _ in range(1000):
        port = random.choice(ports)
        fd = os.open(os.path.join(_PORT_LOCK_DIR, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                os.close(fd)
                continue
        _PORT_LOCKS.append(fd)
        return port
    raise RuntimeError("no free port on 127.0.0.1 in %s" % ports)


def first_connect_error(host, port):
    """The line the program gives when no address of `host` accepts on
    `port`: its first failure, "connect to <address>: <reason>". Worked out
    on this machine, by the same resolver and in the same order, so that it
    holds however `host` resolves (one address or two, IPv6 or not)."""
    import errno as errno_mod
    family, kind, proto, _, addr = socket.getaddrinfo(host, port, socket.AF_UNSPEC, socket.SOCK_STREAM,
                                                      socket.IPPROTO_TCP)[0]
    shown = "[%s]:%d" % addr[:2] if family == socket.AF_INET6 else "%s:%d" % addr[:2]
    try:
        s = socket.socket(family, kind, proto)
    except OSError as e:
        return "socket for %s: %s" % (shown, os.strerror(e.errno))
    with s:
        err = s.connect_ex(addr)
    return "connect to %s: %s" % (shown, os.strerror(err or errno_mod.ECONNREFUSED))


def wait_for_port(port, timeout=10.0, proc=None):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("process exited before listening on %d" % port)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("nothing listens on port %d" % port)


def stop_process(proc, timeout=5.0):
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    except ProcessLookupError:
        pass


def _openssl(*args, cwd=None):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Pki:
    """A throw-away certificate authority made with the openssl command line."""

    def __init__(self, tmpdir, name="nudgewire test CA"):
        self.dir = os.path.join(tmpdir, "pki-" + str(abs(hash(name)) % 100000))
        os.makedirs(self.dir, exist_ok=True)
        self.ca_key = os.path.join(self.dir, "ca.key")
        self.ca_file = os.path.join(self.dir, "ca.pem")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", self.ca_key, "-out", self.ca_file, "-days", "30",
                 "-subj", "/CN=" + name,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self._serial = 1

    @classmethod
    def untrusted(cls, tmpdir):
        return cls(tmpdir, name="nudgewire untrusted CA")

    def _issue(self, name, ip, validity):
        self._serial += 1
        base = os.path.join(self.dir, "%s-%d" % (name.replace("/", "_"), self._serial))
        key, csr, cert, ext = base + ".key", base + ".csr", base + ".pem", base + ".ext"
        san = "IP:" + ip if ip else "DNS:" + name
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n" % san)
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", csr, "-subj", "/CN=" + (ip or name))
        _openssl("x509", "-req", "-in", csr, "-CA", self.ca_file, "-CAkey", self.ca_key,
                 "-set_serial", str(self._serial), "-out", cert, "-extfile", ext, *validity)
        os.chmod(key, 0o644)
        return cert, key

    def issue(self, name, days=30, ip=None):
        return self._issue(name, ip, ["-days", str(days)])

    def issue_expired(self, name):
        # -not_before/-not_after arrived late in openssl x509; a certificate
        # signed with a fixed past window through "ca" would need a database,
        # so sign one valid from 2001 to 2002 with x509's -days against a faked
        # start via the "-preserve_dates"-free route: issue with -days 1 and a
        # backdated validity using the ca command.
        self._serial += 1
        base = os.path.join(self.dir, "%s-expired-%d" % (name, self._serial))
        key, csr, cert = base + ".key", base + ".csr", base + ".pem"
        cadir = os.path.join(self.dir, "cadb")
        os.makedirs(cadir, exist_ok=True)
        index = os.path.join(cadir, "index.txt")
        open(index, "a").close()
        conf = os.path.join(cadir, "ca.cnf")
        with open(conf, "w") as f:
            f.write("[ca]\ndefault_ca=d\n[d]\ndatabase=%s\nnew_certs_dir=%s\n"
                    "certificate=%s\nprivate_key=%s\nserial=%s\ndefault_md=sha256\n"
                    "policy=p\nunique_subject=no\ncopy_extensions=none\n[p]\ncommonName=supplied\n"
                    "[ext]\nsubjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n"
                    % (index, cadir, self.ca_file, self.ca_key,
                       os.path.join(cadir, "serial"), name))
        with open(os.path.join(cadir, "serial"), "w") as f:
            f.write("%04X\n" % (1000 + self._serial))
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", csr, "-subj", "/CN=" + name)
        _openssl("ca", "-batch", "-config", conf, "-in", csr, "-out", cert,
                 "-startdate", "20010101000000Z", "-enddate", "20020101000000Z",
                 "-extensions", "ext", "-notext")
        os.chmod(key, 0o644)
        return cert, key


PROSODY_CFG = """
-- private test instance
run_as_root = true
daemonize = false
pidfile = "{dir}/prosody.pid"
data_path = "{dir}/data"
certificates = "{dir}/certs"
interfaces = {{ "127.0.0.1" }}
c2s_ports = {{ {starttls_port} }}
c2s_direct_tls_ports = {{ {tls_port} }}
s2s_ports = {{ }}
http_ports = {{ }}
https_ports = {{ }}
admin_socket = "{dir}/admin.sock"
modules_enabled = {{ "roster"; "saslauth"; "tls"; "disco"; "ping"; "presence"; "message"; "iq"; "offline" }}
modules_disabled = {{ "s2s"; "http"; "admin_shell"; "posix" }}
authentication = "internal_hashed"
c2s_require_encryption = true
allow_registration = false
log = {{ {{ levels = {{ min = "{loglevel}" }}, to = "file", filename = "{dir}/prosody.log" }} }}
ssl = {{ certificate = "{cert}"; key = "{key}" }}
{extra}
VirtualHost "{domain}"
    ssl = {{ certificate = "{cert}"; key = "{key}" }}
{components}"""

# A group chat service (XEP-0045) where only the room owner's account, an
# admin of the component, may create rooms: prosody refuses any other
# account's first join of a room that does not exist, and the room stays
# non-existent. Rooms are public unless configured otherwise, so that every
# room the service has is listed (disco#items lists no hidden room). Server
# admins are no owners of the rooms they did not create (the default of
# prosody 13, not of 0.12).
PROSODY_ROOMS = """
Component "{service}" "muc"
    admins = {{ "{owner}" }}
    restrict_room_creation = true
    component_admins_as_room_owners = false
    muc_room_default_public = true
"""


def room_service(domain):
    """The group chat service of a private server's domain (Prosody or
    Ejabberd with a room owner)."""
    return "conference." + domain


ROOM_OWNER_PASSWORD = "ownerpw"


class Prosody:
    """A private prosody on loopback: STARTTLS and direct-TLS ports, two accounts,
    serving `domain` (localhost unless given) with a certificate for it alone."""

    ACCOUNTS = {"alice": "alicepw", "bob": "bobpw"}
    DOMAIN = "localhost"

    def __init__(self, tmpdir, pki, loglevel="info", extra_accounts=None, extra_config="", domain=None,
                 room_owner=None):
        """room_owner: an account name; with it, prosody serves a group chat
        service, room_service(domain), on which only that account (with the
        password ROOM_OWNER_PASSWORD) may create rooms."""
        if domain is not None:
            self.DOMAIN = domain
        self.dir = os.path.join(tmpdir, "prosody")
        os.makedirs(os.path.join(self.dir, "data"), exist_ok=True)
        os.makedirs(os.path.join(self.dir, "certs"), exist_ok=True)
        self.pki = pki
        self.cert, self.key = pki.issue(self.DOMAIN)
        self.starttls_port = free_port()
        self.tls_port = free_port()
        self.cfg = os.path.join(self.dir, "prosody.cfg.lua")
        with open(self.cfg, "w") as f:
            f.write(PROSODY_CFG.format(dir=self.dir, starttls_port=self.starttls_port,
                                       tls_port=self.tls_port, cert=self.cert, key=self.key,
                                       loglevel=loglevel, extra=extra_config, domain=self.DOMAIN,
                                       components="" if room_owner is None else PROSODY_ROOMS.format(
                                           service=room_service(self.DOMAIN),
                                           owner="%s@%s" % (room_owner, self.DOMAIN))))
        self.accounts = dict(self.ACCOUNTS)
        self.accounts.update(extra_accounts or {})
        if room_owner is not None:
            self.accounts[room_owner] = ROOM_OWNER_PASSWORD
        self.proc = None

    def start(self):
        for user, pw in self.accounts.items():
            subprocess.run(["prosodyctl", "--config", self.cfg, "register", user, self.DOMAIN, pw],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
        self.log = open(os.path.join(self.dir, "stdout.log"), "wb")
        self.proc = subprocess.Popen(["prosody", "--config", self.cfg, "-F"],
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            wait_for_port(self.starttls_port, 20, self.proc)
            wait_for_port(self.tls_port, 20, self.proc)
        except Exception:
            self.stop()
            raise
        return self

    def stop(self):
        stop_process(self.proc)
        self.proc = None
        if getattr(self, "log", None) is not None:
            self.log.close()
            self.log = None

    def log_text(self):
        try:
            with open(os.path.join(self.dir, "prosody.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def auth_mechanisms(self):
        """The SASL mechanisms of the logins so far, in order (needs loglevel "debug")."""
        import re
        return re.findall(r"Received\[c2s_unauthed\]: <auth [^>]*mechanism='([^']*)'", self.log_text())

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


EJABBERD_CFG = """
# private test instance
hosts:
{hosts}
loglevel: {loglevel}
log_rotate_count: 0
hide_sensitive_log_data: true
acme:
  auto: false
certfiles:
{certfiles}
listen:
  -
    port: {starttls_port}
    ip: "127.0.0.1"
    module: ejabberd_c2s
    starttls_required: true
  -
    port: {tls_port}
    ip: "127.0.0.1"
    module: ejabberd_c2s
    tls: true
  -
    port: {tls12_port}
    ip: "127.0.0.1"
    module: ejabberd_c2s
    tls: true
    protocol_options: [no_sslv3, no_tlsv1, no_tlsv1_1, no_tlsv1_3, cipher_server_preference, no_compression]
auth_method: internal
{rooms}host_config:
{host_config}
modules:
  mod_disco: {{}}
  mod_ping: {{}}
  mod_roster: {{}}
{modules}"""


# Who may create rooms on the group chat services of EJABBERD_ROOMS_MODULE.
EJABBERD_ROOMS = """acl:
  room_owner:
    user:
{owners}
access_rules:
  room_creation:
    allow: room_owner
"""

# A group chat service on each host, room_service(host), on which only the
# room owner creates rooms: ejabberd refuses any other account's first join
# of a room that does not exist.
EJABBERD_ROOMS_MODULE = {"host": "conference.@HOST@", "access_create": "room_creation"}


def _erl_binary(text):
    """text (str) as an Erlang binary literal, byte by byte: nothing to quote."""
    return "<<%s>>" % ",".join(str(b) for b in text.encode())


# Run by the VM before ejabberd starts: a watcher that ends the VM at once
# when its standard input closes (the harness stops it, or ended however it
# ended).
EJABBERD_WATCH = """
spawn(fun() ->
    In = open_port({fd, 0, 1}, [in, eof, binary]),
    Watch = fun Watch() -> receive {In, eof} -> halt(0); {In, _} -> Watch() end end,
    Watch()
end).
"""

# Run once ejabberd has started: the accounts, then the ready file. A failed
# registration ends the VM.
EJABBERD_REGISTER = """
Failed = [{{U, H, E}} || {{U, H, P}} <- [{accounts}],
                       E <- [ejabberd_auth:try_register(U, H, P)], E =/= ok],
case Failed of
    [] -> ok = file:write_file({ready}, <<"ready">>);
    _ -> io:format("registration failed: ~p~n", [Failed]), halt(3)
end.
"""


class Ejabberd:
    """A private ejabberd on loopback, started as a bare Erlang VM without
    distribution (no node name to reach, no cookie, no epmd), with its own
    config, spool and logs under the test's directory, and listeners for
    STARTTLS, direct TLS and direct TLS of at most version 1.2.

    HOSTS: each virtual host with its host options (how passwords are kept,
    which SASL mechanisms are turned off). ACCOUNTS are registered on every
    host before start() returns."""

    HOSTS = {
        # passwords stored as they are: DIGEST-MD5 comes first in the list;
        # PLAIN is turned off, so the login cannot fall back on it
        "digest.localhost": {"auth_password_format": "plain", "disable_sasl_mechanisms": "[plain]"},
        # hashed passwords: only SCRAM of the one hash can be offered
        "scram.localhost": {"auth_password_format": "scram", "auth_scram_hash": "sha256",
                            "disable_sasl_mechanisms": "[plain]"},
        "scram512.localhost": {"auth_password_format": "scram", "auth_scram_hash": "sha512",
                               "disable_sasl_mechanisms": "[plain]"},
    }
    ACCOUNTS = {"alice": "alicepw", "bob": "bobpw"}
    LIBS = "/usr/lib/x86_64-linux-gnu"  # where Debian's ejabberd keeps its application

    def __init__(self, tmpdir, pki, hosts=None, extra_accounts=None, loglevel="info", modules=(), room_owner=None):
        """modules: names of more modules, or a dict of them with their
        options (a dict each). room_owner: an account name; with it, each
        host has a group chat service, room_service(host), on which only
        that account (password ROOM_OWNER_PASSWORD) creates rooms."""
        self.dir = os.path.join(tmpdir, "ejabberd")
        self.spool = os.path.join(self.dir, "spool")
        self.logs = os.path.join(self.dir, "logs")
        os.makedirs(self.spool, exist_ok=True)
        os.makedirs(self.logs, exist_ok=True)
        self.pki = pki
        self.hosts = dict(self.HOSTS if hosts is None else hosts)
        self.accounts = dict(self.ACCOUNTS)
        self.accounts.update(extra_accounts or {})
        modules = dict(modules) if isinstance(modules, dict) else {m: {} for m in modules}
        rooms = ""
        if room_owner is not None:
            self.accounts[room_owner] = ROOM_OWNER_PASSWORD
            modules["mod_muc"] = dict(EJABBERD_ROOMS_MODULE, **modules.get("mod_muc", {}))
            rooms = EJABBERD_ROOMS.format(owners="\n".join('      - "%s@%s"' % (room_owner, h) for h in self.hosts))
        # "localhost" is the name direct TLS asks for (it comes from the
        # server setting); STARTTLS asks for the account's domain.
        files = [pki.ca_file]
        for name in ["localhost", *self.hosts]:
            files.extend(pki.issue(name))
        self.starttls_port = free_port()
        self.tls_port = free_port()
        self.tls12_port = free_port()
        self.ready_file = os.path.join(self.dir, "ready")
        self.cfg = os.path.join(self.dir, "ejabberd.yml")
        host_config = "".join("  %s:\n%s" % (host, "".join("    %s: %s\n" % kv for kv in opts.items()))
                              for host, opts in self.hosts.items())
        with open(self.cfg, "w") as f:
            f.write(EJABBERD_CFG.format(
                hosts="\n".join("  - " + h for h in self.hosts), loglevel=loglevel,
                certfiles="\n".join('  - "%s"' % p for p in files),
                starttls_port=self.starttls_port, tls_port=self.tls_port, tls12_port=self.tls12_port,
                host_config=host_config.rstrip("\n"), rooms=rooms,
                # JSON is YAML: options as a flow mapping
                modules="".join("  %s: %s\n" % (m, json.dumps(o)) for m, o in modules.items())))
        self.proc = None
        self.log = None
        self.start_time = None

    def start(self, timeout=60):
        """Starts the VM and returns once the accounts are registered and
        every listener accepts; start_time is how long that took."""
        accounts = ", ".join("{%s, %s, %s}" % (_erl_binary(u), _erl_binary(h), _erl_binary(p))
                             for h in self.hosts for u, p in self.accounts.items())
        register = EJABBERD_REGISTER.format(accounts=accounts, ready=_erl_binary(self.ready_file))
        env = clean_env(HOME=self.dir, ERL_LIBS=self.LIBS, EJABBERD_CONFIG_PATH=self.cfg,
                        EJABBERD_LOG_PATH=os.path.join(self.logs, "ejabberd.log"),
                        ERL_CRASH_DUMP=os.path.join(self.logs, "erl_crash.dump"))
        self.log = open(os.path.join(self.logs, "stdout.log"), "wb")
        begin = time.monotonic()
        self.proc = subprocess.Popen(
            ["erl", "-noinput", "-mnesia", "dir", '"%s"' % self.spool,
             "-eval", EJABBERD_WATCH, "-s", "ejabberd", "-eval", register],
            cwd=self.dir, env=env, stdout=self.log, stderr=subprocess.STDOUT,
            stdin=subprocess.PIPE, start_new_session=True)
        try:
            end = time.monotonic() + timeout
            while not os.path.exists(self.ready_file):
                if self.proc.poll() is not None:
                    raise RuntimeError("ejabberd ended (status %d) before it was ready:\n%s"
                                       % (self.proc.returncode, self.output()[-4000:]))
                if time.monotonic() > end:
                    raise RuntimeError("ejabberd was not ready within %d s:\n%s" % (timeout, self.output()[-4000:]))
                time.sleep(0.05)
            for port in (self.starttls_port, self.tls_port, self.tls12_port):
                wait_for_port(port, max(1.0, end - time.monotonic()), self.proc)
        except Exception:
            self.stop()
            raise
        self.start_time = time.monotonic() - begin
        return self

    def stop(self):
        """Ends the VM (its input closes; by its pid if that does not end
        it), then what it started and left behind in its own process group
        (its port programs). Nothing is kept, so it need not shut down
        gracefully, which takes a second."""
        if self.proc is None:
            return
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.proc = None
        self.log.close()

    def _read(self, name):
        try:
            with open(os.path.join(self.logs, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_text(self):
        """ejabberd's own log."""
        return self._read("ejabberd.log")

    def output(self):
        """What the VM printed."""
        return self._read("stdout.log")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Receiver:
    """A python3-slixmpp client, logged in and collecting chat messages.

    Runs receiver.py as a child, which prints one JSON line per event; a
    thread here collects them. With `commands`, it also sends messages and
    pings when told (send(), ping()), and takes part in group chat rooms
    (join(), leave(), say(), room_items(), room_info()).

    `join`: rooms it enters after logging in, as "room@service/nick"; it is
    ready once each has answered. In the rooms it entered or tried, it
    collects the groupchat messages (groupchat), the message errors
    (groupchat_errors) and every presence (room_presences), as the events
    receiver.py describes. `trace`: a file to which it writes all that it
    sends and receives, byte for byte."""

    def __init__(self, port, jid, password, ca_file, direct_tls=True, commands=False, join=(), trace=None):
        import queue
        import threading
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(HERE, "receiver.py"), "--port", str(port), "--jid", jid,
             "--password", password, "--ca", ca_file] + (["--direct-tls"] if direct_tls else [])
            + (["--commands"] if commands else []) + [a for room in join for a in ("--join", room)]
            + (["--trace", trace] if trace else []),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            stdin=subprocess.PIPE if commands else subprocess.DEVNULL, start_new_session=True)
        self.jid = jid
        self.events = queue.Queue()
        self.messages = []
        self.pongs = []  # (peer, answered)
        self.groupchat = []
        self.groupchat_errors = []
        self.room_presences = []
        self.answers = {}  # ref: the "done" event
        self._refs = 0
        self.thread = threading.Thread(target=self._pump, daemon=True)
        self.thread.start()
        # Messages the server kept for the account may come before "ready".
        end = time.monotonic() + 60
        ev = {}
        while ev is not None and ev.get("event") != "ready" and time.monotonic() < end:
            try:
                ev = self.events.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                ev = None
            if ev is not None:
                self._note(ev)
        if ev is None or ev.get("event") != "ready":
            self.stop()
            raise RuntimeError("receiver %s did not log in: %r" % (jid, ev))

    def _command(self, **cmd):
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        self.proc.stdin.flush()

    def send(self, to, body):
        """Sends a chat message to `to`."""
        self._command(send={"to": to, "body": body})

    def ping(self, to, timeout=20):
        """Pings `to` (an XMPP ping): whether it answered."""
        self._command(ping=to)
        self._wait(lambda: any(peer == to for peer, _ in self.pongs), timeout)
        return any(peer == to and answered for peer, answered in self.pongs)

    def _pump(self):
        for line in self.proc.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass
        self.events.put(None)

    def _note(self, ev):
        kind = ev.get("event")
        if kind == "message":
            self.messages.append((ev["from"], ev["body"]))
            self.last_event_time = ev.get("t")
        elif kind in ("pong", "no_pong"):
            self.pongs.append((ev["from"], kind == "pong"))
        elif kind == "groupchat":
            self.groupchat.append(ev)
        elif kind == "groupchat_error":
            self.groupchat_errors.append(ev)
        elif kind == "muc_presence":
            self.room_presences.append(ev)
        elif kind == "done":
            self.answers[ev["ref"]] = ev

    def _take(self, timeout):
        import queue
        try:
            ev = self.events.get(timeout=max(0.0, timeout))
        except queue.Empty:
            return False
        if ev is not None:
            self._note(ev)
        return ev is not None

    def _wait(self, done, timeout):
        """Takes events until done() holds or the time is up (or the child
        has ended): whether it holds."""
        end = time.monotonic() + timeout
        while not done() and time.monotonic() < end:
            if not self._take(end - time.monotonic()) and self.proc.poll() is not None:
                break
        return done()

    def clear(self):
        """Forgets every message received so far, chat and groupchat."""
        while self._take(0):
            pass
        self.messages.clear()
        self.groupchat.clear()
        self.groupchat_errors.clear()

    def wait_for_messages(self, n, timeout=10):
        self._wait(lambda: len(self.messages) >= n, timeout)
        return list(self.messages)

    def wait_for_groupchat(self, n, timeout=10):
        """The groupchat messages so far, once there are n (or the time is up)."""
        self._wait(lambda: len(self.groupchat) >= n, timeout)
        return list(self.groupchat)

    def wait_for_groupchat_errors(self, n, timeout=10):
        self._wait(lambda: len(self.groupchat_errors) >= n, timeout)
        return list(self.groupchat_errors)

    def wait_for_presence(self, match, timeout=30):
        """The first room presence for which match(event) holds, once it
        came (None: none in time)."""
        self._wait(lambda: any(match(ev) for ev in self.room_presences), timeout)
        return next((ev for ev in self.room_presences if match(ev)), None)

    def join(self, room, nick, password=None, timeout=60):
        """Enters `room` as `nick` (with `password`): the room's answer, the
        own presence (status code 110) or an error presence; None: none in
        time."""
        since = len(self.room_presences)
        self._command(join={"room": room, "nick": nick, "password": password})
        self._wait(lambda: any(_answers_join(ev, room) for ev in self.room_presences[since:]), timeout)
        return next((ev for ev in self.room_presences[since:] if _answers_join(ev, room)), None)

    def leave(self, room, timeout=60):
        """Leaves `room`: the own unavailable presence (None: none in time)."""
        since = len(self.room_presences)
        self._command(leave=room)
        mine = lambda ev: (ev["room"] == room and ev["type"] == "unavailable" and 110 in ev["codes"]
                           and 303 not in ev["codes"])  # 303: a change of nick
        self._wait(lambda: any(mine(ev) for ev in self.room_presences[since:]), timeout)
        return next((ev for ev in self.room_presences[since:] if mine(ev)), None)

    def say(self, room, body, id=None, origin_id=None):
        """Posts a groupchat message to `room`, with the message id and the
        origin-id given (None: left out)."""
        self._command(groupchat={"room": room, "body": body, "id": id, "origin_id": origin_id})

    def _request(self, timeout=60, **cmd):
        """Sends a command that receiver.py answers with "done": the answer."""
        self._refs += 1
        ref = self._refs
        self._command(ref=ref, **cmd)
        if not self._wait(lambda: ref in self.answers, timeout):
            raise RuntimeError("%s did not answer %r" % (self.jid, cmd))
        return self.answers.pop(ref)

    def room_items(self, service):
        """The rooms that `service` lists (disco#items): a sorted list of JIDs."""
        answer = self._request(items=service)
        if answer["error"]:
            raise RuntimeError("disco#items of %s: %s" % (service, answer["error"]))
        return answer["items"]

    def room_info(self, jid):
        """disco#info of `jid`: the "done" answer, with "identities" and
        "features", or "error" (the condition, e.g. item-not-found)."""
        return self._request(info=jid)

    def stop(self):
        stop_process(self.proc)
        if self.proc.stdin is not None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _answers_join(ev, room):
    return ev["room"] == room and (ev["type"] == "error" or (ev["type"] != "unavailable" and 110 in ev["codes"]))


class Room:
    """A group chat room for RoomOwner.create: its name (the local part of
    its JID) and what it is, in XEP-0045's standard configuration fields.
    Every room is persistent (it outlives its owner's leaving) and public
    (listed by disco#items).

    password: entering needs it. members: None, or the bare JIDs made
    members of a members-only room. moderated: occupants without an
    affiliation enter as visitors and may not post. max_users: at most so
    many occupants (a field prosody does not offer). banned: bare JIDs made
    outcasts."""

    def __init__(self, name, password=None, members=None, moderated=False, max_users=None, banned=()):
        self.name = name
        self.password = password
        self.members = members
        self.moderated = moderated
        self.max_users = max_users
        self.banned = tuple(banned)

    def config(self):
        """The fields to submit: (those the form must offer, those set
        where it offers them). Prosody has no passwordprotectedroom: a
        secret alone protects the room."""
        fields = {
            "muc#roomconfig_persistentroom": True,
            "muc#roomconfig_publicroom": True,
            "muc#roomconfig_roomsecret": self.password or "",
            "muc#roomconfig_membersonly": self.members is not None,
            "muc#roomconfig_moderatedroom": self.moderated,
        }
        if self.max_users is not None:
            fields["muc#roomconfig_maxusers"] = self.max_users
        # ejabberd gives occupants without an affiliation voice by a field
        # of its own (on unless set off), moderated room or not; XEP-0045
        # has no field for the role an occupant enters with. Turned off,
        # occupants enter every room as visitors; so it follows `moderated`.
        return fields, {"muc#roomconfig_passwordprotectedroom": self.password is not None,
                        "members_by_default": not self.moderated}

    def affiliations(self):
        return dict([(jid, "member") for jid in self.members or ()] + [(jid, "outcast") for jid in self.banned])

    def __repr__(self):
        return "Room(%r)" % self.name


class RoomOwner(Receiver):
    """The account that may create rooms on a group chat service (a
    Receiver with commands): creates and configures rooms before a run,
    bans, and lists the rooms there are."""

    def __init__(self, port, jid, password, ca_file, service, direct_tls=True, trace=None):
        super().__init__(port, jid, password, ca_file, direct_tls=direct_tls, commands=True, trace=trace)
        self.service = service

    def jid_of(self, room):
        """The JID of a room (a Room or a name) on the service."""
        return "%s@%s" % (getattr(room, "name", room), self.service)

    def create(self, room):
        """Creates and configures `room` (a Room), sets its affiliations and
        leaves it: the form fields the server offered. Raises when the
        server refused any of it, or does not offer a field it needs."""
        config, if_offered = room.config()
        answer = self._request(create={"room": self.jid_of(room), "config": config, "if_offered": if_offered,
                                       "affiliations": room.affiliations()})
        if answer["error"]:
            raise RuntimeError("creating %s: %s" % (self.jid_of(room), answer))
        return answer["offered"]

    def ban(self, room, jid):
        """Makes `jid` an outcast of `room`."""
        answer = self._request(affiliation={"room": self.jid_of(room), "jid": jid, "affiliation": "outcast"})
        if answer["error"]:
            raise RuntimeError("banning %s from %s: %s" % (jid, self.jid_of(room), answer))

    def rooms(self):
        """The JIDs of the rooms on the service (disco#items), sorted."""
        return self.room_items(self.service)


class RoomServer:
    """A class's server with group chat rooms, started by the class's
    start_server (cls.server, serving DOMAIN, with the account "owner" as the
    room owner): cls.owner creates the rooms of cls.service."""

    DOMAIN = None

    @classmethod
    def jid(cls, user):
        return "%s@%s" % (user, cls.DOMAIN)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_server()
        cls.addClassCleanup(cls.server.stop)
        cls.service = room_service(cls.DOMAIN)
        cls.owner = RoomOwner(cls.server.tls_port, cls.jid("owner"), ROOM_OWNER_PASSWORD, cls.pki.ca_file,
                              cls.service)
        cls.addClassCleanup(cls.owner.stop)


# The channel-binding types the program can compute for a TLS session (the
# extended master secret, which both sides here negotiate by default, is what
# lets TLS 1.2 have the first and the last).
BINDINGS_TLS13 = ("tls-exporter", "tls-server-end-point")
BINDINGS_TLS12 = ("tls-exporter", "tls-server-end-point", "tls-unique")


def offered_login(echo):
    """What the server offered for the login, read from a run's -debug echo
    on standard error: (mechanisms, channel-binding types or None when it
    sent no such list), from the last features that held mechanisms."""
    import re
    text = echo.replace(b"\n", b"").decode(errors="replace")
    blocks = [b for b in re.findall(r"<stream:features>.*?</stream:features>", text) if "<mechanisms" in b]
    if not blocks:
        return [], None
    last = blocks[-1]
    mechanisms = re.findall(r"<mechanism>([^<]*)</mechanism>", last)
    listed = re.search(r"<sasl-channel-binding[^>]*>(.*?)</sasl-channel-binding>|<sasl-channel-binding[^>]*/>", last)
    types = None if listed is None else re.findall(r"<channel-binding type=['\"]([^'\"]*)['\"]", listed.group(0))
    return mechanisms, types


def expected_login(mechanisms, types, bindings):
    """The mechanism the program must take from what the server offered
    (offered_login), when the session can compute `bindings`: PLAIN or
    DIGEST-MD5 in the server's order; else the strongest SCRAM hash, in its
    -PLUS form when the server lists a binding type the session can compute
    and offers that form, the plain form otherwise."""
    for m in mechanisms:
        if m in ("PLAIN", "DIGEST-MD5"):
            return m
    bound = types is not None and any(t in types for t in bindings)
    for form in ("SCRAM-SHA-512", "SCRAM-SHA-256", "SCRAM-SHA-1"):
        if bound and form + "-PLUS" in mechanisms:
            return form + "-PLUS"
        if form in mechanisms:
            return form
    return None


def clean_env(**extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


# While a copy of the binary is being written, a child that another thread
# forks holds the copy open for writing until that child execs; an exec of the
# copy in that moment fails with ETXTBSY ("Text file busy"). Copying and
# starting runs therefore take turns.
_SPAWN_LOCK = threading.Lock()


def install_beside(tmpdir, ini_text, binary=None):
    """A copy of the binary in a new directory beside a nudgewire.ini holding
    ini_text (str or bytes; None: no file). Returns the copy's path."""
    d = tempfile.mkdtemp(dir=tmpdir, prefix="run-")
    exe = os.path.join(d, "nudgewire")
    with _SPAWN_LOCK:
        shutil.copy2(binary or BIN, exe)
    if ini_text is not None:
        with open(os.path.join(d, "nudgewire.ini"), "wb") as f:
            f.write(ini_text.encode() if isinstance(ini_text, str) else ini_text)
    return exe


def run_alert(tmpdir, ini_text, args, env=None, timeout=30, input=None, binary=None):
    """Runs a fresh copy of the binary beside its nudgewire.ini (see
    install_beside) with args, in its own directory."""
    exe = install_beside(tmpdir, ini_text, binary)
    return run_measured([exe, *args], cwd=os.path.dirname(exe), env=clean_env() if env is None else env,
                        timeout=timeout)


def run_measured(argv, cwd, env, timeout=30, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
    """Runs argv to its end like subprocess.run with captured output, and also
    gives the wall time of the run (res.took, seconds) and the peak resident
    memory of the process (res.maxrss_kb). The process is started by a small
    spawner: started from this large one it would count this one's memory as
    its own."""
    report = tempfile.mktemp(prefix="nw-usage-")
    with _SPAWN_LOCK:
        proc = subprocess.Popen([SPAWN, report, *argv], cwd=cwd, env=env, stdout=stdout, stderr=stderr,
                                stdin=subprocess.DEVNULL, start_new_session=True)
    start = time.monotonic()
    taken = {}

    def take(name, stream):
        taken[name] = stream.read()
        stream.close()

    readers = [threading.Thread(target=take, args=(name, stream), daemon=True)
               for name, stream in (("out", proc.stdout), ("err", proc.stderr)) if stream is not None]
    for t in readers:
        t.start()
    killer = threading.Timer(timeout, lambda: os.killpg(proc.pid, signal.SIGKILL))
    killer.start()
    try:
        _, status, _ = os.wait4(proc.pid, 0)
    finally:
        killer.cancel()
    took = time.monotonic() - start
    for t in readers:
        t.join()
    proc.returncode = os.waitstatus_to_exitcode(status)  # Popen need not reap it again
    if not killer.is_alive() and took >= timeout:
        raise subprocess.TimeoutExpired(argv, timeout)
    res = subprocess.CompletedProcess(argv, proc.returncode, taken.get("out"), taken.get("err"))
    res.took = took
    try:
        with open(report) as f:
            res.maxrss_kb = int(f.read().split()[2])
        os.unlink(report)
    except (OSError, IndexError, ValueError):
        res.maxrss_kb = None  # the spawner was killed
    return res


def run_parallel(fn, items, workers=6, long=None):
    """fn(item) for every item, several at a time; the results in the order
    of the items. For tables of independent runs that mostly wait. long(item):
    whether its run waits long (a time limit), so that those start first and
    the others fill the time they take."""
    from concurrent.futures import ThreadPoolExecutor
    items = list(items)
    order = sorted(range(len(items)), key=lambda i: not long(items[i])) if long else range(len(items))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = {i: pool.submit(fn, items[i]) for i in order}
        return [futures[i].result() for i in range(len(items))]


def run_rows(fn, rows, workers=6, long=None):
    """run_parallel for the rows of a table that are checked each in a
    subTest of its own: each result is a function that gives fn(row), or
    raises what fn raised, so that a row whose run failed fails alone, in
    its own subTest, as it would have run by itself."""
    def outcome(row):
        try:
            value = fn(row)
        except Exception as e:  # raised again where the row is checked
            def again(e=e):
                raise e
            return again
        return lambda: value
    return run_parallel(outcome, rows, workers, long)


def ini(server=None, username=None, password=None, dest=None, notls=None, extra=""):
    """A nudgewire.ini with the keys given (None: the key is left out)."""
    keys = [("server", server), ("username", username), ("password", password), ("dest", dest),
            ("notls", None if notls is None else "true" if notls else "false")]
    return "".join("%s = %s\n" % (k, v) for k, v in keys if v is not None) + extra


def ini_for(prosody, user="alice", password=None, dest="bob@localhost", direct_tls=True, extra=""):
    """A nudgewire.ini for an account on the private prosody."""
    return ini("localhost:%d" % (prosody.tls_port if direct_tls else prosody.starttls_port), user + "@localhost",
               prosody.accounts[user] if password is None else password, dest, not direct_tls, extra)


class Case(unittest.TestCase):
    """Test classes with a temporary directory of their own (tmp), a private
    CA (pki) with certificates for the names in CERTS (certs), and an
    environment (env) that trusts it."""

    CERTS = ()

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="nw-%s-" % cls.__name__)
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.pki = Pki(cls.tmp)
        cls.certs = {name: cls.pki.issue(name) for name in cls.CERTS}
        cls.env = clean_env(SSL_CERT_FILE=cls.pki.ca_file)

    def assertEachDelivered(self, rows, runs, check, sender):
        """rows: (subTest label, receiver, the bodies in which the row's
        message may arrive) of runs made side by side (runs: run_rows), each
        matched to its message by its body; check(i, res) checks the result
        of the run of rows[i]. Each receiver got from `sender` (a bare JID)
        one message of each of its rows, and no more than it has rows."""
        count = {id(receiver): sum(1 for row in rows if row[1] is receiver) for _, receiver, _ in rows}
        for i, ((label, receiver, bodies), outcome) in enumerate(zip(rows, runs)):
            with self.subTest(**label):
                check(i, outcome())
                got = receiver.wait_for_messages(count[id(receiver)], timeout=10)
                found = [(who, body) for who, body in got if body in bodies]
                self.assertEqual(len(found), 1, got)
                self.assertTrue(found[0][0].startswith(sender + "/"), got)
        for _, receiver, _ in rows:
            self.assertEqual(len(receiver.messages), count[id(receiver)], receiver.messages)


class ProsodyCase(Case):
    """A Case with a private prosody (accounts alice, bob and carol; stanzas
    over 10000 bytes, its lowest limit, end the session), bob online over
    direct TLS and carol over STARTTLS (or direct TLS with CAROL_DIRECT_TLS)."""

    CAROL_DIRECT_TLS = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prosody = Prosody(cls.tmp, cls.pki, extra_accounts={"carol": "carolpw"},
                              extra_config="c2s_stanza_size_limit = 10000").start()
        cls.addClassCleanup(cls.prosody.stop)
        cls.bob = Receiver(cls.prosody.tls_port, "bob@localhost", "bobpw", cls.pki.ca_file)
        cls.addClassCleanup(cls.bob.stop)
        cls.carol = Receiver(cls.prosody.tls_port if cls.CAROL_DIRECT_TLS else cls.prosody.starttls_port,
                             "carol@localhost", "carolpw", cls.pki.ca_file, direct_tls=cls.CAROL_DIRECT_TLS)
        cls.addClassCleanup(cls.carol.stop)


DNSMASQ = "/usr/sbin/dnsmasq"


class Dnsmasq:
    """A private dnsmasq on port 53 of a loopback address of its own (in
    127.53.0.0/16, drawn at random so that runs side by side do not meet),
    answering from its own records only: SRV records given as (name, target,
    port, priority, weight) or (name, None) for one that names ".", address
    records as (name, address). Names under
    the `local` domain that it does not hold get NXDOMAIN. Every query is
    logged (queries())."""

    def __init__(self, tmpdir, srv=(), hosts=(), local="test"):
        self.dir = tempfile.mkdtemp(dir=tmpdir, prefix="dnsmasq-")
        self.log = os.path.join(self.dir, "dnsmasq.log")
        self.args = ["--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                     "--bind-interfaces", "--port=53", "--user=root", "--group=root", "--log-queries",
                     "--log-facility=" + self.log, "--pid-file=" + os.path.join(self.dir, "dnsmasq.pid"),
                     "--local=/%s/" % local]
        # A record without a target is the one that names ".": not offered.
        self.args += ["--srv-host=" + (r[0] if r[1] is None else "%s,%s,%d,%d,%d" % r) for r in srv]
        self.args += ["--host-record=%s,%s" % h for h in hosts]
        self.proc = None
        self.address = None

    def start(self):
        import random
        for _ in range(8):
            address = "127.53.%d.%d" % (random.randrange(0, 256), random.randrange(1, 255))
            open(self.log, "w").close()
            self.proc = subprocess.Popen([DNSMASQ, "--listen-address=" + address, *self.args],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                         stdin=subprocess.DEVNULL, start_new_session=True)
            end = time.monotonic() + 20
            while time.monotonic() < end and self.proc.poll() is None and "started" not in self._log():
                time.sleep(0.02)
            if self.proc.poll() is None and "started" in self._log():
                self.address = address
                return self
            why = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
            self.stop()
            if "in use" not in why:
                raise RuntimeError("dnsmasq did not start: %s" % why)
        raise RuntimeError("dnsmasq found no free address in 127.53.0.0/16")

    def _log(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def queries(self):
        """The (type, name) of every query it was asked, in order."""
        import re
        return re.findall(r"query\[(\w+)\] (\S+) from", self._log())

    def stop(self):
        stop_process(self.proc)
        if self.proc is not None:
            self.proc.stderr.close()
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def private_resolver_reason():
    """Why a run cannot be given a resolv.conf of its own here (None: it can):
    that needs root and a private mount namespace (unshare -m)."""
    if os.geteuid() != 0:
        return "needs root, for a private mount namespace with its own /etc/resolv.conf"
    if not shutil.which("unshare") or not os.path.exists(DNSMASQ):
        return "needs unshare (util-linux) and dnsmasq (dnsmasq-base)"
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount --bind /dev/null /etc/resolv.conf"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        return "unshare -m with a bind mount is not allowed here: %s" % probe.stderr.decode(errors="replace").strip()
    return None


def with_private_files(argv, files):
    """argv run in a private mount namespace in which each system file of
    `files` ({"/etc/resolv.conf": path, ...}) is replaced by the file at path."""
    import shlex
    mounts = " && ".join("mount --bind %s %s" % (shlex.quote(src), shlex.quote(dst)) for dst, src in files.items())
    return [shutil.which("unshare"), "-m", "/bin/sh", "-c", mounts + ' && exec "$0" "$@"', *argv]
