"""The include rules of the source tree: support/ includes nothing of the
others, newsdb/ only support/, each module of newsdb/ only the modules below
it that newsdb/README.md names, and each folder of server/ only the folders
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


# newsdb/: each file's module (its name up to the first dot; the history
# index's files are one module) and the modules each may include, in the
# order of newsdb/README.md.
NEWSDB_MODULE_OF = {name: "histindex" for name in (
    "histindex_parts", "histcache", "histjournal", "histtree", "histpeek", "histpage", "histbuild")}
NEWSDB_ALLOWED = {
    "spool": set(),
    "overfmt": {"spool"},
    "histrec": set(),
    "histindex": {"histrec"},
    "histdb": {"histrec", "histindex"},
    "history": {"histdb", "histindex", "histrec", "spool"},
    "artspool": {"history", "spool"},
    "groupfile": set(),
    "grouplisting": {"groupfile", "overfmt", "spool"},
    "groupindex": {"groupfile", "grouplisting", "spool"},
    "active": {"groupindex", "spool"},
    "overview": {"active", "groupindex", "groupfile", "overfmt", "spool"},
}


def newsdb_module(name):
    """The module of a file of newsdb/ (a bare file name)."""
    stem = name.split(".")[0]
    return NEWSDB_MODULE_OF.get(stem, stem)


def newsdb_includes():
    """(file, included newsdb file) for every include inside newsdb/."""
    found = []
    for name in sorted(os.listdir(os.path.join(ROOT, "newsdb"))):
        if not name.endswith((".cpp", ".h")):
            continue
        with open(os.path.join(ROOT, "newsdb", name)) as f:
            for inc in INCLUDE.findall(f.read()):
                if inc.startswith("newsdb/"):
                    found.append((name, inc[len("newsdb/"):]))
    return found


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

    def test_newsdb_modules_call_down_only(self):
        """A newsdb file includes only its own module and those its row allows."""
        wrong = ["%s includes %s" % (name, inc) for name, inc in newsdb_includes()
                 if newsdb_module(inc) != newsdb_module(name)
                 and newsdb_module(inc) not in NEWSDB_ALLOWED.get(newsdb_module(name), set())]
        self.assertEqual(wrong, [])

    def test_every_newsdb_file_has_its_module(self):
        names = {newsdb_module(n) for n in os.listdir(os.path.join(ROOT, "newsdb"))
                 if n.endswith((".cpp", ".h"))}
        self.assertEqual(names - set(NEWSDB_ALLOWED), set())

    def test_newsdb_order_has_no_loop(self):
        """The modules' order, and the includes among newsdb's files, hold no loop."""
        def has_loop(edges):
            state = {}
            def visit(n):
                if state.get(n) == 1:
                    return True
                if state.get(n) == 2:
                    return False
                state[n] = 1
                if any(visit(m) for m in edges.get(n, ())):
                    return True
                state[n] = 2
                return False
            return any(visit(n) for n in list(edges))
        self.assertFalse(has_loop(NEWSDB_ALLOWED))
        files = {}
        for name, inc in newsdb_includes():
            files.setdefault(name, set()).add(inc)
        self.assertFalse(has_loop(files))

    def test_history_index_parts_stay_inside(self):
        """Only the history index's own files see the record of its parts."""
        outside = [name for name, inc in newsdb_includes()
                   if inc == "histindex_parts.h" and newsdb_module(name) != "histindex"]
        for top in ("server", "bench", "fuzz", "tests"):
            for dirpath, _, names in os.walk(os.path.join(ROOT, top)):
                for name in names:
                    if name.endswith((".cpp", ".h")):
                        with open(os.path.join(dirpath, name)) as f:
                            if "newsdb/histindex_parts.h" in INCLUDE.findall(f.read()):
                                outside.append(os.path.join(dirpath, name))
        self.assertEqual(outside, [])

    def test_every_server_folder_has_its_rule(self):
        folders = {"server/" + d for d in os.listdir(os.path.join(ROOT, "server"))
                   if os.path.isdir(os.path.join(ROOT, "server", d))}
        self.assertEqual(folders - set(ALLOWED) - {"server/control"}, set())


if __name__ == "__main__":
    unittest.main()
