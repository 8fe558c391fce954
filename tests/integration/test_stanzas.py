"""The stanza exchange after login, through the binary against the scripted
fake server: the alert's exact bytes, the ping answers, and the lines that
the receive loop prints. The alert's bytes are the same whatever the
window's length, and go through the program with the short window; what the
server sends within the window goes through the program itself."""

import unittest

from fakexmpp import (SERVER_HEADER, SUCCESS, Close, Expect, ExpectUntil, FakeXmpp, Send, Silent, bind_result,
                      check_bind, check_message, features, plain_request, presence, stream_header)
from harness import BIN, QUICK_BIN, Case, run_alert, run_parallel, run_rows
from harness import ini as harness_ini

DOMAIN = "example.com"
DEST = "romeo@example.net"

PING = "<ping xmlns='urn:xmpp:ping'/>"
STANZAS = "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'"


def login():
    return [Expect(stream_header(DOMAIN)), Send(SERVER_HEADER + features(["PLAIN"])),
            Expect(plain_request("juliet", "pw")), Send(SUCCESS), Expect(stream_header(DOMAIN)),
            Send(SERVER_HEADER + features(None)), ExpectUntil(b"</iq>\n", check_bind), Send(bind_result()),
            Expect(presence())]


def ini(port, dest=DEST):
    return harness_ini("localhost:%d" % port, "juliet@" + DOMAIN, "pw", dest)


class Base(Case):
    CERTS = ("localhost",)

    def run_case(self, script, args=("hello",), dest=DEST, binary=BIN):
        server = FakeXmpp(login() + script, tls=self.certs["localhost"])
        with server:
            res = run_alert(self.tmp, ini(server.port, dest), list(args), env=self.env, timeout=30, binary=binary)
        return server, res


class Message(Base):
    def test_exact_bytes(self):
        fffd = "\ufffd"
        cases = [
            # (name, argument words, to on the wire, body on the wire)
            ("markup and quotes", ["<b>x</b> & 'q' \"d\""], DEST,
             "&lt;b&gt;x&lt;/b&gt; &amp; &#39;q&#39; &#34;d&#34;"),
            ("an entity reference is escaped again", ["&amp; &#39;"], DEST, "&amp;amp; &amp;#39;"),
            ("tabs and line breaks", ["tab\there\r\nline 2\nline 3"], DEST,
             "tab&#x9;here&#xD;&#xA;line 2&#xA;line 3"),
            ("control characters", ["\x01a\x0b\x0c\x1f\x7f"], DEST, fffd + "a" + fffd * 3 + "\x7f"),
            ("invalid UTF-8", [b"caf\xe9 \xc3\xa9 \xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80 \xef\xbf\xbe \xef\xbf\xbd"],
             DEST, "caf%s \u00e9 %s %s %s %s \ufffd" % (fffd, fffd * 3, fffd * 2, fffd * 4, fffd)),
            ("percent signs are no directives", ["100% %s %v %x"], DEST, "100% %s %v %x"),
            ("non-ASCII text", ["\U0001F600 \u00fcn\u00ef \u4e2d"], DEST, "\U0001F600 \u00fcn\u00ef \u4e2d"),
            ("empty text", [""], DEST, ""),
            ("recipient on the command line", ["nurse@example.org", "hi"], "nurse@example.org", "hi"),
            ("recipient with markup", ["a'b&c<d>", "hi"], "a&#39;b&amp;c&lt;d&gt;", "hi"),
            ("three words: the first is the text", ["one", "two", "three"], DEST, "one"),
        ]

        def run(case):
            _, args, to, body = case
            return self.run_case([ExpectUntil(b"</message>", check_message(to, "chat", body)), Silent()], args,
                                 binary=QUICK_BIN)

        for (name, _, _, _), outcome in zip(cases, run_rows(run, cases)):
            with self.subTest(name):
                server, res = outcome()
                self.assertEqual(server.errors, [], server.transcript)
                self.assertEqual((res.stdout, res.returncode), (b"", 0), res.stderr)

    def test_empty_dest_gives_empty_to_and_fresh_ids(self):
        ids = []
        runs = run_parallel(lambda _: self.run_case([ExpectUntil(b"</message>", check_message("", "chat", "hi")),
                                                     Silent()], ["hi"], dest="", binary=QUICK_BIN), range(2))
        for server, res in runs:
            self.assertEqual(server.errors, [], server.transcript)
            self.assertEqual(res.returncode, 0)
            ids.append(server.ctx["message_id"])
        self.assertNotEqual(ids[0], ids[1])


class Pings(Base):
    def test_answered_and_not(self):
        cases = [
            # (IQ sent by the server, answer expected or None)
            ("<iq type='get' from='example.com' id='p1'>%s</iq>" % PING,
             "<iq type='result' to='example.com' id='p1'/>"),
            ('<iq type="get" from="a&amp;b\'c" id="p&lt;2"><ping xmlns="urn:xmpp:ping"/></iq>',
             "<iq type='result' to='a&amp;b&#39;c' id='p&lt;2'/>"),
            ("<iq type='get' id='p3' from='x'>\n  %s\r\n\t</iq>" % PING, "<iq type='result' to='x' id='p3'/>"),
            ("<iq type='get' id='p4'>%s</iq>" % PING, "<iq type='result' to='' id='p4'/>"),
            ("<iq type='result' from='s' id='p5'>%s</iq>" % PING, "<iq type='result' to='s' id='p5'/>"),
            ("<iq type='error' from='s' id='p6'>%s</iq>" % PING, "<iq type='result' to='s' id='p6'/>"),
            ("<iq type='get' from='s' id='n1'><ping xmlns='urn:xmpp:ping' /></iq>", None),
            ("<iq type='get' from='s' id='n2'><ping xmlns='urn:xmpp:ping'></ping></iq>", None),
            ("<iq type='get' from='s' id='n3'><p:ping xmlns:p='urn:xmpp:ping'/></iq>", None),
            ("<iq type='get' from='s' id='n4'><ping xmlns='urn:xmpp:ping' x='1'/></iq>", None),
            ("<iq type='get' from='s' id='n5'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>", None),
            ("<iq type='result' from='s' id='n6'/>", None),
            # Dropped or returned without a word; reading goes on behind them.
            ("<presence from='x'/><message from='y' type='error' id='other'><body>b</body></message>"
             "<stream:features/><success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>", None),
        ]
        sent = "".join(iq for iq, _ in cases) + "<iq type='get' from='s' id='end'>%s</iq>" % PING
        want = "".join(a for _, a in cases if a) + "<iq type='result' to='s' id='end'/>"
        script = [ExpectUntil(b"</message>", check_message(DEST, "chat", "hello")), Send(sent),
                  Expect(want), Silent()]
        server, res = self.run_case(script)
        self.assertEqual(server.errors, [], server.transcript)
        self.assertEqual((res.stdout, res.returncode), (b"", 0), res.stderr)


class ReceiveLines(Base):
    def test_lines_printed(self):
        streams = "xmlns='urn:ietf:params:xml:ns:xmpp-streams'"

        def stream_error(inner):
            return Send("<stream:error>%s</stream:error></stream:stream>" % inner)

        cases = [
            # (name, what the server does after the alert, lines printed, status)
            ("unrecognised element and its child", [Send("<foo xmlns='urn:x'><bar/></foo>"), Silent()],
             "unexpected XMPP message urn:x <foo/>\nunexpected XMPP message urn:x <bar/>\n", 0),
            ("nothing but recognised stanzas", [Send("<presence/><message type='chat'><body>x</body></message>"),
                                                Silent()], "", 0),
            # A session that ends within the window cannot vouch for the alert.
            ("stream end then close: EOF once", [Send("</stream:stream>"), Close()], "EOF\n", 1),
            ("connection closed inside the stream", [Close()], "XML syntax error on line 1: unexpected EOF\n", 1),
            ("connection ends after a line break", [Send(" \n"), Close()],
             "XML syntax error on line 2: unexpected EOF\n", 1),
            ("syntax error", [Send("<a></b>"), Silent()],
             "unexpected XMPP message jabber:client <a/>\nXML syntax error on line 1: mismatched tag\n", 1),
            ("stream error with condition and text",
             [stream_error("<policy-violation %s/><text %s xml:lang='en'>XML stanza is too big</text>"
                           "<stanza-too-big xmlns='urn:xmpp:errors'/>" % (streams, streams)), Close()],
             "session ended by the server: policy-violation (XML stanza is too big)\n", 1),
            ("stream error, conflict", [stream_error("<conflict %s/><text %s>Replaced</text>" % (streams, streams)),
                                        Close()],
             "session ended by the server: conflict (Replaced)\n", 1),
            ("stream error, condition only", [stream_error("<system-shutdown %s/>" % streams), Close()],
             "session ended by the server: system-shutdown\n", 1),
            ("stream error, other namespaces passed over",
             [stream_error("<stanza-too-big xmlns='urn:xmpp:errors'/><text>plain</text>"), Close()],
             "session ended by the server\n", 1),
            ("stream error, text only", [stream_error("<text %s>bye</text>" % streams), Close()],
             "session ended by the server (bye)\n", 1),
            # Server text cannot forge a line of its own, nor turn one around.
            ("a namespace with a line break", [Send("<x xmlns='urn:a&#10;alert refused by the server: forged'/>"),
                                               Silent()],
             "unexpected XMPP message urn:a\ufffdalert refused by the server: forged <x/>\n", 0),
            ("a stream error text with controls",
             [stream_error("<conflict %s/><text %s>a&#13;&#10;b&#x202E;c&#x7F;&#x85;</text>" % (streams, streams)),
              Close()],
             "session ended by the server: conflict (a\ufffd\ufffdb\ufffdc\ufffd\ufffd)\n", 1),
            ("a bounce with a forged line", [Send(lambda ctx: (
                "<message type='error' id='%s'><error type='cancel'><service-unavailable %s/>"
                "<text %s>gone&#10;session ended by the server: forged</text></error></message>"
                % (ctx["message_id"], STANZAS, STANZAS))), Silent()],
             "alert refused by the server: service-unavailable (gone\ufffdsession ended by the server: forged)\n", 1),
            # A flood of errors prints the first hundred lines, then how many more.
            ("five hundred unexpected elements", [Send("<x xmlns='urn:x'/>" * 500), Silent()],
             "unexpected XMPP message urn:x <x/>\n" * 100 + "400 more receive errors not shown\n", 0),
        ]
        # Each row's server acts within the window: the program itself, whose
        # second leaves a loaded machine time to read what comes.
        def run(case):
            return self.run_case([ExpectUntil(b"</message>", check_message(DEST, "chat", "hello"))] + case[1])

        for (name, _, out, status), outcome in zip(cases, run_rows(run, cases)):
            with self.subTest(name):
                server, res = outcome()
                self.assertEqual(server.errors, [], server.transcript)
                self.assertEqual(res.stdout.decode(), out)
                self.assertEqual(res.returncode, status, res.stderr)

    def test_quiet_run_ends_about_one_second_after_opening(self):
        server, res = self.run_case([ExpectUntil(b"</message>", check_message(DEST, "chat", "hello")), Silent()])
        self.assertEqual(server.errors, [])
        self.assertEqual((res.stdout, res.stderr, res.returncode), (b"", b"", 0))
        held = server.ctx["silent_end"] - server.ctx["silent_start"]
        self.assertGreater(held, 0.8)
        self.assertLess(held, 5)  # the window, not the 20 s that a stuck send would add


if __name__ == "__main__":
    unittest.main()
