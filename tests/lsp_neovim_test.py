"""Neovim's built-in LSP client, headless, against the real `kova --lsp` on a copy of the example
project: diagnostics, hover, completion and references as an editor gets them.

    lsp_neovim_test.py KOVA"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

KOVA = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/kova"
HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "examples", "demo")


@unittest.skipUnless(shutil.which("nvim"), "Neovim is not installed")
class NeovimClientTest(unittest.TestCase):
    def test_diagnostics_hover_completion_and_references(self):
        with tempfile.TemporaryDirectory() as scratch:
            project = os.path.join(scratch, "project")
            shutil.copytree(EXAMPLE, project)
            # A second call of record 1, in another source of the listfile.
            with open(os.path.join(project, "menu.c"), "a") as menu:
                menu.write("\nvoid greet(void)\n{\n    puts(get_stringx(0, 1));\n}\n")
            before = {name: open(os.path.join(project, name), "rb").read() for name in ("main.c", "menu.c")}
            result = os.path.join(scratch, "result.json")
            environment = {**os.environ, "KOVA": KOVA, "KOVA_PROJECT": project, "KOVA_RESULT": result,
                           "HOME": scratch, "XDG_CONFIG_HOME": scratch, "XDG_DATA_HOME": scratch,
                           "XDG_STATE_HOME": scratch}
            subprocess.run(["nvim", "--headless", "--clean", "-n", "-c",
                            "luafile " + os.path.join(HERE, "lsp_clients", "neovim_client.lua")],
                           env=environment, cwd=project, timeout=120, capture_output=True)
            with open(result) as f:
                got = json.load(f)
            self.assertEqual(got["errors"], [])
            self.assertEqual(got["diagnostics"], [
                {"line": 14, "message": "get_stringx(0, 99): record 99 does not exist, "
                                        "string file 0 (MAIN.STR) has 8 records"}])
            self.assertEqual(got["hover"], "**string file 0 (MAIN.STR)**, record 1\n\nWelcome to the board!\n\n"
                                           "```c\n  // KOVA (1): Welcome to the board!\n```")
            self.assertEqual(got["completion"], [{"label": "2: Read mail", "insert": "2"},
                                                 {"label": "3: Write mail", "insert": "3"}])
            self.assertEqual(sorted((r["file"], r["line"]) for r in got["references"]),
                             [("main.c", 7), ("menu.c", 17)])
            self.assertTrue(got["stopped"])
            # The editor's server never writes a file.
            for name, content in before.items():
                self.assertEqual(open(os.path.join(project, name), "rb").read(), content)


if __name__ == "__main__":
    unittest.main()
