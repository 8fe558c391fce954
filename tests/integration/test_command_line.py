"""The command line through the built binary: the usage cases, the words
behind the options (recipient and text on the wire), and a random source that
fails before anything that needs its id is sent."""

import os
import shutil
import socket
import unittest

from fakexmpp import (ANONYMOUS_REQUEST, DIGEST_REQUEST, SERVER_HEADER, SUCCESS, Expect, ExpectUntil, FakeXmpp,
                      Send, Silent, bind_result, check_bind, check_message, features, presence, session_request,
                      stream_header)
from harness import QUICK_BIN, SHIMS, Case, clean_env, free_port, install_beside, run_alert, run_measured, run_rows

DEST = "dest@example.net"
HOST = "127.0.0.1"  # the anonymous session names the server's host

EMPTY_LISTING = (
    "usage: nudgewire [options] [recipient] text\n"
    "  -debug\n    \tdebug output\n"
    "  -notls\n    \tNo TLS\n"
    "  -password string\n    \tpassword\n"
    "  -server string\n    \tserver\n"
    "  -session\n    \tuse server session\n"
    "  -status string\n    \tstatus (default \"xa\")\n"
    "  -status-msg string\n    \tstatus message\n"
    "  -username string\n    \tusername\n")


def anonymous_opening(show="xa", session=False):
    steps = [Expect(stream_header(HOST)), Send(SERVER_HEADER + features(["ANONYMOUS"])),
             Expect(ANONYMOUS_REQUEST), Send(SUCCESS), Expect(stream_header(HOST)),
             Send(SERVER_HEADER + features(None)), ExpectUntil(b"</iq>\n", check_bind), Send(bind_result())]
    if session:
        steps.append(ExpectUntil(b"</iq>", lambda ctx, got: None if got == session_request(HOST)(ctx).encode()
                                 else "session request %r" % got))
    return steps + [Expect(presence(show))]


class CommandLine(Case):
    def test_usage_cases(self):
        closed = free_port()
        full = "server = cfg.example.net:5223\nusername = alice@example.org\npassword = s3cret\nnotls = true\n"
        full_listing = (EMPTY_LISTING.replace("\tNo TLS\n", "\tNo TLS (default true)\n")
                        .replace("\tserver\n", "\tserver (default \"cfg.example.net:5223\")\n")
                        .replace("\tusername\n", "\tusername (default \"alice@example.org\")\n"))
        cases = [
            # (name, nudgewire.ini, arguments, stderr)
            ("help", "", ["-h"], EMPTY_LISTING),
            ("error line, listing with the configured defaults", full, ["-server=other:1", "-notls=false", "-bogus=1"],
             "flag provided but not defined: -bogus\n" + full_listing),
            ("incomplete credentials", "username = alice@example.org\n", ["-debug", "text"], EMPTY_LISTING.replace(
                "\tusername\n", "\tusername (default \"alice@example.org\")\n")),
            ("no words at all", "", [], EMPTY_LISTING),
            ("options and no words", "server = 127.0.0.1:%d\nnotls = true\n" % closed, ["-debug"], EMPTY_LISTING.replace(
                "\tserver\n", "\tserver (default \"127.0.0.1:%d\")\n" % closed).replace(
                "\tNo TLS\n", "\tNo TLS (default true)\n")),
            ("nothing behind --", "", ["-notls", "--"], EMPTY_LISTING),
            ("a message text that looks like an option", "", ["-5 degrees"],
             "flag provided but not defined: -5 degrees\n" + EMPTY_LISTING),
        ]
        for name, ini, args, err in cases:
            with self.subTest(name):
                res = run_alert(self.tmp, ini, args)
                self.assertEqual((res.returncode, res.stdout, res.stderr.decode()), (2, b"", err))

    def test_usage_names_the_program_whatever_path_started_it(self):
        exe = install_beside(self.tmp, "", None)
        d = os.path.dirname(exe)
        shutil.copy2(exe, os.path.join(d, "alert-copy"))
        os.symlink("nudgewire", os.path.join(d, "xmpp-alert"))
        for argv0 in ("./nudgewire", exe, "./alert-copy", os.path.join(d, "xmpp-alert"), "././xmpp-alert"):
            with self.subTest(argv0=argv0):
                res = run_measured([argv0, "-h"], cwd=d, env=clean_env())
                self.assertEqual((res.returncode, res.stdout, res.stderr.decode()), (2, b"", EMPTY_LISTING))

    def test_notice_then_failed_opening(self):
        closed = free_port()
        res = run_alert(self.tmp, "", ["-debug", "-notls", "-server", "127.0.0.1:%d" % closed, "msg"])
        self.assertEqual((res.returncode, res.stdout.decode(), res.stderr),
                         (1, "connect to 127.0.0.1:%d: Connection refused\n" % closed,
                          b"no username or password were given; attempting ANONYMOUS auth\n"))

    def test_words_behind_the_options(self):
        cases = [
            # (arguments, recipient and body on the wire, show, session request)
            (["-status", "dnd", "disk full"], (DEST, "disk full"), "dnd", False),
            (["-debug", "bob@x", "disk full"], ("bob@x", "disk full"), "xa", False),
            (["-debug", "disk full"], (DEST, "disk full"), "xa", False),
            (["--", "-5 degrees"], (DEST, "-5 degrees"), "xa", False),
            (["-session", "--", "carol@x", "hi"], ("carol@x", "hi"), "xa", True),
            (["-status=away", "one", "two", "three"], (DEST, "one"), "away", False),
            (["-", "text"], ("-", "text"), "xa", False),
        ]
        def run(case):
            args, (to, body), show, session = case
            script = anonymous_opening(show, session) + [
                ExpectUntil(b"</message>", check_message(to, "chat", body)), Silent()]
            server = FakeXmpp(script)
            with server:
                res = run_alert(self.tmp, "server = %s:%d\nnotls = true\ndest = %s\n" % (HOST, server.port, DEST),
                                args, binary=QUICK_BIN)
            return server, res

        # What goes on the wire is there before the window: the program with
        # the short one, side by side.
        for case, outcome in zip(cases, run_rows(run, cases)):
            with self.subTest(args=case[0]):
                server, res = outcome()
                self.assertEqual(server.errors, [], server.transcript)
                self.assertEqual((res.returncode, res.stdout), (0, b""), res.stderr)


class FailingRandomSource(Case):
    """getrandom made to fail after a given number of ids."""

    CERTS = ("localhost",)

    def failing_env(self, succeeds):
        # The preloaded library comes before a sanitizer's runtime.
        return clean_env(LD_PRELOAD=SHIMS, NW_GETRANDOM_SUCCEEDS=str(succeeds),
                         ASAN_OPTIONS="verify_asan_link_order=0", SSL_CERT_FILE=self.pki.ca_file)

    def test_no_message_id_no_connection(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            res = run_alert(self.tmp, "server = 127.0.0.1:%d\nnotls = true\n" % listener.getsockname()[1],
                            ["text"], env=self.failing_env(0))
            listener.setblocking(False)
            with self.assertRaises(BlockingIOError):
                listener.accept()  # nobody connected
        self.assertEqual((res.returncode, res.stdout, res.stderr),
                         (1, b"alert not sent: no message id: getrandom: Function not implemented\n", b""))

    def test_no_client_nonce_ends_with_status_2(self):
        script = [Expect(stream_header("example.com")), Send(SERVER_HEADER + features(["DIGEST-MD5"])),
                  Expect(DIGEST_REQUEST),
                  Send("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>cmVhbG09ImEiLG5vbmNlPSJiIg==</challenge>"),
                  Silent()]
        server = FakeXmpp(script, tls=self.certs["localhost"])
        with server:
            res = run_alert(self.tmp, "server = localhost:%d\nusername = juliet@example.com\npassword = pw\n"
                            % server.port, ["text"], env=self.failing_env(1))
        self.assertEqual(server.errors, [])
        # As for the bind id: the random source is the run's, and its failure ends it with status 2.
        self.assertEqual((res.returncode, res.stdout, res.stderr),
                         (2, b"", b"Failed to read random bytes: getrandom: Function not implemented\n"))
        self.assertTrue(server.transcript.endswith(DIGEST_REQUEST.encode()), server.transcript)

    def test_no_bind_id_ends_with_status_2(self):
        script = [Expect(stream_header(HOST)), Send(SERVER_HEADER + features(["ANONYMOUS"])),
                  Expect(ANONYMOUS_REQUEST), Send(SUCCESS), Expect(stream_header(HOST)),
                  Send(SERVER_HEADER + features(None)), Silent()]
        server = FakeXmpp(script)
        with server:
            res = run_alert(self.tmp, "server = %s:%d\nnotls = true\n" % (HOST, server.port), ["text"],
                            env=self.failing_env(1))
        self.assertEqual(server.errors, [])
        self.assertEqual((res.returncode, res.stdout, res.stderr),
                         (2, b"", b"Failed to read random bytes: getrandom: Function not implemented\n"))
        self.assertTrue(server.transcript.endswith(stream_header(HOST).encode()), server.transcript)


if __name__ == "__main__":
    unittest.main()
