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

import os
import subprocess
import time
import unittest

from fakexmpp import (ANONYMOUS_REQUEST, DIGEST_REQUEST, EMPTY_RESPONSE, PROCEED, SERVER_HEADER,
                      STARTTLS_REQUEST, SUCCESS, Close, Endless, Expect, ExpectUntil, FakeXmpp, Send, Silent,
                      StanzaParser, StartTls, bind_result, check_bind, check_digest_response, check_message,
                      digest_challenge, features, presence, stream_header)
from harness import BIN, SHORT_LIMIT, SHORT_LIMIT_BIN, Case, install_beside, run_measured, run_parallel

DOMAIN = "example.com"
USER = "juliet@" + DOMAIN
PASSWORD = "pw-never-in-clear"
LIMIT = SHORT_LIMIT
MARGIN = 3.0
# Peak memory of a run, whatever the server sends. Sanitizer builds keep far
# more memory of their own, so there only time and output are checked.
RSS_LIMIT_KB = 32 * 1024
SANITIZED = os.environ.get("NUDGEWIRE_SANITIZED") == "1"

LARGE = "XML element larger than 1 MiB"
DEEP = "XML elements nested deeper than 256 levels"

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
                (DEEP if payload == "deep nesting" else LARGE) + "\n", 1)
        timeout = "timed out after %d seconds waiting for " % LIMIT
        if tag == STREAM_OPEN and payload in ("endless text", "deep nesting", "many children", "endless comment"):
            # The stream's own start tag is complete; the payload stands where
            # the features should come.
            return {"endless text": "unmarshal <features>: " + timeout + "the stream features\n",
                    "deep nesting": "unmarshal <features>: expected element type <features> but have <a>\n",
                    "many children": "unmarshal <features>: expected element type <features> but have <a>\n",
                    "endless comment": "unmarshal <features>: " + LARGE + "\n"}[payload], 1
        if payload == "white space":
            return prefix + timeout + waiting_for + "\n", 1
        return prefix + (DEEP if payload == "deep nesting" else LARGE) + "\n", 1

    def test_every_wait_and_the_window(self):
        cases = [(point, before, tag, prefix, what, payload)
                 for point, before, tag, prefix, what in self.opening() for payload in PAYLOADS]

        def run(case):
            point, before, tag, _, _, payload = case
            head, chunk = PAYLOADS[payload](tag)
            return self.run_script(before + [Endless(head, chunk)])

        for case, (server, res) in zip(cases, run_parallel(run, cases, workers=4)):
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
        for sink in sinks:
            for name, (then, status) in servers.items():
                with self.subTest(sink=sink, server=name):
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
                        server, res = self.run_script(self.anonymous(then), args=("-debug", "alert"),
                                                      binary=BIN, argv_wrap=wrap, **io)
                    finally:
                        for f in keep:
                            f.close()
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


# ---------------------------------------------------------------- reading bounds

class ReadingBounds(Base):
    """Large input that is still valid, where the program reads it: in the
    opening and in the configuration file. Each row is a whole delivery over
    an anonymous login, and must end with its status and output, within its
    bounds of wall time and peak memory (far above what the run takes, far
    below what reading the input over and over, or keeping all of it, would)."""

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
                    exe = install_beside(self.tmp, self.ini(server.port).encode() + extra, BIN)
                    res = run_measured([exe, "alert"], cwd=os.path.dirname(exe), env=self.env, timeout=60)
                self.assertEqual(server.errors, [], server.transcript)
                self.assertEqual((res.returncode, res.stdout, res.stderr), (status, stdout, b""))
                self.assertLess(res.took, wall)
                if not SANITIZED:
                    self.assertLess(res.maxrss_kb, rss_kb)

if __name__ == "__main__":
    unittest.main()
