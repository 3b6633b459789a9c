"""What `cmake --install` puts where, and the Debian package that CPack makes: its contents,
its control fields, and an install and removal with dpkg in a scratch root.

    install_test.py BUILD_DIRECTORY"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1))
INSTALLED = ["bin/kova", "share/bash-completion/completions/kova", "share/man/man1/kova.1.gz"]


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
            manual = run("gzip", "-dc", os.path.join(prefix, INSTALLED[2])).stdout
            for section in ("SYNOPSIS", "OPTIONS", "FILES", "ANNOTATIONS", "EXIT STATUS",
                            "PLAIN LOG", "EXAMPLES"):
                self.assertIn(f".SH {section}" if " " not in section else f'.SH "{section}"',
                              manual)
            if shutil.which("groff"):
                checked = subprocess.run(["groff", "-man", "-ww", "-z"], input=manual,
                                         capture_output=True, text=True)
                self.assertEqual(checked.stderr, "")
            completion = run("bash", "-c", f"source {prefix}/{INSTALLED[1]}; complete -p kova")
            self.assertIn("_kova", completion.stdout)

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
