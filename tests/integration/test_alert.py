"""The alert from end to end against a real prosody and a real recipient."""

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

    def alert(self, args, direct_tls=True, **kw):
        ini = kw.pop("ini", None) or harness.ini_for(self.prosody, direct_tls=direct_tls, **kw)
        return harness.run_alert(self.tmp, ini, args, env=self.env_with())

    def assertDelivered(self, receiver, body, res):
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
        got = receiver.wait_for_messages(1, timeout=10)
        self.assertEqual(len(got), 1, got)
        self.assertTrue(got[0][0].startswith("alice@localhost/"), got)
        self.assertEqual(got[0][1], body)

    def test_delivery_over_direct_tls_and_starttls(self):
        for direct in (True, False):
            with self.subTest(direct_tls=direct):
                self.bob.clear()
                res = self.alert(["disk full on db1"], direct_tls=direct)
                self.assertDelivered(self.bob, "disk full on db1", res)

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
        for words, who, body in cases:
            with self.subTest(words=words):
                self.bob.clear()
                self.carol.clear()
                res = self.alert(words)
                self.assertDelivered(getattr(self, who), body, res)

    def test_bodies_arrive_exactly(self):
        cases = [
            ("markup", "<b>bold</b> & 'single' \"double\" &amp;", None),
            ("line breaks and tabs", "line one\nline two\r\n\tindented", "line one\nline two\n\tindented"),
            ("non-ASCII", "Störung: 温度 > 90°C ☃ 🔥", None),
        ]
        for name, body, expect in cases:
            with self.subTest(name):
                self.bob.clear()
                res = self.alert([body])
                # XML end-of-line handling turns the literal CR LF the
                # recipient's parser sees into LF, but "&#xD;" survives it.
                got_expect = body if expect is None else expect
                self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""))
                got = self.bob.wait_for_messages(1, timeout=10)
                self.assertEqual(len(got), 1)
                self.assertIn(got[0][1], (body, got_expect))

    def test_invalid_utf8_byte_arrives_as_replacement_character(self):
        exe = harness.install_beside(self.tmp, harness.ini_for(self.prosody))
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
        self.assertEqual(self.bob.wait_for_messages(1, timeout=1.5), [])

    def test_untrusted_certificate_is_refused(self):
        res = harness.run_alert(self.tmp, harness.ini_for(self.prosody), ["x"], env=harness.clean_env(
            SSL_CERT_FILE=harness.Pki.untrusted(self.tmp).ca_file))
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stdout.count(b"\n"), 1, res.stdout)
        self.assertIn(b"certificate", res.stdout.lower())
        self.assertEqual(self.bob.wait_for_messages(1, timeout=1.5), [])

    def test_trust_comes_from_the_store_the_environment_names(self):
        # A hashed directory named by SSL_CERT_DIR is looked up by hash; with
        # no variable the system's store is used, which lacks the test CA.
        certdir = tempfile.mkdtemp(dir=self.tmp)
        shutil.copy(self.pki.ca_file, os.path.join(certdir, "test-ca.pem"))
        subprocess.run(["openssl", "rehash", certdir], check=True)
        ini = harness.ini_for(self.prosody)
        res = harness.run_alert(self.tmp, ini, ["via SSL_CERT_DIR"], env=harness.clean_env(SSL_CERT_DIR=certdir))
        self.assertDelivered(self.bob, "via SSL_CERT_DIR", res)
        self.bob.clear()
        res = harness.run_alert(self.tmp, ini, ["x"], env=harness.clean_env())
        self.assertEqual(res.returncode, 1)
        self.assertIn(b"certificate", res.stdout.lower())
        self.assertEqual(self.bob.wait_for_messages(1, timeout=1.5), [])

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
        # address at once.
        for words in (["nobody@localhost", "lost?"], ["@@not an address", "lost too"]):
            with self.subTest(words=words):
                res = self.alert(words)
                self.assertEqual(res.returncode, 1, res)
                self.assertTrue(res.stdout.startswith(b"alert refused by the server: "), res.stdout)
                self.assertEqual(res.stdout.count(b"\n"), 1)

    def test_alert_over_the_stanza_size_limit_ends_with_status_1(self):
        res = self.alert(["x" * 20000])
        self.assertEqual((res.returncode, res.stdout.decode(), res.stderr),
                         (1, "session ended by the server: policy-violation (XML stanza is too big)\n", b""))
        self.assertEqual(self.bob.wait_for_messages(1, timeout=1.5), [])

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
