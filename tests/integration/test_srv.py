"""Finding the server from the account's domain (server setting blank),
against a real DNS server: a private dnsmasq on a loopback address of its
own, which the program finds through /etc/resolv.conf like any other. Each
run gets that resolv.conf (and, where a row needs one, its own /etc/hosts) in
a private mount namespace, so the program needs no setting of its own."""

import os
import socket
import time
import unittest

import harness
from fakeproxy import FakeProxy, TlsServer
from fakexmpp import (SERVER_HEADER, Close, Expect, FakeXmpp, Send, features, stream_header)

DOMAIN = "example.test"
HOST = "xmpp.example.test"
DIRECT = "_xmpps-client._tcp." + DOMAIN
PLAIN = "_xmpp-client._tcp." + DOMAIN
REFUSE_STARTTLS_LESS = "the server offers no STARTTLS: refusing to log in without TLS"


def account(notls=False, server="", dest="bob@" + DOMAIN):
    return harness.ini(server, "alice@" + DOMAIN, "alicepw", dest, notls)


class SrvCase(harness.Case):
    CERTS = (DOMAIN, "other.test")

    @classmethod
    def setUpClass(cls):
        reason = harness.private_resolver_reason()
        if reason:
            raise unittest.SkipTest(reason)
        super().setUpClass()

    def refused_port(self, address="127.0.0.1", port=0):
        """A port taken on `address` that accepts nothing: connecting is refused."""
        s = socket.socket()
        self.addCleanup(s.close)
        s.bind((address, port))
        return s.getsockname()[1]

    def hold_5222(self):
        """An address of 127.0.0.0/8 and a socket bound to its port 5222, not
        listening (so connecting is refused): a server elsewhere may hold 5222
        on another loopback address, or on all of them."""
        for last in range(20, 250):
            address = "127.0.%d.%d" % (os.getpid() % 200 + 20, last)
            s = socket.socket()
            try:
                s.bind((address, 5222))
            except OSError:
                s.close()
                continue
            self.addCleanup(s.close)
            return address, s
        self.skipTest("no loopback address with a free port 5222")

    def resolve(self, srv=(), hosts=(), options="timeout:2 attempts:2"):
        dns = harness.Dnsmasq(self.tmp, srv=srv, hosts=hosts).start()
        self.addCleanup(dns.stop)
        return dns, self.resolv_conf(dns.address, options)

    def resolv_conf(self, nameserver, options):
        path = os.path.join(harness.tempfile.mkdtemp(dir=self.tmp), "resolv.conf")
        with open(path, "w") as f:
            f.write("nameserver %s\noptions %s\n" % (nameserver, options))
        return path

    def run_alert(self, ini_text, resolv_conf, args=("alert text",), hosts_file=None, binary=None, **env):
        exe = harness.install_beside(self.tmp, ini_text, binary)
        files = {"/etc/resolv.conf": resolv_conf}
        if hosts_file:
            files["/etc/hosts"] = hosts_file
        res = harness.run_measured(harness.with_private_files([exe, *args], files), cwd=os.path.dirname(exe),
                                   env=harness.clean_env(SSL_CERT_FILE=self.pki.ca_file, **env), timeout=40)
        res.ini_path = os.path.join(os.path.dirname(exe), "nudgewire.ini")
        return res

    @staticmethod
    def unset(res, line):
        """A connect failure of the run `res` with the server setting blank:
        it names the file to set it in."""
        return line + " (server is not set in %s)" % res.ini_path

    def assertFailedWith(self, res, line):
        self.assertEqual((res.returncode, res.stdout.decode(errors="replace")), (1, line + "\n"),
                         res.stderr.decode(errors="replace"))

    def tried(self, res):
        """The places the program says it tried (-debug), in order."""
        return [l.split(" ")[1] for l in res.stderr.decode(errors="replace").splitlines() if l.startswith("trying ")]


class Delivery(SrvCase):
    """A real server known only through SRV: prosody serving example.test,
    with a certificate for example.test alone, at xmpp.example.test on ports
    that are not the standard ones."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prosody = harness.Prosody(cls.tmp, cls.pki, domain=DOMAIN).start()
        cls.addClassCleanup(cls.prosody.stop)
        cls.bob = harness.Receiver(cls.prosody.tls_port, "bob@" + DOMAIN, "bobpw", cls.pki.ca_file)
        cls.addClassCleanup(cls.bob.stop)

    def full_backlog(self):
        """A listener whose queue is full: Linux drops new attempts at it."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        self.addCleanup(listener.close)
        for _ in range(3):
            c = socket.socket()
            self.addCleanup(c.close)
            c.setblocking(False)
            c.connect_ex(listener.getsockname())
        time.sleep(0.2)
        return listener.getsockname()[1]

    def test_delivered(self):
        tls, starttls = self.prosody.tls_port, self.prosody.starttls_port
        both = [(DIRECT, HOST, tls, 0, 0), (PLAIN, HOST, starttls, 0, 0)]
        cases = [
            # (what, SRV records, notls, the place tried)
            ("direct TLS via _xmpps-client", both, False, "%s:%d" % (HOST, tls)),
            ("STARTTLS via _xmpp-client with notls", both, True, "%s:%d" % (HOST, starttls)),
            ("STARTTLS required without an _xmpps-client record", both[1:], False, "%s:%d" % (HOST, starttls)),
            ("_xmpps-client says not offered", [(DIRECT, None)] + both[1:], False, "%s:%d" % (HOST, starttls)),
        ]
        # The program itself; each row with a DNS server of its own, side by side.
        self.bob.clear()
        runs = harness.run_rows(lambda case: self.run_alert(account(case[2]), self.resolve(
            case[1], [(HOST, "127.0.0.1")])[1], args=("-debug", case[0])), cases)
        for (what, srv, notls, place), outcome in zip(cases, runs):
            with self.subTest(what):
                res = outcome()
                self.assertEqual((res.returncode, res.stdout), (0, b""), res.stderr)
                self.assertEqual(self.tried(res), [place])
                got = self.bob.wait_for_messages(len(cases), timeout=10)
                self.assertEqual([body for _, body in got if body == what], [what], got)
        self.assertEqual(len(self.bob.messages), len(cases), self.bob.messages)

    def test_targets_that_are_not_host_names_are_passed_over(self):
        # A target that would not even make an address to connect to stands
        # before the server: the alert goes through the target after it, and
        # -debug names the one left out as the resolver spells it. An answer
        # with no other target is one without a record.
        tls, starttls = self.prosody.tls_port, self.prosody.starttls_port
        cases = [
            # (SRV records, the place tried, the record and target named)
            ([(PLAIN, "[x]:0", starttls, 0, 0), (PLAIN, HOST, starttls, 1, 0)], (HOST, starttls), (PLAIN, "[x]:0")),
            ([(DIRECT, "a:b." + DOMAIN, tls, 0, 0), (DIRECT, HOST, tls, 1, 0)], (HOST, tls), (DIRECT, "a:b." + DOMAIN)),
            ([(PLAIN, "a b", starttls, 0, 0), (PLAIN, HOST, starttls, 1, 0)], (HOST, starttls), (PLAIN, "a\\032b")),
            ([(DIRECT, "[x]:0", tls, 0, 0), (PLAIN, HOST, starttls, 0, 0)], (HOST, starttls), (DIRECT, "[x]:0")),
        ]
        # Side by side, on the program with the short window; each alert
        # names the record and the target it went past.
        def body(dropped):
            return "past %s in %s" % (dropped[1], dropped[0])

        self.bob.clear()
        runs = harness.run_rows(lambda case: self.run_alert(account(), self.resolve(case[0], [(HOST, "127.0.0.1")])[1],
                                                            args=("-debug", body(case[2])), binary=harness.QUICK_BIN),
                                cases)
        for (srv, place, dropped), outcome in zip(cases, runs):
            with self.subTest(srv=srv):
                res = outcome()
                self.assertEqual((res.returncode, res.stdout), (0, b""), res.stderr)
                self.assertEqual(self.tried(res), ["%s:%d" % place])
                self.assertIn('SRV %s: dropped target "%s" (not a host name)' % dropped,
                              res.stderr.decode(errors="replace").splitlines())
                got = self.bob.wait_for_messages(len(cases), timeout=10)
                self.assertEqual([b for _, b in got if b == body(dropped)], [body(dropped)], got)
        self.assertEqual(len(self.bob.messages), len(cases), self.bob.messages)

    def test_dead_first_target_gets_its_share(self):
        silent = self.full_backlog()
        srv = [(PLAIN, "dead." + DOMAIN, silent, 0, 0), (PLAIN, HOST, self.prosody.starttls_port, 1, 0)]
        _, conf = self.resolve(srv, [(HOST, "127.0.0.1"), ("dead." + DOMAIN, "127.0.0.1")])
        self.bob.clear()
        res = self.run_alert(account(), conf, args=("-debug", "second"), binary=harness.SHORT_LIMIT_BIN)
        self.assertEqual((res.returncode, res.stdout), (0, b""), res.stderr)
        self.assertEqual(self.tried(res), ["dead.%s:%d" % (DOMAIN, silent), "%s:%d" % (HOST, self.prosody.starttls_port)])
        self.assertEqual([body for _, body in self.bob.wait_for_messages(1, timeout=10)], ["second"])
        # Half of the 5 s limit went to the first.
        self.assertGreater(res.took, harness.SHORT_LIMIT / 2 - 0.1)

    def test_certificate_is_checked_against_the_domain(self):
        # A server with a certificate for another name: refused before any XMPP.
        cert, key = self.certs["other.test"]
        server = TlsServer(cert, key)
        self.addCleanup(server.stop)
        _, conf = self.resolve([(DIRECT, HOST, server.port, 0, 0)], [(HOST, "127.0.0.1")])
        res = self.run_alert(account(), conf)
        self.assertFailedWith(res, "tls: certificate verify failed: hostname mismatch")
        server.stop()
        self.assertEqual(server.received, b"")


class Scripted(SrvCase):
    """What the program does with the records, against scripted servers."""

    def test_plain_target_without_starttls_is_refused_before_any_credential(self):
        script = [Expect(stream_header(DOMAIN)), Send(SERVER_HEADER + features(["PLAIN"])), Close()]
        server = FakeXmpp(script)
        with server:
            _, conf = self.resolve([(PLAIN, HOST, server.port, 0, 0)], [(HOST, "127.0.0.1")])
            res = self.run_alert(account(), conf)
        self.assertFailedWith(res, REFUSE_STARTTLS_LESS)
        self.assertEqual(server.errors, [])
        self.assertEqual(bytes(server.transcript), stream_header(DOMAIN).encode())

    def test_order_by_priority_and_weight(self):
        ports = {name: self.refused_port() for name in "abcd"}
        srv = [(PLAIN, "%s.%s" % (n, DOMAIN), ports[n], prio, weight)
               for n, prio, weight in [("c", 20, 5), ("a", 10, 0), ("b", 10, 10), ("d", 10, 30)]]
        hosts = [("%s.%s" % (n, DOMAIN), "127.0.0.1") for n in "abcd"]
        # A draw of 0 takes the first running sum (weight 0 first); the
        # highest takes the last target that has a weight.
        for draw, order in [("0", "abdc"), ("4294967295", "dbac")]:
            with self.subTest(draw=draw):
                _, conf = self.resolve(srv, hosts)
                res = self.run_alert(account(notls=True), conf, args=("-debug", "x"),
                                     binary=harness.SHORT_LIMIT_BIN, NW_TEST_SRV_DRAW=draw)
                self.assertEqual(self.tried(res), ["%s.%s:%d" % (n, DOMAIN, ports[n]) for n in order])
                first = order[0]
                self.assertFailedWith(res, self.unset(res, "connect to %s.%s:%d (127.0.0.1:%d): Connection refused"
                                                      % (first, DOMAIN, ports[first], ports[first])))

    def test_a_failed_draw_ends_the_run_with_status_2(self):
        # The order among two targets of one priority is drawn from the run's
        # random source; when it fails there (after the message id), the run
        # ends as it does for the bind id, before anything is connected.
        ports = {name: self.refused_port() for name in "ab"}
        srv = [(PLAIN, "%s.%s" % (n, DOMAIN), ports[n], 10, 5) for n in "ab"]
        _, conf = self.resolve(srv, [("%s.%s" % (n, DOMAIN), "127.0.0.1") for n in "ab"])
        res = self.run_alert(account(notls=True), conf, args=("-debug", "x"), LD_PRELOAD=harness.SHIMS,
                             NW_GETRANDOM_SUCCEEDS="1", ASAN_OPTIONS="verify_asan_link_order=0")
        self.assertEqual((res.returncode, res.stdout), (2, b""))
        self.assertTrue(res.stderr.endswith(b"Failed to read random bytes: getrandom: Function not implemented\n"),
                        res.stderr)
        self.assertEqual(self.tried(res), [])

    def test_not_offered(self):
        cases = [
            # (records, notls, the record named)
            ([(PLAIN, None)], True, PLAIN),
            ([(DIRECT, None), (PLAIN, None)], False, DIRECT),
            ([(DIRECT, None)], False, DIRECT),
        ]
        for srv, notls, named in cases:
            with self.subTest(srv=srv, notls=notls):
                _, conf = self.resolve(srv)
                res = self.run_alert(account(notls), conf)
                self.assertFailedWith(res, '%s offers no XMPP service for clients here: its SRV record %s '
                                      'names the target "."' % (DOMAIN, named))

    def test_no_record_falls_back_to_the_domain(self):
        # The domain's own address, port 5222, and its name for TLS: in the
        # clear it is refused; with TLS the server is asked for the domain.
        refusing, _ = self.hold_5222()
        _, conf = self.resolve(hosts=[(DOMAIN, refusing)])
        res = self.run_alert(account(notls=True), conf, args=("-debug", "x"))
        self.assertFailedWith(res, self.unset(res, "connect to %s:5222 (%s:5222): Connection refused"
                                              % (DOMAIN, refusing)))
        self.assertEqual(self.tried(res), [DOMAIN + ":5222"])

        address, held = self.hold_5222()
        held.listen(4)
        server = FakeXmpp([Expect(stream_header(DOMAIN)), Close()], tls=self.certs[DOMAIN])
        server.listener.close()
        server.listener, server.port = held, 5222
        with server:
            _, conf = self.resolve(hosts=[(DOMAIN, address)])
            res = self.run_alert(account(), conf)
        self.assertEqual(server.errors, [])
        self.assertEqual(server.server_names, [DOMAIN])
        self.assertEqual(res.returncode, 1)

    def test_proxy_is_asked_for_the_target(self):
        port = self.refused_port()
        cases = [
            # (SRV records, NO_PROXY, CONNECT target)
            ([(DIRECT, HOST, port, 0, 0)], None, "%s:%d" % (HOST, port)),
            ([], None, DOMAIN + ":5222"),
            ([(DIRECT, HOST, port, 0, 0)], "other,XMPP.example", None),
        ]
        for srv, no_proxy, target in cases:
            with self.subTest(srv=srv, no_proxy=no_proxy):
                p = FakeProxy(reply=b"HTTP/1.1 200 OK\r\n\r\n", tls_cert=self.certs[DOMAIN])
                self.addCleanup(p.stop)
                _, conf = self.resolve(srv, [(HOST, "127.0.0.1")])
                res = self.run_alert(account(), conf, HTTP_PROXY=p.url, NO_PROXY=no_proxy)
                if target is None:
                    self.assertFailedWith(res, self.unset(res, "connect to %s:%d (127.0.0.1:%d): Connection refused"
                                                          % (HOST, port, port)))
                    self.assertEqual(p.connections, 0)
                    continue
                p.wait()
                self.assertEqual(p.request, ("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
                # TLS inside the tunnel checked the certificate for the domain.
                self.assertIsNone(p.tls_error)
                self.assertTrue(p.tunnel_data.startswith(stream_header(DOMAIN).encode()[:40]), p.tunnel_data)


class SilentDnsServer(SrvCase):
    """A DNS server that reads every query and never answers."""

    def test_bounded_and_followed_by_the_fallback(self):
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(silent.close)
        for _ in range(50):
            address = "127.53.%d.%d" % (os.urandom(1)[0], os.urandom(1)[0] % 254 + 1)
            try:
                silent.bind((address, 53))
                break
            except OSError:
                continue
        else:
            self.skipTest("no free port 53 in 127.53.0.0/16")
        refusing, _ = self.hold_5222()
        hosts = os.path.join(harness.tempfile.mkdtemp(dir=self.tmp), "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n%s %s\n" % (refusing, DOMAIN))
        refused = "connect to %s:5222 (%s:5222): Connection refused" % (DOMAIN, refusing)
        cases = [
            # resolv.conf's own time-out ends each lookup first ...
            ("timeout:1 attempts:1", "no usable answer from the DNS server"),
            # ... else the opening's bound: half of its (test build's) 5 s.
            ("timeout:30 attempts:1", "no answer within 2500 milliseconds"),
        ]
        runs = harness.run_rows(lambda case: self.run_alert(account(), self.resolv_conf(address, case[0]),
                                                            hosts_file=hosts, binary=harness.SHORT_LIMIT_BIN), cases)
        for (options, why), outcome in zip(cases, runs):
            with self.subTest(options=options):
                res = outcome()
                self.assertFailedWith(res, "%s (SRV lookup of %s: %s; SRV lookup of %s: %s)"
                                      % (self.unset(res, refused), DIRECT, why, PLAIN, why))
                self.assertLess(res.took, harness.SHORT_LIMIT + 3)


class NonBlankServer(SrvCase):
    def test_only_the_address_is_looked_up(self):
        port = self.refused_port()
        dns, conf = self.resolve([(DIRECT, HOST, port, 0, 0), (PLAIN, HOST, port, 0, 0)], [(HOST, "127.0.0.1")])
        res = self.run_alert(account(server="%s:%d" % (HOST, port)), conf)
        self.assertFailedWith(res, "connect to 127.0.0.1:%d: Connection refused" % port)
        self.assertEqual(sorted(dns.queries()), [("A", HOST), ("AAAA", HOST)])


if __name__ == "__main__":
    unittest.main()
