"""Fault injection: at every point of the session opening where the program
waits for the server (and at the proxy reply), the server closes the
connection, sends malformed XML or an unexpected element, or goes silent. Each
run must end with its exact error line, exit status 1, within the time limit,
with nothing on standard error; credentials never cross a connection that is
not TLS, and nothing XMPP follows a failed certificate check."""

import unittest

from fakeproxy import FakeProxy
from fakexmpp import (DIGEST_REQUEST, EMPTY_RESPONSE, PROCEED, SERVER_HEADER, STARTTLS_REQUEST, SUCCESS, Close,
                      Expect, ExpectUntil, FakeXmpp, Send, Silent, StartTls, check_bind, check_digest_response,
                      digest_challenge, features, stream_header)
from harness import BIN, SHORT_LIMIT, SHORT_LIMIT_BIN, Case, run_alert, run_parallel

DOMAIN = "example.com"
USER = "juliet@" + DOMAIN
PASSWORD = "pw-never-in-clear"
LIMIT = SHORT_LIMIT  # seconds: the test build's session-opening limit
MARGIN = 3.0  # how far past the limit a run may end

# The faults a server can commit at a waiting point.
CLOSE = "close"
MALFORMED = "malformed"
UNEXPECTED = "unexpected"
SILENT = "silent"


def fault_steps(kind):
    return {CLOSE: [Close()],
            MALFORMED: [Send("<a></b>"), Silent()],
            UNEXPECTED: [Send("<x:odd xmlns:x='urn:odd'/>"), Silent()],
            SILENT: [Silent()]}[kind]


# What the proxy does for each fault, in its reply to the CONNECT request.
PROXY_REPLY = "proxy reply"
PROXY_FAULTS = {CLOSE: dict(reply=b""), MALFORMED: dict(reply=b"garbage\r\n\r\n"),
                UNEXPECTED: dict(reply=b"HTTP/1.1 503 Service Unavailable\r\n\r\n"), SILENT: dict(silent=True)}


def digest_challenge_steps():
    return [Send(digest_challenge(realm=DOMAIN, nonce="n1", qop="auth", charset="utf-8"))]


class Faults(Case):
    CERTS = (DOMAIN, "other.example")

    # The opening over a plain connection with STARTTLS and DIGEST-MD5, cut
    # into the prefixes after which the program waits for the server.
    def prefixes(self):
        cert, key = self.certs[DOMAIN]
        p = {}
        s = [Expect(stream_header(DOMAIN))]
        p["stream header"] = list(s)
        s += [Send(SERVER_HEADER)]
        p["features"] = list(s)
        s += [Send(features(["DIGEST-MD5"], starttls=True)), Expect(STARTTLS_REQUEST)]
        p["proceed"] = list(s)
        s += [Send(PROCEED)]
        p["TLS handshake"] = list(s)
        s += [StartTls(cert, key), Expect(stream_header(DOMAIN))]
        p["stream header after STARTTLS"] = list(s)
        s += [Send(SERVER_HEADER + features(["DIGEST-MD5"])), Expect(DIGEST_REQUEST)]
        p["challenge"] = list(s)
        s += digest_challenge_steps() + [ExpectUntil(b"</response>\n", check_digest_response(
            "juliet", DOMAIN, PASSWORD, DOMAIN, "n1", "auth", "utf-8"))]
        p["second challenge"] = list(s)
        s += [Send(digest_challenge(raw="rspauth=00")), Expect(EMPTY_RESPONSE)]
        p["outcome"] = list(s)
        s += [Send(SUCCESS), Expect(stream_header(DOMAIN))]
        p["second stream"] = list(s)
        s += [Send(SERVER_HEADER + features(None)), ExpectUntil(b"</iq>\n", check_bind)]
        p["bind reply"] = list(s)
        return p

    def run_opening(self, script, silent=True):
        """Only a silent server needs the short limit; every other fault must
        end its run at once, long before the normal limit of 20 seconds."""
        server = FakeXmpp(script)
        ini = ("server = 127.0.0.1:%d\nusername = %s\npassword = %s\ndest = a@b\nnotls = true\n"
               % (server.port, USER, PASSWORD))
        with server:
            res = run_alert(self.tmp, ini, ["alert"], env=self.env, timeout=30,
                            binary=SHORT_LIMIT_BIN if silent else BIN)
        return server, res, res.took

    def run_proxy_reply(self, kind, silent):
        """A run through a proxy that commits the fault in its reply; its
        transcript is all it received, the request and the tunnel."""
        proxy = FakeProxy(timeout=LIMIT + 5, **PROXY_FAULTS[kind])
        try:
            res = run_alert(self.tmp, "server = example.org\nusername = %s\npassword = %s\n" % (USER, PASSWORD),
                            ["alert"], env=dict(self.env, HTTP_PROXY=proxy.url), timeout=30,
                            binary=SHORT_LIMIT_BIN if silent else BIN)
        finally:
            proxy.stop()
        proxy.transcript = proxy.request + proxy.tunnel_data
        return proxy, res, res.took

    def check_common(self, server, res, took):
        self.assertEqual(res.returncode, 1, res)
        self.assertEqual(res.stderr, b"")
        self.assertTrue(res.stdout.endswith(b"\n") and res.stdout.count(b"\n") == 1, res.stdout)
        self.assertLess(took, LIMIT + MARGIN)
        t = server.transcript
        # Whatever crossed the plain connection ends with the STARTTLS request:
        # the authentication (and the password's digest) only ever went inside TLS.
        plain = t[:t.find(STARTTLS_REQUEST.encode()) + len(STARTTLS_REQUEST)] if STARTTLS_REQUEST.encode() in t else t
        self.assertNotIn(b"<auth", plain)
        self.assertNotIn(PASSWORD.encode(), t)

    def test_every_waiting_point(self):
        cases = [(PROXY_REPLY, None, kind) for kind in PROXY_FAULTS]
        cases += [(point, prefix, kind) for point, prefix in self.prefixes().items()
                  for kind in (CLOSE, MALFORMED, UNEXPECTED, SILENT)
                  # any non-TLS bytes in the handshake are the malformed case
                  if not (point == "TLS handshake" and kind == UNEXPECTED)]

        def times_out(case):
            return "timed out" in EXPECTED[(case[0], case[2])]

        def run(case):
            point, prefix, kind = case
            if point == PROXY_REPLY:
                return self.run_proxy_reply(kind, silent=times_out(case))
            return self.run_opening(prefix + fault_steps(kind), silent=times_out(case))

        # The runs that wait out the limit first and all at once (they only
        # wait), the others beside them.
        runs = run_parallel(run, cases, workers=sum(1 for c in cases if times_out(c)) + 4, long=times_out)
        for (point, _, kind), (server, res, took) in zip(cases, runs):
            with self.subTest(point=point, fault=kind):
                self.check_common(server, res, took)
                self.assertEqual(res.stdout.decode(), EXPECTED[(point, kind)].replace("LIMIT", limit_text()))

    def test_no_xmpp_after_a_failed_certificate_check(self):
        # STARTTLS answered with a certificate for another name.
        cert, key = self.certs["other.example"]
        server, res, took = self.run_opening(
            [Expect(stream_header(DOMAIN)), Send(SERVER_HEADER + features(["PLAIN"], starttls=True)),
             Expect(STARTTLS_REQUEST), Send(PROCEED), StartTls(cert, key, may_fail=True), Silent()])
        self.check_common(server, res, took)
        self.assertTrue(res.stdout.startswith(b"starttls handshake: tls: "), res.stdout)
        self.assertTrue(server.transcript.endswith(STARTTLS_REQUEST.encode()), server.transcript)


def limit_text():
    return "%d seconds" % LIMIT


# The exact line each fault gives; LIMIT stands for the short limit's wording.
EXPECTED = {
    ('proxy reply', 'close'): 'unexpected EOF\n',
    ('proxy reply', 'malformed'): 'malformed HTTP response "garbage"\n',
    ('proxy reply', 'unexpected'): 'Service Unavailable\n',
    ('proxy reply', 'silent'): 'timed out after LIMIT waiting for the proxy reply\n',
    # Closed without a word, as a direct-TLS port does with a plain stream header.
    ('stream header', 'close'): 'XML syntax error on line 1: unexpected EOF (is this a direct TLS port? then set notls = false)\n',
    ('stream header', 'malformed'): 'expected <stream> but got <a> in \n',
    ('stream header', 'unexpected'): 'expected <stream> but got <odd> in urn:odd\n',
    ('stream header', 'silent'): "timed out after LIMIT waiting for the server's stream header\n",
    ('features', 'close'): 'unmarshal <features>: XML syntax error on line 1: unexpected EOF\n',
    ('features', 'malformed'): 'unmarshal <features>: expected element type <features> but have <a>\n',
    ('features', 'unexpected'): 'unmarshal <features>: expected element type <features> but have <odd>\n',
    ('features', 'silent'): 'unmarshal <features>: timed out after LIMIT waiting for the stream features\n',
    ('proceed', 'close'): 'unmarshal <proceed>: XML syntax error on line 1: unexpected EOF\n',
    ('proceed', 'malformed'): 'unmarshal <proceed>: expected element type <proceed> but have <a>\n',
    ('proceed', 'unexpected'): 'unmarshal <proceed>: expected element type <proceed> but have <odd>\n',
    ('proceed', 'silent'): 'unmarshal <proceed>: timed out after LIMIT waiting for the STARTTLS reply\n',
    ('TLS handshake', 'close'): 'starttls handshake: tls: unexpected end of the connection\n',
    ('TLS handshake', 'malformed'): 'starttls handshake: tls: wrong version number\n',
    ('TLS handshake', 'silent'): 'starttls handshake: timed out after LIMIT waiting for the TLS handshake\n',
    ('stream header after STARTTLS', 'close'): 'XML syntax error on line 1: unexpected EOF\n',
    ('stream header after STARTTLS', 'malformed'): 'expected <stream> but got <a> in \n',
    ('stream header after STARTTLS', 'unexpected'): 'expected <stream> but got <odd> in urn:odd\n',
    ('stream header after STARTTLS', 'silent'): "timed out after LIMIT waiting for the server's stream header\n",
    ('challenge', 'close'): 'unmarshal <challenge>: XML syntax error on line 1: unexpected EOF\n',
    ('challenge', 'malformed'): 'unmarshal <challenge>: XML syntax error on line 1: mismatched tag\n',
    ('challenge', 'unexpected'): 'unmarshal <challenge>: timed out after LIMIT waiting for the second SASL challenge\n',
    ('challenge', 'silent'): 'unmarshal <challenge>: timed out after LIMIT waiting for the SASL challenge\n',
    ('second challenge', 'close'): 'unmarshal <challenge>: XML syntax error on line 1: unexpected EOF\n',
    ('second challenge', 'malformed'): 'unmarshal <challenge>: XML syntax error on line 1: mismatched tag\n',
    ('second challenge', 'unexpected'): 'timed out after LIMIT waiting for the authentication outcome\n',
    ('second challenge', 'silent'): 'unmarshal <challenge>: timed out after LIMIT waiting for the second SASL challenge\n',
    ('outcome', 'close'): 'XML syntax error on line 1: unexpected EOF\n',
    ('outcome', 'malformed'): 'unexpected XMPP message jabber:client <a/>\n',
    ('outcome', 'unexpected'): 'unexpected XMPP message urn:odd <odd/>\n',
    ('outcome', 'silent'): 'timed out after LIMIT waiting for the authentication outcome\n',
    ('second stream', 'close'): 'XML syntax error on line 1: unexpected EOF\n',
    ('second stream', 'malformed'): 'expected <stream> but got <a> in \n',
    ('second stream', 'unexpected'): 'expected <stream> but got <odd> in urn:odd\n',
    ('second stream', 'silent'): "timed out after LIMIT waiting for the server's stream header\n",
    ('bind reply', 'close'): 'unmarshal <iq>: XML syntax error on line 1: unexpected EOF\n',
    ('bind reply', 'malformed'): 'unmarshal <iq>: expected element type <iq> but have <a>\n',
    ('bind reply', 'unexpected'): 'unmarshal <iq>: expected element type <iq> but have <odd>\n',
    ('bind reply', 'silent'): 'unmarshal <iq>: timed out after LIMIT waiting for the bind reply\n',
}

if __name__ == "__main__":
    unittest.main()
