"""The history at its limits end to end: an index that is missing, of the old
layout, cut short or damaged is rebuilt from the record file when the server
starts, and every stored article is found again (offered: 435; by message-id:
220, and NEWNEWS lists them in order); a full index refuses new articles with
436 and says so once in the log, not once per article."""

import os
import random
import re
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ServerTestCase, fed_article, fetch_article, ihave  # noqa: E402

ACTIVE = "misc.test 0 1 y\n"
PAGE = 4096


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def garble(path, offset, count, seed):
    rnd = random.Random(seed)
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(bytes(rnd.randrange(256) for _ in range(count)))


class HistoryLimits(ServerTestCase):
    shared = False

    def test_damaged_index_is_rebuilt_at_start(self):
        s = self.make_server(files={"active": ACTIVE})
        c = self.connect(s)
        ids = ["<kept-%d@peer.example>" % i for i in range(300)]
        for msgid in ids:
            self.assertEqual(ihave(c, msgid, fed_article(msgid)), "235 Thanks.")
        c.close()
        s.signal(signal.SIGKILL)
        s.wait_exit(10)
        idx = s.path("history.idx")
        pages = os.path.getsize(idx) // PAGE
        damages = [
            ("missing", lambda: os.remove(idx)),
            ("old layout", lambda: write_bytes(idx, bytes(3 * 1024))),
            ("cut short", lambda: os.truncate(idx, (pages - 1) * PAGE)),
            ("header garbled", lambda: garble(idx, 16, 64, 1)),
            ("root garbled", lambda: garble(idx, PAGE + 100, 64, 2)),
        ]
        for what, damage in damages:
            with self.subTest(damage=what):
                damage()
                s.restart()
                self.assertRegex(s.log(), r"History index rebuilt from \S+: 300 entries in")
                c = self.connect(s)
                for msgid in ids:
                    self.assertEqual(c.cmd("IHAVE " + msgid), "435 Got it.")
                for msgid in ids[::37]:
                    status, lines = fetch_article(c, msgid)
                    self.assertTrue(status.startswith("220 0 " + msgid), status)
                    self.assertIn("Message-ID: " + msgid, lines)
                # The time-ordered walk (in batches of lines) lists them all, in order.
                self.assertEqual(c.cmd("NEWNEWS * 000101 000000 GMT")[:3], "230")
                self.assertEqual(c.read_block(), ids)
                c.close()
                s.signal(signal.SIGKILL)
                s.wait_exit(10)

    def test_full_index_refuses_and_says_so_once(self):
        # 35 pages are the header, the root and the journal: the root takes
        # its 204 entries, then no split finds a page.
        s = self.make_server(files={"active": ACTIVE},
                             env={"KORVAN_TEST_ONLY_HISTORY_PAGES": "35"})
        c = self.connect(s)
        taken = []
        reply = None
        for i in range(260):
            msgid = "<fill-%d@peer.example>" % i
            reply = ihave(c, msgid, fed_article(msgid))
            if reply != "235 Thanks.":
                break
            taken.append(msgid)
        self.assertEqual(reply, "436 Failed to store article.")
        self.assertEqual(len(taken), 204)
        for i in range(5):
            msgid = "<more-%d@peer.example>" % i
            self.assertEqual(ihave(c, msgid, fed_article(msgid)), "436 Failed to store article.")
        for msgid in taken[::50]:
            self.assertEqual(c.cmd("IHAVE " + msgid), "435 Got it.")
        self.assertEqual(c.cmd("ARTICLE <more-1@peer.example>")[:3], "430")
        c.close()
        refusals = re.findall(r"History entry of \S+ refused: the history index is full", s.log())
        self.assertEqual(len(refusals), 1, s.log()[-3000:])


if __name__ == "__main__":
    unittest.main()
