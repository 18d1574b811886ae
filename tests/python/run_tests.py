"""Runs the Python module's tests of one file (unittest, no pytest) and fails when the file
held no test at all, so that a broken import or an empty file cannot pass.

    run_tests.py TESTFILE.py   (PYTHONPATH holds build/python; FELS_BUILD the build folder)
"""
import os
import sys
import unittest


def main():
    if len(sys.argv) != 2:
        print("usage: run_tests.py TESTFILE.py", file=sys.stderr)
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    name = os.path.splitext(os.path.basename(sys.argv[1]))[0]
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if result.testsRun == 0:
        print("no tests ran from %s" % sys.argv[1], file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
