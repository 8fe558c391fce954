"""Stream negotiation and login, byte for byte, through the binary against the
scripted fake server: the happy paths in one table, the failures in another.
All of it is over before the window opens: the runs take the program with the
short window, and a table's runs go side by side, each with its own server."""

import base64
import unittest

from fakexmpp import (ANONYMOUS_REQUEST, DIGEST_REQUEST, EMPTY_RESPONSE, PROCEED, SASL_NS, SERVER_HEADER,
                      STARTTLS_REQUEST, SUCCESS, Close, Expect, ExpectUntil, FakeXmpp, Send, Silent, StartTls,
                      bind_result, check_bind, check_digest_response, check_message, digest_challenge, features,
                      plain_request, presence, session_request, stream_header)
from harness import QUICK_BIN, Case, run_alert, run_rows
from harness import ini as harness_ini

DOMAIN = "example.com"
USER = "juliet@" + DOMAIN
PASSWORD = "s3cr&t"
DEST = "romeo@example.net"

# Server scripts are built from these pieces. `opened` is what follows a
# stream header the client sends: the server's header and features.


def opened(*a, **kw):
    return Send(SERVER_HEADER + features(*a, **kw))


def starttls_steps(pki_certs, domain=DOMAIN):
    cert, key = pki_certs[domain]
    return [Expect(STARTTLS_REQUEST), Send(PROCEED), StartTls(cert, key), Expect(stream_header(domain))]


def after_login(domain=DOMAIN, session=False, show="xa", status="", to=DEST, body="hello"):
    """Second stream, bind, optional session request, presence, the alert."""
    steps = [Expect(stream_header(domain)), opened(None), ExpectUntil(b"</iq>\n", check_bind),
             Send(bind_result())]
    if session:
        steps.append(ExpectUntil(b"</iq>", lambda ctx, got: None if got == session_request(domain)(ctx).encode()
                                 else "session request %r" % got))
    steps += [Expect(presence(show, status)), ExpectUntil(b"</message>", check_message(to, "chat", body)),
              Silent()]
    return steps


def digest_steps(user="juliet", domain=DOMAIN, password=PASSWORD, second=None):
    return [Expect(DIGEST_REQUEST),
            Send(digest_challenge(realm="example.com", nonce="OA6MG9tEQGm2hh", qop="auth", charset="utf-8")),
            ExpectUntil(b"</response>\n", check_digest_response(user, domain, password, "example.com",
                                                                 "OA6MG9tEQGm2hh", "auth", "utf-8")),
            Send(second or "<challenge xmlns='%s'>%s</challenge>"
                 % (SASL_NS, base64.b64encode(b"rspauth=ea40f60335c427b5527b84dbabcdfffd").decode())),
            Expect(EMPTY_RESPONSE), Send(SUCCESS)]


def ini(port, username=USER, password=PASSWORD, notls=False, dest=DEST, server="localhost:{port}"):
    return harness_ini(server.format(port=port), username, password, dest, notls)


class Base(Case):
    # The direct TLS start names the server setting's host; STARTTLS names
    # the user name's domain.
    CERTS = ("localhost", DOMAIN, "other.example")

    def run_case(self, script, direct_tls, ini_kw=None, args=("hello",)):
        server = FakeXmpp(script, tls=self.certs["localhost"] if direct_tls else None)
        with server:
            res = run_alert(self.tmp, ini(server.port, notls=not direct_tls, **(ini_kw or {})), list(args),
                            env=self.env, timeout=30, binary=QUICK_BIN)
        return server, res


class HappyPaths(Base):
    def test_table(self):
        cases = [
            ("direct TLS, PLAIN first in the list", True, None, ("hello",),
             [Expect(stream_header(DOMAIN)), opened(["PLAIN", "DIGEST-MD5"]),
              Expect(plain_request("juliet", PASSWORD)), Send(SUCCESS)] + after_login()),
            ("notls, STARTTLS, DIGEST-MD5 chosen by the server's order", False, None, ("hello",),
             [Expect(stream_header(DOMAIN)), opened(["PLAIN"], starttls=True)] + starttls_steps(self.certs)
             + [opened(["SCRAM-SHA-1", "DIGEST-MD5", "PLAIN"])] + digest_steps() + after_login()),
            ("direct TLS, then STARTTLS inside it (required), PLAIN", True, None, ("hello",),
             [Expect(stream_header(DOMAIN)), opened([], starttls=True, required=True)]
             + starttls_steps(self.certs) + [opened(["PLAIN"])]
             + [Expect(plain_request("juliet", PASSWORD)), Send(SUCCESS)] + after_login()),
            ("DIGEST-MD5 whose second challenge is a success element", True, None, ("hello",),
             [Expect(stream_header(DOMAIN)), opened(["DIGEST-MD5"])] + digest_steps(second=SUCCESS)
             + after_login()),
            ("user name with two @: domain keeps the second", True,
             {"username": "juliet@example.com@x/y"}, ("hello",),
             [Expect(stream_header("example.com@x/y")), opened(["PLAIN"]),
              Expect(plain_request("juliet", PASSWORD)), Send(SUCCESS)] + after_login("example.com@x/y")),
            ("session request, same id as the bind", True, None, ("-session", DEST, "hello"),
             [Expect(stream_header(DOMAIN)), opened(["PLAIN"]), Expect(plain_request("juliet", PASSWORD)),
              Send(SUCCESS)] + after_login(session=True)),
            ("custom show and status text, escaped", True, None,
             ("-status=d'n<d", "-status-msg", "a&b \"c\"", "hello"),
             [Expect(stream_header(DOMAIN)), opened(["PLAIN"]), Expect(plain_request("juliet", PASSWORD)),
              Send(SUCCESS)]
             + after_login(show="d&#39;n&lt;d", status="a&amp;b &#34;c&#34;")),
        ]
        runs = run_rows(lambda case: self.run_case(case[4], *case[1:4]), cases)
        for (name, _, _, _, _), outcome in zip(cases, runs):
            with self.subTest(name):
                server, res = outcome()
                self.assertEqual(server.errors, [], server.transcript)
                self.assertEqual(res.stdout, b"")
                self.assertEqual(res.returncode, 0, res.stderr)


class AnonymousLogin(Base):
    """Without a user name the session names the host of the server setting:
    in every stream header, and as the name that STARTTLS verifies."""

    def test_names_the_servers_host(self):
        anon = {"username": "", "password": ""}
        cases = [
            # (name, direct TLS, STARTTLS offered, server names the client asked for)
            ("plain TCP", False, False, []),
            ("STARTTLS", False, True, ["localhost"]),
            ("direct TLS", True, False, ["localhost"]),
        ]
        def run(case):
            _, direct_tls, starttls, _ = case
            script = [Expect(stream_header("localhost")), opened(["PLAIN", "ANONYMOUS"], starttls=starttls)]
            if starttls:
                script += starttls_steps(self.certs, "localhost") + [opened(["ANONYMOUS"])]
            script += [Expect(ANONYMOUS_REQUEST), Send(SUCCESS)] + after_login("localhost", session=True,
                                                                              body="hello")
            return self.run_case(script, direct_tls, anon, ("-session", DEST, "hello"))

        for (name, _, _, names), outcome in zip(cases, run_rows(run, cases)):
            with self.subTest(name):
                server, res = outcome()
                self.assertEqual(server.errors, [], server.transcript)
                self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
                self.assertEqual(server.server_names, names)


class RepliesCutInsideTags(Base):
    """Every reply of the opening arrives in pieces cut inside its tags, with
    a pause between them. Each must be taken as soon as its last piece is in,
    whatever the XML library does with small reads: a reply left waiting for
    more bytes would stall the opening until its time limit."""

    def test_whole_opening(self):
        def cut(data):
            return Send(data, cut=True, pause=0.15)

        cert, key = self.certs[DOMAIN]
        rspauth = "<challenge xmlns='%s'>%s</challenge>" % (
            SASL_NS, base64.b64encode(b"rspauth=ea40f60335c427b5527b84dbabcdfffd").decode())
        script = [Expect(stream_header(DOMAIN)), cut(SERVER_HEADER), cut(features(["PLAIN"], starttls=True)),
                  Expect(STARTTLS_REQUEST), cut(PROCEED), StartTls(cert, key), Expect(stream_header(DOMAIN)),
                  cut(SERVER_HEADER + features(["DIGEST-MD5"])), Expect(DIGEST_REQUEST),
                  cut(digest_challenge(realm="example.com", nonce="OA6MG9tEQGm2hh", qop="auth",
                                       charset="utf-8")),
                  ExpectUntil(b"</response>\n", check_digest_response("juliet", DOMAIN, PASSWORD, "example.com",
                                                                      "OA6MG9tEQGm2hh", "auth", "utf-8")),
                  cut(rspauth), Expect(EMPTY_RESPONSE), cut(SUCCESS),
                  Expect(stream_header(DOMAIN)), cut(SERVER_HEADER + features(None)),
                  ExpectUntil(b"</iq>\n", check_bind), cut(bind_result()),
                  Expect(presence()), ExpectUntil(b"</message>", check_message(DEST, "chat", "hello")), Silent()]
        server, res = self.run_case(script, False)
        self.assertEqual(server.errors, [], server.transcript)
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))


class DebugEcho(Base):
    def test_shows_what_the_server_sent_in_clear_and_nothing_sent(self):
        inner = SERVER_HEADER + features(["DIGEST-MD5"])
        script = ([Expect(stream_header(DOMAIN)), opened(["PLAIN"], starttls=True)] + starttls_steps(self.certs)
                  + [Send(inner)] + digest_steps() + after_login())
        server, res = self.run_case(script, False, None, ("-debug", DEST, "hello"))
        self.assertEqual(server.errors, [], server.transcript)
        self.assertEqual((res.stdout, res.returncode), (b"", 0))
        echo = res.stderr.replace(b"\n", b"")  # one line feed after every block read
        for piece in (SERVER_HEADER + features(["PLAIN"], starttls=True), PROCEED, inner, SUCCESS):
            self.assertIn(piece.encode(), echo)
        for sent in (b"<stream:stream to=", STARTTLS_REQUEST.encode(), b"<auth", b"<response", b"<presence"):
            self.assertNotIn(sent, res.stderr)


class Failures(Base):
    def test_table(self):
        tls_failure = "<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
        hdr = [Expect(stream_header(DOMAIN))]
        tls_plain_start = hdr + [opened(["PLAIN"])]
        plain_auth = [Expect(plain_request("juliet", PASSWORD))]
        anon = {"username": "", "password": ""}
        cases = [
            # (name, direct TLS, ini settings, script, stdout line or (prefix,), transcript or None)
            ("user name without @", True, {"username": "juliet"}, [Silent()],
             "xmpp: invalid username (want user@domain): juliet", b""),
            ("first tag is not the stream", True, None,
             hdr + [Send("<?xml version='1.0'?><stream xmlns='jabber:client'>"), Silent()],
             "expected <stream> but got <stream> in jabber:client", None),
            ("first tag in no namespace", True, None, hdr + [Send("<foo>"), Silent()],
             "expected <stream> but got <foo> in ", None),
            ("features element of another name", True, None,
             hdr + [Send(SERVER_HEADER + "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
                         "</stream:error>"), Silent()],
             "unmarshal <features>: expected element type <features> but have <error>", None),
            ("features in the client namespace", True, None,
             hdr + [Send(SERVER_HEADER + "<features/>"), Silent()],
             "unmarshal <features>: expected element <features> in name space "
             "http://etherx.jabber.org/streams but have jabber:client", None),
            ("features in no namespace", True, None,
             hdr + [Send(SERVER_HEADER + "<features xmlns=''/>"), Silent()],
             "unmarshal <features>: expected element <features> in name space "
             "http://etherx.jabber.org/streams but have no name space", None),
            ("connection ends before the features", True, None, hdr + [Send(SERVER_HEADER + "\n\n"), Close()],
             "unmarshal <features>: XML syntax error on line 3: unexpected EOF", None),
            ("STARTTLS answered with failure", False, None,
             hdr + [opened(["PLAIN"], starttls=True), Expect(STARTTLS_REQUEST), Send(tls_failure), Silent()],
             "unmarshal <proceed>: expected element type <proceed> but have <failure>", None),
            ("STARTTLS certificate for another name", False, None,
             hdr + [opened(["PLAIN"], starttls=True), Expect(STARTTLS_REQUEST), Send(PROCEED),
                    StartTls(*self.certs["other.example"], may_fail=True)],
             ("starttls handshake: ",), None),
            ("anonymous STARTTLS checks the certificate against the server's host", False,
             dict(anon, server="127.0.0.1:{port}"),
             [Expect(stream_header("127.0.0.1")), opened(["ANONYMOUS"], starttls=True), Expect(STARTTLS_REQUEST),
              Send(PROCEED), StartTls(*self.certs["localhost"], may_fail=True)],
             "starttls handshake: tls: certificate verify failed: IP address mismatch", None),
            ("credentials on a plain connection", False, None, hdr + [opened(["PLAIN"]), Silent()],
             "refusing to authenticate over unencrypted TCP connection", stream_header(DOMAIN).encode()),
            ("neither PLAIN, DIGEST-MD5 nor a SCRAM form that can be used", True, None,
             hdr + [opened(["SCRAM-SHA-1-PLUS", "EXTERNAL"]), Silent()],
             "PLAIN authentication is not an option: [SCRAM-SHA-1-PLUS EXTERNAL]", stream_header(DOMAIN).encode()),
            ("lower-case plain", True, None, hdr + [opened(["plain"]), Silent()],
             "PLAIN authentication is not an option: [plain]", None),
            ("no mechanisms element", True, None, hdr + [opened(None), Silent()],
             "PLAIN authentication is not an option: []", None),
            ("no ANONYMOUS without credentials", True, anon,
             [Expect(stream_header("localhost")), opened(["PLAIN"]), Silent()],
             "ANONYMOUS authentication is not an option and username and password were not specified",
             stream_header("localhost").encode()),
            ("challenge never comes", True, None, hdr + [opened(["DIGEST-MD5"]), Expect(DIGEST_REQUEST), Close()],
             "unmarshal <challenge>: XML syntax error on line 1: unexpected EOF", None),
            ("challenge not base64", True, None,
             hdr + [opened(["DIGEST-MD5"]), Expect(DIGEST_REQUEST),
                    Send("<challenge xmlns='%s'>QQ=A</challenge>" % SASL_NS), Silent()],
             "illegal base64 data at input byte 3", None),
            ("second challenge not base64", True, None,
             hdr + [opened(["DIGEST-MD5"])] + digest_steps()[:3]
             + [Send("<challenge xmlns='%s'>cnNwYXV0aD0x\nA</challenge>" % SASL_NS), Silent()],
             "illegal base64 data at input byte 13", None),
            ("failure with a text", True, None,
             tls_plain_start + plain_auth
             + [Send("<failure xmlns='%s'><not-authorized/><text xml:lang='en'>Wrong &amp; gone</text></failure>"
                     % SASL_NS), Silent()],
             "auth failure: Wrong & gone", None),
            ("failure text that would forge a line", True, None,
             tls_plain_start + plain_auth
             + [Send("<failure xmlns='%s'><text>no&#10;alert sent&#x202E;</text></failure>" % SASL_NS), Silent()],
             "auth failure: no\ufffdalert sent\ufffd", None),
            ("failure with a condition only", True, None,
             tls_plain_start + plain_auth
             + [Send("<failure xmlns='%s'><aborted/><not-authorized/></failure>" % SASL_NS), Silent()],
             "auth failure: not-authorized", None),
            ("empty failure", True, None,
             tls_plain_start + plain_auth + [Send("<failure xmlns='%s'/>" % SASL_NS), Silent()],
             "auth failure: ", None),
            ("outcome of another kind", True, None, tls_plain_start + plain_auth + [Send(PROCEED), Silent()],
             "expected <success> or <failure>, got <proceed> in urn:ietf:params:xml:ns:xmpp-tls", None),
            ("unrecognised outcome", True, None,
             tls_plain_start + plain_auth + [Send("<what xmlns='urn:x'/>"), Silent()],
             "unexpected XMPP message urn:x <what/>", None),
            ("bind reply not an iq", True, None,
             tls_plain_start + plain_auth + [Send(SUCCESS), Expect(stream_header(DOMAIN)), opened(None),
                                             ExpectUntil(b"</iq>\n", check_bind),
                                             Send("<message/>"), Silent()],
             "unmarshal <iq>: expected element type <iq> but have <message>", None),
            ("bind reply without bind", True, None,
             tls_plain_start + plain_auth + [Send(SUCCESS), Expect(stream_header(DOMAIN)), opened(None),
                                             ExpectUntil(b"</iq>\n", check_bind),
                                             Send("<iq type='result'><bind/></iq>"), Silent()],
             "<iq> result missing <bind>", None),
        ]
        for name, direct_tls, ini_kw, script, line, transcript in cases:
            with self.subTest(name):
                server, res = self.run_case(script, direct_tls, ini_kw)
                self.assertEqual(server.errors, [], server.transcript)
                if isinstance(line, tuple):
                    self.assertTrue(res.stdout.startswith(line[0].encode()) and res.stdout.endswith(b"\n")
                                    and res.stdout.count(b"\n") == 1, res.stdout)
                else:
                    self.assertEqual(res.stdout.decode(), line + "\n")
                self.assertEqual(res.returncode, 1, res.stderr)
                if transcript is not None:
                    self.assertEqual(bytes(server.transcript), transcript)

    def test_bind_reply_of_type_error_with_bind_is_accepted(self):
        script = [Expect(stream_header(DOMAIN)), opened(["PLAIN"]), Expect(plain_request("juliet", PASSWORD)),
                  Send(SUCCESS), Expect(stream_header(DOMAIN)), opened(None), ExpectUntil(b"</iq>\n", check_bind),
                  Send("<iq type='error' id='zz'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>"),
                  Expect(presence()), ExpectUntil(b"</message>", check_message(DEST, "chat", "hello")), Silent()]
        server, res = self.run_case(script, True)
        self.assertEqual(server.errors, [], server.transcript)
        self.assertEqual((res.stdout, res.returncode), (b"", 0), res.stderr)


if __name__ == "__main__":
    unittest.main()
