"""Article content end to end: what is stored is served and fed on as it
was taken, line for line, however long a line is; a long header line leaves
the other overview fields whole; an article cross-posted to more groups than
its history entry can name is filed where it can be named, so that its
cancel removes every copy."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (ServerTestCase, fed_article, fetch_article, ihave, post,  # noqa: E402
                     posted_text)

ACTIVE = "misc.long 0 1 y\njunk 0 1 y\ncontrol 0 1 y\n"
# 600 groups of 30-character names.
WIDE = ["misc.crosspost.groupname.%05d" % i for i in range(600)]
# One site of each kind that hands an article on at once.
NEWSFEEDS = ("ME:*,!junk,!control,!control.*::\n"
             "prog:!*,misc.long:Tp:cat >>got/prog\n"
             "batch:!*,misc.long:Tf,S1:got/batch\n"
             "pbatch:!*,misc.long:Tpb,S1:cp %s got/pbatch\n"
             "uusite:!*,misc.long::\n")

BODY_LINE = "b" * 20000
BIG_HEADER = "X-Big: " + "y" * 9000
# Ends where a reader of 7929-character pieces would cut it.
EDGE_HEADER = "X-Edge: " + "h" * (7929 - 8)
DOT_LINE = "." + "d" * 9000
# Longer than the block in which an article is sent, and than a socket's
# output buffer: its doubled dot goes out in one send, the line in another.
LONG_DOT_LINE = "." + "e" * 39999


def shape(lines):
    """Each line by its start and length: long lines compare legibly."""
    return [(l[:12], len(l)) for l in lines]


def read(path):
    with open(path, encoding="latin-1") as f:
        return f.read()


class LongLines(ServerTestCase):
    server_files = {"active": ACTIVE, "newsfeeds": NEWSFEEDS, "got/.keep": ""}

    def test_long_lines_are_served_and_fed_whole(self):
        s = self.server
        c = self.connect()
        msgid = "<long@site.example>"
        head = ["From: Ann <ann@site.example>", "Newsgroups: misc.long", "Subject: long",
                "Message-ID: " + msgid, BIG_HEADER, EDGE_HEADER, "X-After: after"]
        body = ["first", BODY_LINE, DOT_LINE, LONG_DOT_LINE, "last"]
        self.assertEqual(post(c, posted_text(head, body)), "240 Article posted successfully.")

        self.assertTrue(c.cmd("GROUP misc.long").startswith("211 1 1 1 "))
        # The poster's lines in their order; the server's own follow them.
        mine = [BIG_HEADER, EDGE_HEADER, "X-After: after"]
        for which in (1, msgid):
            with self.subTest(which=which):
                status, lines = fetch_article(c, which)
                self.assertTrue(status.startswith("220 "), status)
                at = lines.index(BIG_HEADER)
                self.assertEqual(shape(lines[at:at + 3]), shape(mine))
                self.assertTrue(lines[at:at + 3] == mine)
                self.assertEqual(shape(lines[-len(body) - 1:]), shape([""] + body))
                self.assertTrue(lines[-len(body):] == body)
        self.assertTrue(c.cmd("HEAD 1").startswith("221 "))
        header = c.read_block()
        at = header.index(BIG_HEADER)
        self.assertEqual(shape(header[at:at + 3]), shape(mine))
        self.assertTrue(header[at:at + 3] == mine)
        self.assertTrue(c.cmd("BODY 1").startswith("222 "))
        got = c.read_block()
        self.assertEqual(shape(got), shape(body))
        self.assertTrue(got == body)

        # Every kind of feed gets the stored lines whole (the program's once
        # its run, which a flush waits for, has ended).
        self.assertEqual(s.ctrl("f", "prog"), "0 OK")
        stored = "\n".join(body) + "\n"
        outputs = {"program": s.path("got/prog"), "batch": s.path("got/batch"),
                   "program batch": s.path("got/pbatch")}
        uucp = [os.path.join(d, n) for d, _, names in os.walk(s.path("spool"))
                for n in names if n.startswith("D.") and msgid in read(os.path.join(d, n))]
        self.assertEqual(len(uucp), 1, uucp)
        outputs["UUCP job"] = uucp[0]
        for kind, path in outputs.items():
            with self.subTest(feed=kind):
                got = read(path).split("\n")
                at = got.index(BIG_HEADER)
                self.assertEqual(shape(got[at:at + 3]), shape(mine))
                self.assertEqual(shape(got[-len(body) - 2:]), shape([""] + body + [""]))
                text = "\n".join(got)
                self.assertIn("\n" + "\n".join(mine) + "\n", text)
                self.assertTrue(text.endswith("\n\n" + stored))


class LongHeadersInOverview(ServerTestCase):
    server_files = {"active": ACTIVE}

    def test_fields_after_a_long_header_keep_their_values(self):
        c = self.connect()
        path = "!".join("relay%05d.example" % i for i in range(679))   # 12,900 characters
        refs = " ".join("<ref%05d@site.example>" % i for i in range(400))
        arts = [("<longpath@peer.example>", "Path: " + path), ("<longrefs@peer.example>", None)]
        for msgid, path_line in arts:
            text = fed_article(msgid, "misc.long", body=("one", "two"), extra=[("Lines", "2")])
            if path_line:
                text = text.replace("Path: peer.example!origin", path_line)
            else:
                text = text.replace("Date: ", "References: " + refs + "\r\nDate: ")
            self.assertEqual(ihave(c, msgid, text), "235 Thanks.")
        self.assertTrue(c.cmd("GROUP misc.long").startswith("211 2 1 2 "))
        self.assertTrue(c.cmd("XOVER 1-2").startswith("224 "))
        lines = [l.split("\t") for l in c.read_block()]
        # A new site's format: the standard fields and Xref.
        self.assertEqual([len(f) for f in lines], [9, 9])
        self.assertTrue(all(f[8].startswith("Xref:") for f in lines), lines)
        for (msgid, _), fields in zip(arts, lines):
            self.assertEqual(fields[1], "fed " + msgid)
            self.assertEqual(fields[2], "origin@peer.example")
            self.assertEqual(fields[3], "15 Dec 2026 09:00:00 GMT")
            self.assertEqual(fields[4], msgid)
            self.assertEqual(fields[7], "2", [f[:30] for f in fields])
        self.assertEqual(lines[0][5], "")
        # The long References is cut to what the line has room for, at its start.
        self.assertTrue(refs.startswith(lines[1][5]) and len(lines[1][5]) > 7000, len(lines[1][5]))
        self.assertTrue(c.cmd("XHDR Message-ID 1-2").startswith("221 "))
        self.assertEqual(c.read_block(), ["1 <longpath@peer.example>", "2 <longrefs@peer.example>"])


class WideCrossPost(ServerTestCase):
    """An article posted to more groups than its history path list holds is
    filed only where it fits, so that its cancel finds every copy."""
    server_files = {"active": ACTIVE + "control.cancel 0 1 y\n" +
                    "".join("%s 0 1 y\n" % g for g in WIDE)}

    def groups_holding(self, s):
        return [g for g in WIDE if s.article_files(g)]

    def test_cancel_removes_every_copy(self):
        s = self.server
        c = self.connect()
        msgid = "<wide@site.example>"
        head = ["From: Ann <ann@site.example>", "Newsgroups: " + ",".join(WIDE),
                "Subject: everywhere", "Message-ID: " + msgid]
        self.assertEqual(post(c, posted_text(head, ["spam"])),
                         "240 Article posted successfully.")
        filed = self.groups_holding(s)
        self.assertGreater(len(filed), 100)
        self.assertEqual(filed, WIDE[:len(filed)])
        # The history names every copy, and the Xref header only those.
        self.assertTrue(c.cmd("XPATH " + msgid).startswith("223 "))
        self.assertEqual(c.cmd("XPATH " + msgid).split()[1:],
                         ["%s/1" % g.replace(".", "/") for g in filed])
        self.assertTrue(c.cmd("HEAD " + msgid).startswith("221 "))
        xref = [l for l in c.read_block() if l.startswith("Xref: ")][0].split()[2:]
        self.assertEqual(xref, ["%s:1" % g for g in filed])
        self.assertIn("group(s) left out", s.log())
        # A group left out gave no number away.
        self.assertTrue(c.cmd("GROUP " + WIDE[-1]).startswith("211 0 "))

        cancel = ["From: Ann <ann@site.example>", "Newsgroups: " + WIDE[0],
                  "Subject: cancel", "Control: cancel " + msgid,
                  "Message-ID: <cancel-wide@site.example>"]
        self.assertEqual(post(c, posted_text(cancel, ["cancelled"])),
                         "240 Article posted successfully.")
        self.assertEqual(self.groups_holding(s), [])
        for g in (filed[0], filed[-1]):
            self.assertTrue(c.cmd("GROUP " + g).startswith("211 0 "))
            self.assertEqual(c.cmd("STAT 1")[:3], "423")
        self.assertEqual(c.cmd("STAT " + msgid)[:3], "430")


if __name__ == "__main__":
    unittest.main()
