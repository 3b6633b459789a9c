"""The real binary's command line, with standard output sent to a pipe (a plain log)."""

import json
import os
import shlex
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

    def test_the_usage_text_asked_for_or_for_a_command_line_that_cannot_run(self):
        # The status make reads: 0 where the usage was asked for, 2 where the line cannot run.
        cases = [
            ([], 2, b""),
            (["strings"], 2, b""),  # make's listfile variable left empty
            (["-B", "-C"], 2, b""),
            (["-B", "dir"], 2, b""),
            (["/?"], 0, b""),
            (["/?", "x"], 0, b""),
            (["x?", "y"], 0, b""),
            (["--strict", "strings", "objs.lst"], 2, b"--strict needs --check or --report\n"),
            (["strings", "objs.lst", "--bogus"], 2, b"Unknown option: --bogus\n"),
            (["--bogus", "strings", "objs.lst"], 2, b"Unknown option: --bogus\n"),
        ]
        for arguments, status, problem in cases:
            with self.subTest(arguments=arguments):
                done, created = self.run_kova(*arguments)
                self.assertEqual(done.returncode, status)
                self.assertEqual(done.stdout, USAGE + problem)
                self.assertEqual(done.stderr, b"")
                self.assertEqual(created, [])
        done, _ = self.run_kova("--help")
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout.startswith(USAGE + b"Long options"))

    def test_a_plain_log_holds_no_escape_sequence(self):
        done, _ = self.run_kova("-B", "strings", "objs.lst")
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, b"KOVA v1.00\n(W) Cannot open KOVA.CFG\n(E) Cannot open BBSUTL.C\n"
                                      b"    BBSUTL.C: No such file or directory\n")
        self.assertNotIn(b"\x1b", done.stdout)

    def test_long_options_count_anywhere(self):
        done, _ = self.run_kova("strings", "objs.lst", "--version")
        self.assertEqual(done.stdout, b"KOVA 1.00\n")

    @unittest.skipIf(EMULATOR, "git hands textconv a POSIX path")
    def test_git_diff_shows_a_changed_string_as_text(self):
        def records(*texts):
            return b"".join(text.ljust(161, b"\0") for text in texts)

        def git(*arguments):
            return subprocess.run(["git", *arguments], cwd=cwd, capture_output=True, check=True,
                                  env={**os.environ, "GIT_CONFIG_NOSYSTEM": "1", "HOME": cwd}).stdout

        with tempfile.TemporaryDirectory() as cwd:
            git("init", "-q")
            git("config", "user.email", "maintainer@example.org")
            git("config", "user.name", "Maintainer")
            # The recipe the README and the manual give.
            with open(os.path.join(cwd, ".gitattributes"), "w") as out:
                out.write("*.STR diff=kova-str\n")
            git("config", "diff.kova-str.textconv", shlex.quote(KOVA) + " --dump")
            with open(os.path.join(cwd, "MAIN.STR"), "wb") as out:
                out.write(records(b"Welcome", b"Files", b"Caf\x82"))
            git("add", ".")
            git("commit", "-q", "-m", "strings")
            with open(os.path.join(cwd, "MAIN.STR"), "wb") as out:
                out.write(records(b"Welcome", b"Folders", b"Caf\x82", b"Bye\r\n"))
            diff = git("diff", "--", "MAIN.STR")
            self.assertNotIn(b"Binary files", diff)
            changed = [line for line in diff.splitlines()
                       if line[:1] in (b"-", b"+") and not line.startswith((b"---", b"+++"))]
            self.assertEqual(changed, [b"-# no header, record length 161, 3 records",
                                       b"+# no header, record length 161, 4 records",
                                       b"-2: Files", b"+2: Folders", b"+4: Bye\\r\\n"])

    def test_the_language_server_answers_over_standard_input_and_output(self):
        # The same server in both builds (this test also runs for the Windows build under wine).
        def frame(message):
            content = json.dumps(message).encode()
            return b"Content-Length: %d\r\n\r\n" % len(content) + content

        with tempfile.TemporaryDirectory() as cwd:
            os.mkdir(os.path.join(cwd, "strings"))
            with open(os.path.join(cwd, "strings", "MAIN.STR"), "wb") as out:
                out.write(b"".join(text.ljust(161, b"\0") for text in (b"Hello", b"Caf\x82")))
            with open(os.path.join(cwd, "BBSUTL.C"), "w") as out:
                out.write('set_strings_fn(0, "MAIN.STR");\n')
            uri = "file:///project/main.c"
            session = b"".join(frame(message) for message in [
                {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"capabilities": {}}},
                {"jsonrpc": "2.0", "method": "initialized", "params": {}},
                {"jsonrpc": "2.0", "method": "textDocument/didOpen", "params": {"textDocument": {
                    "uri": uri, "languageId": "c", "version": 1,
                    "text": "  puts(get_stringx(0, 2));\r\n  puts(get_stringx(0, 3));\r\n"}}},
                {"jsonrpc": "2.0", "id": 2, "method": "textDocument/inlayHint", "params": {
                    "textDocument": {"uri": uri},
                    "range": {"start": {"line": 0, "character": 0}, "end": {"line": 9, "character": 0}}}},
                {"jsonrpc": "2.0", "id": 3, "method": "shutdown"},
                {"jsonrpc": "2.0", "method": "exit"}])
            done = subprocess.run([*EMULATOR, KOVA, "--lsp", "strings"], cwd=cwd, input=session,
                                  capture_output=True, timeout=60)
            self.assertEqual(done.returncode, 0)
            answers, rest = [], done.stdout
            while rest:
                header, _, rest = rest.partition(b"\r\n\r\n")
                length = int(header.split(b":")[1])
                answers.append(json.loads(rest[:length]))
                rest = rest[length:]
            by_id = {answer["id"]: answer for answer in answers if "id" in answer}
            self.assertEqual([(hint["position"], hint["label"]) for hint in by_id[2]["result"]],
                             [({"line": 0, "character": 26}, "(2): Caf\u00e9")])
            diagnostics = [answer["params"]["diagnostics"] for answer in answers
                           if answer.get("method") == "textDocument/publishDiagnostics"]
            self.assertEqual([d["message"] for d in diagnostics[0]],
                             ["get_stringx(0, 3): record 3 does not exist, string file 0 (MAIN.STR) has 2 records"])
            self.assertEqual(sorted(os.listdir(cwd)), ["BBSUTL.C", "strings"])  # nothing written


if __name__ == "__main__":
    unittest.main()
