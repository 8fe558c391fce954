"""Alerts into group chat rooms, against real rooms on prosody (a muc
component) and on ejabberd (mod_muc), with a slixmpp occupant as the
recipient: the recipient written as an XMPP URI with "?join" joins the room,
posts the alert, and says 0 only when the room has taken it."""

import re
import unittest

import harness
from harness import Room

OPEN = Room("open")
SECRET = Room("secret", password="sesame")
STAGE = Room("stage", moderated=True)


class RoomAlerts(harness.RoomServer):
    """The cases, for a server that the class starts (cls.server, accounts
    alice, bob and carol on DOMAIN, and a room owner). bob sits in each room
    the alerts go to and reports what he receives there."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.club = Room("club", members=[cls.jid("alice"), cls.jid("bob")])
        for room in (OPEN, SECRET, cls.club, STAGE):
            cls.owner.create(room)
        cls.bob = harness.Receiver(cls.server.tls_port, cls.jid("bob"), cls.server.accounts["bob"], cls.pki.ca_file,
                                   commands=True, join=[cls.room(OPEN) + "/bob", cls.room(cls.club) + "/bob",
                                                        cls.room(STAGE) + "/bob"])
        cls.addClassCleanup(cls.bob.stop)
        joined = cls.bob.join(cls.room(SECRET), "bob", SECRET.password)
        if joined is None or joined.get("type") == "error":
            raise RuntimeError("bob did not get into the room with a password: %r" % joined)

    @classmethod
    def room(cls, room):
        return cls.owner.jid_of(room)

    def alert(self, user, to, body, args=(), dest=None):
        """A run of `user` with recipient `to` on the command line, or, with
        `dest`, that value in the configuration and no recipient given."""
        ini = harness.ini("localhost:%d" % self.server.tls_port, self.jid(user), self.server.accounts[user], dest)
        return harness.run_alert(self.tmp, ini, [*args, body] if dest else [*args, to, body], env=self.env)

    def in_room(self, room, body):
        """Who posted `body` in `room`, as bob saw it: the senders' nicknames."""
        return [e["nick"] for e in self.bob.groupchat if e["room"] == room and e["body"] == body]

    def test_table(self):
        refused = 'the room "%s" did not let the run in: %s( \\(.+\\))?\n'
        rows = [
            # (what, account, recipient, status, stdout (bytes, or a pattern), nick bob sees it from, or None)
            ("an open room", "alice", "xmpp:%s?join" % self.room(OPEN), 0, b"", "alice"),
            ("a password, the right one", "alice", "xmpp:%s?join;password=sesame" % self.room(SECRET), 0, b"",
             "alice"),
            ("a password, a wrong one", "alice", "xmpp:%s?join;password=wrong" % self.room(SECRET), 1,
             re.compile(refused % (self.room(SECRET), "not-authorized")), None),
            ("members only, as a member", "alice", "xmpp:%s?join" % self.room(self.club), 0, b"", "alice"),
            ("members only, as no member", "carol", "xmpp:%s?join" % self.room(self.club), 1,
             re.compile(refused % (self.room(self.club), "registration-required")), None),
            ("a moderated room, as a visitor", "alice", "xmpp:%s?join" % self.room(STAGE), 1,
             re.compile(r"alert refused by the room: forbidden( \(.+\))?\n"), None),
            ("a room that does not exist", "alice", "xmpp:nowhere@%s?join" % self.service, 1,
             ('the room "nowhere@%s" does not exist\n' % self.service).encode(), None),
            ("an account, not a room", "alice", "xmpp:%s?join" % self.jid("bob"), 1,
             re.compile(r'"%s" is not a group chat room \(.+\)\n' % re.escape(self.jid("bob"))), None),
        ]
        rooms_before = self.owner.rooms()
        bodies = ["%s (%d)" % (row[0], i) for i, row in enumerate(rows)]
        results = harness.run_parallel(lambda i: self.alert(rows[i][1], rows[i][2], bodies[i]), range(len(rows)))
        # In the configuration, a URI with a ";" stands between back quotes,
        # which keep the INI syntax from taking the rest for a comment.
        rows.append(("the password in the configuration", "alice", "xmpp:%s?join;password=sesame" % self.room(SECRET),
                     0, b"", "alice"))
        bodies.append("from the configuration")
        results.append(self.alert("alice", None, bodies[-1], dest="`%s`" % rows[-1][2]))
        self.bob.wait_for_groupchat(len(self.bob.groupchat) + sum(1 for r in rows if r[5]), timeout=20)
        for (what, _, to, status, stdout, nick), body, res in zip(rows, bodies, results):
            with self.subTest(what):
                self.assertEqual(res.returncode, status, (res.stdout, res.stderr))
                if isinstance(stdout, bytes):
                    self.assertEqual(res.stdout, stdout)
                else:
                    self.assertRegex(res.stdout.decode(), "^" + stdout.pattern + "$")
                room = to[len("xmpp:"):].split("?")[0]
                self.assertEqual(self.in_room(room, body), [nick] if nick else [])
        # No run made a room.
        self.assertEqual(self.owner.rooms(), rooms_before)

    def test_a_taken_nickname_is_taken_with_a_suffix(self):
        # carol holds the open room's "alice": the run takes "alice-" and four hex digits.
        carol = harness.Receiver(self.server.tls_port, self.jid("carol"), self.server.accounts["carol"],
                                 self.pki.ca_file, join=[self.room(OPEN) + "/alice"])
        self.addCleanup(carol.stop)
        res = self.alert("alice", "xmpp:%s?join" % self.room(OPEN), "behind a taken nickname", args=["-debug"])
        self.assertEqual((res.returncode, res.stdout), (0, b""), res.stderr[-2000:])
        self.bob.wait_for_groupchat(1, timeout=10)
        nicks = self.in_room(self.room(OPEN), "behind a taken nickname")
        self.assertEqual(len(nicks), 1, self.bob.groupchat)
        self.assertRegex(nicks[0], r"^alice-[0-9a-f]{4}$")
        self.assertIn(b"room: the nickname is taken", res.stderr)

    def test_an_address_as_a_uri_is_a_plain_alert(self):
        self.bob.clear()
        res = self.alert("alice", "xmpp:%s" % self.jid("bob"), "to bob through a URI")
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        self.assertEqual([b for _, b in self.bob.wait_for_messages(1)], ["to bob through a URI"])

    def test_a_malformed_uri_is_refused_before_any_connection(self):
        res = harness.run_alert(self.tmp, harness.ini("127.0.0.1:9", self.jid("alice"), "pw", "xmpp:bob@%zz"),
                                ["x"], env=self.env)
        self.assertEqual((res.returncode, res.stderr), (1, b""))
        self.assertEqual(res.stdout, b'the recipient "xmpp:bob@%zz" is not a valid XMPP URI: a "%" is not followed '
                                     b'by two hexadecimal digits\n')

    def test_ten_alerts_to_one_room_at_once(self):
        bodies = ["at once %d" % i for i in range(10)]
        results = harness.run_parallel(lambda b: self.alert("alice", "xmpp:%s?join" % self.room(OPEN), b), bodies,
                                       workers=10)
        for body, res in zip(bodies, results):
            with self.subTest(body):
                self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        self.bob.wait_for_groupchat(len(self.bob.groupchat) + len(bodies), timeout=30)
        for body in bodies:
            with self.subTest(body, posted=True):
                self.assertEqual(len(self.in_room(self.room(OPEN), body)), 1)


class AgainstProsody(RoomAlerts, harness.Case):
    DOMAIN = "localhost"

    @classmethod
    def start_server(cls):
        cls.server = harness.Prosody(cls.tmp, cls.pki, extra_accounts={"carol": "carolpw"}, room_owner="owner").start()


class AgainstEjabberd(RoomAlerts, harness.Case):
    DOMAIN = "rooms.localhost"

    @classmethod
    def start_server(cls):
        cls.server = harness.Ejabberd(cls.tmp, cls.pki, hosts={cls.DOMAIN: {"auth_password_format": "scram"}},
                                      extra_accounts={"carol": "carolpw"}, room_owner="owner").start()


if __name__ == "__main__":
    unittest.main()
