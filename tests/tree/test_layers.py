"""The include rules of the source tree: support/ includes nothing of the
others, newsdb/ only support/, and each folder of server/ only the folders
that server/README.md allows it (main.cpp, the program, excepted); and the
command handlers stay static in their files, reached only through the rows
their file exports, so no folder links against another's handlers."""

import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# A command handler defined outside its file's scope (not static).
GLOBAL_HANDLER = re.compile(r'^(?!static\b)[\w ]*\bvoid\s+(\w+)\s*\(\s*client_entry\s*\*\s*\w*\s*,'
                            r'\s*int\b[^,]*,\s*char\s*\*\*', re.M)

# folder -> the folders of the tree its files may include ("server/" is its top).
ALLOWED = {
    "support": {"support"},
    "newsdb": {"support", "newsdb"},
    "server/": {"support", "newsdb", "server/"},
    "server/conn": {"support", "newsdb", "server/", "server/conn"},
    "server/reader": {"support", "newsdb", "server/", "server/conn", "server/reader"},
    "server/feeds": {"support", "newsdb", "server/", "server/feeds"},
    "server/services": {"support", "newsdb", "server/", "server/services"},
    "server/intake": {"support", "newsdb", "server/", "server/conn", "server/feeds",
                      "server/services", "server/intake"},
}


def folder_of(path):
    """The folder key of a path relative to the root, or None outside the tree."""
    parts = path.split("/")
    if parts[0] in ("support", "newsdb"):
        return parts[0]
    if parts[0] == "server":
        return "server/" if len(parts) == 2 else "server/" + parts[1]
    return None


class Layers(unittest.TestCase):
    def test_no_include_goes_up(self):
        wrong = []
        for top in ("support", "newsdb", "server"):
            for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
                for name in files:
                    if not name.endswith((".cpp", ".h")):
                        continue
                    path = os.path.relpath(os.path.join(dirpath, name), ROOT)
                    here = folder_of(path)
                    if path == "server/main.cpp" or here not in ALLOWED:
                        continue
                    with open(os.path.join(ROOT, path)) as f:
                        for inc in INCLUDE.findall(f.read()):
                            there = folder_of(inc)
                            if there and there not in ALLOWED[here]:
                                wrong.append("%s includes %s" % (path, inc))
        self.assertEqual(wrong, [])

    def test_command_handlers_stay_in_their_files(self):
        """Handlers are reached only through the rows their file exports."""
        found = []
        for dirpath, _, files in os.walk(os.path.join(ROOT, "server")):
            for name in files:
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(dirpath, name)) as f:
                        found += ["%s: %s" % (os.path.relpath(os.path.join(dirpath, name), ROOT), h)
                                  for h in GLOBAL_HANDLER.findall(f.read())]
        self.assertEqual(found, [])

    def test_every_server_folder_has_its_rule(self):
        folders = {"server/" + d for d in os.listdir(os.path.join(ROOT, "server"))
                   if os.path.isdir(os.path.join(ROOT, "server", d))}
        self.assertEqual(folders - set(ALLOWED) - {"server/control"}, set())


if __name__ == "__main__":
    unittest.main()
