"""The connection layer through the built binary: the proxy tunnel (scripted
and real tinyproxy), TLS verification failures, and the opening time limit."""

import os
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from fakeproxy import FakeProxy, TlsServer
from fakexmpp import (ANONYMOUS_REQUEST, SERVER_HEADER, SUCCESS, Expect, ExpectUntil, FakeXmpp, Send, Silent,
                      bind_result, check_bind, check_message, features, presence, stream_header)

TINYPROXY = "/usr/bin/tinyproxy"


def ini(server, user="alice@localhost", password="alicepw", notls=False):
    return harness.ini(server, user, password, "bob@localhost", notls)


class Base(harness.Case):
    def run_alert(self, ini_text, timeout=30, **env):
        env = harness.clean_env(SSL_CERT_FILE=self.pki.ca_file, **env)
        return harness.run_alert(self.tmp, ini_text, ["alert text"], env=env, timeout=timeout)

    def assertFailedWith(self, res, line):
        self.assertEqual((res.returncode, res.stdout.decode(errors="replace")), (1, line + "\n"),
                         res.stderr)

    def proxy(self, **kw):
        p = FakeProxy(**kw)
        self.addCleanup(p.stop)
        return p


class ScriptedProxy(Base):
    def test_request_bytes_and_refusal(self):
        p = self.proxy(reply=b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        # User name and password in the URL are never sent.
        url = "http://someone:secret@127.0.0.1:%d/ignored/path" % p.port
        res = self.run_alert(ini("xmpp.example"), HTTP_PROXY=url)
        self.assertFailedWith(res, "Forbidden")
        self.assertEqual(p.request, b"CONNECT xmpp.example:5222 HTTP/1.1\r\nHost: xmpp.example:5222\r\n\r\n")

    def test_replies(self):
        cases = [
            (b"HTTP/1.1 204 No Content\r\n\r\n", "No Content"),
            (b"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", "Proxy Authentication Required"),
            (b"HTTP/1.1 502\r\n\r\n", "proxy refused the tunnel with status 502"),
            (b"garbage\r\n\r\n", 'malformed HTTP response "garbage"'),
            (b"HTTP/1.1 20x OK\r\n\r\n", 'malformed HTTP status code "20x"'),
            (b"HTTP/9 200 OK\r\n\r\n", 'malformed HTTP version "HTTP/9"'),
            (b"", "unexpected EOF"),
            (b"HTTP/1.1 200 OK\r\n", "unexpected EOF"),
        ]
        for reply, line in cases:
            with self.subTest(reply=reply):
                p = self.proxy(reply=reply)
                res = self.run_alert(ini("h.example:5269"), HTTP_PROXY=p.url)
                self.assertFailedWith(res, line)
                self.assertEqual(p.request, b"CONNECT h.example:5269 HTTP/1.1\r\nHost: h.example:5269\r\n\r\n")

    def test_variables_in_order(self):
        cases = [
            # (environment, whether the proxy is used)
            ({"HTTP_PROXY": "", "http_proxy": "{url}"}, True),
            ({"HTTP_PROXY": "{url}", "http_proxy": "http://127.0.0.1:1"}, True),
            ({"HTTP_PROXY": "127.0.0.1:{port}"}, True),
            ({"HTTP_PROXY": "{url}", "NO_PROXY": "LOCALHOST"}, False),
            ({"HTTP_PROXY": "{url}", "NO_PROXY": "nomatch", "no_proxy": "localhost"}, True),
            ({"HTTP_PROXY": "{url}", "no_proxy": "other,"}, False),
            # Under CGI, HTTP_PROXY may come from a request's "Proxy:" header.
            ({"REQUEST_METHOD": "GET", "HTTP_PROXY": "{url}"}, False),
            ({"REQUEST_METHOD": "GET", "HTTP_PROXY": "http://127.0.0.1:1", "http_proxy": "{url}"}, True),
        ]
        for env, used in cases:
            with self.subTest(env=env):
                p = self.proxy(reply=b"HTTP/1.1 403 Forbidden\r\n\r\n")
                filled = {k: v.format(url=p.url, port=p.port) for k, v in env.items()}
                dead = harness.free_port()  # nothing listens there
                res = self.run_alert(ini("localhost:%d" % dead), **filled)
                if used:
                    self.assertFailedWith(res, "Forbidden")
                else:
                    self.assertFailedWith(res, harness.first_connect_error("localhost", dead))
                    self.assertEqual(p.connections, 0)

    def test_tunnel_carries_tls_and_then_xmpp(self):
        cert, key = self.pki.issue("localhost")
        p = self.proxy(reply=b"HTTP/1.0 200 Connection established\r\nProxy-agent: fake\r\n\r\n",
                       tls_cert=(cert, key))
        res = self.run_alert(ini("localhost"), HTTP_PROXY=p.url)
        p.wait()
        self.assertIsNone(p.tls_error)
        self.assertEqual(p.request, b"CONNECT localhost:5222 HTTP/1.1\r\nHost: localhost:5222\r\n\r\n")
        self.assertTrue(p.tunnel_data.startswith(b"<?xml version='1.0'?>\n<stream:stream to='localhost'"),
                        p.tunnel_data)
        self.assertEqual(res.returncode, 1)

    def test_proxy_without_port_fails_to_connect(self):
        res = self.run_alert(ini("localhost"), HTTP_PROXY="http://127.0.0.1")
        self.assertFailedWith(res, 'address "127.0.0.1" has no port')


class Ports(Base):
    def test_port_out_of_range_is_refused_before_connecting(self):
        p = self.proxy(reply=b"HTTP/1.1 200 OK\r\n\r\n")
        cases = [
            # (server setting, proxy URL, line)
            ("127.0.0.1:70000", None,
             'address "127.0.0.1:70000" has an invalid port "70000" (not a number from 1 to 65535)'),
            ("127.0.0.1:0", None, 'address "127.0.0.1:0" has an invalid port "0" (not a number from 1 to 65535)'),
            ("127.0.0.1:xmpp-client", None,
             'address "127.0.0.1:xmpp-client" has an invalid port "xmpp-client" (not a number from 1 to 65535)'),
            ("127.0.0.1:70000", p.url,
             'address "127.0.0.1:70000" has an invalid port "70000" (not a number from 1 to 65535)'),
            ("xmpp.example", "http://127.0.0.1:99999",
             'proxy address "127.0.0.1:99999" has an invalid port "99999" (not a number from 1 to 65535)'),
        ]
        for server, url, line in cases:
            with self.subTest(server=server, proxy=url):
                res = self.run_alert(ini(server), **({"HTTP_PROXY": url} if url else {}))
                self.assertFailedWith(res, line)
        self.assertEqual(p.connections, 0)


class AddressShares(Base):
    """A name that resolves to several addresses: each attempt waits at most
    its share of the time left (and at least 2 s), so an address that drops
    connection attempts cannot use up the time that the next one needs."""

    def full_backlog(self):
        """A listener whose queue is full: Linux drops new attempts at it."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        self.addCleanup(listener.close)
        port = listener.getsockname()[1]
        for _ in range(3):
            c = socket.socket()
            self.addCleanup(c.close)
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", port))
        time.sleep(0.2)
        return port

    def run_listed(self, addresses, ini_text):
        env = harness.clean_env(LD_PRELOAD=harness.SHIMS, ASAN_OPTIONS="verify_asan_link_order=0",
                                NW_ADDRESSES=",".join("127.0.0.1:%d" % p for p in addresses))
        return harness.run_alert(self.tmp, ini_text, ["alert text"], env=env, timeout=30,
                                 binary=harness.SHORT_LIMIT_BIN)

    def test_silent_first_address_leaves_time_for_the_second(self):
        silent = self.full_backlog()
        script = [Expect(stream_header("alerts.test")), Send(SERVER_HEADER + features(["ANONYMOUS"])),
                  Expect(ANONYMOUS_REQUEST), Send(SUCCESS), Expect(stream_header("alerts.test")),
                  Send(SERVER_HEADER + features(None)), ExpectUntil(b"</iq>\n", check_bind), Send(bind_result()),
                  Expect(presence()), ExpectUntil(b"</message>", check_message("a@b", "chat", "alert text")),
                  Silent()]
        server = FakeXmpp(script)
        with server:
            res = self.run_listed([silent, server.port], "server = alerts.test:5222\nnotls = true\ndest = a@b\n")
        self.assertEqual(server.errors, [], server.transcript)
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        # The first address had its share: half of the 5 s limit.
        self.assertGreater(res.took, harness.SHORT_LIMIT / 2 - 0.1)

    def test_when_all_fail_the_first_failure_is_named(self):
        # The full queue drops every attempt, however many come at once: the
        # rows run side by side.
        silent, refused = self.full_backlog(), harness.free_port()
        rows = [([silent, refused], "connect to 127.0.0.1:%d: no answer" % silent),
                ([refused, silent], "connect to 127.0.0.1:%d: Connection refused" % refused),
                ([silent, silent], "connect to 127.0.0.1:%d: no answer" % silent)]
        runs = harness.run_rows(lambda row: self.run_listed(row[0], "server = alerts.test:5222\nnotls = true\n"), rows)
        for (order, line), outcome in zip(rows, runs):
            with self.subTest(order=order):
                res = outcome()
                self.assertFailedWith(res, line)
                self.assertLess(res.took, harness.SHORT_LIMIT + 3)


class TlsFailures(Base):
    def test_certificate_problems_end_before_any_xmpp(self):
        other = self.pki.issue("other.example")
        untrusted = harness.Pki.untrusted(self.tmp).issue("localhost")
        expired = self.pki.issue_expired("localhost")
        cases = [
            (other, "tls: certificate verify failed: hostname mismatch"),
            (untrusted, "tls: certificate verify failed: unable to get local issuer certificate"),
            (expired, "tls: certificate verify failed: certificate has expired"),
        ]
        for (cert, key), line in cases:
            with self.subTest(line=line):
                server = TlsServer(cert, key)
                self.addCleanup(server.stop)
                res = self.run_alert(ini("localhost:%d" % server.port))
                self.assertFailedWith(res, line)
                server.stop()
                self.assertEqual(server.received, b"")


class TimeLimit(Base):
    SECONDS = 20  # the opening's whole limit
    def test_silent_server_ends_after_twenty_seconds(self):
        p = self.proxy(silent=True)
        start = time.monotonic()
        res = self.run_alert(ini("localhost:%d" % p.port), timeout=40)
        took = time.monotonic() - start
        self.assertFailedWith(res, "timed out after 20 seconds waiting for the TLS handshake")
        self.assertGreaterEqual(took, 19.9)
        self.assertLess(took, 25)


class Tinyproxy:
    def __init__(self, tmpdir, connect_port, basic_auth=None):
        self.dir = tempfile.mkdtemp(dir=tmpdir, prefix="tinyproxy-")
        self.port = harness.free_port()
        conf = os.path.join(self.dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write('Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\n'
                    'PidFile "%s/tinyproxy.pid"\nLogFile "%s/tinyproxy.log"\nLogLevel Info\n'
                    'ConnectPort %d\n' % (self.port, self.dir, self.dir, connect_port))
            if basic_auth:
                f.write("BasicAuth %s %s\n" % basic_auth)
        self.proc = subprocess.Popen([TINYPROXY, "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        try:
            harness.wait_for_port(self.port, 10, self.proc)
        except Exception:
            self.stop()
            raise

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def stop(self):
        harness.stop_process(self.proc)


@unittest.skipUnless(os.path.exists(TINYPROXY), "tinyproxy is not installed")
class ThroughTinyproxy(Base):
    def test_authentication_required(self):
        tp = Tinyproxy(self.tmp, 5222, basic_auth=("user", "pass"))
        self.addCleanup(tp.stop)
        res = self.run_alert(ini("localhost"), HTTP_PROXY=tp.url)
        self.assertFailedWith(res, "Proxy Authentication Required")

    def test_alert_delivered_through_the_tunnel(self):
        prosody = harness.Prosody(self.tmp, self.pki).start()
        self.addCleanup(prosody.stop)
        bob = harness.Receiver(prosody.tls_port, "bob@localhost", "bobpw", self.pki.ca_file)
        self.addCleanup(bob.stop)
        tp = Tinyproxy(self.tmp, prosody.tls_port)
        self.addCleanup(tp.stop)
        res = self.run_alert(harness.ini_for(prosody), HTTP_PROXY=tp.url)
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        got = bob.wait_for_messages(1, timeout=10)
        self.assertEqual([body for _, body in got], ["alert text"])
        with open(os.path.join(tp.dir, "tinyproxy.log"), errors="replace") as f:
            self.assertIn("localhost:%d" % prosody.tls_port, f.read())


if __name__ == "__main__":
    unittest.main()
