"""The first run a new user makes: examples/run builds kova, runs the example's make file on a
copy (kova, then the compiler), shows what kova changed and says where the copy is."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ExampleRunTest(unittest.TestCase):
    def test_the_example_run_builds_the_board_and_shows_what_kova_changed(self):
        with tempfile.TemporaryDirectory() as scratch:
            done = subprocess.run([os.path.join(TOP, "examples", "run")], capture_output=True,
                                  text=True, timeout=600, env={**os.environ, "TMPDIR": scratch})
            self.assertEqual(done.returncode, 0, done.stderr)
            out = done.stdout
            self.assertIn("KOVA v1.00\nProcessing: MAIN.C\nProcessing: MENU.C\nComments: 8\n", out)
            self.assertIn("--- a/menu.c\n+++ b/menu.c\n", out)
            self.assertIn("+  // KOVA (1): Main menu\n", out)
            self.assertNotIn("\x1b[", out)  # colours only on a terminal
            copy = re.search(r"The annotated example is in (\S+)", out).group(1)
            self.assertTrue(copy.startswith(scratch))
            for source in ("main.c", "menu.c"):
                self.assertEqual(read(os.path.join(copy, source)),
                                 read(os.path.join(HERE, "fixtures", "demo_default", source)))
            self.assertTrue(os.access(os.path.join(copy, "board"), os.X_OK))
            # The make file's check: up to date now, but a call of a missing record is reported
            # and --strict fails on it.
            check = subprocess.run(["make", "--no-print-directory", "check-annotations",
                                    f"KOVA={os.path.join(TOP, 'build', 'kova')}"], cwd=copy,
                                   capture_output=True, text=True)
            self.assertNotEqual(check.returncode, 0)
            self.assertIn("main.c:18: warning: get_stringx(0, 99): record 99 does not exist", check.stdout)
            self.assertNotIn("annotations out of date", check.stdout)


if __name__ == "__main__":
    unittest.main()
