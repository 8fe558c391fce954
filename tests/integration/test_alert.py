"""The alert from end to end against a real prosody and a real recipient.

A run whose outcome comes within the window (a bounce, the server's end of
the session) and the plain deliveries over each transport run the program
itself; the other deliveries, whose words and bodies do not hang on the
second, run the one with the short window, side by side where a table has
several, each matched to its run by its body."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness


class AlertAgainstProsody(harness.ProsodyCase):
    def setUp(self):
        self.bob.clear()
        self.carol.clear()

    def env_with(self, **extra):
        return harness.clean_env(SSL_CERT_FILE=self.pki.ca_file, **extra)

    def alert(self, args, direct_tls=True, binary=harness.QUICK_BIN, **kw):
        ini = kw.pop("ini", None) or harness.ini_for(self.prosody, direct_tls=direct_tls, **kw)
        return harness.run_alert(self.tmp, ini, args, env=self.env_with(), binary=binary)

    def assertDelivered(self, receiver, body, res):
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        got = receiver.wait_for_messages(1, timeout=10)
        self.assertEqual(len(got), 1, got)
        self.assertTrue(got[0][0].startswith("alice@localhost/"), got)
        self.assertEqual(got[0][1], body)

    def assertEachSent(self, rows, runs):
        """Each of the runs side by side of rows (assertEachDelivered) ended
        well and reached its receiver from alice."""
        self.assertEachDelivered(rows, runs, lambda _, res: self.assertEqual(
            (res.returncode, res.stdout, res.stderr), (0, b"", b"")), "alice@localhost")

    def assertNothingReached(self, receiver):
        """No alert reached the receiver: the first message it gets now is
        one sent after the run under test had ended."""
        res = self.alert([receiver.jid, "later"])
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        self.assertEqual([b for _, b in receiver.wait_for_messages(1, timeout=10)[:1]], ["later"])

    def test_delivery_over_direct_tls_and_starttls(self):
        # The program itself, its window of one second included.
        rows = [({"direct_tls": direct}, self.bob, ("disk full on db1 over %s" % how,))
                for direct, how in ((True, "direct TLS"), (False, "STARTTLS"))]
        self.assertEachSent(rows, harness.run_rows(
            lambda row: self.alert(list(row[2]), direct_tls=row[0]["direct_tls"], binary=harness.BIN), rows))

    def test_word_division(self):
        # (words, who receives, body); dest is bob.
        cases = [
            (["just text"], "bob", "just text"),
            (["carol@localhost", "to carol"], "carol", "to carol"),
            (["first", "second", "third"], "bob", "first"),
            (["-session", "carol@localhost", "after an option"], "carol", "after an option"),
            (["-status", "dnd", "disk full"], "bob", "disk full"),
            (["--", "-5 degrees"], "bob", "-5 degrees"),
        ]
        rows = [({"words": words}, getattr(self, who), (body,)) for words, who, body in cases]
        self.assertEachSent(rows, harness.run_rows(lambda row: self.alert(row[0]["words"]), rows))

    def test_bodies_arrive_exactly(self):
        cases = [
            ("markup", "<b>bold</b> & 'single' \"double\" &amp;", None),
            ("line breaks and tabs", "line one\nline two\r\n\tindented", "line one\nline two\n\tindented"),
            ("non-ASCII", "Störung: 温度 > 90°C ☃ 🔥", None),
        ]
        # XML end-of-line handling turns the literal CR LF the recipient's
        # parser sees into LF, but "&#xD;" survives it.
        rows = [({"msg": name}, self.bob, (body, body if expect is None else expect)) for name, body, expect in cases]
        self.assertEachSent(rows, harness.run_rows(lambda row: self.alert([row[2][0]]), rows))

    def test_invalid_utf8_byte_arrives_as_replacement_character(self):
        exe = harness.install_beside(self.tmp, harness.ini_for(self.prosody), harness.QUICK_BIN)
        exe_dir = os.path.dirname(exe)
        res = subprocess.run([exe, b"caf\xe9 ok"], cwd=exe_dir, env=self.env_with(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertDelivered(self.bob, "caf\ufffd ok", res)

    def test_wrong_password_fails_with_auth_failure(self):
        res = self.alert(["x"], password="wrong")
        self.assertEqual(res.returncode, 1)
        self.assertTrue(res.stdout.startswith(b"auth failure: "), res.stdout)
        self.assertTrue(res.stdout.endswith(b"\n") and res.stdout.count(b"\n") == 1, res.stdout)
        self.assertEqual(res.stderr, b"")
        self.assertNothingReached(self.bob)

    def test_untrusted_certificate_is_refused(self):
        res = harness.run_alert(self.tmp, harness.ini_for(self.prosody), ["x"], env=harness.clean_env(
            SSL_CERT_FILE=harness.Pki.untrusted(self.tmp).ca_file))
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stdout.count(b"\n"), 1, res.stdout)
        self.assertIn(b"certificate", res.stdout.lower())
        self.assertNothingReached(self.bob)

    def test_trust_comes_from_the_store_the_environment_names(self):
        # A hashed directory named by SSL_CERT_DIR is looked up by hash; with
        # no variable the system's store is used, which lacks the test CA.
        certdir = tempfile.mkdtemp(dir=self.tmp)
        shutil.copy(self.pki.ca_file, os.path.join(certdir, "test-ca.pem"))
        subprocess.run(["openssl", "rehash", certdir], check=True)
        ini = harness.ini_for(self.prosody)
        res = harness.run_alert(self.tmp, ini, ["via SSL_CERT_DIR"], env=harness.clean_env(SSL_CERT_DIR=certdir),
                                binary=harness.QUICK_BIN)
        self.assertDelivered(self.bob, "via SSL_CERT_DIR", res)
        self.bob.clear()
        res = harness.run_alert(self.tmp, ini, ["x"], env=harness.clean_env())
        self.assertEqual(res.returncode, 1)
        self.assertIn(b"certificate", res.stdout.lower())
        self.assertNothingReached(self.bob)

    def test_debug_echo_shows_what_was_received(self):
        res = self.alert(["-debug", "bob@localhost", "echoed"])
        self.assertEqual((res.returncode, res.stdout), (0, b""), res)
        self.assertIn(b"<stream:stream", res.stderr)
        self.assertIn(b"<success", res.stderr)
        self.assertNotIn(b"<message", res.stderr)    # nothing we send shows
        self.assertNotIn(b"alicepw", res.stderr)
        got = self.bob.wait_for_messages(1, timeout=10)
        self.assertEqual([b for _, b in got], ["echoed"])

    def test_refused_recipients_end_with_status_1(self):
        # prosody bounces a message to an unknown local account or a malformed
        # address at once: within the window of the program itself.
        rows = [["nobody@localhost", "lost?"], ["@@not an address", "lost too"]]
        for words, outcome in zip(rows, harness.run_rows(lambda words: self.alert(words, binary=harness.BIN), rows)):
            with self.subTest(words=words):
                res = outcome()
                self.assertEqual(res.returncode, 1, res)
                self.assertTrue(res.stdout.startswith(b"alert refused by the server: "), res.stdout)
                self.assertEqual(res.stdout.count(b"\n"), 1)

    def test_alert_over_the_stanza_size_limit_ends_with_status_1(self):
        # The server ends the session within the window of the program itself.
        # The alert is over the limit and within one TLS record, so that the
        # server has taken all of it from the connection when it ends the
        # session: one that closes with bytes left unread resets the
        # connection, and a loaded machine may then lose its stream error.
        res = self.alert(["x" * 16000], binary=harness.BIN)
        self.assertEqual((res.returncode, res.stdout.decode(), res.stderr),
                         (1, "session ended by the server: policy-violation (XML stanza is too big)\n", b""))
        self.assertNothingReached(self.bob)

    def test_many_alerts_at_once_are_each_delivered_once(self):
        n = 200
        exe = harness.install_beside(self.tmp, harness.ini_for(self.prosody))
        exe_dir = os.path.dirname(exe)
        procs = [subprocess.Popen([exe, "alert %03d" % i], cwd=exe_dir, env=self.env_with(),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for i in range(n)]
        results = [(p.wait(timeout=120), p.stdout.read(), p.stderr.read()) for p in procs]
        for p in procs:
            p.stdout.close()
            p.stderr.close()
        self.assertEqual(results, [(0, b"", b"")] * n)
        got = self.bob.wait_for_messages(n, timeout=60)
        bodies = sorted(b for _, b in got)
        self.assertEqual(bodies, ["alert %03d" % i for i in range(n)])


if __name__ == "__main__":
    unittest.main()
