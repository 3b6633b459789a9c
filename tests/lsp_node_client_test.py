"""A client on the Language Server Protocol's reference libraries from npm against the real
`kova --lsp`: inlay hints, code actions compared with what a real run writes, the watched-file
refresh, cancellation and malformed input (tests/lsp_clients/node_client.js).

    lsp_node_client_test.py KOVA"""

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
CLIENTS = os.path.join(HERE, "lsp_clients")


@unittest.skipUnless(shutil.which("node") and os.path.isdir(os.path.join(CLIENTS, "node_modules")),
                     "node or the npm packages (npm ci --prefix tests/lsp_clients) are missing")
class ReferenceClientTest(unittest.TestCase):
    def test_hints_code_actions_refresh_cancellation_and_malformed_input(self):
        with tempfile.TemporaryDirectory() as scratch:
            project = os.path.join(scratch, "project")
            shutil.copytree(EXAMPLE, project)
            # What a real run makes of main.c, for the code action to equal to the byte.
            ran = os.path.join(scratch, "ran")
            shutil.copytree(EXAMPLE, ran)
            subprocess.run([KOVA, "-B", "strings", "OBJS.LST"], cwd=ran, check=True, capture_output=True)
            done = subprocess.run(["node", os.path.join(CLIENTS, "node_client.js"), KOVA, project,
                                   os.path.join(ran, "main.c")],
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertTrue(json.loads(done.stdout)["passed"])
            sys.stderr.write(f"cancelled answers: {json.loads(done.stdout)['cancelledAnswers']} of 20\n")


if __name__ == "__main__":
    unittest.main()
