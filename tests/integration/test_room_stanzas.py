"""An alert into a group chat room, byte for byte against the scripted server:
the question what the room is, the join, the post, the leave; a nickname
taken twice; and a room that never reflects the alert."""

import re
import unittest

from fakexmpp import (ANONYMOUS_REQUEST, SERVER_HEADER, SUCCESS, Expect, ExpectUntil, FakeXmpp, Send, Silent,
                      bind_result, check_bind, features, presence, stream_header)
from harness import SHORT_LIMIT, SHORT_LIMIT_BIN, Case, run_alert

ROOM = "ops@conference.example.com"
DISCO_RE = re.compile(r"\A<iq type='get' to='%s' id='([0-9a-f]{16})'><query "
                      r"xmlns='http://jabber.org/protocol/disco#info'/></iq>\Z" % re.escape(ROOM))
POST_RE = re.compile(r"\A<message to='%s' type='groupchat' id='([0-9a-f]{16})' xml:lang='en'><body>the alert</body>"
                     r"<origin-id xmlns='urn:xmpp:sid:0' id='([0-9a-f]{16})'/></message>\Z" % re.escape(ROOM))


def check_disco(ctx, got):
    m = DISCO_RE.match(got.decode())
    if not m:
        return "not the room's disco#info request: %r" % got
    ctx["disco_id"] = m.group(1)
    return None


def check_post(ctx, got):
    m = POST_RE.match(got.decode())
    if not m or m.group(1) != m.group(2):
        return "not the post with its id as its origin-id: %r" % got
    ctx["post_id"] = m.group(1)
    return None


def room_info(ctx):
    return ("<iq type='result' from='%s' id='%s'><query xmlns='http://jabber.org/protocol/disco#info'>"
            "<identity category='conference' type='text' name='ops'/>"
            "<feature var='http://jabber.org/protocol/muc'/></query></iq>" % (ROOM, ctx["disco_id"]))


def join(nick, password=None):
    return ("<presence to='%s/%s'><x xmlns='http://jabber.org/protocol/muc'><history maxstanzas='0'/>%s</x>"
            "</presence>" % (ROOM, nick, "" if password is None else "<password>%s</password>" % password))


def self_presence(nick, codes=("110",)):
    return ("<presence from='%s/%s'><x xmlns='http://jabber.org/protocol/muc#user'>"
            "<item affiliation='none' role='participant'/>%s</x></presence>"
            % (ROOM, nick, "".join("<status code='%s'/>" % c for c in codes)))


def conflict(nick):
    return ("<presence from='%s/%s' type='error'><error type='cancel'>"
            "<conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>" % (ROOM, nick))


def reflection(nick):
    return lambda ctx: ("<message from='%s/%s' type='groupchat' id='%s'><body>the alert</body>"
                        "<origin-id xmlns='urn:xmpp:sid:0' id='%s'/></message>" % (ROOM, nick, ctx["post_id"],
                                                                                   ctx["post_id"]))


def leave(nick):
    return "<presence to='%s/%s' type='unavailable'/>" % (ROOM, nick)


class RoomStanzas(Case):
    def opening(self):
        """An anonymous login over a plain connection, bound as juliet."""
        return [Expect(stream_header("127.0.0.1")), Send(SERVER_HEADER + features(["ANONYMOUS"])),
                Expect(ANONYMOUS_REQUEST), Send(SUCCESS), Expect(stream_header("127.0.0.1")),
                Send(SERVER_HEADER + features(None)), ExpectUntil(b"</iq>\n", check_bind), Send(bind_result()),
                Expect(presence()), ExpectUntil(b"</iq>", check_disco), Send(room_info)]

    def run_script(self, script, recipient, binary=None):
        server = FakeXmpp(self.opening() + script)
        with server:
            res = run_alert(self.tmp, "server = 127.0.0.1:%d\nnotls = true\n" % server.port,
                            [recipient, "the alert"], env=self.env, binary=binary)
        return server, res

    def test_join_post_leave(self):
        # Join with the password; the room gives the run another nickname
        # (status 210) and reflects the alert from it; the run leaves as that.
        script = [Expect(join("juliet", "s3cret")), Send(self_presence("juliet (2)", ("210", "110"))),
                  ExpectUntil(b"</message>", check_post), Send(reflection("juliet (2)")),
                  Expect(leave("juliet (2)")), Silent()]
        server, res = self.run_script(script, "xmpp:%s?join;password=s3cret" % ROOM)
        self.assertEqual(server.errors, [], server.transcript)
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))

    def test_a_nickname_taken_twice_is_a_refusal(self):
        taken = re.compile(re.escape(join("juliet-XXXX")).replace("XXXX", "[0-9a-f]{4}").encode())

        def check_retry(ctx, got):
            return None if taken.fullmatch(got) else "not a join with a suffix: %r" % got
        script = [Expect(join("juliet")), Send(conflict("juliet")),
                  ExpectUntil(b"</presence>", check_retry), Send(conflict("juliet-0000")), Silent()]
        server, res = self.run_script(script, "xmpp:%s?join" % ROOM)
        self.assertEqual(server.errors, [], server.transcript)
        self.assertEqual((res.returncode, res.stdout),
                         (1, ('the room "%s" did not let the run in: conflict\n' % ROOM).encode()))
        # Nothing is posted to a room the run is not in.
        self.assertNotIn(b"<message", bytes(server.transcript))

    def test_a_room_that_never_reflects(self):
        # The alert goes out and the room stays silent: the run waits out its
        # time, leaves, and says so.
        script = [Expect(join("juliet")), Send(self_presence("juliet")), ExpectUntil(b"</message>", check_post),
                  Expect(leave("juliet")), Silent()]
        server, res = self.run_script(script, "xmpp:%s?join" % ROOM, binary=SHORT_LIMIT_BIN)
        self.assertEqual(server.errors, [], server.transcript)
        self.assertEqual((res.returncode, res.stdout), (1, b"the room did not confirm the alert\n"))
        self.assertLess(res.took, SHORT_LIMIT + 1 + 0.5 + 3)


if __name__ == "__main__":
    unittest.main()
