"""A user's files are not ours: the real binary against links and owners it must not follow or
give away, other programs that write while it runs, other runs in the same tree, runs killed
half-way, and inputs that would make it hang or exhaust memory."""

import fcntl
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
EXAMPLE = os.path.join(HERE, "..", "examples", "demo")
EXPECTED = os.path.join(HERE, "fixtures", "demo_default")
AS_ROOT = os.geteuid() == 0
root_only = unittest.skipUnless(AS_ROOT, "needs root, to act as another user too")
NOBODY = 65534
SANITIZED = bool(os.environ.get("KOVA_SANITIZED"))

# A source of the example's kind: calls of both string files and of the alias.
SOURCE_LINE = b"    puts(get_stringx(0, 1)); show(MENU_MSG(2));\n"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def temporary_files(directory):
    return [name for name in os.listdir(directory) if name.startswith(".kova-")]


def peak_of(command, cwd, limits=()):
    """Runs `command`; its exit status, stdout and peak resident memory in MiB."""
    def apply_limits():
        for which, value in limits:
            resource.setrlimit(which, (value, value))
    child = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             preexec_fn=apply_limits)
    with child.stdout:
        out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, out, usage.ru_maxrss / 1024


class Project(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        os.chmod(self.scratch.name, 0o755)
        self.cwd = os.path.join(self.scratch.name, "project")
        shutil.copytree(EXAMPLE, self.cwd)
        self.old_main = read(self.path("main.c"))
        self.new_main = read(os.path.join(EXPECTED, "main.c"))

    def tearDown(self):
        for root, dirs, files in os.walk(self.scratch.name):
            for name in dirs + files:
                path = os.path.join(root, name)
                if not os.path.islink(path):
                    os.chmod(path, 0o755)
        self.scratch.cleanup()

    def path(self, name):
        return os.path.join(self.cwd, name)

    def kova(self, *arguments, as_user=None, limits=(), **options):
        def become():
            for which, value in limits:
                resource.setrlimit(which, (value, value))
            if as_user is not None:
                os.setgid(as_user)
                os.setuid(as_user)
        return subprocess.run([KOVA, *arguments], cwd=self.cwd, capture_output=True, timeout=120,
                              preexec_fn=become, **options)

    def make_sources(self, count, lines=20):
        names = []
        for n in range(count):
            write(self.path(f"s{n}.c"), SOURCE_LINE * (lines + n % 7))
            names.append(f"s{n}.c")
        write(self.path("L"), " ".join(names).encode() + b"\n")
        return names


class OwnersAndLinksTest(Project):
    """No file outside KOVA's own names is written, given away or followed into."""

    @root_only
    def test_a_link_at_a_backups_name_is_replaced_never_followed(self):
        victim = os.path.join(self.scratch.name, "victim")
        for source in (self.new_main, self.old_main):  # backed up by a copy, then by the old file
            with self.subTest(up_to_date=source == self.new_main):
                write(victim, b"not yours")
                os.chmod(victim, 0o600)
                write(self.path("main.c"), source)
                if os.path.lexists(self.path("main.bak")):
                    os.remove(self.path("main.bak"))
                os.symlink(victim, self.path("main.bak"))
                done = self.kova("strings", "OBJS.LST")
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertEqual(read(victim), b"not yours")
                self.assertEqual((os.stat(victim).st_uid, stat.S_IMODE(os.stat(victim).st_mode)),
                                 (0, 0o600))
                self.assertFalse(os.path.islink(self.path("main.bak")))
                self.assertEqual(read(self.path("main.bak")), source)

    def test_a_closed_standard_output_never_becomes_a_file(self):
        done = subprocess.run(["sh", "-c", 'exec "$0" -B strings OBJS.LST >&-', KOVA],
                              cwd=self.cwd, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(read(self.path("main.c")), self.new_main)
        self.assertEqual(read(self.path("menu.c")), read(os.path.join(EXPECTED, "menu.c")))

    @root_only
    def test_owner_group_set_id_bits_and_extended_attributes_are_kept(self):
        has_acl = shutil.which("setfacl") is not None
        rows = [
            # (name, owner, group, mode, access control entry)
            ("another user's set-group-id source", NOBODY, NOBODY, 0o2755, None),
            ("another user's set-user-id source", NOBODY, 0, 0o4755, None),
            ("a private source", 0, 1, 0o640, None),
        ]
        if has_acl:
            rows.append(("a source with an access control list", 0, 0, 0o640, "u:nobody:rw"))
        # A directory whose new files take its group: the rewrite must not.
        os.chown(self.cwd, 0, 1)
        os.chmod(self.cwd, 0o2775)
        for name, owner, group, mode, entry in rows:
            with self.subTest(name):
                for file in ("main.c", "main.bak"):
                    if os.path.lexists(self.path(file)):
                        os.remove(self.path(file))
                write(self.path("main.c"), self.old_main)
                os.chown(self.path("main.c"), owner, group)
                os.chmod(self.path("main.c"), mode)
                os.setxattr(self.path("main.c"), "user.origin", b"editor")
                if entry:
                    subprocess.run(["setfacl", "-m", entry, self.path("main.c")], check=True)
                    mode = stat.S_IMODE(os.stat(self.path("main.c")).st_mode)  # the mask's bits
                acl_before = self.acl("main.c") if has_acl else None
                done = self.kova("strings", "OBJS.LST")
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertEqual(read(self.path("main.c")), self.new_main)
                for file in ("main.c", "main.bak"):  # the backup is the old file itself
                    status = os.stat(self.path(file))
                    self.assertEqual((status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)),
                                     (owner, group, mode), file)
                    self.assertEqual(os.getxattr(self.path(file), "user.origin"), b"editor")
                    if has_acl:
                        self.assertEqual(self.acl(file), acl_before, file)
                # A backup made as a copy (the source is up to date) gets the same.
                os.remove(self.path("main.bak"))
                self.assertEqual(self.kova("strings", "OBJS.LST").returncode, 0)
                status = os.stat(self.path("main.bak"))
                self.assertEqual((status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)),
                                 (owner, group, mode))
                if has_acl:
                    self.assertEqual(self.acl("main.bak"), acl_before)

    def acl(self, name):
        lines = subprocess.run(["getfacl", "-cp", self.path(name)], capture_output=True,
                               check=True).stdout.decode().splitlines()
        return sorted(line for line in lines if line and not line.startswith("#"))

    @root_only
    def test_a_source_whose_owner_cannot_be_kept_is_not_replaced(self):
        os.chmod(self.cwd, 0o777)
        os.chmod(self.path("main.c"), 0o666)  # root's, writable by all
        before = os.stat(self.path("main.c"))
        done = self.kova("-B", "strings", "OBJS.LST", as_user=NOBODY)
        self.assertEqual(done.returncode, 2, done.stdout)
        self.assertTrue(done.stdout.endswith(b"(E) Cannot create output file!\n"
                                             b"    main.c: Operation not permitted\n"), done.stdout)
        after = os.stat(self.path("main.c"))
        self.assertEqual((after.st_ino, after.st_mtime_ns, after.st_uid),
                         (before.st_ino, before.st_mtime_ns, 0))
        self.assertEqual(temporary_files(self.cwd), [])


class WithoutKeptBackupsTest(Project):
    """With -B no file of a backup's name is made, replaced or removed."""

    def test_an_editors_backup_stays_and_none_is_made(self):
        for source in (self.new_main, self.old_main):
            with self.subTest(up_to_date=source == self.new_main):
                write(self.path("main.c"), source)
                write(self.path("MAIN.BAK"), b"the editor's backup")
                done = self.kova("-B", "strings", "OBJS.LST")
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertEqual(read(self.path("MAIN.BAK")), b"the editor's backup")
                self.assertEqual(sorted(n for n in os.listdir(self.cwd) if n.lower().endswith(".bak")),
                                 ["MAIN.BAK"])

    def test_a_failed_write_leaves_the_source_untouched(self):
        big = SOURCE_LINE * 120  # 5,640 bytes: its annotated form does not fit under 5 KiB
        write(self.path("main.c"), big)
        before = os.stat(self.path("main.c"))
        time.sleep(0.02)
        for limit in (5120, 4096):
            with self.subTest(limit=limit):
                done = self.kova("-B", "strings", "OBJS.LST",
                                 limits=[(resource.RLIMIT_FSIZE, limit)])
                self.assertEqual(done.returncode, 2)
                self.assertIn(b"(E) Cannot write output file!\n", done.stdout)
                self.assertNotIn(b"restore", done.stdout)
                after = os.stat(self.path("main.c"))
                self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
                self.assertEqual(read(self.path("main.c")), big)
                self.assertFalse(os.path.exists(self.path("main.bak")))
                self.assertEqual(temporary_files(self.cwd), [])


class OtherProgramsAtWorkTest(Project):
    """Edits saved while a run goes on, other runs in the same tree, runs killed half-way."""

    def test_an_edit_saved_during_a_run_is_never_lost(self):
        names = self.make_sources(1500, lines=8)
        originals = {name: read(self.path(name)) for name in names}
        rounds = 4 if SANITIZED else 12
        changed_warnings = 0
        edits_during_runs = 0
        for round_number in range(rounds):
            for name in names:
                write(self.path(name), originals[name])
            options = ["-B"] if round_number % 2 == 0 else []
            run = subprocess.Popen([KOVA, *options, "strings", "L"], cwd=self.cwd,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            time.sleep(random.uniform(0.0, 0.15))
            edited = random.sample(names, 5)
            edits_during_runs += run.poll() is None
            for name in edited:
                # An editor that writes in place, and one that saves a new file over the old.
                if random.random() < 0.5:
                    with open(self.path(name), "ab") as f:
                        f.write(b"/* my edit */\n")
                else:
                    content = read(self.path(name)) + b"/* my edit */\n"
                    write(self.path(name + ".new"), content)
                    os.replace(self.path(name + ".new"), self.path(name))
            out, _ = run.communicate(timeout=120)
            self.assertEqual(run.returncode, 0, out[-500:])
            changed_warnings += out.count(b"(W) Source changed during the run - not rewritten!")
            for name in edited:
                self.assertIn(b"/* my edit */\n", read(self.path(name)), f"round {round_number}: {name}")
            self.assertEqual(temporary_files(self.cwd), [])
        # The edits land while the run is at work (how many of them find their source still to
        # be written, and so left for them, depends on the timing).
        self.assertGreater(edits_during_runs, 0)
        print(f"\n  {changed_warnings} sources left as an edit made them", file=sys.stderr)

    def runs_at_once(self, mixes):
        names = self.make_sources(100)
        originals = {name: read(self.path(name)) for name in names}
        reference = os.path.join(self.scratch.name, "reference")
        shutil.copytree(self.cwd, reference)
        subprocess.run([KOVA, "-B", "strings", "L"], cwd=reference, check=True, capture_output=True)
        annotated = {name: read(os.path.join(reference, name)) for name in names}
        for mix in mixes:
            with self.subTest(mix=mix):
                for name in names:
                    write(self.path(name), originals[name])
                    if os.path.exists(self.path(name[:-2] + ".bak")):
                        os.remove(self.path(name[:-2] + ".bak"))
                # Each run's output goes to a file: a run that waits for another must not keep
                # that one waiting on a full pipe.
                logs = [tempfile.TemporaryFile() for _ in mix]
                runs = [subprocess.Popen([KOVA, *options, "strings", "L"], cwd=self.cwd,
                                         stdout=log, stderr=subprocess.DEVNULL)
                        for options, log in zip(mix, logs)]
                for options, run, log in zip(mix, runs, logs):
                    run.wait(timeout=120)
                    log.seek(0)
                    out = log.read()
                    log.close()
                    allowed = (0, 1) if "--check" in options else (0,)
                    self.assertIn(run.returncode, allowed, (options, out[-300:]))
                self.assertEqual(temporary_files(self.cwd), [])
                for name in names:
                    self.assertEqual(read(self.path(name)), annotated[name], name)
                    backup = self.path(name[:-2] + ".bak")
                    if os.path.exists(backup):
                        self.assertIn(read(backup), (originals[name], annotated[name]), backup)

    def test_two_runs_at_once(self):
        kinds = [["-B"], [], ["--check"]]
        self.runs_at_once([[a, b] for a in kinds for b in kinds if a != ["--check"] or b != ["--check"]])

    def test_five_runs_at_once(self):
        self.runs_at_once([[["-B"]] * 5, [[]] * 5, [["-B"], [], ["--check"], ["-B"], []],
                           [[], ["--check"], ["--check"], ["-B"], ["-B"]]])

    def test_a_second_run_waits_and_says_so_once(self):
        holder = os.open(self.cwd, os.O_RDONLY)
        fcntl.flock(holder, fcntl.LOCK_EX)
        run = subprocess.Popen([KOVA, "-B", "strings", "OBJS.LST"], cwd=self.cwd,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        self.assertIsNone(run.poll())  # waiting
        self.assertEqual(read(self.path("main.c")), self.old_main)
        fcntl.flock(holder, fcntl.LOCK_UN)
        os.close(holder)
        out, _ = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(out.count(b"Waiting for another KOVA run in this directory...\n"), 1)
        self.assertEqual(read(self.path("main.c")), self.new_main)

    def test_what_a_killed_run_left_is_removed_by_the_next(self):
        names = self.make_sources(300, lines=200)
        originals = {name: read(self.path(name)) for name in names}
        left = 0
        for attempt in range(10):
            run = subprocess.Popen([KOVA, "-B" if attempt % 2 else "-Q", "strings", "L"],
                                   cwd=self.cwd, stdout=subprocess.DEVNULL)
            time.sleep(random.uniform(0.005, 0.08))
            run.send_signal(signal.SIGKILL)
            run.wait()
            left += len(temporary_files(self.cwd))
        # Another program's file that merely looks like ours, and one of a run still alive.
        write(self.path(".kova-notes"), b"the user's")
        alive = f".kova-{os.getpid()}-abcdef"
        write(self.path(alive), b"in use")
        done = self.kova("-B", "strings", "L")
        self.assertEqual(done.returncode, 0)
        # What stays is the user's file, the live run's, and (rarely, on a busy machine) files of
        # a killed run whose process id another process has taken since: those count as alive.
        def owner_alive(name):
            try:
                os.kill(int(name.split("-")[1]), 0)
                return True
            except (ValueError, IndexError, ProcessLookupError):
                return False
            except PermissionError:
                return True
        left_now = [name for name in temporary_files(self.cwd) if name not in (".kova-notes", alive)]
        self.assertIn(".kova-notes", temporary_files(self.cwd))
        self.assertIn(alive, temporary_files(self.cwd))
        self.assertEqual([name for name in left_now if not owner_alive(name)], [])
        for name in names:
            content = read(self.path(name))
            self.assertTrue(content.startswith(originals[name][:len(SOURCE_LINE)]), name)
        # A run that has nothing to write clears them too (all sources up to date now).
        gone_pid = subprocess.Popen(["true"])
        gone_pid.wait()
        dead = f".kova-{gone_pid.pid}-zzzzzz"
        write(self.path(dead), b"left by a killed run")
        self.assertEqual(self.kova("-B", "strings", "L").returncode, 0)
        self.assertNotIn(dead, temporary_files(self.cwd))
        print(f"\n  {left} temporary files left by 10 kills were removed", file=sys.stderr)


class CostlyInputsTest(Project):
    """Every input costs time and memory in proportion to what is needed."""

    def test_what_is_not_a_regular_file_is_refused_without_waiting(self):
        rows = [
            # (what is replaced, how, the message expected in the log)
            ("main.c", "fifo", b"(E) Cannot create backup file!\n    main.c: Not a regular file\n"),
            ("BBSUTL.C", "fifo", b"(E) Cannot open BBSUTL.C\n    BBSUTL.C: Not a regular file\n"),
            ("KOVA.CFG", "fifo", b"(W) Cannot open KOVA.CFG\n"),
            ("strings/MAIN.STR", "fifo", b"(W) Cannot access string file 0 (MAIN.STR) - Not Processing!\n"),
            ("strings/MAIN.STR", "/dev/zero", b"(W) Cannot access string file 0 (MAIN.STR) - Not Processing!\n"),
            ("main.c", "directory", b"(E) Cannot create backup file!\n    main.c: Is a directory\n"),
        ]
        for name, kind, message in rows:
            for options in (["-B"], ["--check"]):
                with self.subTest(name=name, kind=kind, options=options):
                    saved = read(self.path(name))
                    os.remove(self.path(name))
                    if kind == "fifo":
                        os.mkfifo(self.path(name))
                    elif kind == "directory":
                        os.mkdir(self.path(name))
                    else:
                        os.symlink(kind, self.path(name))
                    try:
                        done = self.kova(*options, "strings", "OBJS.LST")
                    finally:
                        (os.rmdir if kind == "directory" else os.remove)(self.path(name))
                        write(self.path(name), saved)
                    self.assertIn(message, done.stdout)
                    self.assertIn(done.returncode, (0, 1, 2))
                    self.assertNotEqual(done.returncode, -signal.SIGABRT)

    def test_a_huge_string_file_costs_little_memory(self):
        path = self.path("strings/MAIN.STR")
        with open(path, "r+b") as f:
            f.truncate(20 << 30)  # sparse: 20 GB that take no disk
        status, out, peak = peak_of([KOVA, "-B", "strings", "OBJS.LST"], self.cwd)
        self.assertEqual(status, 0, out)
        if not SANITIZED:
            self.assertLess(peak, 64, "MiB")

    def test_a_huge_listfile_word_is_an_error_not_an_abort(self):
        write(self.path("L"), b"x" * (64 << 20) + b".obj main.obj\n")
        status, out, _ = peak_of([KOVA, "-B", "strings", "L"], self.cwd)
        self.assertEqual(status, 2)
        self.assertIn(b"(E) Cannot create backup file!\n", out)
        self.assertIn(b": File name too long\n", out)
        self.assertLess(len(out), 4096)

    def test_lines_of_many_calls_cost_their_length(self):
        # Unclosed calls, aliases, and calls that each name a string that is not there.
        write(self.path("KOVA.CFG"), b"1 MSG(\n")
        for size in (1 << 20, 16 << 20):
            for unit in (b"get_stringx(0, ", b"MSG(", b"get_stringx(0, 1 ", b"get_stringx(0, 999) ",
                         b"get_stringx(7, 1) "):
                with self.subTest(size=size, unit=unit):
                    write(self.path("main.c"), b"  " + unit * (size // len(unit)) + b"\n")
                    status, out, peak = peak_of([KOVA, "--check", "strings", "OBJS.LST"], self.cwd)
                    self.assertIn(status, (0, 1), out[-300:])
                    if not SANITIZED:
                        # In proportion to the line: each call that names no string is kept
                        # with its reference (a few dozen bytes) for the check's report.
                        self.assertLess(peak, 40 + 12 * size / (1 << 20), "MiB")

    def test_read_ahead_holds_a_bounded_amount(self):
        count, size = 24, 15 << 20
        line = SOURCE_LINE
        body = line * (size // len(line))
        for n in range(count):
            write(self.path(f"big{n}.c"), body)
        write(self.path("L"), " ".join(f"big{n}.c" for n in range(count)).encode())
        for options in (["-B"], ["--check"]):
            with self.subTest(options=options):
                status, out, peak = peak_of([KOVA, *options, "strings", "L"], self.cwd)
                self.assertIn(status, (0, 1), out[-300:])
                if not SANITIZED:
                    # Each of these sources holds 15 MiB and its annotation up to 75 MiB more
                    # (two calls a line): the one the walk is at, one read ahead within the
                    # bound of 64 MiB and one being read, never the 24 of them at once.
                    self.assertLess(peak, 64 + 3 * 75, "MiB")

    def test_a_low_open_file_limit_is_enough(self):
        names = self.make_sources(300)
        done = self.kova("strings", "L", limits=[(resource.RLIMIT_NOFILE, 32)])
        self.assertEqual(done.returncode, 0, done.stdout[-300:])
        for name in names:
            self.assertIn(b"KOVA", read(self.path(name)))
            self.assertTrue(os.path.exists(self.path(name[:-2] + ".bak")))


if __name__ == "__main__":
    unittest.main()
