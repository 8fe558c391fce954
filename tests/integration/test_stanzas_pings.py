"""Load: up to 10,000 pings during the one-second window, answered while a
large alert goes out on the same connection; every byte the client sends is
parsed and nothing may be interleaved or lost. How many of the pings are
answered before the window ends depends on the machine's speed; that they are
answered whole and in order does not."""

import re
import shutil
import sys
import tempfile
import unittest

from fakexmpp import (ANONYMOUS_REQUEST, SERVER_HEADER, SUCCESS, Expect, ExpectUntil, FakeXmpp, Flood, Send,
                      Silent, StanzaParser, bind_result, check_bind, features, stream_header)
from harness import run_alert

PINGS = 10000
FIRST_BATCH = 500  # sent with the bind reply, so the receive loop starts busy


def ping(i):
    return "<iq type='get' from='example.com' id='p%d'><ping xmlns='urn:xmpp:ping'/></iq>" % i


def answer(i):
    return "<iq type='result' to='example.com' id='p%d'/>" % i


class Flooded(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="nw-flood-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_ten_thousand_pings_interleaved_with_the_alert(self):
        body = "".join("line %05d <&>\n" % i for i in range(4000))  # about 70 KB on the wire
        wire_body = body.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("\n", "&#xA;")
        first = "".join(ping(i) for i in range(FIRST_BATCH))
        rest = "".join(ping(i) for i in range(FIRST_BATCH, PINGS)).encode()
        last = ("id='p%d'/>" % (PINGS - 1)).encode()

        def done(ctx, transcript):
            return last in transcript and b"</message>" in transcript

        script = [Expect(stream_header("localhost")), Send(SERVER_HEADER + features(["ANONYMOUS"])),
                  Expect(ANONYMOUS_REQUEST), Send(SUCCESS), Expect(stream_header("localhost")),
                  Send(SERVER_HEADER + features(None)), ExpectUntil(b"</iq>\n", check_bind),
                  Send(lambda ctx: bind_result()(ctx) + first), Flood(rest, done, close_ends=True), Silent()]
        server = FakeXmpp(script)
        with server:
            ini = "server = localhost:%d\nnotls = true\ndest = romeo@example.net\n" % server.port
            res = run_alert(self.tmp, ini, [body], timeout=30)
        self.assertEqual(server.errors, [])
        self.assertEqual((res.stdout, res.returncode), (b"", 0), res.stderr[-2000:])

        data = bytes(server.transcript)
        tail = data[data.rfind(stream_header("localhost").encode()):]
        parsed = StanzaParser().feed(tail)  # raises on any malformed byte
        kinds = [e[0] for e in parsed.elements]
        self.assertEqual(kinds.count("message"), 1)
        msg = next(e for e in parsed.elements if e[0] == "message")
        self.assertEqual(msg[2], body)

        # Byte for byte: the stanzas after the presence are the answers in
        # order, with the whole message somewhere between two of them.
        after = data[data.rfind(b"</presence>") + len(b"</presence>"):]
        m = re.search(rb"<message to='romeo@example.net' type='chat' id='[0-9a-f]{16}' xml:lang='en'><body>"
                      + re.escape(wire_body.encode()) + rb"</body></message>", after)
        self.assertIsNotNone(m)
        answers = after[:m.start()] + after[m.end():]
        # The answers from the first on, in order; the process may end inside
        # the last one.
        self.assertTrue("".join(answer(i) for i in range(PINGS)).encode().startswith(answers), answers[-200:])
        answered = answers.count(b"<iq ")
        self.assertGreater(answered, 0)
        answered_before = after[:m.start()].count(b"<iq ")

        span = server.ctx.get("flood_last", server.ctx["flood_start"]) - server.ctx["flood_start"]
        sys.stderr.write("\n%d of %d ping answers; alert written after %d of them; last answer %.3f s after the "
                         "flood began (%.0f answers/s incl. %d sent with the bind reply)\n"
                         % (answered, PINGS, answered_before, span, answered / span if span > 0 else 0,
                            FIRST_BATCH))


if __name__ == "__main__":
    unittest.main()
