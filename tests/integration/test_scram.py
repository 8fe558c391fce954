"""SCRAM logins through the binary: byte for byte against the scripted server
(the choice among the mechanisms offered, each hash, channel binding, and the
server replies that end the login), and for real against a prosody that
offers no PLAIN. A login is over before the window opens: the deliveries run
the program with the short window."""

import base64
import ssl
import unittest

from fakexmpp import (DIGEST_REQUEST, OP_NO_EXTENDED_MASTER_SECRET, SASL_NS, SUCCESS, Expect, ExpectUntil, FakeXmpp,
                      ScramServer, Send, Silent, StartTls, channel_bindings, check_digest_response, digest_challenge,
                      plain_request, server_end_point, stream_header, tls_unique)
import harness
from harness import QUICK_BIN, Case, Prosody, Receiver, SHIMS, clean_env, ini_for, run_alert, run_rows
from test_negotiation import DOMAIN, PASSWORD, Base, after_login, digest_steps, ini, opened

TLS12 = ssl.TLSVersion.TLSv1_2
ALL_SCRAM = ["SCRAM-SHA-1", "SCRAM-SHA-1-PLUS", "SCRAM-SHA-256", "SCRAM-SHA-256-PLUS", "SCRAM-SHA-512",
             "SCRAM-SHA-512-PLUS"]


def scram(mechanism, gs2="n,,", cbind=b"", password=PASSWORD, **kw):
    return ScramServer(mechanism, "juliet", password, gs2, cbind, **kw)


def sasl(element, text):
    return "<%s xmlns='%s'>%s</%s>" % (element, SASL_NS, base64.b64encode(text.encode()).decode(), element)


class Choice(Base):
    """Which mechanism is taken, and the exact exchange, up to the delivered alert."""

    def test_table(self):
        end_point = server_end_point(self.certs["localhost"][0])
        inner_end_point = server_end_point(self.certs[DOMAIN][0])
        hdr = [Expect(stream_header(DOMAIN))]
        server_final_in_challenge = scram("SCRAM-SHA-256", "y,,")
        cases = [
            # (name, TLS of the direct TLS start: its highest version, or that and its
            #  OpenSSL options; ini settings, script)
            ("PLAIN with every SCRAM form and a binding list: PLAIN, unchanged", None, None,
             hdr + [opened(ALL_SCRAM + ["PLAIN"], extra=channel_bindings("tls-exporter")),
                    Expect(plain_request("juliet", PASSWORD)), Send(SUCCESS)]),
            ("DIGEST-MD5 with SCRAM offered: DIGEST-MD5, unchanged", None, None,
             hdr + [opened(["SCRAM-SHA-512", "DIGEST-MD5", "SCRAM-SHA-256-PLUS"],
                           extra=channel_bindings("tls-exporter"))] + digest_steps()),
            ("SCRAM-SHA-1 alone, no sign of binding: y", None, None,
             hdr + [opened(["SCRAM-SHA-1"])] + scram("SCRAM-SHA-1", "y,,").steps()),
            ("SCRAM-SHA-256 alone: y", None, None,
             hdr + [opened(["SCRAM-SHA-256"])] + scram("SCRAM-SHA-256", "y,,").steps()),
            ("SCRAM-SHA-512 alone, more iterations: y", None, None,
             hdr + [opened(["SCRAM-SHA-512"])] + scram("SCRAM-SHA-512", "y,,", iterations=5000).steps()),
            ("the strongest of three", None, None,
             hdr + [opened(["SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"])]
             + scram("SCRAM-SHA-512", "y,,").steps()),
            ("-PLUS offered without a list (types unknown): plain form with n", None, None,
             hdr + [opened(ALL_SCRAM)] + scram("SCRAM-SHA-512", "n,,").steps()),
            ("TLS 1.3, tls-exporter listed: SCRAM-SHA-256-PLUS", None, None,
             hdr + [opened(["SCRAM-SHA-256", "SCRAM-SHA-256-PLUS"],
                           extra=channel_bindings("tls-unique", "tls-exporter"))]
             + scram("SCRAM-SHA-256-PLUS", "p=tls-exporter,,", None).steps()),
            ("TLS 1.2, tls-server-end-point listed: SCRAM-SHA-1-PLUS", TLS12, None,
             hdr + [opened(["SCRAM-SHA-1-PLUS", "SCRAM-SHA-1"], extra=channel_bindings("tls-server-end-point"))]
             + scram("SCRAM-SHA-1-PLUS", "p=tls-server-end-point,,", end_point).steps()),
            ("TLS 1.2, SCRAM-SHA-256-PLUS", TLS12, None,
             hdr + [opened(["SCRAM-SHA-256-PLUS"], extra=channel_bindings("tls-server-end-point"))]
             + scram("SCRAM-SHA-256-PLUS", "p=tls-server-end-point,,", end_point).steps()),
            ("TLS 1.2, SCRAM-SHA-512-PLUS before the rest, tls-exporter first", TLS12, None,
             hdr + [opened(ALL_SCRAM, extra=channel_bindings("tls-server-end-point", "tls-exporter"))]
             + scram("SCRAM-SHA-512-PLUS", "p=tls-exporter,,", None).steps()),
            ("TLS 1.2, tls-unique listed alone: bound to the client's Finished", TLS12, None,
             hdr + [opened(ALL_SCRAM, extra=channel_bindings("tls-unique"))]
             + scram("SCRAM-SHA-512-PLUS", "p=tls-unique,,", tls_unique).steps()),
            ("TLS 1.2, end point before unique", TLS12, None,
             hdr + [opened(["SCRAM-SHA-1-PLUS"], extra=channel_bindings("tls-unique", "tls-server-end-point"))]
             + scram("SCRAM-SHA-1-PLUS", "p=tls-server-end-point,,", end_point).steps()),
            ("TLS 1.3, tls-unique listed alone: plain form with n", None, None,
             hdr + [opened(ALL_SCRAM, extra=channel_bindings("tls-unique"))]
             + scram("SCRAM-SHA-512", "n,,").steps()),
            ("TLS 1.2 without the extended master secret, tls-exporter and tls-unique listed: plain form with n",
             (TLS12, OP_NO_EXTENDED_MASTER_SECRET), None,
             hdr + [opened(ALL_SCRAM, extra=channel_bindings("tls-exporter", "tls-unique"))]
             + scram("SCRAM-SHA-512", "n,,").steps()),
            ("TLS 1.2 without the extended master secret: the end point all the same",
             (TLS12, OP_NO_EXTENDED_MASTER_SECRET), None,
             hdr + [opened(ALL_SCRAM, extra=channel_bindings("tls-exporter", "tls-unique", "tls-server-end-point"))]
             + scram("SCRAM-SHA-512-PLUS", "p=tls-server-end-point,,", end_point).steps()),
            ("STARTTLS inside direct TLS: bound to the inner session", None, None,
             hdr + [opened([], starttls=True), Expect("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>\n"),
                    Send("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"),
                    StartTls(*self.certs[DOMAIN], max_version=TLS12), Expect(stream_header(DOMAIN)),
                    opened(["SCRAM-SHA-256-PLUS"], extra=channel_bindings("tls-server-end-point"))]
             + scram("SCRAM-SHA-256-PLUS", "p=tls-server-end-point,,", inner_end_point).steps()),
            ("the server's signature in a last challenge, then success", None, None,
             hdr + [opened(["SCRAM-SHA-256"])] + server_final_in_challenge.steps(
                 server_final_in_challenge.outcome("challenge"))
             + [Expect("<response xmlns='%s'/>\n" % SASL_NS), Send(SUCCESS)]),
            ("the password through SASLprep: a soft hyphen is dropped", None, {"password": "pen\u00adcil"},
             hdr + [opened(["SCRAM-SHA-1"])] + scram("SCRAM-SHA-1", "y,,", password="pencil").steps()),
        ]
        def run(case):
            _, tls, ini_kw, script = case
            tls_max, tls_options = tls if isinstance(tls, tuple) else (tls, 0)
            server = FakeXmpp(script + after_login(), tls=self.certs["localhost"], tls_max=tls_max,
                              tls_options=tls_options)
            with server:
                res = run_alert(self.tmp, ini(server.port, **(ini_kw or {})), ["hello"], env=self.env, timeout=30,
                                binary=QUICK_BIN)
            return server, res

        for case, outcome in zip(cases, run_rows(run, cases)):
            with self.subTest(case[0]):
                server, res = outcome()
                self.assertEqual(server.errors, [], server.transcript)
                self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))


class Refused(Base):
    """Replies that end the login: the line says why, and nothing follows the
    client's last SASL element."""

    def test_table(self):
        s1 = scram("SCRAM-SHA-1", "y,,")
        hdr = [Expect(stream_header(DOMAIN)), opened(["SCRAM-SHA-1"])]
        auth = [ExpectUntil(b"</auth>\n", s1.check_auth)]
        upto_final = auth + [Send(s1.challenge()), ExpectUntil(b"</response>\n", s1.check_response)]

        def first(text):
            return auth + [Send(s1.challenge(text))]

        def sf(fmt):
            return lambda ctx: fmt % (ctx["scram_nonce"] + "3rfc")
        m = "SCRAM-SHA-1: "
        cases = [
            # (name, script after the features, stdout line, what the transcript ends with)
            ("a wrong server signature", upto_final + [Send(sasl("success", "v=AAAAAAAAAAAAAAAAAAAAAAAAAAA=")),
                                                       Silent()],
             m + "the server did not prove that it knows the password", b"</response>\n"),
            ("success without the server's signature", upto_final + [Send(SUCCESS), Silent()],
             m + "the server did not prove that it knows the password", b"</response>\n"),
            ("a wrong signature in a last challenge", upto_final + [Send(sasl("challenge", "v=AAAA")), Silent()],
             m + "the server did not prove that it knows the password", b"</response>\n"),
            ("e= in the server's last message", upto_final + [Send(sasl("challenge", "e=invalid-proof")), Silent()],
             m + "the server reports an error: invalid-proof", b"</response>\n"),
            ("e= in the server's first message", first(lambda ctx: "e=other-error") + [Silent()],
             m + "the server reports an error: other-error", b"</auth>\n"),
            ("a nonce that is not the client's", first(lambda ctx: "r=someoneelse,s=QSXCR+Q6sek8bf92,i=4096")
             + [Silent()], m + "the server's nonce does not start with the client's nonce and add to it",
             b"</auth>\n"),
            ("a low iteration count", first(sf("r=%s,s=QSXCR+Q6sek8bf92,i=1000")) + [Silent()],
             m + "the server asks for 1000 iterations, fewer than 4096", b"</auth>\n"),
            ("a salt that is not base64", first(sf("r=%s,s=*,i=4096")) + [Silent()],
             m + "the server's salt is not base64", b"</auth>\n"),
            ("a malformed attribute", first(sf("r=%s,s=QSXCR+Q6sek8bf92,i=4096,junk")) + [Silent()],
             m + "the server's first message is not a list of attributes", b"</auth>\n"),
            ("a challenge that is not base64", auth + [Send("<challenge xmlns='%s'>eA=</challenge>" % SASL_NS),
                                                       Silent()],
             m + "illegal base64 data at input byte 3", b"</auth>\n"),
            ("the binding refused at once", auth + [Send("<failure xmlns='%s'><malformed-request/><text>Invalid "
                                                         "channel binding</text></failure>" % SASL_NS), Silent()],
             "auth failure: Invalid channel binding", b"</auth>\n"),
            ("a wrong password", upto_final + [Send("<failure xmlns='%s'><not-authorized/></failure>" % SASL_NS),
                                               Silent()],
             "auth failure: not-authorized", b"</response>\n"),
            ("another element in place of the challenge", auth + [Send(SUCCESS), Silent()],
             "expected <challenge> or <failure>, got <success> in " + SASL_NS, b"</auth>\n"),
        ]
        for name, steps, line, tail in cases:
            with self.subTest(name):
                server, res = self.run_case(hdr + steps, True)
                self.assertEqual(server.errors, [], server.transcript)
                self.assertEqual((res.returncode, res.stdout.decode()), (1, line + "\n"), res.stderr)
                self.assertTrue(bytes(server.transcript).endswith(tail), server.transcript)

    def test_password_refused_by_saslprep_sends_nothing(self):
        script = [Expect(stream_header(DOMAIN)), opened(["SCRAM-SHA-256"]), Silent()]
        server, res = self.run_case(script, True, {"password": "pw\ue000"})
        self.assertEqual(server.errors, [])
        self.assertEqual((res.returncode, res.stdout),
                         (1, b"SCRAM-SHA-256: the password cannot be used: SASLprep: "
                             b"Prohibited code points in input\n"))
        self.assertTrue(bytes(server.transcript).endswith(b"version='1.0'>\n"), server.transcript)

    def test_digest_md5_failure_in_place_of_the_second_challenge(self):
        cases = [
            ("<failure xmlns='%s'><not-authorized/><text>Invalid username or password</text></failure>" % SASL_NS,
             "auth failure: Invalid username or password"),
            ("<failure xmlns='%s'><not-authorized/></failure>" % SASL_NS, "auth failure: not-authorized"),
        ]
        for failure, line in cases:
            with self.subTest(line):
                script = ([Expect(stream_header(DOMAIN)), opened(["DIGEST-MD5"]), Expect(DIGEST_REQUEST),
                           Send(digest_challenge(realm="example.com", nonce="OA6MG9tEQGm2hh", qop="auth",
                                                 charset="utf-8")),
                           ExpectUntil(b"</response>\n", check_digest_response(
                               "juliet", DOMAIN, PASSWORD, "example.com", "OA6MG9tEQGm2hh", "auth", "utf-8")),
                           Send(failure), Silent()])
                server, res = self.run_case(script, True)
                self.assertEqual(server.errors, [], server.transcript)
                self.assertEqual((res.returncode, res.stdout.decode()), (1, line + "\n"))
                self.assertTrue(bytes(server.transcript).endswith(b"</response>\n"), server.transcript)

    def test_no_client_nonce_ends_with_status_2(self):
        script = [Expect(stream_header(DOMAIN)), opened(["SCRAM-SHA-1"]), Silent()]
        # The first draw is the message id; the nonce's draws fail.
        env = clean_env(LD_PRELOAD=SHIMS, NW_GETRANDOM_SUCCEEDS="1", ASAN_OPTIONS="verify_asan_link_order=0",
                        SSL_CERT_FILE=self.pki.ca_file)
        server = FakeXmpp(script, tls=self.certs["localhost"])
        with server:
            res = run_alert(self.tmp, ini(server.port), ["hello"], env=env, timeout=30)
        self.assertEqual(server.errors, [])
        self.assertEqual((res.returncode, res.stdout, res.stderr),
                         (2, b"", b"Failed to read random bytes: getrandom: Function not implemented\n"))
        self.assertTrue(bytes(server.transcript).endswith(b"version='1.0'>\n"), server.transcript)


class ProsodyWithoutPlain(Case):
    """A private prosody that offers no PLAIN (it then offers SCRAM-SHA-1)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prosody = Prosody(cls.tmp, cls.pki, extra_config='disable_sasl_mechanisms = { "PLAIN" }').start()
        cls.addClassCleanup(cls.prosody.stop)
        cls.bob = Receiver(cls.prosody.tls_port, "bob@localhost", "bobpw", cls.pki.ca_file)
        cls.addClassCleanup(cls.bob.stop)

    def test_delivers_over_direct_tls_and_starttls(self):
        rows = [(direct_tls, "over SCRAM, direct TLS %s" % direct_tls) for direct_tls in (True, False)]
        self.bob.clear()
        runs = run_rows(lambda row: run_alert(self.tmp, ini_for(self.prosody, direct_tls=row[0]), ["-debug", row[1]],
                                              env=self.env, binary=QUICK_BIN), rows)
        for (direct_tls, body), outcome in zip(rows, runs):
            with self.subTest(direct_tls=direct_tls):
                res = outcome()
                self.assertEqual((res.returncode, res.stdout), (0, b""), res.stderr)
                # What was offered: a SCRAM form and no PLAIN.
                self.assertIn(b"<mechanism>SCRAM-SHA-1</mechanism>", res.stderr)
                self.assertNotIn(b"<mechanism>PLAIN</mechanism>", res.stderr)
                got = self.bob.wait_for_messages(len(rows))
                self.assertEqual([b for _, b in got if b == body], [body], got)
        self.assertEqual(sorted(b for _, b in self.bob.messages), sorted(body for _, body in rows))

    def test_bound_where_the_server_lists_a_type_the_session_can_compute(self):
        # Direct TLS at most 1.2, STARTTLS at the library's highest. Servers
        # differ in what they list: none at all while offering the -PLUS
        # form (then the plain form, with "n": a client that said it could
        # bind, "y", would be refused there), or the types of the session's
        # TLS version.
        server = Prosody(self.tmp + "/tls12", self.pki, loglevel="debug",
                         extra_config='disable_sasl_mechanisms = { "PLAIN" }\n'
                         'c2s_direct_tls_ssl = { protocol = "tlsv1_2" }')
        rows = [(True, harness.BINDINGS_TLS12), (False, harness.BINDINGS_TLS13)]
        with server:
            for direct_tls, bindings in rows:
                with self.subTest(direct_tls=direct_tls):
                    before = len(server.auth_mechanisms())
                    res = run_alert(self.tmp, ini_for(server, dest="alice@localhost", direct_tls=direct_tls),
                                    ["-debug", "to myself"], env=self.env, binary=QUICK_BIN)
                    self.assertEqual((res.returncode, res.stdout), (0, b""), res.stderr)
                    mechanisms, types = harness.offered_login(res.stderr)
                    want = harness.expected_login(mechanisms, types, bindings)
                    self.assertTrue(want and want.startswith("SCRAM-SHA-1"), mechanisms)
                    self.assertEqual(server.auth_mechanisms()[before:], [want], (mechanisms, types))

    def test_wrong_password_gives_the_servers_reason(self):
        res = run_alert(self.tmp, ini_for(self.prosody, password="not the password"), ["hello"], env=self.env)
        self.assertEqual(res.returncode, 1, res.stderr)
        self.assertTrue(res.stdout.startswith(b"auth failure: ") and res.stdout.count(b"\n") == 1, res.stdout)
        self.assertGreater(len(res.stdout), len(b"auth failure: \n"))


if __name__ == "__main__":
    unittest.main()
