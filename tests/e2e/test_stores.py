"""Stores that never tell a reader something false, end to end: after a kill,
after damage done to a file while the server was stopped, and under cancels
that a kill cuts short, what a reader is told (GROUP, LISTGROUP, XOVER, the
articles by number and by message-id) is what the spool holds, and no number
means two articles."""

import os
import signal
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ServerTestCase, fed_article, fetch_article, ihave  # noqa: E402

ACTIVE = "misc.test 0 1 y\n"


def msgid_of(tag, n):
    return "<%s.%d@peer.example>" % (tag, n)


def group_index(server, group):
    return server.path("news/%s/.index" % group.replace(".", "/"))


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def write_index_header(path, count, low, high):
    """Writes a header of a valid checksum, but the counts given, over the
    group index at path (64 bytes: magic, version, entry size, count, low,
    high, change, kind, ..., checksum)."""
    head = b"KVGIDX01" + struct.pack("<IIiiiiI", 1, 16, count, low, high, 0, 0)
    head += bytes(60 - len(head))
    with open(path, "r+b") as f:
        f.write(head + struct.pack("<I", fnv1a(head)))


class Numbers(ServerTestCase):
    shared = False

    def feed(self, c, tag, numbers):
        for n in numbers:
            msgid = msgid_of(tag, n)
            self.assertEqual(ihave(c, msgid, fed_article(msgid)), "235 Thanks.")

    def listgroup(self, c, group="misc.test"):
        return [int(n) for n in self.block(c, "LISTGROUP " + group, "211")]

    def kill(self, s):
        s.signal(signal.SIGKILL)
        s.wait_exit(10)

    def test_number_never_given_twice_after_cancels_and_a_kill(self):
        s = self.make_server(files={"active": ACTIVE})
        feeder = self.connect(s)       # stays connected: the active file is not saved
        self.feed(feeder, "nn", range(1, 11))
        for n in (9, 10):
            self.assertTrue(s.ctrl("c", msgid_of("nn", n)).startswith("0"))
        reader = self.connect(s)
        self.assertEqual(self.listgroup(reader), list(range(1, 9)))
        self.kill(s)
        s.restart()
        feeder = self.connect(s)
        self.feed(feeder, "after", [1])
        reader = self.connect(s)
        self.assertEqual(self.listgroup(reader), list(range(1, 9)) + [11])
        self.assertTrue(reader.cmd("STAT 11").startswith("223 11 " + msgid_of("after", 1)))
        # The newest cancelled again, and a second kill: still no number given twice.
        self.assertTrue(s.ctrl("c", msgid_of("after", 1)).startswith("0"))
        self.kill(s)
        s.restart()
        self.feed(self.connect(s), "again", [1])
        self.assertEqual(self.listgroup(self.connect(s)), list(range(1, 9)) + [12])


    def test_index_header_that_disagrees_with_its_entries_is_made_again(self):
        s = self.make_server(files={"active": ACTIVE})
        self.feed(self.connect(s), "hdr", range(1, 7))
        self.kill(s)
        for what, count, low in (("count too low", 4, 1), ("low mark too high", 4, 3)):
            with self.subTest(damage=what):
                write_index_header(group_index(s, "misc.test"), count, low, 6)
                s.restart()
                self.assertIn("Index of misc.test damaged, made again", s.log())
                c = self.connect(s)
                self.assertEqual(c.cmd("GROUP misc.test"), "211 6 1 6 misc.test")
                self.assertEqual(self.listgroup(c), list(range(1, 7)))
                over = self.block(c, "XOVER 1-6", "224")
                self.assertEqual([int(l.split("\t")[0]) for l in over], list(range(1, 7)))
                self.kill(s)


if __name__ == "__main__":
    unittest.main()
