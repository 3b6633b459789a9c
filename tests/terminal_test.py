"""The status panel as a real terminal shows it."""

import os
import shutil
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
        self.assertEqual(result.rows, expected)
        self.assertEqual((result.cursor_column, result.cursor_row), (1, 20))
        self.assertTrue(result.cursor_visible)
        self.assertEqual(result.exit_status, 0)

    def test_a_long_string_file_warning_runs_past_the_box(self):
        with open(os.path.join(self.cwd, "BBSUTL.C"), "w") as bbsutl:
            bbsutl.write('set_strings_fn(0, "MAIN.STR");\nset_strings_fn(12, "MENU_TEXTS.STR");\n')
        os.mkdir(os.path.join(self.cwd, "strings"))
        with open(os.path.join(self.cwd, "strings", "main.str"), "wb") as main:
            main.write(b"\xff\xff\x50")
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
                      f"sleep 0.05; kill -{signal_name} $pid; wait $pid")
            result = run_in_terminal(["sh", "-c", script], self.cwd)
            self.assertEqual(result.exit_status, 0, signal_name)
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
        self.assertEqual(result.exit_status, 0)
        self.assertEqual(os.listdir(self.cwd), [])

    def test_a_small_terminal_ignores_positions_outside_it(self):
        result = run_in_terminal([KOVA, "strings", "objs.lst"], self.cwd, columns=70, rows=18)
        self.assertEqual(result.rows[4:13], BOX[:9])
        self.assertEqual(result.rows[13], with_field(BOX[9], "(E) Cannot open BBSUTL.C"))
        # Row 20 is off the screen: the cursor stays behind the last message.
        self.assertEqual((result.cursor_column, result.cursor_row), (43, 14))
        self.assertTrue(result.cursor_visible)
        self.assertEqual(result.exit_status, 0)


if __name__ == "__main__":
    unittest.main()
