"""Articles queued while the server is flushed reach the spool end to end:
IHAVE answers "235 Queued." and appends each article to one file named after
the peer, as consecutive rnews batch entries; once the server runs again the
incoming queue hands the whole file to the batch unpacker in one run, which
offers the articles back by IHAVE, and readers that stayed in the group find
them. A batch the unpacker fails on does not hold the queue for good: after
three runs it is moved aside and the batches behind it are taken in."""

import os
import re
import shlex
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (UNPACK, ServerTestCase, batch_entries, fed_article, fetch_article,  # noqa: E402
                     ihave, rnews_batch, wait_for, xbatch)

ACTIVE = "misc.queued 0 1 y\njunk 0 1 y\ncontrol 0 1 y\n"
# The unpacker, each run's input kept in a file of its own.
UNPACKER = "{ tee \"$(mktemp runs/batch.XXXXXX)\" | %s unpack.py; }" % shlex.quote(sys.executable)


class QueuedWhileFlushed(ServerTestCase):
    server_files = {"active": ACTIVE, "unpack.py": UNPACK, "runs/.keep": ""}
    server_env = {"KORVANRNEWSCALL": UNPACKER}

    def test_queued_articles_are_unpacked_into_the_spool(self):
        s = self.server
        reader = self.connect()
        self.assertEqual(reader.cmd("GROUP misc.queued"), "211 0 0 0 misc.queued")
        feeder = self.connect()
        ids = ["<q%d@peer.example>" % n for n in (1, 2, 3)]
        self.assertEqual(s.ctrl("F", "nightly"), "0 OK")
        for n, msgid in enumerate(ids, 1):
            text = fed_article(msgid, "misc.queued", ["fed queued %d" % n], "queued %d" % n)
            self.assertEqual(ihave(feeder, msgid, text), "235 Queued.")
        incoming = s.path("spool/incoming")
        names = os.listdir(incoming)
        self.assertEqual(len(names), 1, names)
        with open(os.path.join(incoming, names[0]), "rb") as f:
            queued = f.read()
        entries = batch_entries(queued)
        self.assertEqual([re.search(rb"(?m)^Message-ID: (\S+)$", e).group(1).decode()
                          for e in entries], ids)
        self.assertEqual(reader.cmd("STAT " + ids[0]), "430 No article with message-id %s." % ids[0])

        # Running again: the whole file goes to the unpacker in one run.
        self.assertEqual(s.ctrl("h", "nightly"), "0 OK")
        self.assertTrue(wait_for(lambda: reader.cmd("GROUP misc.queued")
                                 == "211 3 1 3 misc.queued", 60), s.log())
        for n, msgid in enumerate(ids, 1):
            status, lines = fetch_article(reader, n)
            self.assertEqual(status.split()[:3], ["220", str(n), msgid])
            self.assertEqual(lines[-1], "fed queued %d" % n)
        runs = [n for n in os.listdir(s.path("runs")) if n.startswith("batch.")]
        self.assertEqual(len(runs), 1, runs)
        with open(os.path.join(s.path("runs"), runs[0]), "rb") as f:
            self.assertEqual(f.read(), queued)
        self.assertTrue(wait_for(lambda: not os.path.exists(s.path("spool/respool"))), s.log())
        self.assertEqual(os.listdir(incoming), [])
        # The feeder stayed connected; what it queued is known now.
        self.assertEqual(feeder.cmd("IHAVE " + ids[0]), "435 Got it.")


# Fails on a batch that holds the word BADBATCH, unpacks every other one.
FUSSY = ("{ cat > runs/in; if grep -q BADBATCH runs/in; then exit 1; fi; %s unpack.py < runs/in; }"
         % shlex.quote(sys.executable))


class FailingBatch(ServerTestCase):
    server_files = {"active": ACTIVE, "unpack.py": UNPACK, "runs/.keep": ""}
    server_env = {"KORVANRNEWSCALL": FUSSY}

    def test_batch_that_fails_three_times_is_moved_aside(self):
        s = self.server
        c = self.connect()
        bad = b"#! rnews 9\nBADBATCH\n"
        good = rnews_batch([fed_article("<after-bad@peer.example>", "misc.queued", ["fed after"],
                                        "after")])
        self.assertEqual(xbatch(c, bad), "239 Thanks.")
        self.assertEqual(xbatch(c, good), "239 Thanks.")
        names = sorted(n for n in os.listdir(s.path("spool/incoming")))
        self.assertEqual(len(names), 2, names)
        self.assertTrue(wait_for(lambda: c.cmd("STAT <after-bad@peer.example>").startswith("223"),
                                 120), s.log())
        log = s.log()
        self.assertEqual(log.count("Error 1: " + FUSSY), 3)
        moved = s.path("spool/incoming/bad/" + names[0])
        self.assertEqual(log.count("Batch %s failed 3 times, moved to " % names[0]), 1)
        with open(moved, "rb") as f:
            self.assertEqual(f.read(), bad)
        self.assertEqual(os.listdir(s.path("spool/incoming")), ["bad"])


if __name__ == "__main__":
    unittest.main()
