"""scripts/failure-summary on stage outputs made here: a ctest run keeps its failed tests'
own lines without gtest's passing ones, a long one shortened, the rest named; any other
output ends in its last lines."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = sys.argv.pop(1)


def summary(text):
    with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
        f.write(text)
    try:
        return subprocess.run([SCRIPT, f.name], capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(f.name)


def gtest_lines(count):
    return "".join("[ RUN      ] T.case%d\n[       OK ] T.case%d (0 ms)\n" % (i, i) for i in range(count))


CTEST = (
    "Test project /b\n"
    "      Start  1: passes\n"
    "      Start  2: fails\n"
    " 1/4 Test  #1: passes ........................   Passed    0.10 sec\n"
    "passing output stays out\n"
    "      Start  3: hangs\n"
    " 2/4 Test  #2: fails .........................***Failed    0.20 sec\n"
    "[==========] Running 3 tests\n" + gtest_lines(2) +
    "[ RUN      ] T.broken\n"
    "a_test.cpp:12: Failure\n"
    "Expected equality of these values\n"
    "[  FAILED  ] T.broken (1 ms)\n"
    "      Start  4: crashes\n"
    " 3/4 Test  #4: crashes .......................***Exception: SegFault  0.30 sec\n"
    + "".join("line %d\n" % i for i in range(100)) +
    " 4/4 Test  #3: hangs .........................***Timeout  60.00 sec\n"
    "the third one's lines\n"
    "\n"
    "50% tests passed, 3 tests failed out of 4\n"
    "\n"
    "The following tests FAILED:\n"
    "\t  2 - fails (Failed)\n")


class SummaryTest(unittest.TestCase):
    def test_ctest_failures(self):
        out = summary(CTEST)
        lines = out.splitlines()
        # The first two failures with their own lines, a long one's start and end kept.
        self.assertIn("--- 2/4 Test  #2: fails .........................***Failed    0.20 sec", lines)
        self.assertIn("a_test.cpp:12: Failure", lines)
        self.assertIn("[  FAILED  ] T.broken (1 ms)", lines)
        self.assertNotIn("passing output stays out", out)
        self.assertNotIn("T.case0", out)
        self.assertNotIn("[==========]", out)
        self.assertIn("line 0", lines)
        self.assertIn("    ... 60 lines ...", lines)
        self.assertIn("line 99", lines)
        self.assertNotIn("line 50", lines)
        # Every failure named last, the third without its lines.
        self.assertEqual(lines[-1], "failed tests: fails, crashes, hangs")
        self.assertNotIn("the third one's lines", out)

    def test_other_output_ends_in_its_last_lines(self):
        out = summary("".join("step %d\n" % i for i in range(100)) + "error: the last words\n")
        lines = out.splitlines()
        self.assertEqual(len(lines), 40)
        self.assertEqual(lines[-1], "error: the last words")
        self.assertEqual(lines[0], "step 61")


if __name__ == "__main__":
    unittest.main()
