"""The group chat rooms that the tests of room alerts stand on, on prosody and
on ejabberd: the room owner creates each kind of room, persistent and
configured as asked; an occupant sees what another client posts, and who
comes and goes; the rooms refuse whom they must refuse, in the error the
server gives; a join of a room that does not exist creates none. The program
itself is not run here."""

import unittest

import harness
from harness import Room

OPEN = Room("open")
SECRET = Room("secret", password="sesame")
STAGE = Room("stage", moderated=True)
SMALL = Room("small", max_users=2)
MAXUSERS = "muc#roomconfig_maxusers"

# The disco#info features (XEP-0045's registered ones) that show each kind
# of room configured as asked, besides muc_persistent and muc_public, which
# every room has.
FEATURES = {
    "open": {"muc_open", "muc_unsecured", "muc_unmoderated"},
    "secret": {"muc_open", "muc_passwordprotected", "muc_unmoderated"},
    "club": {"muc_membersonly", "muc_unsecured", "muc_unmoderated"},
    "stage": {"muc_open", "muc_unsecured", "muc_moderated"},
    "small": {"muc_open", "muc_unsecured", "muc_unmoderated"},
}
# Their opposites: a room has one of each pair.
OPPOSITES = {"muc_open": "muc_membersonly", "muc_unsecured": "muc_passwordprotected",
             "muc_unmoderated": "muc_moderated"}


class RoomsOnTheServer(harness.RoomServer):
    """The cases, for a server that the class starts (cls.server, with
    accounts alice, bob, carol and dave on DOMAIN and a room owner) with
    the rooms created; bob sits in the open room throughout, and each test
    has a carol of its own."""

    # The error of a join of a room that does not exist, on a service where
    # that account may not create rooms.
    NO_CREATION = None

    @classmethod
    def client(cls, user, **kw):
        return harness.Receiver(cls.server.tls_port, cls.jid(user), cls.server.accounts[user], cls.pki.ca_file,
                                **kw)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.rooms_at_start = cls.owner.rooms()
        cls.club = Room("club", members=[cls.jid("bob")])
        cls.offered = cls.owner.create(OPEN)
        cls.kinds = [OPEN, SECRET, cls.club, STAGE] + ([SMALL] if MAXUSERS in cls.offered else [])
        for room in cls.kinds[1:]:
            cls.owner.create(room)
        cls.owner.ban(OPEN, cls.jid("dave"))
        cls.bob = cls.client("bob", commands=True, join=[cls.owner.jid_of(OPEN) + "/bob"])
        cls.addClassCleanup(cls.bob.stop)

    def setUp(self):
        self.carol = self.client("carol", commands=True)
        self.addCleanup(self.carol.stop)

    def room(self, room):
        return self.owner.jid_of(room)

    def test_each_kind_of_room_is_there_as_configured_after_its_owner_left(self):
        # The owner left each room after configuring it: a room still listed
        # and showing its configuration is persistent.
        self.assertEqual(self.owner.rooms(), sorted(self.rooms_at_start + [self.room(r) for r in self.kinds]))
        for room in self.kinds:
            with self.subTest(room=room):
                info = self.owner.room_info(self.room(room))
                self.assertIsNone(info["error"], info)
                self.assertIn(["conference", "text"], info["identities"])
                features = set(info["features"])
                self.assertLessEqual(FEATURES[room.name] | {"muc_persistent", "muc_public"}, features)
                self.assertFalse(features & {OPPOSITES[f] for f in FEATURES[room.name] if f in OPPOSITES}, features)
                self.assertFalse(features & {"muc_temporary", "muc_hidden"}, features)

    def test_an_occupant_sees_posts_and_comings_and_goings(self):
        room = self.room(OPEN)
        bob, carol = self.bob, self.carol
        self.assertEqual(carol.join(room, "carol")["role"], "participant")
        self.assertTrue(bob.wait_for_presence(lambda ev: ev["from"] == room + "/carol" and ev["type"] == "available"))
        # (id, origin-id): the receiver reports what the stanza has.
        rows = [("m-with-origin", "o-1"), ("m-without-origin", None)]
        bob.clear()
        carol.clear()
        for i, (mid, origin) in enumerate(rows):
            carol.say(room, "post %d" % i, id=mid, origin_id=origin)
        got = bob.wait_for_groupchat(len(rows), timeout=20)
        reflected = carol.wait_for_groupchat(len(rows), timeout=20)
        for who, events in (("bob", got), ("carol, reflected", reflected)):
            with self.subTest(who=who):
                self.assertEqual([(e["room"], e["from"], e["nick"], e["body"], e["id"], e["origin_id"], e["delay"])
                                  for e in events],
                                 [(room, room + "/carol", "carol", "post %d" % i, mid, origin, None)
                                  for i, (mid, origin) in enumerate(rows)])
        self.assertIsNotNone(carol.leave(room))
        gone = bob.wait_for_presence(lambda ev: ev["from"] == room + "/carol" and ev["type"] == "unavailable")
        self.assertIsNotNone(gone)
        self.assertNotIn(110, gone["codes"])

    def test_joins_are_let_in_or_refused_as_the_room_says(self):
        if MAXUSERS in self.offered:
            # bob is already in the open room; two occupants fill the small one.
            fillers = [self.client(user, join=[self.room(SMALL) + "/" + user]) for user in ("alice", "dave")]
            for filler in fillers:
                self.addCleanup(filler.stop)
                self.assertTrue(any(110 in ev["codes"] for ev in filler.room_presences), filler.room_presences)
        dave = self.client("dave", commands=True)
        self.addCleanup(dave.stop)
        # (who, room, nick, password, the role it enters with or the error)
        rows = [
            (self.carol, OPEN, "carol", None, "participant"),
            (self.carol, OPEN, "bob", None, "conflict"),
            (dave, OPEN, "dave", None, "forbidden"),  # banned
            (self.carol, SECRET, "carol", "sesame", "participant"),
            (self.carol, SECRET, "carol", "wrong", "not-authorized"),
            (self.carol, SECRET, "carol", None, "not-authorized"),
            (self.bob, self.club, "bob", None, "participant"),
            (self.carol, self.club, "carol", None, "registration-required"),
            (self.carol, STAGE, "carol", None, "visitor"),
            (self.carol, Room("nowhere"), "carol", None, self.NO_CREATION),
        ]
        if MAXUSERS in self.offered:
            rows.append((self.carol, SMALL, "carol", None, "resource-constraint"))
        for who, room, nick, password, expect in rows:
            with self.subTest(who=who.jid, room=room, nick=nick, password=password):
                answer = who.join(self.room(room), nick, password)
                self.assertIsNotNone(answer, "no answer from the room")
                self.assertEqual(answer["role"] if answer["type"] != "error" else answer["error"], expect, answer)
                if answer["type"] != "error":
                    self.assertEqual(answer["from"], self.room(room) + "/" + nick)
                    self.assertIsNotNone(who.leave(self.room(room)))
        # The refused join of a room that does not exist made none.
        self.assertEqual(self.owner.rooms(), sorted(self.rooms_at_start + [self.room(r) for r in self.kinds]))
        self.assertEqual(self.owner.room_info(self.room("nowhere"))["error"], "item-not-found")

    def test_a_visitor_may_not_post(self):
        room = self.room(STAGE)
        self.assertEqual(self.carol.join(room, "carol")["role"], "visitor")
        self.carol.clear()
        self.carol.say(room, "from a visitor", id="visitor-1")
        errors = self.carol.wait_for_groupchat_errors(1, timeout=20)
        self.assertEqual([(e["from"], e["id"], e["error"]) for e in errors], [(room, "visitor-1", "forbidden")])
        # A reflection of the post would have come before the answer to a
        # later request to the room.
        self.carol.room_info(room)
        self.assertEqual(self.carol.groupchat, [])


class AgainstProsody(RoomsOnTheServer, harness.Case):
    DOMAIN = "localhost"
    NO_CREATION = "not-allowed"

    @classmethod
    def start_server(cls):
        cls.server = harness.Prosody(cls.tmp, cls.pki, extra_accounts={"carol": "carolpw", "dave": "davepw"},
                                     room_owner="owner").start()


class AgainstEjabberd(RoomsOnTheServer, harness.Case):
    DOMAIN = "rooms.localhost"
    NO_CREATION = "forbidden"

    @classmethod
    def start_server(cls):
        cls.server = harness.Ejabberd(cls.tmp, cls.pki, hosts={cls.DOMAIN: {"auth_password_format": "scram"}},
                                      extra_accounts={"carol": "carolpw", "dave": "davepw"},
                                      room_owner="owner").start()


if __name__ == "__main__":
    unittest.main()
