"""A run takes none of the account's messages. What the server stored for the
account before a run, and what is sent to the account's bare address while a
run is connected, still reach the account's own client after the run: on
prosody with its offline storage, and on ejabberd with mod_offline."""

import threading
import unittest

import harness


class KeptForTheOwner:
    """The cases, for a server that the class starts (self.server, with
    accounts alice and bob on DOMAIN, ports for direct TLS)."""

    DOMAIN = None

    def jid(self, user):
        return "%s@%s" % (user, self.DOMAIN)

    def alert(self, user, to, body, binary=harness.BIN):
        ini = harness.ini("localhost:%d" % self.server.tls_port, self.jid(user), self.server.accounts[user], to)
        return harness.run_alert(self.tmp, ini, [body], env=self.env, binary=binary)

    def client(self, user, commands=False):
        return harness.Receiver(self.server.tls_port, self.jid(user), self.server.accounts[user], self.pki.ca_file,
                                commands=commands)

    def assertDelivered(self, res):
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))

    def test_stored_before_a_run_reaches_the_next_client(self):
        body = "stored for alice before her alert"
        # What bob's run sends is stored before the window; alice's run, the
        # one that must take nothing, is the program itself.
        self.assertDelivered(self.alert("bob", self.jid("alice"), body, binary=harness.QUICK_BIN))
        self.assertDelivered(self.alert("alice", self.jid("bob"), "alice's alert"))
        with self.client("alice") as alice:
            got = [b for _, b in alice.wait_for_messages(1, timeout=10)]
        self.assertIn(body, got)

    def test_sent_to_the_bare_address_during_a_run_is_kept(self):
        # bob answers alice's alert at once, to her bare address, and pings
        # the run's own address behind it: a ping that the run answers shows
        # that the run was still connected when the server routed the message.
        body = "to alice's bare address during her run"
        with self.client("bob", commands=True) as bob:
            for _ in range(3):
                bob.clear()
                done = {}
                run = threading.Thread(target=lambda: done.update(res=self.alert("alice", self.jid("bob"), "alert")))
                run.start()
                alerts = bob.wait_for_messages(1, timeout=25)
                self.assertEqual([b for _, b in alerts], ["alert"])
                run_address = alerts[0][0]
                bob.send(self.jid("alice"), body)
                connected = bob.ping(run_address)
                run.join()
                self.assertDelivered(done["res"])
                if connected:
                    break
            self.assertTrue(connected, "the run never answered a ping behind the message")
        with self.client("alice") as alice:
            got = [b for _, b in alice.wait_for_messages(1, timeout=10)]
        self.assertIn(body, got)


class AgainstProsody(KeptForTheOwner, harness.Case):
    DOMAIN = "localhost"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = harness.Prosody(cls.tmp, cls.pki).start()
        cls.addClassCleanup(cls.server.stop)


class AgainstEjabberd(KeptForTheOwner, harness.Case):
    DOMAIN = "offline.localhost"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = harness.Ejabberd(cls.tmp, cls.pki, hosts={cls.DOMAIN: {"auth_password_format": "plain"}},
                                      modules=["mod_offline"]).start()
        cls.addClassCleanup(cls.server.stop)


if __name__ == "__main__":
    unittest.main()
