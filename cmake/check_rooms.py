"""Fails when a source of one room includes a header of a room above it (HACKING.md's table):
each room may include its own headers and those of the rooms it may use."""

import os
import re
import sys

MAY_USE = {
    "platform": set(),
    "common": {"platform"},
    "console": {"common", "platform"},
    "catalogue": {"common", "platform"},
    "annotate": {"catalogue", "common"},
    "walk": {"annotate", "catalogue", "console", "common", "platform"},
    "lsp": {"walk", "annotate", "catalogue", "console", "common", "platform"},
    "main": {"lsp", "walk", "annotate", "catalogue", "console", "common", "platform"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.MULTILINE)


def main(source_root):
    wrong = []
    for room, allowed in MAY_USE.items():
        folder = os.path.join(source_root, room)
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                for included in INCLUDE.findall(f.read()):
                    if included != room and included not in allowed:
                        wrong.append(f"src/{room}/{name} includes {included}/: "
                                     f"{room} may use {', '.join(sorted(allowed)) or 'nothing of ours'}")
    unknown = sorted(set(os.listdir(source_root)) - set(MAY_USE))
    wrong += [f"src/{room}: a room missing from the table" for room in unknown]
    for line in wrong:
        print(line, file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
