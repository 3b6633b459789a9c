"""The POSIX build and the Windows build (under wine) annotate the same project into the same
bytes and write the same plain log: a generated project of a few hundred sources (LF and CR LF
line ends, stale annotations, aliases, calls of records that do not exist, a read-only source),
run with every combination of -B, -C, -Q and -F.

    both_builds_agree.py POSIX_KOVA WINDOWS_KOVA_EXE   (wine's loader from KOVA_EMULATOR)"""

import itertools
import os
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

NATIVE = os.path.abspath(sys.argv.pop(1))
WINDOWS = os.path.abspath(sys.argv.pop(1))
EMULATOR = [os.environ.get("KOVA_EMULATOR", "/usr/lib/wine/wine64")]
SOURCES = 300


ENDINGS = ["", " */ end", " line\\", " caf\x82", " tab\there"]


def string_file(slot, rng):
    texts = [f"Text {n} of file {slot}" + rng.choice(ENDINGS) for n in range(1, 61)]
    if slot % 2:
        return b"\xff\xff\x40" + b"".join(t.encode("latin-1")[:64].ljust(64, b"\0") for t in texts)
    return b"".join(t.encode("latin-1")[:161].ljust(161, b"\0") for t in texts)


def source(index, rng):
    lines = [f"/* Module {index}. */", "#include <stdio.h>", ""]
    for _ in range(rng.randint(20, 60)):
        kind = rng.random()
        if kind < 0.2:
            lines.append(f"    puts(get_stringx({rng.randrange(4)}, {rng.randint(0, 70)}));")
            if rng.random() < 0.3:
                lines.append(f"  // KOVA ({rng.randint(1, 9)}): stale")
        elif kind < 0.3:
            lines.append(f"    show(MSG({rng.randint(1, 60)}));")
        elif kind < 0.35:
            lines += ["    /* a comment", "       get_stringx(0, 1) */"]
        else:
            lines.append(f"    value = compute({rng.randrange(100)});")
    end = "\r\n" if index % 3 == 0 else "\n"
    return (end.join(lines) + end).encode()


def make_project(root):
    rng = random.Random(11)
    os.makedirs(os.path.join(root, "strings"))
    for slot in range(4):
        with open(os.path.join(root, "strings", f"TEXT{slot}.STR"), "wb") as out:
            out.write(string_file(slot, rng))
    with open(os.path.join(root, "BBSUTL.C"), "w") as out:
        out.writelines(f'    set_strings_fn({slot}, "TEXT{slot}.STR");\n' for slot in range(4))
    with open(os.path.join(root, "KOVA.CFG"), "w") as out:
        out.write("2 MSG(\n")
    with open(os.path.join(root, "LIST"), "w") as out:
        out.writelines(f"obj\\mod{index:03d}.obj\n" for index in range(SOURCES))
    for index in range(SOURCES):
        with open(os.path.join(root, f"mod{index:03d}.c"), "wb") as out:
            out.write(source(index, rng))
    # The last source is read-only: its error ends the run after every other source is done.
    os.chmod(os.path.join(root, f"mod{SOURCES - 1:03d}.c"), 0o444)


def tree(root):
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


class BothBuildsAgree(unittest.TestCase):
    def test_the_same_trees_and_the_same_log_for_every_option_combination(self):
        with tempfile.TemporaryDirectory() as scratch:
            project = os.path.join(scratch, "project")
            make_project(project)
            for count in range(5):
                for options in itertools.combinations(["-B", "-C", "-Q", "-F"], count):
                    with self.subTest(options=options):
                        results = []
                        for command in ([NATIVE], [*EMULATOR, WINDOWS]):
                            copy = os.path.join(scratch, "copy")
                            shutil.copytree(project, copy)
                            done = subprocess.run([*command, *options, "strings", "LIST"],
                                                  cwd=copy, capture_output=True, timeout=300)
                            results.append((done.returncode, done.stdout, tree(copy)))
                            for directory, _, names in os.walk(copy):
                                for name in names:
                                    os.chmod(os.path.join(directory, name), stat.S_IWUSR | stat.S_IRUSR)
                            shutil.rmtree(copy)
                        (native_status, native_log, native_tree), (status, log, files) = results
                        self.assertEqual(status, native_status)
                        self.assertEqual(log, native_log)
                        self.assertEqual(sorted(files), sorted(native_tree))
                        for name, content in native_tree.items():
                            self.assertEqual(files[name], content, name)


if __name__ == "__main__":
    unittest.main()
