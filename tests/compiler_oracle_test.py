"""The compiler sees the same program: real C code from the machine, annotated with hostile string
texts under every option combination, preprocesses to the same tokens as the original.

The C code is found at test time (the system's headers and example sources) and never copied into
the project. Slot 0 is aliased to "(", slot 1 to "[" and slot 2 to "= ", so that calls such as
foo(3, x), buf[16] and x = 5 call for records and many real lines get annotations."""

import concurrent.futures
import glob
import itertools
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/tests/annotate_tool"
MAX_FILES = int(os.environ.get("KOVA_ORACLE_FILES", "80"))

HOSTILE_TEXTS = [
    b"ends in a backslash \\",
    b"ends in a trigraph ??/",
    b"holds */ a close",
    b"holds /* an open",
    b"line\nfeed inside",
    b"end of text \x1a inside",
    b"carriage\rreturn",
    b"",
    b"backslash then blanks \\ \t ",
    b"*/ and a backslash \\",
    b"// a line comment",
    b"tab\tinside",
    b"\r\n\r\n",
    b"a star at the end *",
    b"\"a quote",
    b"'an apostrophe",
    b"??/ \\",
    b"/",
    b"*",
    b"plain text",
]
RECORDS = 600

INCLUDE_LINE = re.compile(rb"^[ \t]*#[ \t]*include.*$", re.MULTILINE)


def string_file():
    records = b""
    for n in range(RECORDS):
        records += HOSTILE_TEXTS[n % len(HOSTILE_TEXTS)].ljust(161, b"\0")[:161]
    return records


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def corpus():
    """Our own tricky shapes first, then headers and example sources, taken in turns."""
    headers = sorted(glob.glob("/usr/include/*.h"))
    examples = sorted(glob.glob("/usr/share/doc/**/*.c", recursive=True))
    mixed = [path for pair in itertools.zip_longest(headers, examples) for path in pair if path]
    ours = sorted(glob.glob(os.path.join(FIXTURES, "oracle_*.c")))
    return ours + [path for path in mixed if os.path.isfile(path)][:MAX_FILES]


HAND_WRITTEN_LINES = [
    b"  // KOVA (1): hand-written, holds its */\n",  # inside a comment: closes it
    b"  // KOVA (2): ends in a backslash \\\n",
    b"  /* KOVA (3): a block that closes */ int kova_after_it;\n",
    b"\t// KOVA (4): a lone\rCR ends it; int kova_behind_the_cr;\n",
    b"  // KOVA (5): with CR LF\r\n",
    b"  /* KOVA (6): whole */  \n",
    b"  // KOVA (7): ends in a trigraph ?\?/\n",
]


def hostile_variant(source, seed):
    """The source with hostile bytes: mixed line ends (CR LF, and lone CRs, which compilers take
    for line ends), lone CRs inside lines of code and comments, and hand-written lines of the
    annotation shape where dropping them would change the program: inside block comments,
    behind continued lines, and ending in continuations themselves."""
    rng = random.Random(seed)
    lines = source.split(b"\n")
    out = []
    for number, line in enumerate(lines):
        last = number + 1 == len(lines)
        if not last and rng.random() < 0.05 and b"\\" not in line[-2:]:
            # A lone CR inside the line, where a compiler ends it: only between tokens that may
            # stand on lines of their own, so that the original still compiles.
            if line.lstrip().startswith(b"//") or line.strip() == b"":
                line = line + b"\r" + rng.choice([b"", b"  ", b"/* c */"])
        out.append(line)
        if last:
            break
        end = rng.choices([b"\n", b"\r\n", b"\r"], weights=[6, 3, 1])[0]
        if line.endswith(b"\\") and end == b"\r":
            end = b"\r\n"
        out.append(end)
        inside_comment = line.count(b"/*") > line.count(b"*/")
        if line.endswith(b"\\") or inside_comment or rng.random() < 0.03:
            if rng.random() < 0.5:
                out.append(rng.choice(HAND_WRITTEN_LINES))
    return b"".join(out)


def tokens(source):
    """The preprocessed tokens, with #include lines and __LINE__ neutralised."""
    source = INCLUDE_LINE.sub(b"", source).replace(b"__LINE__", b"0")
    done = subprocess.run(["gcc", "-E", "-P", "-trigraphs", "-w", "-x", "c", "-"], input=source,
                          capture_output=True, timeout=60)
    return done.stdout.split() if done.returncode == 0 else None


class CompilerOracleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("gcc") is None:
            raise unittest.SkipTest("gcc is not installed")
        cls.directory = tempfile.TemporaryDirectory()
        cls.root = cls.directory.name
        os.mkdir(os.path.join(cls.root, "strings"))
        with open(os.path.join(cls.root, "strings", "hostile.str"), "wb") as out:
            out.write(string_file())
        with open(os.path.join(cls.root, "BBSUTL.C"), "w") as out:
            for slot in range(3):
                out.write(f'set_strings_fn({slot}, "HOSTILE.STR");\n')
        with open(os.path.join(cls.root, "KOVA.CFG"), "w") as out:
            out.write("0 (\n1 [\n2 = \n")
        cls.files = corpus()
        if not cls.files:
            raise unittest.SkipTest("no C sources found on this machine")

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def annotate(self, options, source, name):
        input_path = os.path.join(self.root, name + ".in")
        output_path = os.path.join(self.root, name + ".out")
        with open(input_path, "wb") as out:
            out.write(source)
        subprocess.run([TOOL, *options, "STRINGS", input_path, output_path], cwd=self.root,
                       check=True, capture_output=True, timeout=60)
        with open(output_path, "rb") as annotated:
            return annotated.read()

    def check_file(self, index, path, options, hostile):
        with open(path, "rb") as original_file:
            original = original_file.read()
        if hostile:
            original = hostile_variant(original, index)
            path += " (hostile bytes)"
        expected = tokens(original)
        if expected is None:
            return None  # the original itself does not preprocess here
        name = f"{index}{''.join(options)}{'h' if hostile else ''}"
        once = self.annotate(options, original, name)
        problems = []
        if tokens(once) != expected:
            problems.append(f"{path} {options}: the tokens changed")
        if self.annotate(options, once, name + "again") != once:
            problems.append(f"{path} {options}: a second run changed the file")
        return problems, once.count(b" KOVA (")

    def test_annotations_never_change_the_preprocessed_program(self):
        combinations = [list(c) for n in range(4) for c in itertools.combinations(["-C", "-Q", "-F"], n)]
        jobs = [(i, path, options, hostile) for i, path in enumerate(self.files)
                for options in combinations for hostile in (False, True)]
        problems, annotations, checked = [], 0, 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            for result in pool.map(lambda job: self.check_file(*job), jobs):
                if result is not None:
                    problems += result[0]
                    annotations += result[1]
                    checked += 1
        print(f"{checked} annotated files checked, {annotations} annotation lines", file=sys.stderr)
        self.assertGreater(checked, 40)
        self.assertGreater(annotations, 1000)
        self.assertEqual(problems, [])

    def test_sources_without_calls_are_unchanged(self):
        bbsutl = os.path.join(self.root, "BBSUTL.C")
        config = os.path.join(self.root, "KOVA.CFG")
        os.rename(config, config + ".off")
        try:
            for index, path in enumerate(self.files[:20]):
                with open(path, "rb") as original_file:
                    original = original_file.read()
                self.assertEqual(self.annotate([], original, f"plain{index}"), original, path)
        finally:
            os.rename(config + ".off", config)
        self.assertTrue(os.path.exists(bbsutl))


if __name__ == "__main__":
    unittest.main()
