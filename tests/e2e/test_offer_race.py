"""Two feeders offered the same message-id at once: both are told to send it,
the first copy is stored, and the second is refused with 436 by the
inspection, which finds the first copy's history entry, so it leaves no
file, no overview line and no second history line behind (and is neither
mailed nor acted on as a control message); the id is then known to every
feeder."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ServerTestCase, fed_article, fetch_article  # noqa: E402

ACTIVE = "misc.test 0 1 y\nmisc.two 0 1 y\n"


def fed(msgid, groups, body):
    """Wire text of one copy of the raced article, its final "." included."""
    return fed_article(msgid, groups, [body], "raced", "peer.example!poster") + "\r\n."


class OfferRace(ServerTestCase):
    server_files = {"active": ACTIVE}

    def test_second_copy_of_a_raced_offer_is_refused_and_leaves_nothing(self):
        msgid = "<raced@peer.example>"
        first, second = self.connect(), self.connect()
        self.assertEqual(first.cmd("IHAVE " + msgid), "335 Ok")
        self.assertEqual(second.cmd("IHAVE " + msgid), "335 Ok")
        first.send(fed(msgid, "misc.test", "first copy"))
        self.assertEqual(first.readline(), "235 Thanks.")
        # Cross-posted, so that the refused copy has written more than one file.
        second.send(fed(msgid, "misc.two,misc.test", "second copy"))
        self.assertEqual(second.readline(), "436 Duplicate Message-ID, xfer failed.")
        # The refused copy wrote no file.
        self.assertEqual(self.server.article_files("misc.test"), ["1"])
        self.assertFalse(os.path.exists(self.server.path("news/misc/two/1")))
        for c in (first, second):
            self.assertEqual(c.cmd("IHAVE " + msgid), "435 Got it.")
        status, lines = fetch_article(second, msgid)
        self.assertTrue(status.startswith("220 0 " + msgid), status)
        self.assertEqual(lines[-1], "first copy")
        for group, listed in (("misc.two", []), ("misc.test", ["1"])):
            self.assertTrue(second.cmd("GROUP " + group).startswith("211 "))
            reply = second.cmd("XOVER 1-5")
            lines = second.read_block() if reply.startswith("224") else []
            self.assertEqual([l.split("\t")[0] for l in lines], listed, group)
        with open(self.server.path("history.pag"), encoding="latin-1") as f:
            entries = [l.split()[-1] for l in f if l.startswith(msgid + " ")]
        self.assertEqual(entries, ["misc.test:1"])


if __name__ == "__main__":
    unittest.main()
