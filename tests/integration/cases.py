"""cases.py MODULE.py...: prints "MODULE.Class SECONDS", one a line, for each
class of the modules that holds tests, so that CTest runs each class on its
own and the classes of one module side by side. SECONDS is the class's
SECONDS, how long its tests take at the least (a time limit they wait out),
or 1: CTest starts the longest first. A module that cannot be imported is
printed alone: its run then shows why."""

import importlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def classes(name):
    try:
        module = importlib.import_module(name)
    except Exception:  # the module's own run names the fault
        return ["%s 1" % name]
    found = []

    def walk(suite):
        for test in suite:
            if isinstance(test, unittest.TestSuite):
                walk(test)
            elif type(test).__module__ == name and type(test) not in found:
                found.append(type(test))

    walk(unittest.defaultTestLoader.loadTestsFromModule(module))
    return ["%s.%s %s" % (name, c.__name__, getattr(c, "SECONDS", 1)) for c in found] or ["%s 1" % name]


for path in sys.argv[1:]:
    for entry in classes(os.path.splitext(os.path.basename(path))[0]):
        print(entry)
