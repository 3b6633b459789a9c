"""Breaks aimed at the riskiest moments of a real run: the moment the first temporary file
appears, and (without kept backups) the moment the first backup appears, in runs of a dozen
sources read ahead on worker threads. Each break must leave no temporary file, every source
with its old or its new content, every kept backup complete, and end kova by its signal."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

KOVA = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/kova"
BREAK_ON_CREATE = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/tests/break_on_create"
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "demo")
RUNS = int(os.environ.get("KOVA_BREAK_RUNS", "200"))
SOURCES = 12
# Small sources behind them, so that the first batch's backups go into place while the run still
# has a batch to do: a break aimed at them lands in the middle of the run, not as it ends.
FILLERS = 150
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class BreakAtTheFirstFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.template = os.path.join(cls.scratch.name, "template")
        shutil.copytree(EXAMPLE, cls.template)
        cls.old = {}
        for n in range(SOURCES):
            name = f"s{n}.c"
            body = b"    puts(get_stringx(0, 1)); show(MENU_MSG(2));\n" * (2000 + 500 * n)
            cls.old[name] = body
            with open(os.path.join(cls.template, name), "wb") as f:
                f.write(body)
        for n in range(FILLERS):
            with open(os.path.join(cls.template, f"f{n}.c"), "wb") as f:
                f.write(b"    puts(get_stringx(0, 1));\n" * 20)
        with open(os.path.join(cls.template, "OBJS.LST"), "w") as f:
            f.write(" ".join([f"s{n}.obj" for n in range(SOURCES)] +
                             [f"f{n}.obj" for n in range(FILLERS)]) + "\n")
        # The annotated content of every source, from a run without a break.
        done = os.path.join(cls.scratch.name, "done")
        shutil.copytree(cls.template, done)
        subprocess.run([KOVA, "-B", "strings", "OBJS.LST"], cwd=done, check=True,
                       capture_output=True, timeout=60)
        cls.new = {name: read(os.path.join(done, name)) for name in cls.old}
        assert all(cls.new[name] != cls.old[name] for name in cls.old)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def break_runs(self, options, prefix, suffix):
        outcomes = {}
        for run in range(RUNS):
            signal_number = SIGNALS[run % len(SIGNALS)]
            project = os.path.join(self.scratch.name, "run")
            shutil.rmtree(project, ignore_errors=True)
            shutil.copytree(self.template, project)
            done = subprocess.run([BREAK_ON_CREATE, project, str(int(signal_number)), prefix, suffix,
                                   KOVA, *options, "strings", "OBJS.LST"],
                                  cwd=project, capture_output=True, timeout=60)
            context = f"run {run}, {options}, signal {int(signal_number)}"
            outcome = done.stdout.decode().strip().splitlines()[-1]
            self.assertEqual(outcome, f"signal {int(signal_number)}", context)
            names = os.listdir(project)
            self.assertEqual([name for name in names if name.startswith(".kova-")], [], context)
            for name in self.old:
                content = read(os.path.join(project, name))
                self.assertIn(content, (self.old[name], self.new[name]), f"{context}: {name}")
                backup = os.path.join(project, name[:-2] + ".bak")
                if os.path.exists(backup):
                    self.assertEqual(read(backup), self.old[name], f"{context}: {name[:-2]}.bak")
                outcomes[content == self.new[name]] = True
        return outcomes

    def test_a_break_when_the_first_temporary_file_appears(self):
        self.break_runs([], ".kova-", "")

    def test_without_kept_backups_a_break_when_the_first_temporary_file_appears(self):
        self.break_runs(["-B"], ".kova-", "")

    def test_a_break_when_the_first_backup_moves_into_place(self):
        self.break_runs([], "", ".bak")


if __name__ == "__main__":
    unittest.main()
