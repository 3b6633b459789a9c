"""The real binary's command line, with standard output sent to a pipe (a plain log)."""

import os
import subprocess
import sys
import tempfile
import unittest

KOVA = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/kova"
# The Windows build runs through wine's loader.
EMULATOR = [os.environ["KOVA_EMULATOR"]] if os.environ.get("KOVA_EMULATOR") else []

USAGE = (b"Usage: KOVA [-B] [-C] [-Q] [-F] path file\n\n"
         b"       -B  Do NOT create backup files\n"
         b"       -C  Use C style comments instead of C++\n"
         b"       -Q  Surround string with single quotes\n"
         b"       -F  Include string filename on comment line\n"
         b"     path  Location of string files\n"
         b"     file  Listfile created by make (files to process)\n\n")


class CommandLineTest(unittest.TestCase):
    def run_kova(self, *arguments):
        with tempfile.TemporaryDirectory() as cwd:
            done = subprocess.run([*EMULATOR, KOVA, *arguments], cwd=cwd, capture_output=True, timeout=30)
            return done, os.listdir(cwd)

    def test_incomplete_command_lines_print_the_usage_text_and_create_nothing(self):
        for arguments in ([], ["strings"], ["/?", "x"], ["x?", "y"], ["-B", "-C"], ["-B", "dir"]):
            with self.subTest(arguments=arguments):
                done, created = self.run_kova(*arguments)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stdout, USAGE)
                self.assertEqual(done.stderr, b"")
                self.assertEqual(created, [])

    def test_a_plain_log_holds_no_escape_sequence(self):
        done, _ = self.run_kova("-B", "strings", "objs.lst")
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, b"KOVA v1.00\n(W) Cannot open KOVA.CFG\n(E) Cannot open BBSUTL.C\n"
                                      b"    BBSUTL.C: No such file or directory\n")
        self.assertNotIn(b"\x1b", done.stdout)

    def test_long_options_count_anywhere_and_an_unknown_one_is_an_error(self):
        for arguments in (["strings", "objs.lst", "--bogus"], ["--bogus", "strings", "objs.lst"]):
            with self.subTest(arguments=arguments):
                done, created = self.run_kova(*arguments)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, USAGE + b"Unknown option: --bogus\n")
                self.assertEqual(created, [])
        done, _ = self.run_kova("strings", "objs.lst", "--version")
        self.assertEqual(done.stdout, b"KOVA 1.00\n")


if __name__ == "__main__":
    unittest.main()
