"""The configuration file through the built binary: located beside the
invocation name, loaded before the command line is looked at, refused when it
is no regular file or too large, its errors free of its content, and its
values shown as the option defaults of the usage text."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import SANITIZED, clean_env, install_beside, run_alert, run_measured

PASSWORD = "Sup3r-Secret-PW2"
# Sanitizer builds keep memory of their own.


class ConfigThroughBinary(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="nw_cfg_"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_prog(self, argv, cwd, executable, env=None):
        proc = subprocess.run(argv, executable=executable, cwd=cwd, env=clean_env() if env is None else env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        return proc.returncode, proc.stdout, proc.stderr

    def test_malformed_file_fails_before_the_command_line(self):
        ini = b"server = host:5222\nusername = u@host\nkey\n"
        for args in (["hello"], ["-h"], []):
            res = run_alert(self.dir, ini, args)
            self.assertEqual(res.stdout, b"Fail to read file: key-value delimiter not found: line 3", args)
            self.assertEqual(res.returncode, 1, args)
            self.assertEqual(res.stderr, b"", args)

    def test_error_text_names_the_line_without_its_line_break(self):
        res = run_alert(self.dir, b"notls = 1\r\n  [abc\r\n", ["-h"])
        self.assertEqual((res.returncode, res.stdout), (1, b"Fail to read file: unclosed section: line 2"))

    def test_missing_file(self):
        res = run_alert(self.dir, None, ["-h"])
        self.assertEqual(res.stdout, ("Fail to read file: open %s/nudgewire.ini: no such file or directory"
                                      % os.path.dirname(res.args[0])).encode())
        self.assertEqual((res.returncode, res.stderr), (1, b""))

    def test_directory_in_place_of_the_file(self):
        exe = install_beside(self.dir, None)
        os.mkdir(os.path.join(os.path.dirname(exe), "nudgewire.ini"))
        code, out, _ = self.run_prog([exe, "x"], os.path.dirname(exe), exe)
        self.assertEqual(out, ("Fail to read file: BOM: read %s/nudgewire.ini: is a directory"
                               % os.path.dirname(exe)).encode())
        self.assertEqual(code, 1)

    def test_refused_files_end_the_run_at_once(self):
        # Each must end within seconds with little memory: a FIFO must not
        # hold up the open, a device must not be read without end, a large
        # file must not be read at all; and no error shows what the file holds.
        def fifo(path):
            os.mkfifo(path)

        def dev_zero(path):
            os.symlink("/dev/zero", path)

        def sparse_line(path):  # 1 GB of NUL bytes, no line feed
            with open(path, "wb") as f:
                f.truncate(1 << 30)

        def unclosed_quote(path):
            with open(path, "wb") as f:
                f.write(b"server = h\nusername = u@h\npassword = `%s\ndest = d@h\n" % PASSWORD.encode())

        def no_delimiter(path):
            with open(path, "wb") as f:
                f.write(b"server = h\nusername u@h %s\n" % PASSWORD.encode())

        cases = [
            ("FIFO", fifo, "open %s: not a regular file"),
            ("link to /dev/zero", dev_zero, "open %s (-> /dev/zero): not a regular file"),
            ("1 GB single line", sparse_line, "open %s: larger than 16 MiB"),
            ("unclosed quote holding the password", unclosed_quote, "missing closing key quote from line 3 to line 4"),
            ("line without delimiter holding the password", no_delimiter, "key-value delimiter not found: line 2"),
        ]
        for what, make, text in cases:
            with self.subTest(what):
                exe = install_beside(self.dir, None)
                path = os.path.join(os.path.dirname(exe), "nudgewire.ini")
                make(path)
                res = run_measured([exe, "-h"], cwd=os.path.dirname(exe), env=clean_env(), timeout=10)
                self.assertEqual(res.stdout, b"Fail to read file: " + (text.replace("%s", path)).encode())
                self.assertEqual((res.returncode, res.stderr), (1, b""))
                self.assertLess(res.took, 10)
                # The program's own peak, not that of the test that starts it.
                if not SANITIZED:
                    self.assertLess(res.maxrss_kb, 32 * 1024)
                self.assertNotIn(PASSWORD.encode(), res.stdout + res.stderr)

    def test_bare_name_looks_in_the_working_directory(self):
        # A file beside the program does not count when it is started by its bare name.
        exe = install_beside(self.dir, b"server = beside:5222\n")
        cwd = os.path.join(self.dir, "elsewhere")
        os.mkdir(cwd)
        code, out, _ = self.run_prog(["nudgewire", "-h"], cwd, None,
                                     env=clean_env(PATH=os.path.dirname(exe)))
        self.assertEqual(out, ("Fail to read file: open %s/nudgewire.ini: no such file or directory"
                               % cwd).encode())
        self.assertEqual(code, 1)

    def test_symbolic_link_looks_in_the_link_directory(self):
        exe = install_beside(self.dir, b"server = beside:5222\n")
        link_dir = os.path.join(self.dir, "links")
        os.mkdir(link_dir)
        link = os.path.join(link_dir, "alert")
        os.symlink(exe, link)
        code, out, _ = self.run_prog([link, "-h"], self.dir, link)
        self.assertEqual(out, ("Fail to read file: open %s/nudgewire.ini: no such file or directory"
                               % link_dir).encode())
        self.assertEqual(code, 1)

    def test_help_shows_the_configured_defaults(self):
        exe = install_beside(self.dir, b"\xef\xbb\xbf; account\r\nserver = host:5222\r\n"
                                       b"username = `u@host`\r\npassword = p;w\r\nnotls = yes\r\n")
        code, out, err = self.run_prog(["./nudgewire", "-h"], os.path.dirname(exe), exe)
        self.assertEqual(code, 2)
        self.assertEqual(out, b"")
        lines = err.decode().split("\n")
        self.assertIn('    \tserver (default "host:5222")', lines)
        self.assertIn('    \tusername (default "u@host")', lines)
        self.assertIn("    \tNo TLS (default true)", lines)
        self.assertIn("    \tpassword", lines)


if __name__ == "__main__":
    unittest.main()
