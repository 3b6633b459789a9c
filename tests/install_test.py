"""What `cmake --install` puts where, and the Debian package that CPack makes: its contents,
its control fields, and an install and removal with dpkg in a scratch root.

    install_test.py BUILD_DIRECTORY"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1))
INSTALLED = ["bin/kova", "share/bash-completion/completions/kova", "share/doc/kova/changelog.gz",
             "share/doc/kova/copyright", "share/man/man1/kova.1.gz"]
MANUAL = INSTALLED[4]


def run(*command, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, **options)


class InstallTest(unittest.TestCase):
    def test_the_install_tree_holds_the_program_its_manual_and_its_completion(self):
        with tempfile.TemporaryDirectory() as prefix:
            run("cmake", "--install", BUILD, "--prefix", prefix)
            found = sorted(os.path.relpath(os.path.join(root, name), prefix)
                           for root, _, names in os.walk(prefix) for name in names)
            self.assertEqual(found, INSTALLED)
            self.assertEqual(run(os.path.join(prefix, "bin", "kova"), "--version").stdout,
                             "KOVA 1.00\n")
            manual = run("gzip", "-dc", os.path.join(prefix, MANUAL)).stdout
            for section in ("SYNOPSIS", "OPTIONS", "LISTFILE WORDS", "BACKUPS", "REGISTRATION",
                            "STRING FILES", "ANNOTATIONS", "LINE ENDS", "OUTPUT", "CHECK", "REPORT",
                            "WINDOWS", "EXIT STATUS", "FILES", "EXAMPLES"):
                self.assertIn(f".SH {section}" if " " not in section else f'.SH "{section}"',
                              manual)
            if shutil.which("groff"):
                checked = subprocess.run(["groff", "-man", "-ww", "-z"], input=manual,
                                         capture_output=True, text=True)
                self.assertEqual(checked.stderr, "")
            completion = run("bash", "-c", f"source {prefix}/{INSTALLED[1]}; complete -p kova")
            self.assertIn("_kova", completion.stdout)

    def test_the_manual_names_every_option_of_the_usage_and_help_texts(self):
        with tempfile.TemporaryDirectory() as prefix:
            run("cmake", "--install", BUILD, "--prefix", prefix)
            kova = os.path.join(prefix, "bin", "kova")
            manual = run("gzip", "-dc", os.path.join(prefix, MANUAL)).stdout.replace("\\-", "-")
            texts = run(kova, "--help").stdout + subprocess.run([kova, "/?"], capture_output=True,
                                                                text=True).stdout
            options = set(re.findall(r"(?<![\w-])(--[a-z0-9=]+|-[A-Z])\b", texts))
            self.assertGreaterEqual(options, {"-B", "-C", "-Q", "-F", "--check", "--strict",
                                              "--dump", "--utf8", "--plain", "--report",
                                              "--report=json", "--help", "--version"})
            for option in sorted(options):
                self.assertRegex(manual, rf"\.(B|BR|RB|IB|BI)\b.*{re.escape(option)}", option)
            with open(os.path.join(prefix, INSTALLED[1])) as completion_file:
                completion = completion_file.read()
            for option in sorted(options):
                self.assertIn(option, completion)

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_the_debian_package_passes_lintian(self):
        with tempfile.TemporaryDirectory() as scratch:
            run("cpack", "-G", "DEB", "-B", scratch, cwd=BUILD)
            (package,) = glob.glob(os.path.join(scratch, "kova_*.deb"))
            checked = subprocess.run(["lintian", "--no-tag-display-limit", package],
                                     capture_output=True, text=True)
            errors = [line for line in checked.stdout.splitlines() if line.startswith("E:")]
            self.assertEqual(errors, [], checked.stdout)

    def test_the_debian_package_installs_and_removes_cleanly(self):
        with tempfile.TemporaryDirectory() as scratch:
            run("cpack", "-G", "DEB", "-B", scratch, cwd=BUILD)
            (package,) = glob.glob(os.path.join(scratch, "kova_*.deb"))
            contents = run("dpkg-deb", "--contents", package).stdout
            files = sorted(line.split()[-1] for line in contents.splitlines()
                           if not line.startswith("d"))
            self.assertEqual(files, [f"./usr/{path}" for path in INSTALLED])
            fields = run("dpkg-deb", "--field", package, "Package", "Version", "Depends").stdout
            self.assertIn("Package: kova\n", fields)
            self.assertIn("Version: 1.00\n", fields)
            root = os.path.join(scratch, "root")
            admin = os.path.join(root, "var", "lib", "dpkg")
            for directory in ("updates", "info"):
                os.makedirs(os.path.join(admin, directory))
            for name in ("status", "available"):
                open(os.path.join(admin, name), "w").close()
            dpkg = ["dpkg", f"--root={root}", f"--admindir={admin}", "--force-not-root",
                    "--force-script-chrootless"]
            run(*dpkg, "--force-depends", "-i", package)
            self.assertEqual(run(os.path.join(root, "usr", "bin", "kova"), "--version").stdout,
                             "KOVA 1.00\n")
            run(*dpkg, "-r", "kova")
            left = [os.path.join(r, n) for r, _, names in os.walk(os.path.join(root, "usr"))
                    for n in names]
            self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
