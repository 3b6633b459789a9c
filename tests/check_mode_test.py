"""Check mode of the real binary: nothing is written, the exit status tells what was found, and
dangling string references are reported in the FILE:LINE form."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

KOVA = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/kova"
# The Windows build runs through wine's loader.
EMULATOR = [os.environ["KOVA_EMULATOR"]] if os.environ.get("KOVA_EMULATOR") else []
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "demo")


def snapshot(directory):
    """Every file's bytes, inode and mtime."""
    state = {}
    for root, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            status = os.stat(path)
            with open(path, "rb") as f:
                state[os.path.relpath(path, directory)] = (f.read(), status.st_ino, status.st_mtime_ns)
    return state


class CheckModeTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.cwd = os.path.join(self.scratch.name, "project")
        shutil.copytree(EXAMPLE, self.cwd)

    def tearDown(self):
        self.scratch.cleanup()

    def kova(self, *arguments):
        return subprocess.run([*EMULATOR, KOVA, *arguments], cwd=self.cwd, capture_output=True, timeout=60)

    @unittest.skipIf(EMULATOR, "POSIX only: symbolic links, permission bits and core sets")
    def test_check_and_run_agree_where_sources_share_files_on_one_core_and_on_all(self):
        # (listfile, how the tree is made): sources that see each other's files.
        annotated = os.path.join(self.scratch.name, "annotated")
        shutil.copytree(EXAMPLE, annotated)
        subprocess.run([KOVA, "-B", "strings", "OBJS.LST"], cwd=annotated, check=True,
                       capture_output=True)
        with open(os.path.join(annotated, "main.c"), "rb") as f:
            current = f.read()
        with open(os.path.join(EXAMPLE, "main.c"), "rb") as f:
            stale = f.read()
        large = current * (100_000 // len(current) + 1)

        def tree(files, links=(), read_only=()):
            def make(directory):
                os.makedirs(os.path.join(directory, "sub"), exist_ok=True)
                for name, content in files:
                    with open(os.path.join(directory, name), "wb") as f:
                        f.write(content)
                for link, target in links:
                    os.symlink(target, os.path.join(directory, link))
                for name in read_only:
                    os.chmod(os.path.join(directory, name), 0o444)
            return make

        rows = [
            ("a.c sub/a.c", tree([("a.c", current), ("sub/a.c", current)], read_only=["a.c"])),
            ("x.c sub/X.c", tree([("x.c", current), ("sub/X.c", current)], read_only=["x.c"])),
            ("a.c sub/a.c", tree([("a.c", current), ("sub/a.c", current),
                                  ("a.bak", current + b"/* sub */\n")])),
            ("link.c main.c", tree([("main.c", stale)], links=[("link.c", "main.c")])),
            ("main.c link.c", tree([("main.c", stale)], links=[("link.c", "main.c")])),
            ("main.c main.c", tree([("main.c", stale)])),
            # Backups too large to be recorded as bytes: the later source compares with the
            # copy the earlier one made.
            ("a.c sub/a.c", tree([("a.c", large), ("sub/a.c", large)])),
            ("a.c sub/a.c", tree([("a.c", large), ("sub/a.c", large + b"/* sub */\n")])),
        ]
        for listfile, make in rows:
            for options in ([], ["-B"]):
                outcomes = []
                for cores in ("0", f"0-{os.cpu_count() - 1}"):
                    with self.subTest(listfile=listfile, options=options, cores=cores):
                        project = tempfile.mkdtemp(dir=self.scratch.name)
                        shutil.copytree(EXAMPLE, project, dirs_exist_ok=True)
                        make(project)
                        with open(os.path.join(project, "L"), "w") as f:
                            f.write(listfile + "\n")
                        before = snapshot(project)
                        command = ["taskset", "-c", cores, KOVA, *options]
                        checked = subprocess.run(command + ["--check", "strings", "L"],
                                                 cwd=project, capture_output=True, timeout=60)
                        self.assertEqual(snapshot(project), before)
                        ran = subprocess.run(command + ["strings", "L"], cwd=project,
                                             capture_output=True, timeout=60)
                        after = snapshot(project)
                        sources_unchanged = all(
                            after.get(name, (None,))[0] == before[name][0]
                            for name in before if name.endswith(".c"))
                        context = (ran.stdout + checked.stdout[-400:]).decode(errors="replace")
                        self.assertEqual(checked.returncode == 0,
                                         ran.returncode == 0 and sources_unchanged, context)
                        self.assertEqual(checked.returncode == 2, ran.returncode == 2, context)
                        outcomes.append((ran.returncode, ran.stdout,
                                         {name: value[0] for name, value in after.items()}))
                # The same tree gives the same files and the same log on one core and on all.
                self.assertEqual(outcomes[0], outcomes[1], (listfile, options))

    def test_files_are_named_as_they_are_on_disk(self):
        with open(os.path.join(EXAMPLE, "main.c"), "rb") as f:
            stale = f.read()
        os.makedirs(os.path.join(self.cwd, "SRC"))
        for name in ("MSGBASE.C", "SRC/USER.C"):
            with open(os.path.join(self.cwd, name), "wb") as f:
                f.write(stale)
        with open(os.path.join(self.cwd, "L"), "w") as f:
            f.write("MSGBASE.obj SRC\\USER.c GONE.c\n")
        out = self.kova("--check", "strings", "L").stdout.decode()
        separator = "\\" if EMULATOR else "/"
        self.assertIn("MSGBASE.C: annotations out of date\n--- MSGBASE.C\n", out)
        self.assertIn("MSGBASE.C:15: warning: get_stringx(0, 99)", out)
        self.assertIn(f"SRC{separator}USER.C: annotations out of date\n", out)
        # A file that is not there is named as derived.
        self.assertIn("(E) Cannot create backup file!\n    GONE.c: No such file or directory\n", out)

    def test_a_stale_tree_is_named_and_left_as_it_is(self):
        before = snapshot(self.cwd)
        done = self.kova("--check", "strings", "OBJS.LST")
        self.assertEqual(done.returncode, 1)
        out = done.stdout.decode()
        self.assertIn("main.c: annotations out of date\n--- main.c\n+++ main.c (annotated)\n@@ -6,", out)
        self.assertIn("-  // KOVA (1): an annotation of an earlier run, replaced\n"
                      "+  // KOVA (1): Welcome to the board!\n", out)
        self.assertIn("menu.c: annotations out of date\n", out)
        self.assertIn("main.c:15: warning: get_stringx(0, 99): record 99 does not exist, "
                      "string file 0 (MAIN.STR) has 8 records\n", out)
        self.assertNotIn("\x1b", out)
        self.assertEqual(snapshot(self.cwd), before)

    def test_an_up_to_date_tree_passes_and_strict_counts_dangling_references(self):
        self.kova("-B", "strings", "OBJS.LST")
        before = snapshot(self.cwd)
        done = self.kova("--check", "strings", "OBJS.LST")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertNotIn(b"out of date", done.stdout)
        self.assertEqual(self.kova("--strict", "--check", "strings", "OBJS.LST").returncode, 1)
        self.assertEqual(snapshot(self.cwd), before)

    def test_dangling_references_with_their_lines(self):
        with open(os.path.join(self.cwd, "calls.c"), "w") as source:
            source.write("int f(void)\n{\n"
                         "    a(get_stringx(0, 0));\n"            # line 3: record 0
                         "    b(get_stringx(1, 6));\n"            # line 4: above 5 records
                         "    c(MENU_MSG(9));\n"                  # line 5: the alias form
                         "    d(get_stringx(7, 1));\n"            # line 6: not registered
                         "    e(get_stringx(25, 1));\n"           # line 7: no such number
                         "    f(get_stringx(0, 8)); /* x */\n"    # not scanned: not reported
                         "get_stringx(0, 99);\n"                  # not indented: not reported
                         "    g(get_stringx(0, 8));\n}\n")        # fine
        with open(os.path.join(self.cwd, "CALLS.LST"), "w") as listfile:
            listfile.write("calls.obj\n")
        lines = [line for line in self.kova("--check", "strings", "CALLS.LST").stdout.decode().splitlines()
                 if ": warning: " in line]
        self.assertEqual(lines, [
            "calls.c:3: warning: get_stringx(0, 0): record 0 does not exist, string file 0 (MAIN.STR) has 8 records",
            "calls.c:4: warning: get_stringx(1, 6): record 6 does not exist, string file 1 (MENU.STR) has 5 records",
            "calls.c:5: warning: MENU_MSG(9): record 9 does not exist, string file 1 (MENU.STR) has 5 records",
            "calls.c:6: warning: get_stringx(7, 1): string file 7 is not registered or was dropped",
            "calls.c:7: warning: get_stringx(25, 1): string file 25 cannot exist (0 to 19)",
        ])

    def test_errors_give_status_two(self):
        os.remove(os.path.join(self.cwd, "menu.c"))
        done = self.kova("--check", "strings", "OBJS.LST")
        self.assertEqual(done.returncode, 2)
        self.assertIn(b"(E) Cannot create backup file!\n", done.stdout)
        self.assertEqual(self.kova("--check", "strings", "MISSING.LST").returncode, 2)
        os.remove(os.path.join(self.cwd, "BBSUTL.C"))
        self.assertEqual(self.kova("--check", "strings", "OBJS.LST").returncode, 2)
        self.assertEqual(self.kova("--check", "--bogus", "strings", "OBJS.LST").returncode, 2)
        # A run without --check that meets an error ends with 2 as well.
        self.assertEqual(self.kova("strings", "OBJS.LST").returncode, 2)

    def test_long_options(self):
        usage = self.kova().stdout
        help_text = self.kova("--help").stdout
        self.assertTrue(help_text.startswith(usage))
        self.assertIn(b"--check", help_text[len(usage):])
        self.assertEqual(self.kova("--version").stdout, b"KOVA 1.00\n")
        unknown = self.kova("--frobnicate", "strings", "OBJS.LST")
        self.assertEqual(unknown.returncode, 2)
        self.assertEqual(unknown.stdout, usage + b"Unknown option: --frobnicate\n")
        # Behind the listfile name --check still counts: the tree is checked, not rewritten.
        before = snapshot(self.cwd)
        late = self.kova("strings", "OBJS.LST", "--check")
        self.assertEqual(late.returncode, 1)
        self.assertIn(b"annotations out of date", late.stdout)
        self.assertEqual(snapshot(self.cwd), before)


if __name__ == "__main__":
    unittest.main()
