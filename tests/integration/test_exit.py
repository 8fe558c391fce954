"""The way out of a program that uses the transport library and ends through
exit() or a return from main, as the unit tests, the benchmarks and the
fuzzers do, while the TLS set-up thread is still reading a large trust
bundle: it ends with status 0 and says nothing, in every build (under the
sanitizers a report would show on standard error)."""

import os
import subprocess

from harness import HERE, SANITIZED, Case, clean_env, run_parallel

EXIT_WHILE_LOADING = (os.environ.get("NUDGEWIRE_EXIT_WHILE_LOADING")
                      or os.path.join(HERE, "..", "..", "build", "exit_while_loading"))
# A crash shows only when the exit meets the helper at the wrong moment: many
# runs, close together. A sanitizer reports a bad access or a race whenever
# it happens, so fewer runs find the same there.
RUNS = 60 if SANITIZED else 300
# A bundle of about the size of the system's (some 220 KB), whose reading and
# parsing take a while: many copies of the test CA.
BUNDLE_BYTES = 256 << 10


class ExitWhileLoading(Case):
    def test_return_from_main_while_the_trust_store_is_read(self):
        with open(self.pki.ca_file, "rb") as f:
            one = f.read()
        bundle = os.path.join(self.tmp, "bundle.pem")
        with open(bundle, "wb") as f:
            f.write(one * (BUNDLE_BYTES // len(one)))
        sanitizers = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}
        # ThreadSanitizer waits a second at the exit for threads still at work
        # to show their races; a tenth of one lets the set-up thread run on
        # past the exit all the same, as it does here. Other builds ignore it.
        sanitizers["TSAN_OPTIONS"] = (sanitizers.get("TSAN_OPTIONS", "") + ":atexit_sleep_ms=100").lstrip(":")
        env = clean_env(SSL_CERT_FILE=bundle, **sanitizers)
        # The runs return from main at points spread over the time the whole
        # set-up takes in this build, and half as long again: the library's
        # initialisation, the file's reading, its parsing, and after.
        took = []
        for _ in range(3):
            r = subprocess.run([EXIT_WHILE_LOADING, "--set-up-time"], env=env, capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=120)
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            took.append(int(r.stdout))
        spread_us = sorted(took)[1] * 3 // 2

        def run(i):
            return subprocess.run([EXIT_WHILE_LOADING, str(i * spread_us // RUNS)], env=env, capture_output=True,
                                  stdin=subprocess.DEVNULL, timeout=120)

        # Each run keeps a core busy while it lasts: as many at once as there
        # are cores, within bounds.
        workers = min(8, max(2, len(os.sched_getaffinity(0))))
        results = run_parallel(run, range(RUNS), workers=workers)
        failed = [(i * spread_us // RUNS, r.returncode, r.stdout[-300:], r.stderr[-2000:])
                  for i, r in enumerate(results) if (r.returncode, r.stdout, r.stderr) != (0, b"", b"")]
        self.assertEqual(failed, [], "%d of %d runs failed" % (len(failed), RUNS))
