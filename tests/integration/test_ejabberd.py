"""Logins and delivery against a real ejabberd: DIGEST-MD5 on a host that
keeps passwords as they are, SCRAM on hosts that keep only salted hashes
(PLAIN is off on all of them), each over STARTTLS, direct TLS 1.3 and direct
TLS 1.2. Which mechanism a login used is read from ejabberd's own log."""

import re
import time

import harness

DIGEST = "digest.localhost"
SCRAM_256 = "scram.localhost"
SCRAM_512 = "scram512.localhost"

# The mechanism each host must see. All three list the -PLUS forms of SCRAM
# over TLS but name no channel-binding type, and they take only tls-unique:
# a -PLUS login with the binding of TLS 1.3 or of TLS 1.2 is refused there
# ("Invalid channel binding"), so the plain form is the one that must be used.
MECHANISM = {DIGEST: "DIGEST-MD5", SCRAM_256: "SCRAM-SHA-256", SCRAM_512: "SCRAM-SHA-512"}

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

    def setUp(self):
        self.bob.clear()

    def alert(self, user, host, transport, body, password=None):
        port = {"STARTTLS": self.ejabberd.starttls_port, "direct TLS": self.ejabberd.tls_port,
                "direct TLS 1.2": self.ejabberd.tls12_port}[transport]
        ini = harness.ini("localhost:%d" % port, "%s@%s" % (user, host),
                          self.ejabberd.accounts.get(user, "x") if password is None else password,
                          "bob@" + DIGEST, notls=transport == "STARTTLS")
        return harness.run_alert(self.tmp, ini, [body], env=self.env)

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
        rows = [("alice", host, transport) for host in MECHANISM for transport in TRANSPORTS]
        rows += [("carol", host, "STARTTLS") for host in MECHANISM]
        body = "%s on %s over %s".__mod__
        since = self.log_size()
        results = harness.run_parallel(lambda row: self.alert(*row, body(row)), rows)
        for row, res in zip(rows, results):
            with self.subTest(row=row):
                self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        senders = {text: sender for sender, text in self.bob.wait_for_messages(len(rows), timeout=20)}
        for user, host, transport in rows:
            with self.subTest(row=(user, host, transport), delivered=True):
                self.assertTrue(senders.get(body((user, host, transport)), "").startswith("%s@%s/" % (user, host)),
                                senders)
        expect = sorted(("Accepted", MECHANISM[host], "%s@%s" % (user, host)) for user, host, _ in rows)
        self.assertEqual(self.logins(since, len(rows)), expect)

    def test_refused_login_reports_the_servers_reason(self):
        # (user, host, password): a wrong password, and an account the host
        # does not have (SCRAM is then refused at its first message, in place
        # of the server's challenge).
        rows = [(user, host, password) for host in MECHANISM
                for user, password in (("alice", "wrongpw"), ("nobody", "alicepw"))]
        since = self.log_size()
        results = harness.run_parallel(lambda row: self.alert(row[0], row[1], "STARTTLS", "x", password=row[2]),
                                       rows)
        for row, res in zip(rows, results):
            with self.subTest(row=row):
                self.assertEqual((res.returncode, res.stdout, res.stderr), (1, REFUSED, b""))
        expect = sorted(("Failed", MECHANISM[host], "%s@%s" % (user, host)) for user, host, _ in rows)
        self.assertEqual(self.logins(since, len(rows)), expect)
        self.assertEqual(self.bob.wait_for_messages(1, timeout=1.5), [])
