"""Runs one end-to-end test file for CTest: its tests as unittest runs them,
then the exit status: 0 when every test passed, 1 when one failed, and
SKIPPED when the tests that ran passed but some were skipped, each skip named
with its reason, so that CTest's summary shows the file as skipped instead
of passed. A file that holds no test at all fails."""

import importlib.util
import os
import sys
import unittest

SKIPPED = 77          # CTest's SKIP_RETURN_CODE of the end-to-end tests


def main(path):
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        for test, reason in result.skipped:
            print("SKIPPED %s: %s" % (test.id(), reason))
        return SKIPPED
    return 0 if result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
