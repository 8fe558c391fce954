"""Logins and delivery against a real ejabberd: DIGEST-MD5 on a host that
keeps passwords as they are, SCRAM on hosts that keep only salted hashes
(PLAIN is off on all of them), each over STARTTLS, direct TLS at the highest
version and direct TLS 1.2. Which mechanism a login used is read from
ejabberd's own log; which one it must use follows from what the server
offered in that very run."""

import re
import socket
import ssl
import time

import harness

DIGEST = "digest.localhost"
SCRAM_256 = "scram.localhost"
SCRAM_512 = "scram512.localhost"
HOSTS = (DIGEST, SCRAM_256, SCRAM_512)

TRANSPORTS = ("STARTTLS", "direct TLS", "direct TLS 1.2")

# ejabberd's reason for a login it refuses, on either mechanism.
REFUSED = b"auth failure: Invalid username or password\n"

LOGIN_LINE = re.compile(r"(Accepted|Failed) c2s (\S+) authentication for (\S+?) (?:by|from) ")


class AgainstEjabberd(harness.Case):
    """One ejabberd for the class; bob is online on the DIGEST-MD5 host and
    receives every alert (ejabberd routes between its own hosts)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # carol's password is not ASCII: SASLprep leaves it as it is, so both
        # sides must use the same UTF-8 bytes.
        cls.ejabberd = harness.Ejabberd(cls.tmp, cls.pki, extra_accounts={"carol": "Grüße☃ñ"}).start()
        cls.addClassCleanup(cls.ejabberd.stop)
        cls.bob = harness.Receiver(cls.ejabberd.starttls_port, "bob@" + DIGEST, "bobpw", cls.pki.ca_file,
                                   direct_tls=False)
        cls.addClassCleanup(cls.bob.stop)
        # Each test reads the log from where it stood at its start: wait
        # until bob's login, the start-up's last, is written.
        if not cls.logins(0, 1):
            raise RuntimeError("ejabberd logged no login of bob:\n" + cls.ejabberd.log_text()[-3000:])
        # The TLS version of the other listeners is the highest both sides have.
        _, version = cls.served_certificate(cls.ejabberd.tls_port, "localhost")
        cls.top_bindings = harness.BINDINGS_TLS12 if version == "TLSv1.2" else harness.BINDINGS_TLS13

    def setUp(self):
        self.bob.clear()

    def bindings(self, transport):
        """The binding types a session on `transport` can compute."""
        return harness.BINDINGS_TLS12 if transport == "direct TLS 1.2" else self.top_bindings

    @classmethod
    def served_certificate(cls, port, server_name):
        """The DER certificate that a direct TLS port serves for `server_name` (None: no SNI)."""
        ctx = ssl.create_default_context(cafile=cls.pki.ca_file)
        ctx.check_hostname = False
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname=server_name) as tls:
                return tls.getpeercert(binary_form=True), tls.version()

    def alert(self, user, host, transport, body, password=None, debug=False):
        port = {"STARTTLS": self.ejabberd.starttls_port, "direct TLS": self.ejabberd.tls_port,
                "direct TLS 1.2": self.ejabberd.tls12_port}[transport]
        ini = harness.ini("localhost:%d" % port, "%s@%s" % (user, host),
                          self.ejabberd.accounts.get(user, "x") if password is None else password,
                          "bob@" + DIGEST, notls=transport == "STARTTLS")
        return harness.run_alert(self.tmp, ini, ["-debug", body] if debug else [body], env=self.env)

    def log_size(self):
        return len(self.ejabberd.log_text())

    @classmethod
    def logins(cls, since, count, timeout=10):
        """The logins ejabberd logged after offset `since`, as (outcome,
        mechanism, jid), once there are `count` of them (or the time is up:
        ejabberd writes its log on its own schedule)."""
        end = time.monotonic() + timeout
        while True:
            found = sorted(LOGIN_LINE.findall(cls.ejabberd.log_text()[since:]))
            if len(found) >= count or time.monotonic() > end:
                return found
            time.sleep(0.05)

    def test_delivery_with_the_mechanism_each_host_offers(self):
        rows = [("alice", host, transport) for host in HOSTS for transport in TRANSPORTS]
        rows += [("carol", host, "STARTTLS") for host in HOSTS]
        body = "%s on %s over %s".__mod__
        since = self.log_size()
        results = harness.run_parallel(lambda row: self.alert(*row, body(row), debug=True), rows)
        expect = []
        for row, res in zip(rows, results):
            with self.subTest(row=row):
                self.assertEqual((res.returncode, res.stdout), (0, b""), res.stderr[-3000:])
                mechanisms, types = harness.offered_login(res.stderr)
                want = harness.expected_login(mechanisms, types, self.bindings(row[2]))
                self.assertIsNotNone(want, mechanisms)
                expect.append(("Accepted", want, "%s@%s" % row[:2]))
        senders = {text: sender for sender, text in self.bob.wait_for_messages(len(rows), timeout=20)}
        for user, host, transport in rows:
            with self.subTest(row=(user, host, transport), delivered=True):
                self.assertTrue(senders.get(body((user, host, transport)), "").startswith("%s@%s/" % (user, host)),
                                senders)
        self.assertEqual(self.logins(since, len(rows)), sorted(expect))

    def test_bound_on_tls12_with_a_certificate_that_is_not_the_default(self):
        # The TLS 1.2 listener serves its default certificate to a client
        # that names no server, and the one for "localhost" to this one. A
        # server may compute tls-server-end-point from its default
        # certificate, whichever it served: tls-exporter comes first.
        default, version = self.served_certificate(self.ejabberd.tls12_port, None)
        named, _ = self.served_certificate(self.ejabberd.tls12_port, "localhost")
        self.assertEqual(version, "TLSv1.2")
        self.assertNotEqual(default, named)
        since = self.log_size()
        res = self.alert("alice", SCRAM_256, "direct TLS 1.2", "bound on TLS 1.2", debug=True)
        self.assertEqual((res.returncode, res.stdout), (0, b""), res.stderr[-3000:])
        # -PLUS where this server lists a type (the one of 24.12 lists all
        # three); the plain form where it lists none.
        mechanisms, types = harness.offered_login(res.stderr)
        want = harness.expected_login(mechanisms, types, harness.BINDINGS_TLS12)
        self.assertEqual(want, "SCRAM-SHA-256-PLUS" if types else "SCRAM-SHA-256", (mechanisms, types))
        self.assertEqual(self.logins(since, 1), [("Accepted", want, "alice@" + SCRAM_256)])

    def test_refused_login_reports_the_servers_reason(self):
        # (user, host, password): a wrong password, and an account the host
        # does not have (SCRAM is then refused at its first message, in place
        # of the server's challenge).
        rows = [(user, host, password) for host in HOSTS
                for user, password in (("alice", "wrongpw"), ("nobody", "alicepw"))]
        since = self.log_size()
        results = harness.run_parallel(
            lambda row: self.alert(row[0], row[1], "STARTTLS", "x", password=row[2], debug=True), rows)
        expect = []
        for row, res in zip(rows, results):
            with self.subTest(row=row):
                self.assertEqual((res.returncode, res.stdout), (1, REFUSED), res.stderr[-3000:])
                mechanisms, types = harness.offered_login(res.stderr)
                expect.append(("Failed", harness.expected_login(mechanisms, types, self.bindings("STARTTLS")),
                               "%s@%s" % row[:2]))
        self.assertEqual(self.logins(since, len(rows)), sorted(expect))
        self.assertEqual(self.bob.wait_for_messages(1, timeout=1.5), [])
