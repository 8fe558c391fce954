"""A hostile server and a hostile environment, through the built binary.

- At every wait of the opening and in the window, the server sends without
  end: text, an attribute, nesting, children, a comment, or white space. The
  run ends within the time limit, with bounded memory, its exact line and
  status.
- Standard output and standard error closed, full (/dev/full) or a pipe that
  nobody reads: the run still ends on time, nothing but XMPP crosses the
  connection, and the status tells the outcome.
- Core dumps are off, and closed standard descriptors never become sockets.
"""

import contextlib
import grp
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from fakexmpp import (ANONYMOUS_REQUEST, DIGEST_REQUEST, EMPTY_RESPONSE, PROCEED, SERVER_HEADER, STARTTLS_REQUEST,
                      SUCCESS, Close, Endless, Expect, ExpectUntil, FakeXmpp, Hold, ScramServer, Send, Silent,
                      StanzaParser, StartTls, Wait, bind_result, check_bind, check_digest_response, check_message,
                      digest_challenge, features, presence, stream_header)
from fakeproxy import FakeProxy
from harness import (BIN, PYTHON, QUICK_BIN, QUICK_WINDOW, REFUSED_MEMORY, SANITIZED, SHIMS, SHORT_LIMIT,
                     SHORT_LIMIT_BIN, XML_TOO_DEEP, XML_TOO_LARGE, Case, Pki, clean_env, free_port, install_beside,
                     private_resolver_reason, run_measured, run_parallel, run_rows, stop_process, with_private_files)

DOMAIN = "example.com"
USER = "juliet@" + DOMAIN
PASSWORD = "pw-never-in-clear"
LIMIT = SHORT_LIMIT
MARGIN = 3.0
# Peak memory of a run, whatever the server sends. Sanitizer builds keep far
# more memory of their own, so there only time and output are checked.
RSS_LIMIT_KB = 32 * 1024

SASL = "urn:ietf:params:xml:ns:xmpp-sasl"
STREAM_OPEN = ("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
               "xmlns:stream='http://etherx.jabber.org/streams' id='s1' version='1.0'")

# The payloads: how each goes on after the start tag `tag` (given without its
# closing ">") of the element the client is waiting for.
PAYLOADS = {
    "endless text": lambda tag: (tag + ">", "x"),
    "endless attribute": lambda tag: (tag + " a='", "x"),
    "deep nesting": lambda tag: (tag + ">", "<a>"),
    "many children": lambda tag: (tag + ">", "<a/>"),
    "endless comment": lambda tag: (tag + "><!--", "x"),
    "white space": lambda tag: ("", " "),
}


# Runs the rest of its arguments as the account nobody, in no group of
# another account's, with at most the number of processes it is given (0: no
# limit). By number, and without a tool that would look the account up: a
# test may make the account databases unreachable.
AS_NOBODY = """
import os, resource, sys
uid, gid, nproc = (int(a) for a in sys.argv[1:4])
os.setgroups([])
os.setgid(gid)
os.setuid(uid)
if nproc:
    resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))
os.execv(sys.argv[4], sys.argv[4:])
"""


def as_nobody(argv, nproc=0):
    nobody = pwd.getpwnam("nobody")
    return [PYTHON, "-c", AS_NOBODY, str(nobody.pw_uid), str(nobody.pw_gid), str(nproc), *argv]


class Base(Case):
    CERTS = (DOMAIN,)

    def ini(self, port):
        return ("server = 127.0.0.1:%d\nusername = %s\npassword = %s\ndest = a@b\nnotls = true\n"
                % (port, USER, PASSWORD))

    def run_script(self, script, args=("alert",), binary=SHORT_LIMIT_BIN, argv_wrap=None, **io):
        server = FakeXmpp(script)
        with server:
            exe = install_beside(self.tmp, self.ini(server.port), binary)
            argv = [exe, *args] if argv_wrap is None else argv_wrap(exe, list(args))
            res = run_measured(argv, cwd=os.path.dirname(exe), env=self.env, timeout=60, **io)
        return server, res


class HostileServer(Base):
    def opening(self):
        """The opening over a plain connection with STARTTLS and DIGEST-MD5:
        for each wait, the steps before it, the start tag the client waits
        for there, and the prefix of its error line and what it waits for."""
        cert, key = self.certs[DOMAIN]
        waits = []
        s = [Expect(stream_header(DOMAIN))]
        waits.append(("stream header", list(s), STREAM_OPEN, "", "the server's stream header"))
        s += [Send(SERVER_HEADER)]
        waits.append(("features", list(s), "<stream:features", "unmarshal <features>: ", "the stream features"))
        s += [Send(features(["DIGEST-MD5"], starttls=True)), Expect(STARTTLS_REQUEST)]
        waits.append(("proceed", list(s), "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'", "unmarshal <proceed>: ",
                      "the STARTTLS reply"))
        s += [Send(PROCEED), StartTls(cert, key), Expect(stream_header(DOMAIN))]
        waits.append(("stream header after STARTTLS", list(s), STREAM_OPEN, "", "the server's stream header"))
        s += [Send(SERVER_HEADER + features(["DIGEST-MD5"])), Expect(DIGEST_REQUEST)]
        waits.append(("challenge", list(s), "<challenge xmlns='%s'" % SASL, "unmarshal <challenge>: ",
                      "the SASL challenge"))
        s += [Send(digest_challenge(realm=DOMAIN, nonce="n1", qop="auth", charset="utf-8")),
              ExpectUntil(b"</response>\n", check_digest_response("juliet", DOMAIN, PASSWORD, DOMAIN, "n1", "auth",
                                                                  "utf-8"))]
        waits.append(("second challenge", list(s), "<challenge xmlns='%s'" % SASL, "unmarshal <challenge>: ",
                      "the second SASL challenge"))
        s += [Send(digest_challenge(raw="rspauth=00")), Expect(EMPTY_RESPONSE)]
        waits.append(("outcome", list(s), "<success xmlns='%s'" % SASL, "", "the authentication outcome"))
        s += [Send(SUCCESS), Expect(stream_header(DOMAIN))]
        waits.append(("second stream", list(s), STREAM_OPEN, "", "the server's stream header"))
        s += [Send(SERVER_HEADER + features(None)), ExpectUntil(b"</iq>\n", check_bind)]
        waits.append(("bind reply", list(s), "<iq type='result'", "unmarshal <iq>: ", "the bind reply"))
        s += [Send(bind_result()), Expect(presence()),
              ExpectUntil(b"</message>", check_message("a@b", "chat", "alert"))]
        waits.append(("window", list(s), "<message type='chat'><body", None, None))
        return waits

    @staticmethod
    def expected(point, tag, prefix, waiting_for, payload):
        """The line and status of a run. In the window a lasting failure ends
        the session (status 1), and white space lets it last the second."""
        if point == "window":
            return ("", 0) if payload == "white space" else (
                (XML_TOO_DEEP if payload == "deep nesting" else XML_TOO_LARGE) + "\n", 1)
        timeout = "timed out after %d seconds waiting for " % LIMIT
        if tag == STREAM_OPEN and payload in ("endless text", "deep nesting", "many children", "endless comment"):
            # The stream's own start tag is complete; the payload stands where
            # the features should come.
            return {"endless text": "unmarshal <features>: " + timeout + "the stream features\n",
                    "deep nesting": "unmarshal <features>: expected element type <features> but have <a>\n",
                    "many children": "unmarshal <features>: expected element type <features> but have <a>\n",
                    "endless comment": "unmarshal <features>: " + XML_TOO_LARGE + "\n"}[payload], 1
        if payload == "white space":
            return prefix + timeout + waiting_for + "\n", 1
        return prefix + (XML_TOO_DEEP if payload == "deep nesting" else XML_TOO_LARGE) + "\n", 1

    def test_every_wait_and_the_window(self):
        cases = [(point, before, tag, prefix, what, payload)
                 for point, before, tag, prefix, what in self.opening() for payload in PAYLOADS]

        def run(case):
            point, before, tag, _, _, payload = case
            head, chunk = PAYLOADS[payload](tag)
            return self.run_script(before + [Endless(head, chunk)])

        def times_out(case):
            point, _, tag, prefix, what, payload = case
            return "timed out" in self.expected(point, tag, prefix, what, payload)[0]

        # Those that run into the limit all at once, and beside them the
        # others, which end as soon as the reader's limits are reached.
        waiting = sum(1 for case in cases if times_out(case))
        for case, (server, res) in zip(cases, run_parallel(run, cases, workers=waiting + 4, long=times_out)):
            point, _, tag, prefix, what, payload = case
            with self.subTest(point=point, payload=payload):
                line, status = self.expected(point, tag, prefix, what, payload)
                self.assertEqual((res.stdout.decode(errors="replace"), res.returncode), (line, status))
                self.assertEqual(res.stderr, b"")
                self.assertLess(res.took, LIMIT + MARGIN)
                if not SANITIZED:
                    self.assertLess(res.maxrss_kb, RSS_LIMIT_KB)


def fill(fd):
    """Fills a pipe so that the next write to it blocks."""
    os.set_blocking(fd, False)
    try:
        while True:
            os.write(fd, b"x" * 65536)
    except BlockingIOError:
        pass
    os.set_blocking(fd, True)


class OutputSinks(Base):
    """Where standard output or standard error goes cannot hold up the run,
    nor let the program's own lines into the connection."""

    def anonymous(self, then):
        return [Expect(stream_header("127.0.0.1")), Send(SERVER_HEADER + features(["ANONYMOUS"])),
                Expect(ANONYMOUS_REQUEST), Send(SUCCESS), Expect(stream_header("127.0.0.1")),
                Send(SERVER_HEADER + features(None)), ExpectUntil(b"</iq>\n", check_bind), Send(bind_result()),
                Expect(presence())] + then

    def ini(self, port):
        return "server = 127.0.0.1:%d\nnotls = true\ndest = a@b\n" % port

    def test_every_sink_and_server(self):
        alert = ExpectUntil(b"</message>", check_message("a@b", "chat", "alert"))
        servers = {
            "quiet": ([alert, Silent()], 0),
            "error-line flood": ([alert, Endless("", "<x xmlns='urn:x'/>", seconds=3)], 0),
            "close after presence": ([Send("</stream:stream>"), Close()], 1),
        }
        sinks = ["stdout closed", "stderr closed", "stdout /dev/full", "stderr /dev/full",
                 "stdout unread pipe", "stderr unread pipe"]
        rows = [(sink, name) for sink in sinks for name in servers]

        def run(row):
            sink, name = row
            stream, how = sink.split(" ", 1)
            io, wrap, keep = {}, None, []
            if how == "closed":
                # The shell closes it before the program starts.
                wrap = lambda exe, args, fd=1 if stream == "stdout" else 2: [
                    "/bin/sh", "-c", 'exec "$0" "$@" %d>&-' % fd, exe, *args]
            elif how == "/dev/full":
                f = open("/dev/full", "wb")
                keep.append(f)
                io[stream] = f
            else:
                r, w = os.pipe()
                fill(w)
                keep += [os.fdopen(r, "rb"), os.fdopen(w, "wb")]
                io[stream] = keep[-1]
            try:
                return self.run_script(self.anonymous(servers[name][0]), args=("-debug", "alert"), binary=BIN,
                                       argv_wrap=wrap, **io)
            finally:
                for f in keep:
                    f.close()

        for (sink, name), outcome in zip(rows, run_rows(run, rows, workers=len(rows) // 2)):
            status = servers[name][1]
            with self.subTest(sink=sink, server=name):
                server, res = outcome()
                self.assertEqual(server.errors, [], server.transcript)
                self.assertEqual(res.returncode, status)
                self.assertLess(res.took, 1 + MARGIN)
                # Only XMPP crossed the connection: the client's stream
                # parses, and holds nothing but the elements it sends.
                data = bytes(server.transcript)
                tail = data[data.rfind(stream_header("127.0.0.1").encode()):]
                kinds = [e[0] for e in StanzaParser().feed(tail).elements]
                self.assertTrue(set(kinds) <= {"iq", "presence", "message"}, kinds)
                for text in (b"unexpected XMPP message", b"EOF", b"ANONYMOUS auth", b"stream:features"):
                    self.assertNotIn(text, data)


# ------------------------------------------------------------------ output bounds

# What every run may print to standard output: lines of at most 1000 bytes
# (line feed included), under 128 KiB in all.
LINE_BYTES = 1000
STDOUT_BYTES = 128 * 1024
CUT = "\u2026"
R = "\ufffd"
STREAMS_ERR = "xmlns='urn:ietf:params:xml:ns:xmpp-streams'"
BIG = 250 * 1024


class Pause:
    """A script step: waits, so that what follows comes in a read of its own
    (most likely; the test holds either way)."""

    def run(self, s):
        time.sleep(0.3)


class OutputBounds(Base):
    """Whatever the server or the proxy sends, every text of theirs in a line
    is made line-safe and cut at 200 bytes, lines and the whole output stay
    bounded, and the line that says how the run ended is there."""

    CERTS = ("localhost",)

    def ini(self, port):
        return "server = 127.0.0.1:%d\nnotls = true\ndest = a@b\n" % port

    @staticmethod
    def login(then):
        """An anonymous login in the clear; `then` follows the presence."""
        return [Expect(stream_header("127.0.0.1")), Send(SERVER_HEADER + features(["ANONYMOUS"])),
                Expect(ANONYMOUS_REQUEST), Send(SUCCESS), Expect(stream_header("127.0.0.1")),
                Send(SERVER_HEADER + features(None)), ExpectUntil(b"</iq>\n", check_bind), Send(bind_result()),
                Expect(presence())] + then

    @classmethod
    def window(cls, then):
        return cls.login([ExpectUntil(b"</message>", check_message("a@b", "chat", "alert"))] + then)

    @staticmethod
    def stream_error(text):
        return Send("<stream:error><conflict %s/><text %s>%s</text></stream:error></stream:stream>"
                    % (STREAMS_ERR, STREAMS_ERR, text))

    def assertBounded(self, res, status, stdout_re, took):
        out = res.stdout.decode("utf-8")  # valid UTF-8, whatever came in
        self.assertTrue(re.fullmatch(stdout_re, out), "%d bytes: %r ... %r" % (len(out), out[:300], out[-300:]))
        self.assertEqual(res.returncode, status)
        self.assertLess(len(res.stdout), STDOUT_BYTES)
        lines = res.stdout.split(b"\n")
        self.assertEqual(lines[-1], b"")  # every line ends
        self.assertLessEqual(max(len(line) + 1 for line in lines[:-1]), LINE_BYTES)
        self.assertLess(res.took, took)
        if not SANITIZED:
            self.assertLess(res.maxrss_kb, RSS_LIMIT_KB)

    def test_texts_from_the_server(self):
        name, uri = "n" * BIG, "urn:" + "u" * BIG
        cut_name, cut_uri = re.escape("n" * 200 + CUT), re.escape("urn:" + "u" * 196 + CUT)
        tabs = R * 66 + CUT  # each tab is three bytes once replaced: 66 fill 198 of the 200
        # As many as are read within the window, up to a hundred, then a count.
        more = r"(?:\d+ more receive errors not shown\n)?"
        rows = [
            # (name, script, status, the whole of stdout as a pattern)
            ("element names of 250 KiB, repeated", self.window([Endless("", "<%s xmlns='urn:x'/>" % name)]), 0,
             "(?:unexpected XMPP message urn:x <%s/>\n){1,100}" % cut_name + more),
            ("namespace URIs of 250 KiB, repeated", self.window([Endless("", "<x xmlns='%s'/>" % uri)]), 0,
             "(?:unexpected XMPP message %s <x/>\n){1,100}" % cut_uri + more),
            ("a stream header of a 250 KiB name and namespace",
             [Expect(stream_header("127.0.0.1")), Send("<?xml version='1.0'?><%s xmlns='%s'>" % (name, uri)),
              Silent()], 1, "expected <stream> but got <%s> in %s\n" % (cut_name, cut_uri)),
            ("features of a 250 KiB name",
             [Expect(stream_header("127.0.0.1")), Send(SERVER_HEADER + "<%s>" % name), Silent()], 1,
             "unmarshal <features>: expected element type <features> but have <%s>\n" % cut_name),
            ("features in a 250 KiB namespace",
             [Expect(stream_header("127.0.0.1")), Send(SERVER_HEADER + "<features xmlns='%s'>" % uri), Silent()], 1,
             re.escape("unmarshal <features>: expected element <features> in name space "
                       "http://etherx.jabber.org/streams but have ") + cut_uri + "\n"),
            ("400 k tabs in an auth failure text",
             [Expect(stream_header("127.0.0.1")), Send(SERVER_HEADER + features(["ANONYMOUS"])),
              Expect(ANONYMOUS_REQUEST),
              Send("<failure xmlns='%s'><not-authorized/><text>%s</text></failure>" % (SASL, "\t" * 400000)),
              Silent()], 1, "auth failure: %s\n" % tabs),
            ("400 k tabs in a stream error", self.window([self.stream_error("\t" * 400000), Close()]), 1,
             "session ended by the server: conflict \\(%s\\)\n" % tabs),
            ("U+2028 and U+2029 in a stream error",
             self.window([self.stream_error("a\u2028session ended\u2029b&#x2028;c"), Close()]), 1,
             "session ended by the server: conflict \\(a%ssession ended%sb%sc\\)\n" % (R, R, R)),
            ("a stream error, then the connection closes inside the stream",
             self.window([Send("<stream:error><conflict %s/></stream:error>" % STREAMS_ERR), Close()]), 1,
             "session ended by the server: conflict\n"),
        ]

        def run(row):
            return self.run_script(row[1])

        for (what, _, status, stdout_re), (server, res) in zip(rows, run_parallel(run, rows, workers=3)):
            with self.subTest(what):
                self.assertEqual(server.errors, [], server.transcript[-300:])
                self.assertBounded(res, status, stdout_re, LIMIT + MARGIN)
                self.assertEqual(res.stderr, b"")

    def test_offered_mechanisms_over_direct_tls(self):
        mechanisms = ["M%04d" % i + "x" * 95 for i in range(2000)]
        listed = "[" + " ".join(mechanisms) + "]"
        script = [Expect(stream_header(DOMAIN)), Send(SERVER_HEADER + features(mechanisms)), Silent()]
        server = FakeXmpp(script, tls=self.certs["localhost"])
        with server:
            exe = install_beside(self.tmp, "server = localhost:%d\nusername = %s\npassword = %s\n"
                                 % (server.port, USER, PASSWORD), SHORT_LIMIT_BIN)
            res = run_measured([exe, "alert"], cwd=os.path.dirname(exe), env=self.env, timeout=60)
        self.assertEqual(server.errors, [], server.transcript)
        self.assertBounded(res, 1, re.escape("PLAIN authentication is not an option: " + listed[:200] + CUT + "\n"),
                           LIMIT + MARGIN)

    def test_proxy_reason_phrases(self):
        rows = [
            ("a raw 8-bit CSI", b"\x9b2J\x9b31mForbidden", R + "2J" + R + "31mForbidden\n"),
            ("ill-formed UTF-8 and an escape", b"\xc0\xaf\xe2\x80 \x1b]0;owned\x07",
             R + R + R + " " + R + "]0;owned" + R + "\n"),
            ("4000 bytes", b"r" * 4000, "r" * 200 + CUT + "\n"),
        ]
        for what, reason, stdout in rows:
            with self.subTest(what):
                proxy = FakeProxy(reply=b"HTTP/1.1 403 " + reason + b"\r\n\r\n")
                try:
                    exe = install_beside(self.tmp, "server = xmpp.example\nnotls = true\ndest = a@b\n",
                                         SHORT_LIMIT_BIN)
                    env = dict(self.env, HTTP_PROXY=proxy.url)
                    res = run_measured([exe, "alert"], cwd=os.path.dirname(exe), env=env, timeout=60)
                finally:
                    proxy.stop()
                self.assertBounded(res, 1, re.escape(stdout), LIMIT + MARGIN)

    def test_debug_echo_drives_no_terminal(self):
        hostile = ("<message><body>\x1b]0;owned\x07\x1b[31mred\x1b[2J\x1b[H\u009b2J\u2028"
                   "</body></message>").encode() + b"\x9b[1m\xff"
        script = self.window([Send("<message><body>caf\xc3".encode("latin-1")),
                              Pause(), Send(b"\xa9</body></message>"), Send(hostile), Silent()])
        server, res = self.run_script(script, args=("-debug", "alert"))
        self.assertEqual(server.errors, [], server.transcript)
        self.assertBounded(res, 1, r"XML syntax error on line 1: not well-formed \(invalid token\)\n", LIMIT + MARGIN)
        err = res.stderr
        for raw in (b"\x1b", b"\x07", b"\xc2\x9b", b"\xe2\x80\xa8", b"\x9b[1m"):
            self.assertNotIn(raw, err)
        # The rest as received: the markup, and an ill-formed byte that drives nothing.
        self.assertIn("\ufffd]0;owned\ufffd\ufffd[31mred\ufffd[2J\ufffd[H\ufffd2J\ufffd</body></message>"
                      .encode() + "\ufffd[1m".encode() + b"\xff", err)
        # A character that two reads split shows whole.
        self.assertIn("caf\u00e9</body>".encode(), err.replace(b"caf\n", b"caf"))
        self.assertNotIn(b"\xc3\n", err)


class Process(Base):
    def test_no_core_dumps_and_standard_descriptors_held(self):
        # A run that waits for a silent server, looked at from outside.
        server = FakeXmpp([Expect(stream_header(DOMAIN)), Silent()])
        with server:
            exe = install_beside(self.tmp, self.ini(server.port), SHORT_LIMIT_BIN)
            proc = subprocess.Popen(["/bin/sh", "-c", 'exec "$0" "$@" 0<&- 1>&- 2>&-', exe, "alert"],
                                    cwd=os.path.dirname(exe), env=self.env)
            try:
                deadline = time.monotonic() + 10
                while b"<stream:stream" not in server.transcript and time.monotonic() < deadline:
                    time.sleep(0.05)
                with open("/proc/%d/limits" % proc.pid) as f:
                    core = next(line for line in f if line.startswith("Max core file size")).split()
                fds = {fd: os.readlink("/proc/%d/fd/%d" % (proc.pid, fd)) for fd in (0, 1, 2)}
            finally:
                proc.kill()
                proc.wait()
        self.assertEqual(core[4:6], ["0", "0"])
        self.assertEqual(fds, {0: "/dev/null", 1: "/dev/null", 2: "/dev/null"})


# ---------------------------------------------------------------- the trust store and renegotiation

TRUST_BUNDLE_BYTES = 16 << 20
STDOUT_LIMIT = 128 * 1024
# What the program reads of a trust file at most.
TRUST_FILE_LIMIT = 4 << 20
ONE_MB = 1000 * 1000
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
ENDLESS_ENTRIES = 5000
# The most a line of the program's standard output takes, its line feed included.
ONE_LINE = 1000
PRLIMIT = "/usr/bin/prlimit"
# The row whose run may hold descriptors 0 to 3 only.
NO_DESCRIPTOR = "trust file with no descriptor left"


class OpensslServer:
    """`openssl s_server` on loopback for one connection, TLS 1.2 only,
    driven through its standard input: a line goes to the client as it is,
    and the line "r" asks the client to renegotiate. What the client sends,
    and what the server reports (such as the client's alerts), shows in its
    output."""

    def __init__(self, cert, key):
        self.port = free_port()
        self.output = bytearray()
        self.proc = subprocess.Popen(
            ["openssl", "s_server", "-tls1_2", "-cert", cert, "-key", key,
             "-accept", "127.0.0.1:%d" % self.port, "-naccept", "1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        threading.Thread(target=self._pump, daemon=True).start()
        try:
            if self.until(b"ACCEPT") is None:
                raise RuntimeError("openssl s_server did not start: %r" % bytes(self.output))
        except BaseException:
            self.stop()
            raise

    def _pump(self):
        while True:
            data = self.proc.stdout.read1(65536)
            if not data:
                return
            self.output.extend(data)

    def until(self, marker, start=0, timeout=10.0):
        """Waits for `marker` in the output from `start` on: the offset after
        it, or None once the server has ended without it."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            ended = self.proc.poll() is not None
            at = self.output.find(marker, start)
            if at >= 0:
                return at + len(marker)
            if ended:
                return None
            time.sleep(0.01)
        raise AssertionError("no %r in the server's output: %r" % (marker, bytes(self.output[-2000:])))

    def send(self, line):
        try:
            self.proc.stdin.write(line.encode() + b"\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass  # the server has ended

    def stop(self):
        stop_process(self.proc)
        # Closing flushes what send() left buffered; a server that has
        # already gone takes none of it, which is no failure of the run.
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.proc.stdout.close()


class TrustStoreBounds(Base):
    """A trust store that cannot be read (a FIFO as the trust file or as a
    hashed directory entry, a file or an entry far too large, a trust file
    that cannot be opened, directory entries without end, a TLS library that
    never finishes its set-up) holds up no run: without a TLS start it is
    never waited for, a TLS start refuses it with a line naming it, and no
    wait outlasts the opening's time limit. One within its limit is read with
    bounded memory. A server that asks to renegotiate is refused."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cert, cls.key = cls.pki.issue("127.0.0.1", ip="127.0.0.1")
        cls.fifo = os.path.join(cls.tmp, "fifo.pem")
        os.mkfifo(cls.fifo)
        cls.ca_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", cls.pki.ca_file], check=True,
                                     capture_output=True, text=True).stdout.strip()
        with open(cls.pki.ca_file, "rb") as f:
            one = f.read()
        # A bundle of many copies of the CA, far larger than a trust file may be.
        cls.bundle = cls.copies(one, TRUST_BUNDLE_BYTES, "bundle.pem")
        # Directories that hold one entry for the CA's hash, and one that is
        # hashed as it should be.
        cls.fifo_dir = cls.hashed_dir_of("fifo-dir", cls.fifo)
        cls.hashed_dir = cls.hashed_dir_of("hashed-dir", cls.pki.ca_file)
        cls.text_dirs = {}
        for mib in (8, 64):
            text = os.path.join(cls.tmp, "text-%d.pem" % mib)
            with open(text, "wb") as f:
                f.write((b"x" * 1023 + b"\n") * (mib << 10))
            cls.text_dirs[mib] = cls.hashed_dir_of("text-dir-%d" % mib, text)
        cls.bundle_dir = cls.hashed_dir_of("bundle-dir", cls.bundle)
        cls.large_entry_dir = cls.hashed_dir_of("large-entry-dir", cls.copies(one, ONE_MB, "large-entry.pem"))
        cls.large_file = cls.copies(one, TRUST_FILE_LIMIT - len(one), "large-file.pem")
        with open(SYSTEM_BUNDLE, "rb") as f:
            cls.system_and_ca = cls.copies(f.read() + one, 1, "system-and-ca.pem")
        # Entries for the CA's hash without end: each nearly 1 MB of copies of
        # another CA, far more of them than any machine reads in the time limit.
        with open(Pki.untrusted(cls.tmp).ca_file, "rb") as f:
            other = cls.copies(f.read(), ONE_MB, "other-ca-copies.pem")
        cls.endless_dir = os.path.join(cls.tmp, "endless-dir")
        os.mkdir(cls.endless_dir)
        for i in range(ENDLESS_ENTRIES):
            os.symlink(other, os.path.join(cls.endless_dir, "%s.%d" % (cls.ca_hash, i)))

    @classmethod
    def copies(cls, pem, size, name):
        """A file of `name` in tmp with as many copies of `pem` as fit in `size` (at least one)."""
        path = os.path.join(cls.tmp, name)
        with open(path, "wb") as f:
            f.write(pem * max(1, size // len(pem)))
        return path

    @classmethod
    def hashed_dir_of(cls, name, target):
        """A directory of `name` in tmp whose entry for the CA's hash links to `target`."""
        d = os.path.join(cls.tmp, name)
        os.mkdir(d)
        os.symlink(target, os.path.join(d, cls.ca_hash + ".0"))
        return d

    def anonymous(self, then):
        return [Expect(stream_header("127.0.0.1")), Send(SERVER_HEADER + features(["ANONYMOUS"])),
                Expect(ANONYMOUS_REQUEST), Send(SUCCESS), Expect(stream_header("127.0.0.1")),
                Send(SERVER_HEADER + features(None)), ExpectUntil(b"</iq>\n", check_bind), Send(bind_result()),
                Expect(presence()), ExpectUntil(b"</message>", check_message("a@b", "chat", "alert"))] + then

    # The servers, each a function of the test that gives the server and
    # whether the run is notls; the server's own check comes after the run.
    def plain_session(self):
        return FakeXmpp(self.anonymous([Silent()])), True

    def tls_session(self):
        return FakeXmpp(self.anonymous([Silent()]), tls=(self.cert, self.key)), False

    def tls_never_started(self):
        # The client refuses before its first byte.
        return FakeXmpp([Silent()]), False

    def tls_refused_by_client(self):
        return FakeXmpp([StartTls(self.cert, self.key, may_fail=True)]), False

    def starttls_never_started(self):
        return FakeXmpp([Expect(stream_header("127.0.0.1")),
                         Send(SERVER_HEADER + features(["ANONYMOUS"], starttls=True)), Expect(STARTTLS_REQUEST),
                         Send(PROCEED), Silent()]), True

    def rows(self):
        def file_refused(path, why):
            return 'tls: the trust file "%s" that SSL_CERT_FILE names %s' % (path, why)

        def entry_refused(d, why):
            return 'tls: "%s/%s.0" in the trust directory that SSL_CERT_DIR names %s' % (d, self.ca_hash, why)

        not_regular = "is not a regular file"
        timeout = "timed out after %d seconds waiting for the %%s" % LIMIT
        quick = 1 + MARGIN
        # Descriptors 0 to 2 and the connection's, so that the trust file,
        # read at the STARTTLS start, finds none left; no configuration file,
        # whose reading would take one earlier.
        no_descriptor = {"SSL_CERT_FILE": self.pki.ca_file, "OPENSSL_CONF": os.path.join(self.tmp, "none.cnf")}
        mb32, mb64 = 32 * 1024, 64 * 1024
        # name, environment, server, status, line, seconds, peak memory (KiB), standard output (bytes)
        rows = [
            ("trust file a FIFO, notls", {"SSL_CERT_FILE": self.fifo}, self.plain_session, 0, "", quick, mb32,
             ONE_LINE),
            ("trust file a FIFO, TLS", {"SSL_CERT_FILE": self.fifo}, self.tls_never_started, 1,
             file_refused(self.fifo, not_regular), quick, mb32, ONE_LINE),
            ("trust file a FIFO, STARTTLS", {"SSL_CERT_FILE": self.fifo}, self.starttls_never_started, 1,
             "starttls handshake: " + file_refused(self.fifo, not_regular), quick, mb32, ONE_LINE),
            ("directory entry a FIFO, notls", {"SSL_CERT_DIR": self.fifo_dir}, self.plain_session, 0, "", quick,
             mb32, ONE_LINE),
            ("directory entry a FIFO, TLS", {"SSL_CERT_DIR": self.fifo_dir}, self.tls_refused_by_client, 1,
             entry_refused(self.fifo_dir, not_regular), quick, mb32, ONE_LINE),
            ("directory list", {"SSL_CERT_DIR": ":%s/none:%s" % (self.tmp, self.hashed_dir)}, self.tls_session, 0,
             "", quick, mb32, ONE_LINE),
            ("16 MiB bundle, notls", {"SSL_CERT_FILE": self.bundle}, self.plain_session, 0, "",
             quick if SANITIZED else 2.0, mb32, ONE_LINE),
            ("16 MiB trust file, TLS", {"SSL_CERT_FILE": self.bundle}, self.tls_never_started, 1,
             file_refused(self.bundle, "is larger than 4 MiB"), quick, mb32, ONE_LINE),
            # Under a sanitizer the parsing of so many certificates on a busy
            # machine may take longer: there the bound is the run's deadline.
            ("trust file of nearly 4 MiB", {"SSL_CERT_FILE": self.large_file}, self.tls_session, 0, "",
             20 + QUICK_WINDOW + 0.5 + MARGIN if SANITIZED else LIMIT + MARGIN, mb64, ONE_LINE),
            ("the system bundle and the CA", {"SSL_CERT_FILE": self.system_and_ca}, self.tls_session, 0,
             "", quick, mb32, ONE_LINE),
            ("directory entry of 64 MiB of text", {"SSL_CERT_DIR": self.text_dirs[64]}, self.tls_refused_by_client,
             1, entry_refused(self.text_dirs[64], "is larger than 1 MiB"), quick, mb32, ONE_LINE),
            ("directory entry of 8 MiB of text", {"SSL_CERT_DIR": self.text_dirs[8]}, self.tls_refused_by_client,
             1, entry_refused(self.text_dirs[8], "is larger than 1 MiB"), quick, mb32, ONE_LINE),
            ("16 MiB bundle as a directory entry", {"SSL_CERT_DIR": self.bundle_dir}, self.tls_refused_by_client, 1,
             entry_refused(self.bundle_dir, "is larger than 1 MiB"), quick, mb32, ONE_LINE),
            ("directory entry of nearly 1 MB", {"SSL_CERT_DIR": self.large_entry_dir}, self.tls_session, 0, "",
             quick, mb32, ONE_LINE),
            ("directory entries without end", {"SSL_CERT_DIR": self.endless_dir}, self.tls_refused_by_client, 1,
             timeout % "TLS handshake", LIMIT + MARGIN, mb32, ONE_LINE),
            ("library set-up that never ends, TLS", {"SSL_CERT_FILE": self.pki.ca_file, "OPENSSL_CONF": self.fifo},
             self.tls_never_started, 1, timeout % "TLS library and trust store", LIMIT + MARGIN, mb32, ONE_LINE),
        ]
        # A sanitizer's runtime needs descriptors of its own (UndefinedBehaviorSanitizer
        # opens a pipe to test memory before it reads it), so there the row is left out.
        if not SANITIZED:
            no_file = file_refused(self.pki.ca_file, "cannot be opened: Too many open files")
            rows.append((NO_DESCRIPTOR, no_descriptor, self.starttls_never_started, 1, "starttls handshake: " + no_file,
                         quick, mb32, ONE_LINE))
        return rows

    def run_row(self, row):
        name, env, server_of, _, line = row[:5]
        server, notls = server_of()
        # A row that runs into the opening's time limit runs the test build
        # whose limit is 5 seconds; the others the one with the short window,
        # whose opening keeps the 20 seconds that leave a slow machine time
        # to parse what the row names.
        binary = SHORT_LIMIT_BIN if line.startswith("timed out") else QUICK_BIN
        with server:
            exe = install_beside(self.tmp, "server = 127.0.0.1:%d\ndest = a@b\nnotls = %s\n"
                                 % (server.port, "true" if notls else "false"), binary)
            argv = [exe, "alert"]
            if name == NO_DESCRIPTOR:
                argv = [PRLIMIT, "--nofile=4", "--"] + argv
            res = run_measured(argv, cwd=os.path.dirname(exe), env=clean_env(**env), timeout=25)
        return server, res

    def assertBounded(self, res, status, line, seconds, rss_kb, stdout_bytes):
        out = res.stdout.decode(errors="replace")
        self.assertEqual((out, res.returncode), (line + "\n" if line else "", status))
        self.assertEqual(res.stderr, b"")
        self.assertLess(len(res.stdout), stdout_bytes)
        self.assertLess(res.took, seconds)
        if not SANITIZED:
            self.assertLess(res.maxrss_kb, rss_kb)

    def test_trust_store_rows(self):
        rows = self.rows()
        runs = run_parallel(self.run_row, rows, long=lambda row: row[4].startswith("timed out"))
        for row, (server, res) in zip(rows, runs):
            name, _, server_of, status, line, seconds, rss_kb, stdout_bytes = row
            with self.subTest(row=name):
                self.assertBounded(res, status, line, seconds, rss_kb, stdout_bytes)
                self.assertEqual(server.errors, [], server.transcript)
                if server_of == self.tls_never_started:
                    self.assertEqual(bytes(server.transcript), b"")

    def test_renegotiation_is_refused(self):
        # The server asks for a new handshake while the client waits for its
        # stream header. The client answers with OpenSSL's refusal; this
        # server then ends the session, and the run says so.
        server = OpensslServer(self.cert, self.key)
        try:
            exe = install_beside(self.tmp, "server = 127.0.0.1:%d\ndest = a@b\n" % server.port, SHORT_LIMIT_BIN)
            done = {}
            run = threading.Thread(target=lambda: done.update(res=run_measured(
                [exe, "alert"], cwd=os.path.dirname(exe), env=self.env, timeout=25)))
            run.start()
            at = server.until(stream_header("127.0.0.1").encode())
            server.send("r")
            # A client that went along with it would get its session.
            steps = [(SERVER_HEADER + features(["ANONYMOUS"]), ANONYMOUS_REQUEST),
                     (SUCCESS, stream_header("127.0.0.1")),
                     (SERVER_HEADER + features(None), "</bind></iq>\n")]
            for reply, then in steps:
                server.send(reply)
                at = server.until(then.encode(), at)
                if at is None:
                    break
            else:
                bind_id = re.findall(rb"<iq type='set' id='([0-9a-f]+)'>", bytes(server.output))[-1].decode()
                server.send(bind_result()({"bind_id": bind_id}))
            run.join()
            res = done["res"]
        finally:
            server.stop()
        self.assertIn(b"no renegotiation", bytes(server.output))
        self.assertEqual(res.returncode, 1, res.stdout)
        self.assertRegex(res.stdout.decode(errors="replace"), r"\Atls: [^\n]+\n\Z")
        self.assertEqual(res.stderr, b"")
        self.assertLess(res.took, LIMIT + MARGIN)
        if not SANITIZED:
            self.assertLess(res.maxrss_kb, RSS_LIMIT_KB)


# ---------------------------------------------------------------- reading bounds

class ReadingBounds(Base):
    """Large input that is still valid, where the program reads it: in the
    opening and in the configuration file. Each row is a whole delivery over
    an anonymous login, and must end with its status and output, within its
    bounds of wall time and peak memory (far above what the run takes, far
    below what reading the input over and over, or keeping all of it, would).
    The reading is the work here, not the window: the rows run the program
    with the short one, one after the other, each with the machine to itself."""

    def ini(self, port):
        return "server = 127.0.0.1:%d\nnotls = true\ndest = a@b\n" % port

    @staticmethod
    def delivery(before_features):
        return [Expect(stream_header("127.0.0.1")), Send(SERVER_HEADER), *before_features,
                Send(features(["ANONYMOUS"])), Expect(ANONYMOUS_REQUEST), Send(SUCCESS),
                Expect(stream_header("127.0.0.1")), Send(SERVER_HEADER + features(None)),
                ExpectUntil(b"</iq>\n", check_bind), Send(bind_result()), Expect(presence()),
                ExpectUntil(b"</message>", check_message("a@b", "chat", "alert")), Silent()]

    def test_table(self):
        comment = b"<!--" + b"c" * ((1 << 20) - 64) + b"-->"  # just within the 1 MiB bound
        sections = b"".join(b"[s%07d]\n" % i for i in range(1500000))  # 15.7 MiB
        rows = [
            # what, sent before the first features, in the file after the
            # account, status, stdout, wall-time bound (s), RSS bound (KiB)
            ("near-limit comments in the opening", [Send(comment)] * 300, b"", 0, b"", 15, RSS_LIMIT_KB),
            ("1.5 million sections", [], sections, 0, b"", 10, RSS_LIMIT_KB),
        ]
        for what, before, extra, status, stdout, wall, rss_kb in rows:
            with self.subTest(what):
                server = FakeXmpp(self.delivery(before))
                with server:
                    exe = install_beside(self.tmp, self.ini(server.port).encode() + extra, QUICK_BIN)
                    res = run_measured([exe, "alert"], cwd=os.path.dirname(exe), env=self.env, timeout=60)
                self.assertEqual(server.errors, [], server.transcript)
                self.assertEqual((res.returncode, res.stdout, res.stderr), (status, stdout, b""))
                self.assertLess(res.took, wall)
                if not SANITIZED:
                    self.assertLess(res.maxrss_kb, rss_kb)


class RunBounds(Base):
    """Every run ends within its bounds, whatever holds it up: a write that
    the server never takes after a slow opening, a group database that does
    not answer, threads that cannot be started, a flood of message errors, a
    key derivation at the deadline, a session end behind a refused presence.
    Each row has its status, its exact output (or its form), and bounds of
    wall time and peak memory. The test build's run ends within its opening
    limit and the window: LIMIT + 1 s, and half a second to write out."""

    RUN = LIMIT + 1.0
    DRAIN = 0.5

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ip_cert = cls.pki.issue("127.0.0.1", ip="127.0.0.1")
        # A directory every account may enter, for the runs as nobody.
        cls.open_dir = tempfile.mkdtemp(prefix="nw-bounds-", dir="/tmp")
        cls.addClassCleanup(shutil.rmtree, cls.open_dir, True)
        os.chmod(cls.open_dir, 0o755)

    @staticmethod
    def anonymous(after_presence, alert="alert"):
        return [Expect(stream_header("127.0.0.1")), Send(SERVER_HEADER + features(["ANONYMOUS"])),
                Expect(ANONYMOUS_REQUEST), Send(SUCCESS), Expect(stream_header("127.0.0.1")),
                Send(SERVER_HEADER + features(None)), ExpectUntil(b"</iq>\n", check_bind), Send(bind_result()),
                Expect(presence()), *after_presence]

    def beside(self, ini, open_to_all=False):
        """The program beside its file; in a directory that nobody may read, when asked."""
        exe = install_beside(self.tmp, ini, SHORT_LIMIT_BIN)
        if not open_to_all:
            return exe
        d = tempfile.mkdtemp(dir=self.open_dir)
        os.chmod(d, 0o755)
        for name in os.listdir(os.path.dirname(exe)):
            shutil.copy2(os.path.join(os.path.dirname(exe), name), d)
        return os.path.join(d, "nudgewire")

    # Each row's run: a function that gives (server or None, argv, environment).

    def stuck_write(self):
        # The opening takes most of its limit; then the server reads nothing
        # more, and an alert larger than the socket's buffers cannot go out.
        server = FakeXmpp([Expect(stream_header("127.0.0.1")), Wait(LIMIT - 1.5, since_start=True)]
                          + self.anonymous([Hold()])[1:], rcvbuf=4096)
        exe = self.beside("server = 127.0.0.1:%d\nnotls = true\ndest = a@b\n" % server.port)
        env = clean_env(LD_PRELOAD=SHIMS, NW_SNDBUF="4096", ASAN_OPTIONS="verify_asan_link_order=0")
        return server, [exe, "x" * 100000], env

    def group_unreachable(self):
        # The configuration is the group's, and nobody is not in it: the hint
        # looks the group up, in a group database that never answers.
        gid = grp.getgrnam("daemon").gr_gid
        exe = self.beside("server = 127.0.0.1:9\n", open_to_all=True)
        ini = os.path.join(os.path.dirname(exe), "nudgewire.ini")
        os.chown(ini, 0, gid)
        os.chmod(ini, 0o640)
        fifo = os.path.join(self.tmp, "group-fifo-%d" % len(os.listdir(self.tmp)))
        os.mkfifo(fifo)
        argv = with_private_files(as_nobody([exe, "alert"]), {"/etc/group": fifo})
        self.group_line = "Fail to read file: open %s: permission denied (add the account to group %d)" % (ini, gid)
        return None, argv, clean_env()

    def no_threads(self):
        server = FakeXmpp(self.anonymous([Silent()]))
        exe = self.beside("server = 127.0.0.1:%d\nnotls = true\ndest = a@b\n" % server.port, open_to_all=True)
        # The account may run one process: the program itself, and no thread.
        return server, as_nobody([exe, "alert"], nproc=1), clean_env()

    def error_flood(self):
        flood = "".join("<message type='error' id='other%d' from='b@c'><error type='cancel'>"
                        "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                        "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>%s</text></error></message>"
                        % (i, "t" * (500 << 10)) for i in range(100))
        server = FakeXmpp(self.anonymous([ExpectUntil(b"</message>", check_message("a@b", "chat", "alert")),
                                          Send(flood), Silent()]))
        exe = self.beside("server = 127.0.0.1:%d\nnotls = true\ndest = a@b\n" % server.port)
        return server, [exe, "alert"], self.env

    def derivation_at_the_deadline(self):
        # A million iterations of SCRAM-SHA-512 asked for just before the
        # opening's deadline: the key cannot be ready in time.
        scram = ScramServer("SCRAM-SHA-512", "juliet", PASSWORD, "y,,", iterations=1000000)
        server = FakeXmpp([Expect(stream_header(DOMAIN)), Send(SERVER_HEADER + features(["SCRAM-SHA-512"])),
                           ExpectUntil(b"</auth>\n", scram.check_auth), Wait(LIMIT - 0.15, since_start=True),
                           Send(scram.challenge()), Silent()], tls=self.ip_cert)
        exe = self.beside("server = 127.0.0.1:%d\nusername = %s\npassword = %s\ndest = a@b\n"
                          % (server.port, USER, PASSWORD))
        return server, [exe, "alert"], self.env

    def refused_presence_then_end(self):
        server = FakeXmpp(self.anonymous([
            ExpectUntil(b"</message>", check_message("a@b", "chat", "alert")),
            Send("<presence type='error'><error type='modify'><bad-request "
                 "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>"),
            Send("<stream:error><system-shutdown xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>"
                 "</stream:stream>"), Close()]))
        exe = self.beside("server = 127.0.0.1:%d\nnotls = true\ndest = a@b\n" % server.port)
        return server, [exe, "alert"], self.env

    def rows(self):
        timeout = r"timed out after %d seconds waiting for " % LIMIT
        kb = RSS_LIMIT_KB
        # name, run, status, stdout (exact bytes, or a pattern), wall bound, RSS bound, what the server saw last
        rows = [
            ("a stuck write after a slow opening", self.stuck_write, 1,
             b"alert not sent: the message could not be written within %d seconds\n" % self.RUN,
             self.RUN + self.DRAIN + MARGIN, kb, None),
            ("a flood of 500 KB message errors", self.error_flood, 0, b"", self.RUN + MARGIN, kb, None),
            ("the key derivation at the deadline", self.derivation_at_the_deadline, 1,
             re.compile(r"(SCRAM-SHA-512: %sthe key derivation \(1000000 iterations\)|%sthe SASL challenge)\n"
                        % (timeout, timeout)), LIMIT + MARGIN, kb, b"</auth>\n"),
            ("the presence refused, then the session ended", self.refused_presence_then_end, 1,
             b"status not set: bad-request\nsession ended by the server: system-shutdown\n", self.RUN + MARGIN, kb,
             None),
        ]
        if os.geteuid() == 0:
            rows += [("RLIMIT_NPROC of 1", self.no_threads, 1,
                      b"cannot start a thread for the name resolution: Resource temporarily unavailable\n",
                      MARGIN, kb, None)]
            if private_resolver_reason() is None:
                rows += [("a group database that never answers", self.group_unreachable, 1, None, 0.5 + MARGIN,
                          kb, None)]
        return rows

    @unittest.skipIf(SANITIZED, "a sanitizer maps far more than any such limit")
    def test_small_address_spaces(self):
        # From limits under which the program cannot even be loaded to ones
        # under which it runs whole: wherever between them its threads (or
        # anything else) cannot be had, it ends with one line and status 1,
        # never with a signal.
        exe = self.beside("server = 127.0.0.1:9\nnotls = true\ndest = a@b\n")
        outcomes = {}
        for mib in range(8, 65, 2):
            res = run_measured([shutil.which("prlimit"), "--as=%d" % (mib << 20), "--", exe, "alert"],
                               cwd=os.path.dirname(exe), env=clean_env(), timeout=60)
            if res.returncode == 127 and res.stdout == b"":
                continue  # not even loaded: no run of the program
            outcomes[mib] = (res.returncode, res.stdout)
            with self.subTest(address_space_mib=mib):
                self.assertEqual(res.returncode, 1, res.stderr)
                self.assertRegex(res.stdout.decode(errors="replace"), r"^[^\n]+\n$")
                self.assertLess(res.took, LIMIT + MARGIN)
        # Both ends were reached: threads refused, and the whole run.
        self.assertIn(b"cannot start a thread", b"".join(out for _, out in outcomes.values()))
        self.assertIn((1, b"connect to 127.0.0.1:9: Connection refused\n"), outcomes.values())

    @unittest.skipIf(SANITIZED, "a sanitizer has an allocator of its own")
    def test_memory_refused_from_any_allocation_on(self):
        # Every allocation from the nth on is refused, for n from the first
        # the C++ runtime leaves to the program (its first two are the reserve
        # for telling of a failed allocation at all) to past what a whole run
        # takes, alone and with a session whose tasks allocate side by side:
        # the run ends with one line and status 1 (or, once it has had all it
        # needed, as a whole run does), never with a signal, and within its
        # bounds: held up in a library that waits for itself, at its last one,
        # a second after its deadline.
        def sweep(run_of, firsts, workers):
            def run(n):
                server, argv = run_of()
                with server or contextlib.nullcontext():
                    env = clean_env(LD_PRELOAD=REFUSED_MEMORY, NW_MALLOC_SUCCEEDS=str(n))
                    return run_measured(argv, cwd=os.path.dirname(argv[0]), env=env, timeout=30)
            return dict(zip(firsts, run_parallel(run, firsts, workers=workers)))

        refused = self.beside("server = 127.0.0.1:9\nnotls = true\ndest = a@b\n")

        def session():
            server = FakeXmpp(self.anonymous([ExpectUntil(b"</message>", check_message("a@b", "chat", "alert")),
                                              Silent()]))
            exe = install_beside(tempfile.mkdtemp(dir=self.tmp), "server = 127.0.0.1:%d\nnotls = true\ndest = a@b\n"
                                 % server.port, QUICK_BIN)
            return server, [exe, "alert"]

        # Every one of the first allocations, where the program starts and
        # sets up its streams, then ever fewer; the session's runs mostly wait
        # out the window, many at once.
        sweeps = {"refused": sweep(lambda: (None, [refused, "alert"]),
                                   [*range(2, 64), *range(64, 400, 7), *range(400, 15000, 199)], 6),
                  "session": sweep(session, [*range(2, 64, 3), *range(64, 15000, 307), *range(15000, 40000, 1999)],
                                   12)}
        whole = {"refused": (1, b"connect to 127.0.0.1:9: Connection refused\n"), "session": (0, b"")}
        # The run's limit (the opening's and the window), its last bound's second, the drain.
        bound = {"refused": LIMIT + 1 + 1 + 0.5, "session": 20 + QUICK_WINDOW + 1 + 0.5}
        for name, outcomes in sweeps.items():
            for n, res in outcomes.items():
                if res.stderr.startswith(b"../crypto/") and b"OpenSSL internal error: assertion failed" in res.stderr:
                    continue  # the library ends the process itself when it cannot have a thread's lock state
                with self.subTest(name, allocations=n):
                    self.assertEqual(res.stderr, b"")
                    if (res.returncode, res.stdout) != whole[name]:
                        self.assertEqual(res.returncode, 1)
                        self.assertRegex(res.stdout.decode(errors="replace"), r"^[^\n]+\n$")
                    self.assertLess(res.took, bound[name] + MARGIN)
            seen = [(res.returncode, res.stdout) for res in outcomes.values()]
            with self.subTest(name):
                # Both ends were reached: the memory refused, and the whole run.
                self.assertIn((1, b"out of memory\n"), seen)
                self.assertEqual(seen[-1], whole[name])

    @staticmethod
    def run_row(row):
        server, argv, env = row[1]()
        if server is not None:
            server.start()
        try:
            exe = next(a for a in argv if a.endswith("/nudgewire"))
            return server, run_measured(argv, cwd=os.path.dirname(exe), env=env, timeout=60)
        finally:
            if server is not None:
                server.stop()

    def test_table(self):
        rows = self.rows()
        for (name, _, status, stdout, wall, rss_kb, tail), outcome in zip(rows, run_rows(self.run_row, rows)):
            with self.subTest(name):
                server, res = outcome()
                want = self.group_line.encode() if stdout is None else stdout
                self.assertEqual(res.returncode, status, (res.stdout, res.stderr))
                if isinstance(want, bytes):
                    self.assertEqual(res.stdout, want)
                else:
                    self.assertRegex(res.stdout.decode(errors="replace"), "^" + want.pattern + "$")
                self.assertLess(res.took, wall)
                if rss_kb is not None and not SANITIZED:
                    self.assertLess(res.maxrss_kb, rss_kb)
                if tail is not None:
                    self.assertTrue(bytes(server.transcript).endswith(tail), server.transcript[-200:])


if __name__ == "__main__":
    unittest.main()
