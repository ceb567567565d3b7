"""Stores that never tell a reader something false, end to end: after a kill,
after damage done to a file while the server was stopped, and under cancels
that a kill cuts short, what a reader is told (GROUP, LISTGROUP, XOVER, the
articles by number and by message-id) is what the spool holds, and no number
means two articles."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ServerTestCase, fed_article, fetch_article, ihave  # noqa: E402

ACTIVE = "misc.test 0 1 y\n"


def msgid_of(tag, n):
    return "<%s.%d@peer.example>" % (tag, n)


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


if __name__ == "__main__":
    unittest.main()
