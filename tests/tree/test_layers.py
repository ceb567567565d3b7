"""The include rules of the source tree: support/ includes nothing of the
others, newsdb/ only support/, each module of newsdb/ only the modules that
its row of newsdb/README.md's table names, and each folder of server/ only
the folders that its row of server/README.md's table names (main.cpp, the
program, excepted), both tables read from the READMEs, whose rows name only
rows above them; and the command handlers stay static in their files,
reached only through the rows their file exports, so no folder links against
another's handlers."""

import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# A command handler defined outside its file's scope (not static).
GLOBAL_HANDLER = re.compile(r'^(?!static\b)[\w ]*\bvoid\s+(\w+)\s*\(\s*client_entry\s*\*\s*\w*\s*,'
                            r'\s*int\b[^,]*,\s*char\s*\*\*', re.M)

def readme_table(path, first_column):
    """The rows of the table of a README whose header begins with first_column,
    each a list of its cells (stripped)."""
    rows, inside = [], False
    with open(os.path.join(ROOT, path)) as f:
        for line in f:
            line = line.strip()
            if not line.startswith("|"):
                if inside:
                    break
                continue
            cells = [c.strip() for c in line.strip("|").split("|")]
            if not inside:
                inside = cells[0] == first_column
            elif not set(cells[0]) <= set("-: "):
                rows.append(cells)
    return rows


def names_in(cell):
    """The names of a cell: its `quoted` words, or its comma-separated words
    ("—": none)."""
    quoted = re.findall(r"`([^`]+)`", cell)
    if quoted:
        return quoted
    return [] if cell in ("", "—", "-") else [w.strip() for w in cell.split(",")]


# newsdb/README.md's table: module, files, role, files on disk, lock, may
# include. Each file's module (by its name up to the first dot, as the files
# column names it) and the modules each module may include, in the table's
# order (a module may include only modules of the rows above it).
NEWSDB_ROWS = readme_table("newsdb/README.md", "module")
NEWSDB_ORDER = [row[0] for row in NEWSDB_ROWS]
NEWSDB_MODULE_OF = {name.split(".")[0]: row[0] for row in NEWSDB_ROWS for name in names_in(row[1])}
NEWSDB_ALLOWED = {row[0]: set(names_in(row[5])) for row in NEWSDB_ROWS}

# server/README.md's table: folder, role, the folders of server/ it may
# include ("top": the top files of server/; "any": every folder, not
# checked). Every folder may include support/ and newsdb/, which lie under
# server/; support/ includes only itself, newsdb/ only support/.
SERVER_ROWS = readme_table("server/README.md", "folder")


def server_folder(cell):
    """"server/" for the top files' row, else "server/" and the folder's name."""
    name = names_in(cell)[0].rstrip("/")
    return "server/" if name == "server" else "server/" + name


def server_allowed(cell):
    """The folder keys a row's "may include of server/" names; None for any."""
    if cell == "any":
        return None
    if cell == "the other top files":
        return {"server/"}
    return {"server/" if w == "top" else "server/" + w for w in names_in(cell)}


ALLOWED = {"support": {"support"}, "newsdb": {"support", "newsdb"}}
SERVER_ANY = set()
for row in SERVER_ROWS:
    folder, allowed = server_folder(row[0]), server_allowed(row[2])
    if allowed is None:
        SERVER_ANY.add(folder)
    else:
        ALLOWED[folder] = allowed | {folder, "support", "newsdb"}


def newsdb_module(name):
    """The module of a file of newsdb/ (a bare file name); its stem when no
    row names it."""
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
        self.assertEqual(folders - set(ALLOWED) - SERVER_ANY, set())

    def test_readme_rows_name_only_rows_above(self):
        """Both tables were read, and a row names only rows above it, so that
        the words "the leaves (the lowest) come first" stay true."""
        self.assertGreater(len(NEWSDB_ROWS), 5)
        self.assertGreater(len(SERVER_ROWS), 5)
        wrong = []
        for i, row in enumerate(NEWSDB_ROWS):
            wrong += ["newsdb %s names %s" % (row[0], m) for m in NEWSDB_ALLOWED[row[0]]
                      if m not in NEWSDB_ORDER[:i]]
        folders = [server_folder(row[0]) for row in SERVER_ROWS]
        for i, row in enumerate(SERVER_ROWS):
            named = server_allowed(row[2]) or set()
            wrong += ["server %s names %s" % (folders[i], f) for f in named
                      if f not in folders[:i] and not (i == 0 and f == "server/")]
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    unittest.main()
