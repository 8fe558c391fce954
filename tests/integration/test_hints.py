"""Errors that say what to do: each failure a newcomer meets first ends with
its exact line, hint included, and the same failure without its cause keeps
its line without the hint."""

import grp
import os
import pwd
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest

import harness
from fakexmpp import (PROCEED, SERVER_HEADER, STARTTLS_REQUEST, Close, Expect, ExpectUntil, FakeXmpp, ScriptError,
                      Send, Silent, check_message, features, stream_header)
from harness import BIN, SHIMS, Case, Prosody, clean_env, free_port, ini, install_beside, run_alert, run_rows
from test_command_line import HOST, anonymous_opening

STARTTLS_PORT_HINT = " (is this a STARTTLS port? then set notls = true)"
DIRECT_TLS_PORT_HINT = " (is this a direct TLS port? then set notls = false)"
# What OpenSSL calls a reply that is no TLS record, in its versions so far.
NOT_A_RECORD = ("wrong version number", "packet length too long", "record layer failure")
STREAM_ERROR = ("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'><stream:error>"
                "<not-well-formed xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error></stream:stream>")
# A fatal TLS alert (handshake failure), as a TLS server refuses a client.
TLS_ALERT = b"\x15\x03\x03\x00\x02\x02\x28"


class TakeHello:
    """Reads the client's first TLS record (a ClientHello) whole."""

    def run(self, s):
        head = s.take(5)
        if len(head) != 5 or head[0] != 0x16:
            raise ScriptError("not a TLS record: %r" % head)
        body = s.take(struct.unpack("!H", head[3:5])[0])
        s.ctx["hello_bytes"] = len(head) + len(body)


class Reset:
    """Ends the connection with a reset instead of a close."""

    def run(self, s):
        s.transport.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.transport.sock.close()
        s.closed = True


class WrongPort(Case):
    """A TLS start against a port that speaks plain XMPP, and a plain stream
    header against a port that speaks TLS at once."""

    def run_against(self, script, notls):
        server = FakeXmpp(script)
        with server:
            res = run_alert(self.tmp, ini("127.0.0.1:%d" % server.port, "juliet@example.com", "pw", "a@b", notls),
                            ["alert"], env=self.env, timeout=30)
        self.assertEqual(server.errors, [], server.transcript)
        self.assertEqual((res.returncode, res.stderr), (1, b""), res.stdout)
        return server, res.stdout.decode()

    def test_direct_tls_against_a_plain_port(self):
        cases = [
            # (what the server does with the ClientHello, the line, or a set of lines)
            ("answers with a stream error", [TakeHello(), Send(STREAM_ERROR), Close()],
             {"tls: %s%s\n" % (w, STARTTLS_PORT_HINT) for w in NOT_A_RECORD}),
            ("closes without a word", [TakeHello(), Close()],
             {"tls: unexpected end of the connection" + STARTTLS_PORT_HINT + "\n"}),
            ("resets", [TakeHello(), Reset()],
             {"read from 127.0.0.1:{port}: Connection reset by peer" + STARTTLS_PORT_HINT + "\n"}),
            # A TLS server that refuses the client: the port is right.
            ("refuses in TLS", [TakeHello(), Send(TLS_ALERT), Close()],
             {"tls: sslv3 alert handshake failure\n", "tls: ssl/tls alert handshake failure\n"}),
        ]
        for what, script, lines in cases:
            with self.subTest(what):
                server, out = self.run_against(script, notls=False)
                self.assertIn(out, {line.replace("{port}", str(server.port)) for line in lines})

    def test_plain_header_against_a_tls_port(self):
        header = Expect(stream_header("example.com"))
        cases = [
            ("answers with a TLS alert", [header, Send(TLS_ALERT), Close()],
             "XML syntax error on line 1: not well-formed (invalid token)" + DIRECT_TLS_PORT_HINT + "\n"),
            ("closes without a word", [header, Close()],
             "XML syntax error on line 1: unexpected EOF" + DIRECT_TLS_PORT_HINT + "\n"),
            ("resets", [header, Reset()],
             "read from 127.0.0.1:{port}: Connection reset by peer" + DIRECT_TLS_PORT_HINT + "\n"),
            # A plain server that answers in XML, however wrongly: the port is right.
            ("answers in XML", [header, Send("<a></b>"), Silent()], "expected <stream> but got <a> in \n"),
            ("answers in HTTP", [header, Send("HTTP/1.1 400 Bad Request\r\n\r\n"), Close()],
             "XML syntax error on line 1: not well-formed (invalid token)\n"),
        ]
        for what, script, line in cases:
            with self.subTest(what):
                server, out = self.run_against(script, notls=True)
                self.assertEqual(out, line.replace("{port}", str(server.port)))

    def test_a_failed_starttls_handshake_gets_no_hint(self):
        # The server offered STARTTLS itself: a broken handshake then is no wrong port.
        script = [Expect(stream_header("example.com")), Send(SERVER_HEADER + features(["PLAIN"], starttls=True)),
                  Expect(STARTTLS_REQUEST), Send(PROCEED), TakeHello(), Close()]
        _, out = self.run_against(script, notls=True)
        self.assertEqual(out, "starttls handshake: tls: unexpected end of the connection\n")


class OnRealServers(Case):
    """The same two mistakes against the two ports of a real prosody and of a
    real ejabberd; and ejabberd refuses a show value it does not know."""

    HOST = "digest.localhost"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prosody = Prosody(cls.tmp, cls.pki).start()
        cls.addClassCleanup(cls.prosody.stop)
        cls.ejabberd = harness.Ejabberd(cls.tmp, cls.pki, hosts={cls.HOST: {"auth_password_format": "plain"}}).start()
        cls.addClassCleanup(cls.ejabberd.stop)
        cls.bob = harness.Receiver(cls.ejabberd.starttls_port, "bob@" + cls.HOST, "bobpw", cls.pki.ca_file,
                                   direct_tls=False)
        cls.addClassCleanup(cls.bob.stop)
        # Each server, with the host of the server setting and the accounts' domain.
        cls.servers = {"prosody": (cls.prosody, "127.0.0.1", "localhost"),
                       "ejabberd": (cls.ejabberd, "localhost", cls.HOST)}

    def run_on(self, name, port, notls, args):
        _, host, domain = self.servers[name]
        text = ini("%s:%d" % (host, port), "alice@" + domain, "alicepw", "bob@" + domain, notls)
        return run_alert(self.tmp, text, args, env=self.env)

    def test_status_values(self):
        # The server's refusal of the status comes within the window.
        cases = [
            ("in a meeting", "status not set: bad-request (Bad value of cdata in tag <show/> qualified by "
                             "namespace 'jabber:client')\n"),
            ("dnd", ""),
        ]
        self.bob.clear()
        runs = run_rows(lambda case: self.run_on("ejabberd", self.ejabberd.tls_port, False,
                                                 ["-status", case[0], "alert " + case[0]]), cases)
        for (show, line), outcome in zip(cases, runs):
            with self.subTest(show):
                res = outcome()
                self.assertEqual((res.returncode, res.stdout.decode(), res.stderr), (0, line, b""))
                # The alert went out all the same.
                got = self.bob.wait_for_messages(len(cases), timeout=20)
                self.assertEqual([body for _, body in got if body == "alert " + show], ["alert " + show], got)

    def test_each_port_with_the_other_setting(self):
        rows = [(name, what, port, notls) for name, (server, _, _) in self.servers.items()
                for what, port, notls in (("direct TLS to the STARTTLS port", server.starttls_port, False),
                                          ("plain header to the direct-TLS port", server.tls_port, True))]
        runs = run_rows(lambda row: self.run_on(row[0], row[2], row[3], ["alert"]), rows)
        for (name, what, port, notls), outcome in zip(rows, runs):
            with self.subTest(server=name, mistake=what):
                res = outcome()
                self.assertEqual((res.returncode, res.stderr), (1, b""))
                if notls:
                    lines = {"read from 127.0.0.1:%d: Connection reset by peer%s\n" % (port, DIRECT_TLS_PORT_HINT),
                             "XML syntax error on line 1: unexpected EOF%s\n" % DIRECT_TLS_PORT_HINT,
                             "XML syntax error on line 1: not well-formed (invalid token)%s\n" % DIRECT_TLS_PORT_HINT}
                else:
                    lines = {"tls: %s%s\n" % (w, STARTTLS_PORT_HINT) for w in NOT_A_RECORD}
                self.assertIn(res.stdout.decode(), lines)


class ConnectHints(Case):
    """A blank server setting names the file to set it in; a proxy that cannot
    be reached is called a proxy, with the variable that named it."""

    def run_in(self, ini_text, args=("-notls", "alert"), **env):
        exe = install_beside(self.tmp, ini_text)
        res = harness.run_measured([exe, *args], cwd=os.path.dirname(exe), env=clean_env(**env))
        return res, os.path.join(os.path.dirname(exe), "nudgewire.ini")

    def test_blank_server(self):
        dead = free_port()
        # Every name resolves to the dead port, so that no server of this machine answers.
        listed = dict(LD_PRELOAD=SHIMS, ASAN_OPTIONS="verify_asan_link_order=0", NW_ADDRESSES="127.0.0.1:%d" % dead)
        refused = "connect to 127.0.0.1:%d: Connection refused" % dead
        cases = [
            ("no server key", "", listed, refused + " (server is not set in {file})"),
            ("white space only", "server = \t \n", listed, refused + " (server is not set in {file})"),
            # (A blank server with a user name's domain goes through its SRV
            # records: test_srv.py, with a DNS server of its own.)
            ("set", "server = alerts.test\n", listed, refused),
            # The proxy failed, not the server: the proxy is named instead.
            ("blank, through a dead proxy", "", dict(HTTP_PROXY="http://127.0.0.1:%d" % dead),
             "connect to proxy 127.0.0.1:%d (from HTTP_PROXY): Connection refused" % dead),
        ]
        for what, text, env, line in cases:
            with self.subTest(what):
                res, path = self.run_in(text, **env)
                self.assertEqual((res.returncode, res.stdout.decode()), (1, line.replace("{file}", path) + "\n"))

    def test_dead_proxy(self):
        dead = free_port()
        url = "http://127.0.0.1:%d" % dead
        cases = [
            ({"HTTP_PROXY": url}, "HTTP_PROXY"),
            ({"http_proxy": "127.0.0.1:%d" % dead}, "http_proxy"),
            ({"HTTP_PROXY": "", "http_proxy": url}, "http_proxy"),
            ({"HTTP_PROXY": "http://127.0.0.1:1", "http_proxy": url, "REQUEST_METHOD": "GET"}, "http_proxy"),
        ]
        for env, variable in cases:
            with self.subTest(env=env):
                res, _ = self.run_in("server = example.org\n", **env)
                self.assertEqual((res.returncode, res.stdout.decode()),
                                 (1, "connect to proxy 127.0.0.1:%d (from %s): Connection refused\n"
                                  % (dead, variable)))


@unittest.skipUnless(os.geteuid() == 0, "needs root, to run the program as an account that may not read the file")
class UnreadableFile(unittest.TestCase):
    """The program run as nobody, against files it may not read."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nw-hints-", dir="/tmp")  # a place every account may reach
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)  # nobody may enter
        self.nobody = pwd.getpwnam("nobody")
        # A group that may own the file and that nobody is not in.
        self.group = next(g for g in ("daemon", "adm", "sys") if _group_without(g, self.nobody))

    def place(self, name, mode, gid):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("server = example.org\n")
        os.chown(path, 0, gid)
        os.chmod(path, mode)
        return path

    def run_as_nobody(self, exe):
        def drop():
            os.setgroups([])
            os.setgid(self.nobody.pw_gid)
            os.setuid(self.nobody.pw_uid)
        return subprocess.run([exe, "-h"], cwd=self.dir, env=clean_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30, preexec_fn=drop)

    def test_lines(self):
        gid = grp.getgrnam(self.group).gr_gid
        cases = [
            # (what, how the file is made: name -> path; what the line says after "open ")
            ("group root", lambda d: self.place("nudgewire.ini", 0o640, 0),
             "{ini}: permission denied (run as root, or give the file a group)"),
            ("another group", lambda d: self.place("nudgewire.ini", 0o640, gid),
             "{ini}: permission denied (add the account to group %s)" % self.group),
            ("a group that may not read it either", lambda d: self.place("nudgewire.ini", 0o600, gid),
             "{ini}: permission denied"),
            ("a link to a file of another group",
             lambda d: os.symlink(self.place("real.ini", 0o640, gid), os.path.join(d, "nudgewire.ini")),
             "{ini} (-> {real}): permission denied (add the account to group %s)" % self.group),
            ("a relative link", lambda d: (self.place("real.ini", 0o640, 0),
                                          os.symlink("real.ini", os.path.join(d, "nudgewire.ini"))),
             "{ini} (-> {real}): permission denied (run as root, or give the file a group)"),
            ("a dangling link", lambda d: os.symlink(os.path.join(d, "gone.ini"), os.path.join(d, "nudgewire.ini")),
             "{ini} (-> {gone}): no such file or directory"),
        ]
        for what, make, line in cases:
            with self.subTest(what):
                for name in ("nudgewire.ini", "real.ini"):
                    if os.path.lexists(os.path.join(self.dir, name)):
                        os.remove(os.path.join(self.dir, name))
                exe = os.path.join(self.dir, "nudgewire")
                if not os.path.exists(exe):
                    shutil.copy2(BIN, exe)
                    os.chmod(exe, 0o755)
                make(self.dir)
                res = self.run_as_nobody(exe)
                want = "Fail to read file: open " + line.format(ini=os.path.join(self.dir, "nudgewire.ini"),
                                                                real=os.path.join(self.dir, "real.ini"),
                                                                gone=os.path.join(self.dir, "gone.ini"))
                self.assertEqual((res.returncode, res.stdout.decode(), res.stderr), (1, want, b""))


def _group_without(name, user):
    try:
        g = grp.getgrnam(name)
    except KeyError:
        return False
    return g.gr_gid not in (0, user.pw_gid) and user.pw_name not in g.gr_mem


class StatusBounce(Case):
    """A presence that the server bounces in the window: one line saying why,
    and the status that the alert's delivery gives."""

    def test_bounced_presence(self):
        def bounce(inner, sender="juliet@example.com/fake"):
            return ("<presence from='%s' to='juliet@example.com/fake' type='error'>"
                    "<show>in a meeting</show><error type='modify'>%s</error></presence>" % (sender, inner))
        stanzas = "urn:ietf:params:xml:ns:xmpp-stanzas"
        cases = [
            ("condition and text",
             bounce("<bad-request xmlns='%s'/><text xmlns='%s'>Invalid value of show</text>" % (stanzas, stanzas)),
             "status not set: bad-request (Invalid value of show)\n"),
            ("condition alone", bounce("<bad-request xmlns='%s'/>" % stanzas), "status not set: bad-request\n"),
            ("no condition", bounce(""), "status not set: error\n"),
            ("from the server", bounce("<bad-request xmlns='%s'/>" % stanzas, sender="example.com"),
             "status not set: bad-request\n"),
            ("a server's text cannot break the line",
             bounce("<bad-request xmlns='%s'/><text xmlns='%s'>a&#10;forged line</text>" % (stanzas, stanzas)),
             "status not set: bad-request (a\ufffdforged line)\n"),
            # A contact's presence error is not about the status the run sent.
            ("from a contact", bounce("<bad-request xmlns='%s'/>" % stanzas, sender="carol@elsewhere.example"), ""),
            ("a presence that is no error", "<presence from='juliet@example.com/fake'><show>dnd</show></presence>", ""),
        ]
        def run(case):
            script = anonymous_opening("in a meeting") + [
                ExpectUntil(b"</message>", check_message("a@b", "chat", "alert")), Send(case[1]), Silent()]
            server = FakeXmpp(script)
            with server:
                res = run_alert(self.tmp, "server = %s:%d\nnotls = true\ndest = a@b\n" % (HOST, server.port),
                                ["-status", "in a meeting", "alert"])
            return server, res

        # Each bounce comes within the window: the program itself, side by side.
        for (what, _, line), outcome in zip(cases, run_rows(run, cases, workers=len(cases))):
            with self.subTest(what):
                server, res = outcome()
                self.assertEqual(server.errors, [], server.transcript)
                self.assertEqual((res.returncode, res.stdout.decode()), (0, line))

    def test_with_a_bounced_alert(self):
        # Both lines: the status first, then the verdict on the alert.
        def bounces(ctx):
            return ("<presence type='error'><error type='modify'><bad-request xmlns='urn:ietf:params:xml:ns:"
                    "xmpp-stanzas'/></error></presence><message type='error' id='%s'><error type='cancel'>"
                    "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>"
                    % ctx["message_id"])
        script = anonymous_opening("busy") + [
            ExpectUntil(b"</message>", check_message("a@b", "chat", "alert")), Send(bounces), Silent()]
        server = FakeXmpp(script)
        with server:
            res = run_alert(self.tmp, "server = %s:%d\nnotls = true\ndest = a@b\n" % (HOST, server.port),
                            ["-status", "busy", "alert"])
        self.assertEqual(server.errors, [], server.transcript)
        self.assertEqual((res.returncode, res.stdout.decode()),
                         (1, "status not set: bad-request\nalert refused by the server: service-unavailable\n"))


if __name__ == "__main__":
    unittest.main()
