"""The examples of doc/examples, run the way cron, systemd, Nagios, Icinga 2
and Zabbix run them, against a private prosody and real recipients.

The scripts find the program as $NUDGEWIRE; here that is a copy beside a
nudgewire.ini for the private server (dest: bob): the program itself, window
and all. The runs of a table go side by side, each matched to its message by
its body; the alert that shows that nothing else was sent is no example and
takes the program with the short window."""

import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import unittest

import harness

ROOT = os.path.abspath(os.path.join(harness.HERE, "..", ".."))
EXAMPLES = os.path.join(ROOT, "doc", "examples")
SCRIPTS = ["cron-alert", "nudgewire-stdin", "zabbix-nudgewire"]
INSTALLED = "/usr/bin/nudgewire"  # the program's path in the monitoring examples
# Nagios' default illegal_macro_output_chars, and the macros it cleans of them.
NAGIOS_ILLEGAL_OUTPUT_CHARS = "`~$&|'\"<>"
NAGIOS_CLEANED = {"HOSTOUTPUT", "LONGHOSTOUTPUT", "HOSTPERFDATA", "HOSTACKAUTHOR", "HOSTACKCOMMENT",
                  "SERVICEOUTPUT", "LONGSERVICEOUTPUT", "SERVICEPERFDATA", "SERVICEACKAUTHOR",
                  "SERVICEACKCOMMENT"}

# A value from a monitored host that would be shell code if it ever reached a
# shell as part of a command; {mark} is a file that must never appear.
HOSTILE = "it's \"down\" $(touch {mark}) `touch {mark}` ${{HOME}} ; exit 7 | & -x"


def example(name):
    return os.path.join(EXAMPLES, name)


def read(name):
    with open(example(name)) as f:
        return f.read()


def substitute(text, values):
    """Replaces $NAME$ by values[NAME] and $$ by $, in one pass over the text,
    as Nagios and Icinga 2 resolve a command's macros. A name without a value
    fails the test: the sample values must cover what the example uses."""
    def one(m):
        if m.group(1) == "":
            return "$"
        if m.group(1) not in values:
            raise AssertionError("no sample value for the macro $%s$" % m.group(1))
        return values[m.group(1)]
    return re.sub(r"\$([^$]*)\$", one, text)


def nagios_commands(text):
    """{command_name: command_line} of the define command blocks. An
    unescaped ";" starts a comment in Nagios object files."""
    commands, block = {}, None
    for line in text.splitlines():
        line = re.split(r"(?<!\\);", line)[0].replace("\\;", ";").strip()
        if not line or line.startswith("#"):
            continue
        if re.fullmatch(r"define\s+command\s*\{", line):
            block = {}
        elif line == "}" and block is not None:
            commands[block["command_name"]] = block["command_line"]
            block = None
        elif block is not None:
            key, value = line.split(None, 1)
            block[key] = value
    return commands


def icinga_block(text, start):
    """The text between the brace at text[start] and its partner."""
    depth, in_string = 0, False
    for i in range(start, len(text)):
        c = text[i]
        if in_string:
            in_string = c != '"'
        elif c == '"':
            in_string = True
        elif c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
    raise AssertionError("unbalanced braces")


def icinga_commands(text):
    """{name: (command, arguments)} of the NotificationCommand objects, where
    command is the list of strings of `command = [ ... ]` and arguments the
    entries of `arguments = { ... }` as (key, {attribute: value}), in order."""
    text = re.sub(r"^\s*//.*$", "", text, flags=re.M)
    found = {}
    for m in re.finditer(r'object\s+NotificationCommand\s+"([^"]+)"\s*\{', text):
        body = icinga_block(text, m.end() - 1)
        command = re.search(r"\bcommand\s*=\s*\[(.*?)\]", body, re.S)
        strings = re.findall(r'"([^"]*)"', command.group(1))
        arguments = []
        a = re.search(r"\barguments\s*=\s*\{", body)
        if a:
            for key, attrs in re.findall(r'"([^"]+)"\s*=\s*\{([^{}]*)\}', icinga_block(body, a.end() - 1)):
                arguments.append((key, dict(re.findall(r'(\w+)\s*=\s*("[^"]*"|\S+)', attrs))))
        found[m.group(1)] = (strings, arguments)
    return found


def icinga_argv(command, arguments, values):
    """The argument vector Icinga 2 runs: the command's elements, then the
    arguments by their order, each as its value alone with skip_key."""
    argv = [substitute(s, values) for s in command]
    for key, attrs in sorted(arguments, key=lambda a: int(a[1].get("order", "0"))):
        value = substitute(attrs["value"].strip('"'), values)
        argv += [value] if attrs.get("skip_key") == "true" else [key, value]
    return argv


def icinga_user_groups(text):
    """{name: rule} of the UserGroup objects, rule the text of their `assign where`."""
    text = re.sub(r"^\s*//.*$", "", text, flags=re.M)
    found = {}
    for m in re.finditer(r'object\s+UserGroup\s+"([^"]+)"\s*\{', text):
        rule = re.search(r"^\s*assign\s+where\s+(.+?)\s*$", icinga_block(text, m.end() - 1), re.M)
        found[m.group(1)] = rule.group(1) if rule else None
    return found


def icinga_documented_notifications(text):
    """The `apply Notification` rules that the file's comment shows, as
    {command: {attribute: value}} with each value as written."""
    shown = "\n".join(m.group(1) for m in re.finditer(r"^//   (.*)$", text, re.M))
    found = {}
    for m in re.finditer(r'apply\s+Notification\s+"[^"]+"\s+to\s+\w+\s*\{', shown):
        attrs = dict(re.findall(r"^\s*(\w+)\s*=\s*(.+?)\s*$", icinga_block(shown, m.end() - 1), re.M))
        found[attrs["command"].strip('"')] = attrs
    return found


def icinga_true(rule, scope):
    """Whether an `assign where` rule holds for scope, as Icinga 2 evaluates
    it. Only a bare attribute path is covered: a missing attribute, or one
    of a missing value, is null; null, "", 0, false and an empty array or
    dictionary are false."""
    if not re.fullmatch(r"\w+(\.\w+)*", rule):
        raise AssertionError("rule %r not covered by this evaluation" % rule)
    value = scope
    for name in rule.split("."):
        value = value.get(name) if isinstance(value, dict) else None
    return value not in (None, "", 0, False, [], {})


def unit_file(text):
    """{section: [(key, value)]} of a systemd unit file."""
    sections, current = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), [])
        else:
            key, value = line.split("=", 1)
            current.append((key.strip(), value.strip()))
    return sections


def systemd_specifiers(text, unit):
    """Expands the specifiers of text as systemd does in the unit named
    `unit` (a template instance such as "name@instance.service")."""
    prefix, _, rest = unit.partition("@")
    instance = rest.rsplit(".", 1)[0]
    values = {"n": unit, "N": unit.rsplit(".", 1)[0], "p": prefix, "i": instance, "I": instance,
              "H": socket.gethostname(), "%": "%"}

    def one(m):
        if m.group(1) not in values:
            raise AssertionError("specifier %%%s not covered" % m.group(1))
        return values[m.group(1)]
    return re.sub(r"%(.)", one, text)


class ExamplesAgainstProsody(harness.ProsodyCase):
    # A text the examples failed to bound would not arrive: the server ends
    # the session at 10000 bytes.
    CAROL_DIRECT_TLS = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.exe = harness.install_beside(cls.tmp, harness.ini_for(cls.prosody))
        cls.quick_exe = harness.install_beside(cls.tmp, harness.ini_for(cls.prosody), harness.QUICK_BIN)

    def setUp(self):
        self.bob.clear()
        self.carol.clear()
        self.work = tempfile.mkdtemp(dir=self.tmp, prefix="case-")
        self.mark = os.path.join(self.work, "shell-code-ran")

    def env_with(self, exe=None, **extra):
        return harness.clean_env(SSL_CERT_FILE=self.pki.ca_file, NUDGEWIRE=exe or self.exe, **extra)

    def run_example(self, name, args, input=b"", exe=None):
        return subprocess.run([example(name), *args], input=input, cwd=self.work, env=self.env_with(exe),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)

    def run_argv(self, argv, env=None):
        return subprocess.run(argv, cwd=self.work, env=env or self.env_with(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)

    def assertReceived(self, receiver, body):
        got = receiver.wait_for_messages(1, timeout=10)
        self.assertEqual(len(got), 1, got)
        self.assertTrue(got[0][0].startswith("alice@localhost/"), got)
        self.assertEqual(got[0][1], body)

    def assertEachReceived(self, cases, runs, check):
        """cases: (subTest label, receiver, body) of runs side by side;
        check(i, res) checks the result of the run of cases[i]. Each
        receiver got from alice one message of each of its bodies, and no
        others (assertEachDelivered)."""
        self.assertEachDelivered([(label, receiver, (body,)) for label, receiver, body in cases], runs, check,
                                 "alice@localhost")

    def assertNothingSent(self):
        """No alert reached bob or carol: the first message each gets now is
        one sent after the run under test had ended."""
        res = harness.run_parallel(lambda jid: self.run_argv([self.quick_exe, "--", jid, "later"]),
                                   ["bob@localhost", "carol@localhost"])
        self.assertEqual([r.returncode for r in res], [0, 0], res)
        for receiver in (self.bob, self.carol):
            got = receiver.wait_for_messages(1, timeout=10)
            self.assertEqual([b for _, b in got[:1]], ["later"], got)

    def assertNoShellCodeRan(self):
        self.assertFalse(os.path.exists(self.mark), "a macro value ran as shell code")

    def assertSent(self, _, res):
        """A run that sent its alert and said nothing."""
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""), res)

    # cron-alert

    def job(self, output, status, to_stderr=""):
        """A command that prints output (bytes), then the line to_stderr on
        standard error, and exits with status; returns its command words.
        Each is a file of its own, in a directory of its own."""
        d = tempfile.mkdtemp(dir=self.work, prefix="job-")
        data = os.path.join(d, "output")
        with open(data, "wb") as f:
            f.write(output)
        job = os.path.join(d, "job")
        with open(job, "w") as f:
            f.write('#!/bin/sh\ncat "$1"\n[ -z "${3:-}" ] || echo "$3" >&2\nexit "$2"\n')
        os.chmod(job, 0o755)
        return [job, data, str(status)] + ([to_stderr] if to_stderr else [])

    def test_cron_failing_job_sends_its_last_lines(self):
        host = os.uname().nodename
        many = "".join("line %d\n" % i for i in range(1, 15)).encode()
        cases = [
            ("last ten lines, standard error too", many, 3, "error: disk full",
             "\n".join(["line %d" % i for i in range(6, 15)] + ["error: disk full"])),
            ("no output", b"", 1, "", "(no output)"),
            # The last 2000 bytes: a newline and 1999 bytes of three-byte
            # characters, the first of which is cut: 666 whole ones are left.
            ("one huge line", "€".encode() * 40000 + b"\n", 2, "", "[...]" + "€" * 666),
        ]
        words = [self.job(output, status, err) for _, output, status, err, _ in cases]
        rows = [({"msg": name}, self.bob, "%s: %s failed (status %d): %s" % (host, " ".join(w), status, last))
                for (name, _, status, _, last), w in zip(cases, words)]
        runs = harness.run_rows(lambda w: self.run_example("cron-alert", w), words)

        def check(i, res):
            _, output, status, err, _ = cases[i]
            self.assertEqual((res.returncode, res.stderr), (status, b""), res)
            self.assertEqual(res.stdout, output + (err.encode() + b"\n" if err else b""))
        self.assertEachReceived(rows, runs, check)

    def test_cron_succeeding_job_sends_nothing(self):
        res = self.run_example("cron-alert", self.job(b"all fine\n", 0))
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"all fine\n", b""))
        self.assertNothingSent()

    def test_cron_failed_alert_is_told_on_stderr_with_the_reason(self):
        cases = [
            ("no configuration file", None, b"Fail to read file: "),
            ("wrong password", harness.ini_for(self.prosody, password="wrong"), b"auth failure: "),
        ]
        for name, ini, reason in cases:
            with self.subTest(name):
                words = self.job(b"tar: short read\n", 4)
                res = self.run_example("cron-alert", words, exe=harness.install_beside(self.tmp, ini))
                self.assertEqual((res.returncode, res.stdout), (4, b"tar: short read\n"), res)
                head, _, rest = res.stderr.partition(b"\n")
                self.assertEqual(head.decode(), 'cron-alert: alert about "%s" not sent (nudgewire status 1):'
                                 % " ".join(words))
                self.assertTrue(rest.startswith(reason), res.stderr)
        self.assertNothingSent()

    def test_cron_runs_the_documented_crontab_lines(self):
        """The crontab of the examples' README, run as Debian's cron runs a
        job: its variable lines over cron's own environment (PATH=/usr/bin:/bin),
        the command through /bin/sh. /usr/local/bin, where make install puts
        the launcher, is a directory of the test's: the launcher that starts
        the program by its path, cron-alert and the job."""
        block = re.search(r"^## cron-alert.*?^```\n(.*?)^```", read("README.md"), re.M | re.S).group(1)
        local = os.path.join(self.work, "local-bin")
        os.mkdir(local)
        shutil.copy2(example("cron-alert"), local)
        with open(os.path.join(local, "nudgewire"), "w") as f:
            f.write('#!/bin/sh\nexec %s "$@"\n' % shlex.quote(self.exe))
        with open(os.path.join(local, "backup"), "w") as f:
            f.write("#!/bin/sh\necho 'tar: short read'\nexit 3\n")
        for name in ("nudgewire", "backup"):
            os.chmod(os.path.join(local, name), 0o755)
        env = {"HOME": self.work, "LOGNAME": "root", "SHELL": "/bin/sh", "PATH": "/usr/bin:/bin",
               "SSL_CERT_FILE": self.pki.ca_file}
        jobs = []
        for line in block.replace("/usr/local/bin", local).splitlines():
            m = re.fullmatch(r"(\w+)=(.*)", line)
            if m:
                env[m.group(1)] = m.group(2)
            else:
                jobs.append(line.split(None, 5)[5])
        self.assertEqual(len(jobs), 1, block)
        res = self.run_argv(["/bin/sh", "-c", jobs[0]], env=env)
        self.assertEqual((res.returncode, res.stdout, res.stderr), (3, b"tar: short read\n", b""), res)
        self.assertReceived(self.bob, "%s: %s/backup --full failed (status 3): tar: short read"
                            % (os.uname().nodename, local))

    # systemd

    def test_notify_unit_is_a_oneshot_with_one_command(self):
        unit = unit_file(read("nudgewire-notify@.service"))
        service = unit["Service"]
        self.assertEqual([v for k, v in service if k == "Type"], ["oneshot"])
        self.assertEqual(len([v for k, v in service if k == "ExecStart"]), 1)
        self.assertTrue(any(k == "Description" for k, _ in unit["Unit"]))

    def notify_command(self, failed):
        """The ExecStart of the unit that the documented OnFailure= line
        starts when the unit `failed` fails, expanded and split."""
        text = read("nudgewire-notify@.service")
        on_failure = re.search(r"^#\s*OnFailure=(\S+)$", text, re.M).group(1)
        started = systemd_specifiers(on_failure, failed)
        exec_start = dict(unit_file(text)["Service"])["ExecStart"]
        return started, shlex.split(systemd_specifiers(exec_start, started))

    def test_notify_unit_delivers_the_failed_units_name(self):
        started, argv = self.notify_command("backup.service")
        self.assertEqual(started, "nudgewire-notify@backup.service.service")
        self.assertEqual(os.path.basename(argv[0]), "nudgewire")
        res = self.run_argv([self.exe, *argv[1:]], env=harness.clean_env(SSL_CERT_FILE=self.pki.ca_file))
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""), res)
        self.assertReceived(self.bob, "%s: backup.service failed" % socket.gethostname())

    def test_notify_unit_passes_systemd_analyze_verify(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        # The same unit with the program at a path that exists here.
        text = read("nudgewire-notify@.service")
        text = re.sub(r"^ExecStart=\S+", lambda _: "ExecStart=" + self.exe, text, flags=re.M)
        with open(os.path.join(self.work, "nudgewire-notify@.service"), "w") as f:
            f.write(text)
        res = subprocess.run(["systemd-analyze", "verify", "--man=no",
                              os.path.join(self.work, "nudgewire-notify@backup.service.service")],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(res.returncode, 0, res.stdout.decode(errors="replace"))

    # Nagios

    def nagios_run(self, command_line, macros):
        """Runs a command_line as Nagios does with environment macros off (the
        Debian default): the macros substituted into the line, plugin output
        first cleaned of the characters of illegal_macro_output_chars (its
        default), and the line given to /bin/sh (it holds shell characters)."""
        self.assertEqual(command_line.count(INSTALLED), 1, command_line)
        self.assertRegex(self.exe, r"^[\w/.-]+$")
        values = {k: "".join(c for c in v if c not in NAGIOS_ILLEGAL_OUTPUT_CHARS) if k in NAGIOS_CLEANED else v
                  for k, v in macros.items()}
        line = substitute(command_line.replace(INSTALLED, self.exe), values)
        return self.run_argv(["/bin/sh", "-c", line])

    def test_nagios_commands_deliver_hostile_output_as_text(self):
        commands = nagios_commands(read("nagios.cfg"))
        self.assertEqual(set(commands), {"notify-service-by-xmpp", "notify-host-by-xmpp"})
        hostile = HOSTILE.format(mark=self.mark)
        # What is left of it once Nagios has cleaned it.
        cleaned = "its down (touch {mark}) touch {mark} {{HOME}} ; exit 7   -x".format(mark=self.mark)
        # Everything else is the administrator's and Nagios' own; blanks and
        # shell characters that Nagios keeps in names go through unchanged.
        common = {"_CONTACTXMPP": "carol@localhost", "NOTIFICATIONTYPE": "PROBLEM", "HOSTNAME": "db1 (rack 2)",
                  "CONTACTNAME": "oncall"}
        cases = [
            ("notify-service-by-xmpp",
             dict(common, SERVICEDESC="Disk /; *", SERVICESTATE="CRITICAL", SERVICEOUTPUT=hostile),
             "PROBLEM: db1 (rack 2)/Disk /; * is CRITICAL: " + cleaned),
            ("notify-host-by-xmpp", dict(common, HOSTSTATE="DOWN", HOSTOUTPUT=hostile),
             "PROBLEM: db1 (rack 2) is DOWN: " + cleaned),
        ]
        for name, _, _ in cases:
            self.assertNotIn("NAGIOS_", commands[name])
        runs = harness.run_rows(lambda case: self.nagios_run(commands[case[0]], case[1]), cases)
        self.assertEachReceived([({"msg": name}, self.carol, body) for name, _, body in cases], runs, self.assertSent)
        self.assertNoShellCodeRan()

    def test_nagios_contact_without_address_gets_a_failed_run(self):
        line = nagios_commands(read("nagios.cfg"))["notify-service-by-xmpp"]
        res = self.nagios_run(line, {"_CONTACTXMPP": "", "NOTIFICATIONTYPE": "PROBLEM", "HOSTNAME": "db1",
                                     "SERVICEDESC": "Disk /", "SERVICESTATE": "CRITICAL", "SERVICEOUTPUT": "full"})
        self.assertEqual(res.returncode, 1, res)
        self.assertTrue(res.stdout.startswith(b"alert refused by the server: "), res.stdout)
        self.assertNothingSent()

    # Icinga 2

    def test_icinga2_commands_deliver_hostile_output_intact(self):
        commands = icinga_commands(read("icinga2.conf"))
        self.assertEqual(set(commands), {"nudgewire-service-notification", "nudgewire-host-notification"})
        hostile = HOSTILE.format(mark=self.mark)
        common = {"user.vars.xmpp": "carol@localhost", "notification.type": "PROBLEM",
                  "host.display_name": "db1"}
        cases = [
            ("nudgewire-service-notification",
             dict(common, **{"service.display_name": "Disk /", "service.state": "CRITICAL",
                             "service.output": hostile}),
             "PROBLEM: db1/Disk / is CRITICAL: " + hostile),
            ("nudgewire-host-notification",
             dict(common, **{"host.state": "DOWN", "host.output": hostile}),
             "PROBLEM: db1 is DOWN: " + hostile),
        ]
        argvs = [icinga_argv(*commands[name], values) for name, values, _ in cases]
        for argv in argvs:
            self.assertEqual(argv[0], INSTALLED)
        runs = harness.run_rows(lambda argv: self.run_argv([self.exe, *argv[1:]]), argvs)
        self.assertEachReceived([({"msg": name}, self.carol, body) for name, _, body in cases], runs, self.assertSent)
        self.assertNoShellCodeRan()

    def test_icinga2_users_without_an_address_are_skipped(self):
        text = read("icinga2.conf")
        groups = icinga_user_groups(text)
        commands = icinga_commands(text)
        notifications = icinga_documented_notifications(text)
        self.assertEqual(set(notifications), set(commands))
        users = {"oncall": {"vars": {"xmpp": "carol@localhost"}}, "no-vars": {},
                 "other-vars": {"vars": {"email": "ops@example.org"}}, "empty": {"vars": {"xmpp": ""}}}
        values = {"notification.type": "PROBLEM", "host.display_name": "db1", "host.state": "DOWN",
                  "host.output": "down", "service.display_name": "Disk /", "service.state": "CRITICAL",
                  "service.output": "full"}
        for name, attrs in sorted(notifications.items()):
            with self.subTest(name):
                # Icinga notifies the users listed and the members of the groups.
                self.assertNotIn("users", attrs)
                named = re.findall(r'"([^"]+)"', attrs["user_groups"])
                self.assertTrue(named and set(named) <= set(groups), (named, groups))
                notified = sorted(u for u, user in users.items()
                                  if any(icinga_true(groups[g], {"user": user}) for g in named))
                self.assertEqual(notified, ["oncall"])
        # The one user notified, by each command.
        names = sorted(notifications)
        argvs = [icinga_argv(*commands[name], dict(values, **{"user.vars.xmpp": "carol@localhost"})) for name in names]
        runs = harness.run_rows(lambda argv: self.run_argv([self.exe, *argv[1:]]), argvs)
        self.assertEachReceived([({"msg": name}, self.carol, argv[-1]) for name, argv in zip(names, argvs)], runs,
                                self.assertSent)

    def test_icinga2_rule_evaluation_agrees_with_icinga2(self):
        """Where Icinga 2 is installed: it validates the file with the rules of
        its comment and names the members of the group as the evaluation does."""
        icinga2 = shutil.which("icinga2")
        if not icinga2:
            self.skipTest("icinga2 is not installed")
        text = read("icinga2.conf")
        shown = "\n".join(m.group(1) for m in re.finditer(r"^//   (.*)$", text, re.M))
        shown = re.sub(r'object User "[^"]*" \{.*?\n\}', "", shown, flags=re.S)
        users = {"oncall": "carol@localhost", "no-vars": None, "empty": ""}  # vars.xmpp
        conf = os.path.join(self.work, "icinga2.conf")
        with open(conf, "w") as f:
            f.write(text + "\n" + shown + "\n")
            f.write('object CheckCommand "none" { command = [ "/bin/true" ] }\n'
                    'object Host "db1" { check_command = "none" }\n'
                    'object Service "disk" { host_name = "db1"; check_command = "none" }\n')
            for name, xmpp in users.items():
                f.write('object User "%s" { %s }\n' % (name, "" if xmpp is None else 'vars.xmpp = "%s"' % xmpp))
        state = os.path.join(self.work, "icinga2-state")
        os.mkdir(state)
        paths = ["-D%s=%s" % (k, state) for k in ("DataDir", "LogDir", "CacheDir", "SpoolDir", "InitRunDir")]
        res = subprocess.run([icinga2, "daemon", "-C", "-x", "debug", "-c", conf, "-DRunAsUser=root",
                              "-DRunAsGroup=root", *paths], capture_output=True, text=True, timeout=120)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        members = sorted(re.findall(r"Assigning membership for group 'xmpp' to user '([^']+)'", res.stdout))
        rule = icinga_user_groups(text)["xmpp"]
        self.assertEqual(members, ["oncall"])
        self.assertEqual(members, sorted(u for u, xmpp in users.items()
                                         if icinga_true(rule, {"user": {} if xmpp is None else {"vars": {"xmpp": xmpp}}})))

    # Zabbix

    def test_zabbix_script_sends_subject_and_message_to_sendto(self):
        subject = "-5 degrees: PROBLEM on db1"
        message = "Host: db1\nTrigger: room temperature\n  it's \"cold\" $(touch %s)\nValue: -5" % self.mark
        res = self.run_example("zabbix-nudgewire", ["carol@localhost", subject, message])
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""), res)
        self.assertReceived(self.carol, subject + "\n" + message)
        self.assertNoShellCodeRan()

    # nudgewire-stdin

    def test_stdin_multiline_input_arrives_intact(self):
        # Beginning with "-", as a text that only "--" keeps from being an option.
        text = "-5 degrees\n  two\twith a tab\n'single' \"double\" $(touch %s) <b>&amp;\nlast: Störung ☃" % self.mark
        cases = [([], self.bob), (["carol@localhost"], self.carol)]
        runs = harness.run_rows(lambda case: self.run_example("nudgewire-stdin", case[0],
                                                              input=text.encode() + b"\n\n"), cases)
        self.assertEachReceived([({"args": args}, receiver, text) for args, receiver in cases], runs, self.assertSent)
        self.assertNoShellCodeRan()

    def test_stdin_long_input_is_cut_on_a_character_boundary(self):
        mark = "\n[cut at 4000 bytes]"
        fire, euro, e = "\U0001f525", "\u20ac", "\u00e9"   # 4, 3 and 2 bytes in UTF-8
        # (input, what arrives)
        cases = [
            ("a" * 4000, "a" * 4000),
            ("a" * 4001, "a" * 4000 + mark),
            (fire * 25600, fire * 1000 + mark),             # 100 KB; the cut falls between characters
            ("x" + fire * 25600, "x" + fire * 999 + mark),  # 3 of 4 bytes would be left of the last
            ("xx" + fire * 25600, "xx" + fire * 999 + mark),
            ("xxx" + fire * 25600, "xxx" + fire * 999 + mark),
            ("xx" + euro * 34000, "xx" + euro * 1332 + mark),
            ("x" + e * 50000, "x" + e * 1999 + mark),
        ]
        res = harness.run_parallel(lambda c: self.run_example("nudgewire-stdin", [], input=c[0].encode()), cases,
                                   workers=len(cases))
        self.assertEqual([(r.returncode, r.stdout, r.stderr) for r in res], [(0, b"", b"")] * len(cases), res)
        got = self.bob.wait_for_messages(len(cases), timeout=20)
        self.assertEqual(sorted(b for _, b in got), sorted(body for _, body in cases))

    def test_stdin_writer_is_read_to_its_end(self):
        # The writer outputs far more than is sent; it must not be cut off by
        # a closed pipe (that would kill a job feeding its log to the alert).
        status = os.path.join(self.work, "writer-status")
        pipeline = '( yes "a line of output" | head -n 20000; echo "$?" >"$1" ) | "$2"'
        res = self.run_argv(["/bin/sh", "-c", pipeline, "sh", status, example("nudgewire-stdin")])
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, b"", b""), res)
        with open(status) as f:
            self.assertEqual(f.read(), "0\n")
        self.assertReceived(self.bob, ("a line of output\n" * 300)[:4000] + "\n[cut at 4000 bytes]")

    def test_stdin_empty_input_sends_nothing(self):
        for data in (b"", b"\n\n"):
            with self.subTest(input=data):
                res = self.run_example("nudgewire-stdin", [], input=data)
                self.assertEqual((res.returncode, res.stdout, res.stderr),
                                 (2, b"", b"nudgewire-stdin: no input; nothing sent\n"))
        self.assertNothingSent()

    # all scripts

    def test_wrong_command_lines_send_nothing(self):
        cases = [
            ("cron-alert", []),
            ("zabbix-nudgewire", ["carol@localhost", "subject only"]),
            ("zabbix-nudgewire", ["carol@localhost", "subject", "message", "extra"]),
            ("nudgewire-stdin", ["carol@localhost", "extra"]),
        ]
        for name, args in cases:
            with self.subTest(name=name, args=args):
                res = self.run_example(name, args, input=b"text\n")
                self.assertEqual((res.returncode, res.stdout), (2, b""), res)
                self.assertTrue(res.stderr.startswith(b"usage: " + name.encode() + b" "), res.stderr)
        self.assertNothingSent()


class ScriptsAreCleanShell(unittest.TestCase):
    def test_dash_parses_them_and_shellcheck_finds_nothing(self):
        for name in SCRIPTS:
            with self.subTest(name):
                with open(example(name)) as f:
                    self.assertEqual(f.readline(), "#!/bin/sh\n")
                res = subprocess.run(["dash", "-n", example(name)], capture_output=True)
                self.assertEqual((res.returncode, res.stderr), (0, b""))
                if shutil.which("shellcheck"):
                    res = subprocess.run(["shellcheck", "--shell=sh", example(name)], capture_output=True)
                    self.assertEqual(res.returncode, 0, res.stdout.decode())


if __name__ == "__main__":
    unittest.main()
