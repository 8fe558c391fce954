"""The configuration file through the built binary: located beside the
invocation name, loaded before the command line is looked at, and its values
shown as the option defaults of the usage text."""

import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("NUDGEWIRE_BIN") or os.path.join(HERE, "..", "..", "build", "nudgewire")


class ConfigThroughBinary(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="nw_cfg_"))
        self.bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(self.bin_dir)
        self.prog = os.path.join(self.bin_dir, "nudgewire")
        shutil.copy(BIN, self.prog)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_ini(self, directory, data):
        with open(os.path.join(directory, "nudgewire.ini"), "wb") as f:
            f.write(data)

    def run_prog(self, argv, cwd=None, executable=None, env=None):
        proc = subprocess.run(argv, executable=executable or self.prog, cwd=cwd or self.dir,
                              env=env, capture_output=True, timeout=30)
        return proc.returncode, proc.stdout, proc.stderr

    def test_malformed_file_fails_before_the_command_line(self):
        self.write_ini(self.bin_dir, b"server = host:5222\nusername = u@host\nkey\n")
        for args in (["hello"], ["-h"], []):
            code, out, err = self.run_prog([self.prog] + args)
            self.assertEqual(out, b"Fail to read file: key-value delimiter not found: key\n", args)
            self.assertEqual(code, 1, args)
            self.assertEqual(err, b"", args)

    def test_error_text_keeps_the_carriage_return(self):
        self.write_ini(self.bin_dir, b"  [abc\r\n")
        code, out, _ = self.run_prog([self.prog, "-h"])
        self.assertEqual((code, out), (1, b"Fail to read file: unclosed section: [abc\r\n"))

    def test_missing_file(self):
        code, out, err = self.run_prog([self.prog, "-h"])
        self.assertEqual(out, ("Fail to read file: open %s/nudgewire.ini: no such file or directory"
                               % self.bin_dir).encode())
        self.assertEqual((code, err), (1, b""))

    def test_directory_in_place_of_the_file(self):
        os.mkdir(os.path.join(self.bin_dir, "nudgewire.ini"))
        code, out, _ = self.run_prog([self.prog, "x"])
        self.assertEqual(out, ("Fail to read file: BOM: read %s/nudgewire.ini: is a directory"
                               % self.bin_dir).encode())
        self.assertEqual(code, 1)

    def test_bare_name_looks_in_the_working_directory(self):
        # A file beside the program does not count when it is started by its bare name.
        self.write_ini(self.bin_dir, b"server = beside:5222\n")
        cwd = os.path.join(self.dir, "elsewhere")
        os.mkdir(cwd)
        env = dict(os.environ, PATH=self.bin_dir)
        code, out, _ = self.run_prog(["nudgewire", "-h"], cwd=cwd, env=env)
        self.assertEqual(out, ("Fail to read file: open %s/nudgewire.ini: no such file or directory"
                               % cwd).encode())
        self.assertEqual(code, 1)

    def test_symbolic_link_looks_in_the_link_directory(self):
        self.write_ini(self.bin_dir, b"server = beside:5222\n")
        link_dir = os.path.join(self.dir, "links")
        os.mkdir(link_dir)
        link = os.path.join(link_dir, "alert")
        os.symlink(self.prog, link)
        code, out, _ = self.run_prog([link, "-h"], executable=link)
        self.assertEqual(out, ("Fail to read file: open %s/nudgewire.ini: no such file or directory"
                               % link_dir).encode())
        self.assertEqual(code, 1)

    def test_help_shows_the_configured_defaults(self):
        self.write_ini(self.bin_dir, b"\xef\xbb\xbf; account\r\nserver = host:5222\r\n"
                                     b"username = `u@host`\r\npassword = p;w\r\nnotls = yes\r\n")
        code, out, err = self.run_prog(["./nudgewire", "-h"], cwd=self.bin_dir)
        self.assertEqual(code, 2)
        self.assertEqual(out, b"")
        lines = err.decode().split("\n")
        self.assertIn('    \tserver (default "host:5222")', lines)
        self.assertIn('    \tusername (default "u@host")', lines)
        self.assertIn("    \tNo TLS (default true)", lines)
        self.assertIn("    \tpassword", lines)


if __name__ == "__main__":
    unittest.main()
