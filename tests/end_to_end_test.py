"""Whole runs of the real binary over the bundled example project and over projects made here,
including the faults that must never cost a source its content."""

import os
import random
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

KOVA = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/kova"
HERE = os.path.dirname(os.path.abspath(__file__))
# The Windows build runs through wine's loader (KOVA_EMULATOR). What only POSIX has (permission
# bits, symbolic links, signals, resource limits, /proc) is not tested there.
EMULATOR = [os.environ["KOVA_EMULATOR"]] if os.environ.get("KOVA_EMULATOR") else []
posix_only = unittest.skipIf(EMULATOR, "POSIX only")
EXAMPLE = os.path.join(HERE, "..", "examples", "demo")
EXPECTED = os.path.join(HERE, "fixtures")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def wait_for_break_handler(pid, signal_number):
    """Waits until the process catches the signal: one sent before it does would end it early."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("SigCgt:") and int(line.split()[1], 16) >> (signal_number - 1) & 1:
                    return
        time.sleep(0.001)
    raise TimeoutError("the break handler was never installed")


# Runs the command in its arguments and prints its exit status and peak resident memory (KiB).
PEAK_OF_CHILD = """
import os, subprocess, sys
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(child.pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def temporary_files(directory):
    return [name for name in os.listdir(directory) if name.startswith(".kova-")]


class ProjectTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.cwd = os.path.join(self.scratch.name, "project")
        shutil.copytree(EXAMPLE, self.cwd)
        self.originals = {name: read(os.path.join(self.cwd, name)) for name in ("main.c", "menu.c")}

    def tearDown(self):
        for root, dirs, files in os.walk(self.scratch.name):
            for name in dirs + files:
                path = os.path.join(root, name)
                if not os.path.islink(path):
                    os.chmod(path, 0o755)
        self.scratch.cleanup()

    def kova(self, *arguments, **popen):
        return subprocess.run([*EMULATOR, KOVA, *arguments], cwd=self.cwd, capture_output=True, timeout=120,
                              **popen)

    def path(self, name):
        return os.path.join(self.cwd, name)


class ExampleProjectTest(ProjectTest):
    def test_the_example_is_annotated_as_expected_with_its_backups(self):
        for options, expected in (([], "demo_default"), (["-c", "/q", "-F"], "demo_cqf")):
            with self.subTest(options=options):
                for name, content in self.originals.items():
                    write(self.path(name), content)
                done = self.kova(*options, "strings", "OBJS.LST")
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stdout,
                                 b"KOVA v1.00\nProcessing: MAIN.C\nProcessing: MENU.C\nComments: 8\n")
                for name in ("main.c", "menu.c"):
                    self.assertEqual(read(self.path(name)), read(os.path.join(EXPECTED, expected, name)))
                    self.assertEqual(read(self.path(name[:-2] + ".bak")), self.originals[name])

    def test_a_second_run_rewrites_nothing(self):
        self.kova("-B", "strings", "OBJS.LST")
        before = {name: os.stat(self.path(name)) for name in self.originals}
        content = {name: read(self.path(name)) for name in self.originals}
        time.sleep(0.02)
        done = self.kova("-B", "strings", "OBJS.LST")
        self.assertEqual(done.stdout.splitlines()[-1], b"Comments: 8")
        for name, status in before.items():
            after = os.stat(self.path(name))
            self.assertEqual((after.st_ino, after.st_mtime_ns), (status.st_ino, status.st_mtime_ns))
            self.assertEqual(read(self.path(name)), content[name])
        self.assertFalse(os.path.exists(self.path("main.bak")))

    @posix_only
    def test_permission_bits_and_symbolic_links_are_kept(self):
        os.chmod(self.path("menu.c"), 0o640)
        os.mkdir(self.path("real"))
        os.rename(self.path("main.c"), self.path("real/main_target.c"))
        os.symlink("real/main_target.c", self.path("main.c"))
        self.kova("-B", "strings", "OBJS.LST")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("menu.c")).st_mode), 0o640)
        self.assertTrue(os.path.islink(self.path("main.c")))
        self.assertEqual(read(self.path("real/main_target.c")),
                         read(os.path.join(EXPECTED, "demo_default", "main.c")))
        self.assertEqual(temporary_files(self.path("real")) + temporary_files(self.cwd), [])
        # With kept backups the backup of a linked source is its target's old content.
        write(self.path("real/main_target.c"), self.originals["main.c"])
        self.kova("strings", "OBJS.LST")
        self.assertTrue(os.path.islink(self.path("main.c")))
        self.assertFalse(os.path.islink(self.path("main.bak")))
        self.assertEqual(read(self.path("main.bak")), self.originals["main.c"])
        self.assertEqual(read(self.path("real/main_target.c")),
                         read(os.path.join(EXPECTED, "demo_default", "main.c")))

    def test_a_read_only_source_is_never_written(self):
        os.chmod(self.path("main.c"), 0o444)
        failed = b"(E) Cannot create output file!\n    main.c: Permission denied\n"
        for options in ([], ["-B"]):
            with self.subTest(options=options):
                if os.path.exists(self.path("main.bak")):
                    os.remove(self.path("main.bak"))  # read-only like its source
                done = self.kova(*options, "strings", "OBJS.LST")
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, b"KOVA v1.00\nProcessing: MAIN.C\n" + failed)
                if options:  # no backup without kept backups
                    self.assertFalse(os.path.exists(self.path("main.bak")))
                else:
                    self.assertEqual(stat.S_IMODE(os.stat(self.path("main.bak")).st_mode), 0o444)
                    self.assertEqual(read(self.path("main.bak")), self.originals["main.c"])
                self.assertEqual(read(self.path("main.c")), self.originals["main.c"])
                self.assertEqual(read(self.path("menu.c")), self.originals["menu.c"])
                self.assertEqual(temporary_files(self.cwd), [])

    def test_a_source_named_again_is_read_after_its_rewrite(self):
        # Many words, so that sources are read ahead; the second main.obj must see the first's
        # result, and its backup then holds the once-annotated text.
        write(self.path("OBJS.LST"), b"main.obj menu.obj " * 20 + b"MAIN.obj")
        done = self.kova("strings", "OBJS.LST")
        self.assertEqual((done.returncode, done.stdout.splitlines()[-1:]), (0, [b"Comments: 164"]),
                         done.stderr)
        self.assertEqual(read(self.path("main.c")), read(os.path.join(EXPECTED, "demo_default", "main.c")))
        self.assertEqual(read(self.path("main.bak")), read(os.path.join(EXPECTED, "demo_default", "main.c")))

    def test_missing_files_end_the_run_with_their_message(self):
        os.remove(self.path("OBJS.LST"))
        done = self.kova("strings", "OBJS.LST")
        self.assertEqual(done.stdout, b"KOVA v1.00\n(E) Cannot access make listfile!\n"
                                      b"    OBJS.LST: No such file or directory\n")
        self.assertEqual(done.returncode, 2)
        os.remove(self.path("BBSUTL.C"))
        done = self.kova("strings", "OBJS.LST")
        self.assertEqual(done.stdout, b"KOVA v1.00\n(E) Cannot open BBSUTL.C\n"
                                      b"    BBSUTL.C: No such file or directory\n")
        self.assertEqual(done.returncode, 2)

    def test_a_mistyped_string_directory_stops_before_any_source(self):
        done = self.kova("nostrings", "OBJS.LST")
        self.assertEqual(done.returncode, 2)
        self.assertTrue(done.stdout.endswith(b"(E) No string file names found to process.\n"))
        self.assertEqual({name: read(self.path(name)) for name in self.originals}, self.originals)
        self.assertFalse(os.path.exists(self.path("main.bak")))

    def test_a_replaced_source_leaves_its_old_file_as_the_backup(self):
        before = os.stat(self.path("main.c"))
        write(self.path("menu.c"), read(os.path.join(EXPECTED, "demo_default", "menu.c")))
        menu_before = os.stat(self.path("menu.c"))
        done = self.kova("strings", "OBJS.LST")
        self.assertEqual(done.returncode, 0)
        backup = os.stat(self.path("main.bak"))
        self.assertEqual(backup.st_ino, before.st_ino)  # the old file itself, nothing copied
        self.assertEqual(backup.st_nlink, 1)
        self.assertEqual(read(self.path("main.bak")), self.originals["main.c"])
        # A source that stays as it is keeps its file: its backup is a copy of its own.
        self.assertEqual(os.stat(self.path("menu.c")).st_ino, menu_before.st_ino)
        self.assertNotEqual(os.stat(self.path("menu.bak")).st_ino, menu_before.st_ino)
        # A second run finds menu.bak equal to the backup it would make, and leaves it.
        menu_backup = os.stat(self.path("menu.bak"))
        time.sleep(0.02)
        self.kova("strings", "OBJS.LST")
        after = os.stat(self.path("menu.bak"))
        self.assertEqual((after.st_ino, after.st_mtime_ns), (menu_backup.st_ino, menu_backup.st_mtime_ns))
        self.assertEqual(read(self.path("main.bak")), read(os.path.join(EXPECTED, "demo_default", "main.c")))

    def test_large_sources_are_annotated_into_their_files_without_being_held_twice(self):
        # main.c and menu.c many times over: their annotated forms are the annotated files as
        # many times. One after the other, the smaller second: its storage is the first one's.
        big, expected = {}, {}
        for name, megabytes in (("main.c", 24), ("menu.c", 18)):
            copies = megabytes * 1024 * 1024 // len(self.originals[name]) + 1
            big[name] = self.originals[name] * copies
            expected[name] = read(os.path.join(EXPECTED, "demo_default", name)) * copies
        write(self.path("ONE.LST"), b"main.obj\nmenu.obj\n")
        largest = max(len(content) for content in big.values())
        for options in (["-B"], []):
            with self.subTest(options=options):
                for name, content in big.items():
                    write(self.path(name), content)
                # Started from a small process: a child forked from this one would count the
                # test's own memory in its peak.
                measured = subprocess.run(
                    [sys.executable, "-c", PEAK_OF_CHILD, *EMULATOR, KOVA, *options, "strings",
                     "ONE.LST"],
                    cwd=self.cwd, capture_output=True, text=True, check=True)
                status, peak_kib = map(int, measured.stdout.split())
                self.assertEqual(status, 0)
                for name in big:
                    self.assertEqual(read(self.path(name)), expected[name], name)
                # (A sanitizer's, valgrind's or wine's own memory would count too.)
                if not (os.environ.get("KOVA_UNDER_VALGRIND") or os.environ.get("KOVA_SANITIZED")
                        or EMULATOR):
                    self.assertLess(peak_kib * 1024, 1.3 * largest + (16 << 20))
                for name in big:
                    backup = self.path(name[:-2] + ".bak")
                    self.assertEqual(os.path.exists(backup), not options)
                    if not options:
                        self.assertEqual(read(backup), big[name])
                self.assertEqual(temporary_files(self.cwd), [])
        # Up to date: nothing is written.
        before = os.stat(self.path("main.c"))
        time.sleep(0.02)
        self.kova("-B", "strings", "ONE.LST")
        after = os.stat(self.path("main.c"))
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))

    def test_names_created_by_the_run_are_seen_by_later_sources(self):
        write(self.path("MAIN.c"), self.originals["main.c"])
        # With kept backups a backup made by the run is found case-blind by a later source.
        write(self.path("CASES.LST"), b"MAIN.c main.c\n")
        self.kova("strings", "CASES.LST")
        self.assertEqual(sorted(name for name in os.listdir(self.cwd) if name.lower() == "main.bak"),
                         ["MAIN.bak"])
        self.assertEqual(read(self.path("MAIN.bak")), self.originals["main.c"])

    @posix_only
    def test_backups_get_exactly_their_sources_permission_bits(self):
        for mode in (0o600, 0o640, 0o664, 0o444):
            with self.subTest(mode=oct(mode)):
                for name in ("main.bak", "menu.bak"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                write(self.path("menu.c"), self.originals["menu.c"])
                os.chmod(self.path("menu.c"), mode)
                write(self.path("ONE.LST"), b"menu.obj\n")
                # umask 022 would make a new file 0644: the backup must not be readable by others
                # when its source is not.
                self.kova("strings", "ONE.LST", preexec_fn=lambda: os.umask(0o022))
                self.assertEqual(stat.S_IMODE(os.stat(self.path("menu.bak")).st_mode), mode)
                os.chmod(self.path("menu.c"), 0o644)


class FaultTest(ProjectTest):
    """A break or a failed write at any moment leaves every source old or new, never partial, a
    kept backup complete, and no temporary file."""

    def setUp(self):
        super().setUp()
        line = b"    puts(get_stringx(0, 1)); show(MENU_MSG(2));\r\n"
        self.old = line * 120000  # about 6 MB
        write(self.path("main.c"), self.old)
        write(self.path("OBJS.LST"), b"main.obj\r\n")
        self.kova("strings", "OBJS.LST")
        self.new = read(self.path("main.c"))
        self.assertGreater(len(self.new), len(self.old))

    def reset(self):
        for name in ("main.c", "main.bak"):
            if os.path.exists(self.path(name)):
                os.remove(self.path(name))
        write(self.path("main.c"), self.old)

    def check_invariant(self, context):
        self.assertIn(read(self.path("main.c")), (self.old, self.new), context)
        if os.path.exists(self.path("main.bak")):
            self.assertEqual(read(self.path("main.bak")), self.old, context)
        self.assertEqual(temporary_files(self.cwd), [], context)

    @unittest.skipIf(os.environ.get("KOVA_UNDER_VALGRIND"), "valgrind holds every signal itself")
    @posix_only
    def test_a_break_at_any_moment(self):
        rng = random.Random(7)
        outcomes = set()
        for attempt in range(16):
            for signal_number in (signal.SIGINT, signal.SIGTERM):
                self.reset()
                process = subprocess.Popen([*EMULATOR, KOVA, *(["-B"] if attempt % 2 else []), "strings",
                                            "OBJS.LST"], cwd=self.cwd, stdout=subprocess.DEVNULL)
                wait_for_break_handler(process.pid, signal_number)
                time.sleep(rng.uniform(0.0, 0.25))
                process.send_signal(signal_number)
                status = process.wait(timeout=60)
                context = f"attempt {attempt}, signal {signal_number}"
                # Ended by the signal, or done before it came.
                self.assertIn(status, (-signal_number, 0), context)
                self.check_invariant(context)
                if status == 0:
                    self.assertEqual(read(self.path("main.c")), self.new, context)
                outcomes.add(read(self.path("main.c")) == self.new)
        self.assertIn(False, outcomes)  # some breaks landed before the source was replaced

    @posix_only
    def test_a_write_beyond_the_file_size_limit(self):
        limit = len(self.old) + 1000  # the backup fits, the new source does not

        def limited(ignore_signal):
            def prepare():
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignore_signal else signal.SIG_DFL)
            return prepare

        for ignore_signal in (True, False):
            for options in ([], ["-B"]):
                log = b"(E) Cannot write output file!\n    main.c: File too large\n"
                with self.subTest(ignore_signal=ignore_signal, options=options):
                    self.reset()
                    done = self.kova(*options, "strings", "OBJS.LST", preexec_fn=limited(ignore_signal))
                    self.assertEqual(done.returncode, 2)
                    self.assertEqual(done.stdout, b"KOVA v1.00\nProcessing: MAIN.C\n" + log)
                    self.assertEqual(read(self.path("main.c")), self.old)
                    self.check_invariant("file-size limit")
                    # Without kept backups the source was restored from its backup, which went.
                    self.assertEqual(os.path.exists(self.path("main.bak")), not options)

    @posix_only
    def test_a_backup_that_does_not_fit_keeps_the_old_one(self):
        self.reset()
        write(self.path("main.bak"), b"the previous backup")
        # A source with a second name cannot hand its file over as the backup: it is copied.
        os.link(self.path("main.c"), self.path("main_also.c"))
        limit = len(self.old) // 2

        def prepare():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        done = self.kova("strings", "OBJS.LST", preexec_fn=prepare)
        self.assertEqual(done.stdout, b"KOVA v1.00\nProcessing: MAIN.C\n(E) Cannot create backup file!\n"
                                      b"    main.bak: File too large\n")
        self.assertEqual(done.returncode, 2)
        self.assertEqual(read(self.path("main.bak")), b"the previous backup")
        self.assertEqual(read(self.path("main.c")), self.old)
        self.assertEqual(temporary_files(self.cwd), [])

def record_file(texts, length=161):
    """A string file without a header: records of `length` bytes, NUL-padded."""
    return b"".join(text.ljust(length, b"\0") for text in texts)


class DosEraTreeTest(unittest.TestCase):
    """A tree as a DOS-era project keeps it: upper-case names, CR LF and 0x1A endings, code page
    437 texts, aliases of which one ends another, listfile words in every form a make or a
    linker's response file writes them."""

    MAIN = (b"/* MAIN.C */\r\nvoid main(void)\r\n{\r\n    puts(get_stringx(0, 1));\r\n"
            b"    old_get_stringx(0, 2);\r\n    puts(MSG(2));\r\n    puts(MENU_MSG(1));\r\n}\r\n\x1a")
    MAIN_ANNOTATED = (b"/* MAIN.C */\r\nvoid main(void)\r\n{\r\n    puts(get_stringx(0, 1));\r\n"
                      b"  // KOVA (1): Welcome\r\n    old_get_stringx(0, 2);\r\n    puts(MSG(2));\r\n"
                      b"  // KOVA (2): Caf\x82\r\n    puts(MENU_MSG(1));\r\n  // KOVA (1): Files\r\n}\r\n\x1a")
    MENU = b"void menu(void)\n{\n    show(MENU_MSG(2));\n}\n"
    MENU_ANNOTATED = b"void menu(void)\n{\n    show(MENU_MSG(2));\n  // KOVA (2): Messages\n}\n"
    USER = b"void user(void)\n{\n\tget_stringx(1,1);\n}\n"
    USER_ANNOTATED = b"void user(void)\n{\n\tget_stringx(1,1);\n  // KOVA (1): Files\n}\n"

    def make_tree(self, root, listfile):
        os.makedirs(os.path.join(root, "STRINGS"))
        os.makedirs(os.path.join(root, "SRC"))
        write(os.path.join(root, "STRINGS", "MAIN.STR"), record_file([b"Welcome", b"Caf\x82"]))
        write(os.path.join(root, "STRINGS", "MENU.STR"), record_file([b"Files", b"Messages"]))
        write(os.path.join(root, "BBSUTL.C"),
              b'\tset_strings_fn(0, "MAIN.STR");\r\n\tset_strings_fn(1, "MENU.STR");\r\n')
        write(os.path.join(root, "KOVA.CFG"), b"0 MSG(\r\n1 MENU_MSG(\r\n")
        write(os.path.join(root, "MAIN.C"), self.MAIN)
        write(os.path.join(root, "MENU.C"), self.MENU)
        write(os.path.join(root, "SRC", "USER.C"), self.USER)
        write(os.path.join(root, "LIST"), listfile)

    def test_upper_case_names_and_every_form_of_word(self):
        main = ("MAIN.C", self.MAIN_ANNOTATED, self.MAIN)
        menu = ("MENU.C", self.MENU_ANNOTATED, self.MENU)
        user = (os.path.join("SRC", "USER.C"), self.USER_ANNOTATED, self.USER)
        # The listfile, each source it names with its backup's name (made from the word), and
        # the names the log shows.
        cases = [
            (b"OBJ\\MAIN.OBJ\r\nOBJ\\MENU.O\r\n\x1a", [(main, "MAIN.bak"), (menu, "MENU.bak")],
             [b"MAIN.C", b"MENU.C"]),
            (b"MAIN.C SRC\\USER.C", [(main, "MAIN.bak"), (user, "USER.bak")], [b"MAIN.C", b"SRC\\USER.C"]),
            (b"obj\\main.obj+obj\\menu.obj", [(main, "main.bak"), (menu, "menu.bak")], [b"MAIN.C", b"MENU.C"]),
            (b"obj\\main.obj,obj\\menu.obj\r\n", [(main, "main.bak"), (menu, "menu.bak")],
             [b"MAIN.C", b"MENU.C"]),
            (b"CMakeFiles/bbs.dir/menu.c.o build.objs/main.o", [(menu, "menu.bak"), (main, "main.bak")],
             [b"MENU.C", b"MAIN.C"]),
        ]
        for listfile, sources, shown in cases:
            with self.subTest(listfile=listfile), tempfile.TemporaryDirectory() as root:
                self.make_tree(root, listfile)
                done = subprocess.run([*EMULATOR, KOVA, "strings", "LIST"], cwd=root,
                                      capture_output=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stdout)
                annotations = sum(source[1].count(b"KOVA (") for source, _ in sources)
                self.assertEqual(done.stdout, b"KOVA v1.00\n" +
                                 b"".join(b"Processing: " + name + b"\n" for name in shown) +
                                 b"Comments: %d\n" % annotations)
                for (name, annotated, original), backup in sources:
                    self.assertEqual(read(os.path.join(root, name)), annotated, name)
                    self.assertEqual(read(os.path.join(root, backup)), original, backup)
                for name, _, original in {main, menu, user} - {source for source, _ in sources}:
                    self.assertEqual(read(os.path.join(root, name)), original, name)
                self.assertEqual(len([name for name in os.listdir(root) if name.lower().endswith(".bak")]),
                                 len(sources))


if __name__ == "__main__":
    unittest.main()
