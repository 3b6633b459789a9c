"""The status panel as a real terminal shows it."""

import os
import shutil
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from terminal_harness import BOX, run_in_terminal, with_field  # noqa: E402

KOVA = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/kova"


class TerminalPanelTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.cwd = self.directory.name

    def tearDown(self):
        self.directory.cleanup()

    def test_a_run_without_bbsutl_shows_the_panel_and_its_error(self):
        result = run_in_terminal([KOVA, "strings", "objs.lst"], self.cwd)
        expected = [""] * 25
        expected[4:15] = BOX
        expected[13] = with_field(BOX[9], "(E) Cannot open BBSUTL.C")
        # Below the panel, every message of the run, whole, with its detail line.
        expected[19:22] = ["(W) Cannot open KOVA.CFG", "(E) Cannot open BBSUTL.C",
                           "    BBSUTL.C: No such file or directory"]
        self.assertEqual(result.rows, expected)
        self.assertEqual((result.cursor_column, result.cursor_row), (1, 23))
        self.assertTrue(result.cursor_visible)
        self.assertEqual(result.exit_status, 2)

    def test_a_long_string_file_warning_runs_past_the_box(self):
        with open(os.path.join(self.cwd, "BBSUTL.C"), "w") as bbsutl:
            bbsutl.write('set_strings_fn(0, "MAIN.STR");\nset_strings_fn(12, "MENU_TEXTS.STR");\n')
        os.mkdir(os.path.join(self.cwd, "strings"))
        with open(os.path.join(self.cwd, "strings", "main.str"), "wb") as main:
            main.write(b"\xff\xff\x05Hello")
        with open(os.path.join(self.cwd, "objs.lst"), "w") as listfile:
            listfile.write("\n")
        result = run_in_terminal([KOVA, "strings", "objs.lst"], self.cwd)
        # The second warning is written over the first and wraps onto row 15 at column 1,
        # over the box's corner.
        self.assertEqual(
            result.rows[13],
            "  │ Last Msg  :   (W) Cannot access string file 12 (MENU_TEXTS.STR) - Not Proces")
        self.assertEqual(result.rows[14], "sing!" + "─" * 58 + "┘")
        self.assertEqual(result.rows[11], with_field(BOX[7], "0"))  # the walk ended normally
        self.assertEqual(result.exit_status, 0)

    def test_the_example_project_fills_every_field(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "demo")
        shutil.copytree(example, self.cwd, dirs_exist_ok=True)
        result = run_in_terminal([KOVA, "-B", "strings", "OBJS.LST"], self.cwd)
        expected = [""] * 25
        expected[4:15] = BOX
        expected[10] = with_field(BOX[6], "MENU.C       ")
        expected[11] = with_field(BOX[7], "8")
        expected[12] = with_field(BOX[8], "MENU.STR       ")
        self.assertEqual(result.rows, expected)
        self.assertEqual((result.cursor_column, result.cursor_row, result.cursor_visible), (1, 20, True))

    def test_a_break_shows_the_cursor_below_the_panel(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "demo")
        shutil.copytree(example, self.cwd, dirs_exist_ok=True)
        with open(os.path.join(self.cwd, "main.c"), "wb") as source:
            source.write(b"    puts(get_stringx(0, 1));\n" * 400000)
        for signal_name in ("INT", "TERM", "HUP"):
            # The signal is sent once kova catches SIGHUP and SIGINT (the low bits of SigCgt).
            script = (f"'{KOVA}' strings OBJS.LST & pid=$!; "
                      "until grep -q '^SigCgt:.*[37bf]$' /proc/$pid/status; do sleep 0.001; done; "
                      f"sleep 0.05; kill -{signal_name} $pid; {{ wait $pid; }} 2>/dev/null")
            result = run_in_terminal(["sh", "-c", script], self.cwd)
            # Ended by the signal: the shell reports 128 plus its number.
            self.assertEqual(result.exit_status, 128 + getattr(signal, "SIG" + signal_name), signal_name)
            self.assertEqual((result.cursor_column, result.cursor_row, result.cursor_visible),
                             (1, 20, True), signal_name)
            self.assertEqual(result.rows[4], BOX[0])
            self.assertEqual([name for name in os.listdir(self.cwd) if name.startswith(".kova-")], [])

    def test_the_usage_text_draws_no_panel(self):
        result = run_in_terminal([KOVA, "strings"], self.cwd)
        self.assertEqual(result.rows[0], "Usage: KOVA [-B] [-C] [-Q] [-F] path file")
        self.assertEqual(result.rows[7], "     file  Listfile created by make (files to process)")
        self.assertFalse(any("│" in row for row in result.rows))
        self.assertTrue(result.cursor_visible)
        self.assertEqual(result.exit_status, 2)  # too few arguments: make must stop
        self.assertEqual(os.listdir(self.cwd), [])

    def test_where_the_panel_does_not_fit_or_cannot_be_drawn_the_plain_log_is_shown(self):
        log = ["KOVA v1.00", "(W) Cannot open KOVA.CFG", "(E) Cannot open BBSUTL.C",
               "    BBSUTL.C: No such file or directory"]
        for size, environment in (((50, 12), ()), ((80, 19), ()), ((63, 25), ()),
                                  ((80, 25), ("TERM=dumb",))):
            with self.subTest(size=size, environment=environment):
                result = run_in_terminal([KOVA, "strings", "objs.lst"], self.cwd, columns=size[0],
                                         rows=size[1], environment=environment)
                self.assertEqual(result.rows[:4], log)
                self.assertFalse(any("│" in row or "\x1b" in row for row in result.rows))
                self.assertTrue(result.cursor_visible)
                self.assertEqual((result.cursor_column, result.cursor_row), (1, 5))
                self.assertEqual(result.exit_status, 2)

    def test_every_path_leaves_the_cursor_shown(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "demo")
        shutil.copytree(example, self.cwd, dirs_exist_ok=True)
        for arguments in (["strings"], ["--help"], ["--version"], ["--check", "strings", "OBJS.LST"],
                          ["--report", "strings", "OBJS.LST"], ["--report=json", "strings", "OBJS.LST"],
                          ["--report", "nodir", "none.lst"], ["--plain", "strings", "OBJS.LST"],
                          ["strings", "missing.lst"]):
            with self.subTest(arguments=arguments):
                result = run_in_terminal([KOVA, *arguments], self.cwd)
                self.assertTrue(result.cursor_visible)

    def test_plain_gives_the_plain_log_on_a_terminal(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "demo")
        shutil.copytree(example, self.cwd, dirs_exist_ok=True)
        result = run_in_terminal([KOVA, "--plain", "-B", "strings", "OBJS.LST"], self.cwd)
        self.assertEqual(result.rows[:4], ["KOVA v1.00", "Processing: MAIN.C", "Processing: MENU.C",
                                           "Comments: 8"])
        self.assertFalse(any("│" in row for row in result.rows))
        self.assertEqual(result.exit_status, 0)

    def test_an_80_by_24_terminal_gets_the_panel(self):
        result = run_in_terminal([KOVA, "strings", "objs.lst"], self.cwd, columns=80, rows=24)
        self.assertEqual(result.rows[4:15], BOX[:9] + [with_field(BOX[9], "(E) Cannot open BBSUTL.C"),
                                                       BOX[10]])
        self.assertEqual(result.rows[19:22], ["(W) Cannot open KOVA.CFG", "(E) Cannot open BBSUTL.C",
                                              "    BBSUTL.C: No such file or directory"])
        self.assertEqual((result.cursor_column, result.cursor_row), (1, 23))

    def test_a_locale_without_utf8_gets_an_ascii_box(self):
        result = run_in_terminal([KOVA, "strings", "objs.lst"], self.cwd,
                                 environment=("LANG=C", "LC_ALL=C"))
        self.assertEqual(result.rows[4], "  +" + "-" * 60 + "+")
        self.assertEqual(result.rows[10], "  | Processing:" + " " * 48 + "|")
        self.assertEqual(result.rows[14], "  +" + "-" * 60 + "+")


if __name__ == "__main__":
    unittest.main()
