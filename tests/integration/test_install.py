"""make install's layout, through scripts/install.sh with the binary under
test: the program out of PATH beside a link to the one configuration file, a
launcher that starts it by its absolute path, a configuration installed only
where none exists and kept by uninstall.

The temporary directories have a blank and a quote in their names, so every
path the script and the launcher handle has them too."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import BIN, clean_env

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.path.dirname(os.path.abspath(BIN))
TEMPLATE = os.path.join(ROOT, "doc", "nudgewire.ini.example")


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def install_sh(action, prefix, sysconfdir, destdir=None, *flags):
    env = clean_env(PREFIX=prefix, SYSCONFDIR=sysconfdir, DESTDIR=destdir, BUILD=BUILD)
    res = subprocess.run(["bash", os.path.join(ROOT, "scripts", "install.sh"), action, *flags], env=env,
                         capture_output=True, text=True, timeout=60)
    if res.returncode != 0:
        raise AssertionError("install.sh %s failed (%d): %s" % (action, res.returncode, res.stderr))
    return res


def files_under(top):
    """Every entry that is not a directory, relative to top."""
    found = set()
    for d, _, names in os.walk(top):
        found.update(os.path.relpath(os.path.join(d, n), top) for n in names)
    return found


def dirs_under(top):
    """Every directory below top, relative to it."""
    found = set()
    for d, names, _ in os.walk(top):
        found.update(os.path.relpath(os.path.join(d, n), top) for n in names)
    return found


def is_stripped(path):
    sections = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True).stdout
    assert ".text" in sections, sections
    return ".symtab" not in sections


PACKAGE_FILES = {
    "usr/bin/nudgewire", "usr/lib/nudgewire/nudgewire", "usr/lib/nudgewire/nudgewire.ini",
    "etc/nudgewire/nudgewire.ini", "usr/share/man/man1/nudgewire.1",
    "usr/share/doc/nudgewire/README.md", "usr/share/doc/nudgewire/LICENSE"}
EXAMPLES = {"usr/share/doc/nudgewire/examples/" + p
            for p in files_under(os.path.join(ROOT, "doc", "examples")) if not p.startswith(".")}


class StagedInstall(unittest.TestCase):
    """DESTDIR=<tmp>/stage PREFIX=/usr SYSCONFDIR=/etc, as a package build does."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="nw install 'q ")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.stage = os.path.join(self.tmp, "stage")
        install_sh("install", "/usr", "/etc", self.stage)
        self.conf = os.path.join(self.stage, "etc/nudgewire/nudgewire.ini")

    def test_layout(self):
        # Beside the package's files, the note of the directories that
        # uninstall may remove.
        self.assertEqual(files_under(self.stage),
                         PACKAGE_FILES | EXAMPLES | {"usr/lib/nudgewire/made-directories"})

        prog = os.path.join(self.stage, "usr/lib/nudgewire/nudgewire")
        self.assertEqual(stat.S_IMODE(os.stat(prog).st_mode), 0o755)
        self.assertTrue(is_stripped(prog), "the installed program is not stripped")

        self.assertEqual(os.readlink(os.path.join(self.stage, "usr/lib/nudgewire/nudgewire.ini")),
                         "/etc/nudgewire/nudgewire.ini")

        launcher = os.path.join(self.stage, "usr/bin/nudgewire")
        self.assertEqual(stat.S_IMODE(os.stat(launcher).st_mode), 0o755)
        lines = read(launcher, "r").splitlines()
        self.assertEqual(lines[0], "#!/bin/sh")
        self.assertEqual(lines[-1], "exec '/usr/lib/nudgewire/nudgewire' \"$@\"")

        self.assertEqual(stat.S_IMODE(os.stat(self.conf).st_mode), 0o640)
        self.assertEqual(read(self.conf), read(TEMPLATE))
        self.assertTrue(all(line.startswith(b"#") for line in read(TEMPLATE).splitlines()),
                        "every line of the default configuration is a comment")

        # The manual page is the source's, with the build's version on its title line.
        version = read(os.path.join(BUILD, "version"), "r").strip()
        installed = read(os.path.join(self.stage, "usr/share/man/man1/nudgewire.1"), "r").split("\n", 1)
        source = read(os.path.join(ROOT, "doc", "nudgewire.1"), "r").split("\n", 1)
        self.assertEqual(installed[0], source[0].replace('"nudgewire"', '"nudgewire %s"' % version))
        self.assertEqual(installed[1], source[1])

    def test_reinstall_and_uninstall_keep_the_configuration(self):
        mine = b"server = xmpp.example.org:5223\nusername = alerts@example.org\n"
        write(self.conf, mine)
        os.chmod(self.conf, 0o600)
        res = install_sh("install", "/usr", "/etc", self.stage)
        self.assertIn("left as it is", res.stdout)
        self.assertEqual(read(self.conf), mine)
        self.assertEqual(stat.S_IMODE(os.stat(self.conf).st_mode), 0o600)

        install_sh("uninstall", "/usr", "/etc", self.stage)
        self.assertEqual(files_under(self.stage), {"etc/nudgewire/nudgewire.ini"})
        self.assertEqual(read(self.conf), mine)
        # Every directory that install made and that is empty now is gone.
        self.assertEqual(dirs_under(self.stage), {"etc", "etc/nudgewire"})

    def test_uninstall_keeps_directories_that_were_there_before(self):
        # One empty before the first install (as /usr/local/share/man is on
        # Debian), one made by the first install and so ours after a second,
        # and one of ours that someone else put a file in meanwhile.
        other = tempfile.mkdtemp(dir=self.tmp)
        os.makedirs(os.path.join(other, "usr/share/man"))
        install_sh("install", "/usr", "/etc", other)
        install_sh("install", "/usr", "/etc", other)
        write(os.path.join(other, "usr/share/doc/theirs"), b"")
        install_sh("uninstall", "/usr", "/etc", other)
        self.assertEqual(files_under(other), {"etc/nudgewire/nudgewire.ini", "usr/share/doc/theirs"})
        self.assertEqual(dirs_under(other), {"etc", "etc/nudgewire", "usr", "usr/share", "usr/share/doc",
                                             "usr/share/man"})

    def test_package_install_leaves_stripping_to_the_package_build(self):
        # dh_strip strips the program and keeps its symbols for the -dbgsym
        # package; dpkg knows the package's directories.
        staged = tempfile.mkdtemp(dir=self.tmp)
        install_sh("install", "/usr", "/etc", staged, "--for-package")
        self.assertEqual(files_under(staged), PACKAGE_FILES | EXAMPLES)
        self.assertEqual(read(os.path.join(staged, "usr/lib/nudgewire/nudgewire")),
                         read(os.path.join(BUILD, "nudgewire")))

    def test_package_version_is_the_build_version(self):
        # debian/rules refuses a mismatch too, but only when a package is built.
        first = read(os.path.join(ROOT, "debian", "changelog"), "r").split("\n", 1)[0]
        version = read(os.path.join(BUILD, "version"), "r").strip()
        self.assertTrue(first.startswith("nudgewire (%s) " % version), first)


class InstalledLauncher(unittest.TestCase):
    """PREFIX=<tmp>/usr SYSCONFDIR=<tmp>/etc and no DESTDIR, so that the
    launcher's path is real and it can be run."""

    # The installed file breaks at its third line, the current directory's at its second.
    INSTALLED_ERROR = b"Fail to read file: key-value delimiter not found: line 3"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="nw launch 'q ")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.prefix = os.path.join(self.tmp, "usr")
        install_sh("install", self.prefix, os.path.join(self.tmp, "etc"))
        self.conf = os.path.join(self.tmp, "etc", "nudgewire", "nudgewire.ini")
        self.launcher = os.path.join(self.prefix, "bin", "nudgewire")
        self.prog = os.path.join(self.prefix, "lib", "nudgewire", "nudgewire")
        # A directory with a file of its own, where the runs are started.
        self.cwd = os.path.join(self.tmp, "hostile")
        os.mkdir(self.cwd)
        write(os.path.join(self.cwd, "nudgewire.ini"), b"server = hostile.example:5223\nhostile\n")

    def run_as(self, how, args):
        env = clean_env(PATH=os.path.join(self.prefix, "bin") + ":/usr/bin:/bin")
        argv0 = {"launcher": self.launcher, "through PATH": "nudgewire", "program": self.prog}[how]
        res = subprocess.run([argv0, *args], cwd=self.cwd, env=env, capture_output=True, timeout=30)
        return res.returncode, res.stdout, res.stderr

    def test_every_start_reads_the_installed_file(self):
        # The default configuration, all comments, reads as an empty one.
        code, out, err = self.run_as("through PATH", ["-h"])
        self.assertEqual((code, out), (2, b""))
        self.assertTrue(err.startswith(b"usage: "), err)
        self.assertNotIn(b"hostile", err)

        write(self.conf, b"server = installed.example:5222\n; installed\ninstalled broken line\n")
        for how in ("launcher", "through PATH", "program"):
            self.assertEqual(self.run_as(how, ["-h"]), (1, self.INSTALLED_ERROR, b""), how)

    def test_launcher_passes_the_arguments_unchanged(self):
        write(self.conf, b"server = installed.example:5223\n")
        for args in (["-h"], ["-bogus flag*", "a b"], ["-server", "", "-h"], ["-status", "$HOME `id`", "-x"]):
            direct = self.run_as("program", args)
            self.assertEqual(self.run_as("launcher", args), direct, args)
            self.assertEqual(self.run_as("through PATH", args), direct, args)
            self.assertIn(b'(default "installed.example:5223")', direct[2], args)


if __name__ == "__main__":
    unittest.main()
