"""Stores that never tell a reader something false, end to end: after a kill,
after damage done to a file while the server was stopped, and under cancels
that a kill cuts short, what a reader is told (GROUP, LISTGROUP, XOVER, the
articles by number and by message-id) is what the spool holds, and no number
means two articles."""

import os
import random
import signal
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (ServerTestCase, fed_article, fetch_article, ihave, post,  # noqa: E402
                     posted_text, rewrite)

ACTIVE = "misc.test 0 1 y\n"
CANCEL_ACTIVE = "misc.test 0 1 y\nmisc.two 0 1 y\ncontrol.cancel 0 1 n\njunk 0 1 n\n"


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


    def test_entries_whose_files_went_during_a_kill_are_dropped_at_the_open(self):
        # Files gone while the server was down after a kill (one in the
        # middle, the highest): the group's first open drops their entries,
        # so that no reader is shown an article it cannot fetch, and the
        # next article still gets a number never given.
        s = self.make_server(files={"active": ACTIVE})
        self.feed(self.connect(s), "gone", range(1, 6))
        self.kill(s)
        for n in (2, 5):
            os.unlink(s.path("news/misc/test/%d" % n))
        s.restart()
        c = self.connect(s)
        self.assertEqual(c.cmd("GROUP misc.test"), "211 3 1 4 misc.test")
        self.assertEqual(self.listgroup(c), [1, 3, 4])
        over = self.block(c, "XOVER 1-", "224")
        self.assertEqual([int(l.split("\t")[0]) for l in over], [1, 3, 4])
        for n in (2, 5):
            self.assertTrue(c.cmd("STAT %d" % n).startswith("423"))
        self.assertEqual(s.log().count("Index of misc.test: 2 entries whose file is gone dropped"),
                         1)
        self.feed(self.connect(s), "after", [1])
        self.assertEqual(self.listgroup(c), [1, 3, 4, 6])


def cancel_article(cancel_id, target):
    """A cancel of target from its author (the poster fed_article names)."""
    return fed_article(cancel_id, "misc.test", ("cancel",), "cmsg cancel " + target,
                       extra=[("Control", "cancel " + target)])


def offer(c, msgid, text):
    """ihave, None when the server ends the connection first."""
    try:
        return ihave(c, msgid, text)
    except OSError:
        return None


class Cancels(ServerTestCase):
    shared = False

    def listed(self, c, group):
        """The numbers XOVER lists for the group, each checked to be there
        (STAT by number answers 223): an entry no reader can fetch fails."""
        self.assertTrue(c.cmd("GROUP " + group).startswith("211"))
        reply = c.cmd("XOVER 1-")
        numbers = [int(l.split("\t")[0]) for l in c.read_block()] if reply.startswith("224") else []
        for n in numbers:
            self.assertTrue(c.cmd("STAT %d" % n).startswith("223"),
                            "%s:%d listed but not there" % (group, n))
        return numbers

    def gone_everywhere(self, s, c, target, groups, number, others):
        """target (number in each of groups, among others) is gone whichever
        way a reader asks: by message-id and by number, from the group's
        count, XOVER and LISTGROUP, from NEWNEWS, and from the spool."""
        self.assertTrue(c.cmd("STAT " + target).startswith("430"))
        self.assertTrue(c.cmd("ARTICLE " + target).startswith("430"))
        for group in groups:
            self.assertEqual(c.cmd("GROUP " + group), "211 %d %d %d %s"
                             % (len(others), others[0], others[-1], group))
            self.assertTrue(c.cmd("STAT %d" % number).startswith("423"), group)
            self.assertEqual(self.listed(c, group), others, group)
            self.assertEqual([int(n) for n in self.block(c, "LISTGROUP " + group, "211")],
                             others, group)
            self.assertNotIn(str(number), s.article_files(group), group)
        self.assertNotIn(target, self.block(c, "NEWNEWS misc.* 000101 000000 GMT", "230"))

    def test_cancel_cut_short_by_a_kill_leaves_no_ghost(self):
        # A cancel killed just after each of its files went: the one file of
        # an article in one group; the stub (misc.two) and the full copy
        # (misc.test, the last to go) of a cross-posted one. After the start
        # the article is gone everywhere, as the cancel that was never
        # answered asked, and that cancel offered again changes nothing.
        cases = [
            ("one group, its file", "misc.test", 1),
            ("cross-posted, the stub", "misc.test,misc.two", 1),
            ("cross-posted, the full copy", "misc.test,misc.two", 2),
        ]
        for what, groups, kill_at in cases:
            with self.subTest(kill_after=what):
                s = self.make_server(files={"active": CANCEL_ACTIVE},
                                     env={"KORVAN_TEST_ONLY_KILL_AT_REMOVAL": str(kill_at)})
                tag = "cut%d%d" % (groups.count(","), kill_at)
                reader = self.connect(s)
                self.assertTrue(reader.cmd("GROUP misc.test").startswith("211"))
                feeder = self.connect(s)
                for n in range(1, 6):
                    msgid = msgid_of(tag, n)
                    self.assertEqual(ihave(feeder, msgid, fed_article(msgid, groups)),
                                     "235 Thanks.")
                target, cancel = msgid_of(tag, 3), "<cancel.%s.3@peer.example>" % tag
                self.assertIsNone(offer(feeder, cancel, cancel_article(cancel, target)))
                self.assertEqual(s.wait_exit(10), -signal.SIGKILL)
                del s.env["KORVAN_TEST_ONLY_KILL_AT_REMOVAL"]
                s.restart()
                c = self.connect(s)
                self.gone_everywhere(s, c, target, groups.split(","), 3, [1, 2, 4, 5])
                self.assertIn("Cancel of %s cut short, finished" % target, s.log())
                # The cancel, never answered, is offered again: nothing changes.
                self.assertIn(ihave(c, cancel, cancel_article(cancel, target)),
                              ("235 Thanks.", "435 Got it."))
                self.gone_everywhere(s, c, target, groups.split(","), 3, [1, 2, 4, 5])
                self.assertEqual(c.cmd("IHAVE " + target), "435 Got it.")
                for n in (1, 2, 4, 5):
                    self.assertTrue(fetch_article(c, msgid_of(tag, n))[0].startswith("220"))
                s.stop()

    def listed_ids(self, c, group):
        """{number: message-id} of what XOVER lists for the group, each
        fetched by number (STAT answers 223 with its message-id)."""
        self.assertTrue(c.cmd("GROUP " + group).startswith("211"))
        reply = c.cmd("XOVER 1-")
        numbers = [int(l.split("\t")[0]) for l in c.read_block()] if reply.startswith("224") else []
        ids = {}
        for n in numbers:
            stat = c.cmd("STAT %d" % n)
            self.assertTrue(stat.startswith("223 %d <" % n), "%s:%d listed: %s" % (group, n, stat))
            ids[n] = stat.split()[2]
        return ids

    def test_kill_loop_with_cancels_and_readers_leaves_no_ghost(self):
        # Rounds of a peer feeding cross-posted articles and cancelling every
        # other one while a reader lists misc.two, each ended by a kill inside
        # a cancel: at the n-th file removal of the run, n odd in one round
        # (the cancel's stub gone, its full copy still there) and even in the
        # next (both gone), n drawn at random. After each start every article
        # whose cancel was sent is gone (by message-id, by number, from the
        # listings, from NEWNEWS, from the spool), every other one answered
        # 235 is there, and every entry listed can be fetched. What this does
        # not show: a kill between a cancel's other steps (before its first
        # file goes), which the test of one cut cancel and the unit tests of
        # the group index cover.
        s = self.make_server(files={"active": CANCEL_ACTIVE}, start=False)
        rnd = random.Random(40)
        accepted, cancelled = set(), set()
        for round_no in range(8):
            kill_at = 2 * rnd.randint(3, 12) + (round_no + 1) % 2
            s.env["KORVAN_TEST_ONLY_KILL_AT_REMOVAL"] = str(kill_at)
            if s.proc is None:
                s.start()
            else:
                s.restart()
            stop = threading.Event()
            unanswered = {}            # cancel id -> target, killed before the answer

            def read():
                with s.nntp() as r:
                    try:
                        r.read_welcome()
                        r.cmd("GROUP misc.two")
                        while not stop.is_set():
                            if r.cmd("XOVER 1-").startswith("224"):
                                r.read_block()
                    except (OSError, AttributeError, AssertionError):
                        return

            def feed():
                with s.nntp() as f:
                    f.read_welcome()
                    for k in range(1000):
                        msgid = msgid_of("loop%d" % round_no, k)
                        reply = offer(f, msgid, fed_article(msgid, "misc.test,misc.two"))
                        if reply is None:
                            return
                        if reply == "235 Thanks.":
                            accepted.add(msgid)
                        if k < 2 or k % 2:
                            continue   # every other article is cancelled
                        target = msgid_of("loop%d" % round_no, k - 2)
                        cancel = "<cancel.%d.%d@peer.example>" % (round_no, k - 2)
                        reply = offer(f, cancel, cancel_article(cancel, target))
                        if reply is None:
                            unanswered[cancel] = target
                            return
                        if reply == "235 Thanks.":
                            cancelled.add(target)

            threads = [threading.Thread(target=read), threading.Thread(target=feed)]
            for t in threads:
                t.start()
            self.assertEqual(s.wait_exit(60), -signal.SIGKILL, "round %d" % round_no)
            stop.set()
            for t in threads:
                t.join(30)
            self.assertEqual(len(unanswered), 1, "round %d: killed in a cancel" % round_no)
            del s.env["KORVAN_TEST_ONLY_KILL_AT_REMOVAL"]
            s.restart()
            c = self.connect(s)
            for cancel, target in unanswered.items():
                self.assertIn(offer(c, cancel, cancel_article(cancel, target)),
                              ("235 Thanks.", "435 Got it."))
                cancelled.add(target)
            news = set(self.block(c, "NEWNEWS misc.* 000101 000000 GMT", "230"))
            for group in ("misc.test", "misc.two"):
                with self.subTest(round=round_no, group=group):
                    ids = self.listed_ids(c, group)
                    self.assertEqual(sorted(cancelled & set(ids.values())), [])
                    self.assertEqual(sorted(accepted - cancelled - set(ids.values())), [])
                    self.assertEqual(s.article_files(group), [str(n) for n in sorted(ids)])
            with self.subTest(round=round_no):
                self.assertEqual(sorted(cancelled & news), [])
                for target in sorted(cancelled):
                    self.assertTrue(c.cmd("STAT " + target).startswith("430"), target)
            c.close()
        self.assertGreater(len(cancelled), 20)
        self.assertGreater(len(accepted - cancelled), 20)


class WrongArticle(ServerTestCase):
    """hp.10's history line names hp.12's file: one digit of it was changed
    while the server was stopped."""
    shared = False
    hp10, hp12 = msgid_of("hp", 10), msgid_of("hp", 12)

    def setUp(self):
        s = self.s = self.make_server(files={"active": CANCEL_ACTIVE})
        feeder = self.connect(s)
        for n in range(1, 13):
            msgid = msgid_of("hp", n)
            self.assertEqual(ihave(feeder, msgid, fed_article(msgid)), "235 Thanks.")
        s.signal(signal.SIGKILL)
        s.wait_exit(10)
        pag = s.path("history.pag")
        with open(pag, "rb") as f:
            text = f.read()
        at = text.index(b"misc.test:10", text.index(self.hp10.encode()))
        with open(pag, "r+b") as f:
            f.seek(at)
            f.write(b"misc.test:12")
        s.restart()

    def test_another_article_is_not_served_for_the_message_id(self):
        c = self.connect(self.s)
        for command in ("ARTICLE", "HEAD", "BODY", "STAT", "XHDR Subject"):
            self.assertTrue(c.cmd("%s %s" % (command, self.hp10)).startswith("430"), command)
        self.assertEqual(self.s.log().count("news/misc/test/12 holds %s, not %s: not served"
                                            % (self.hp12, self.hp10)), 1)
        status, lines = fetch_article(c, self.hp12)
        self.assertTrue(status.startswith("220 0 " + self.hp12), status)

    def test_cancels_never_remove_another_article(self):
        c = self.connect(self.s)
        cancel = "<cancel.hp.10@peer.example>"
        self.assertEqual(ihave(c, cancel, cancel_article(cancel, self.hp10)), "235 Thanks.")
        self.assertEqual(self.s.ctrl("c", self.hp10), "0 OK")
        self.assertTrue(os.path.exists(self.s.path("news/misc/test/12")))
        self.assertTrue(c.cmd("GROUP misc.test").startswith("211 12 1 12"))
        self.assertTrue(c.cmd("STAT 12").startswith("223 12 " + self.hp12))
        status, lines = fetch_article(c, self.hp12)
        self.assertTrue(status.startswith("220 0 " + self.hp12), status)

class ActiveLines(ServerTestCase):
    shared = False

    def test_unreadable_active_lines_keep_their_groups(self):
        s = self.make_server(files={"active": "misc.test 0 1 y\nmisc.two 0 1 y\n"})
        feeder = self.connect(s)
        for group, count in (("misc.test", 3), ("misc.two", 2)):
            for n in range(1, count + 1):
                msgid = "<%s.%d@peer.example>" % (group, n)
                self.assertEqual(ihave(feeder, msgid, fed_article(msgid, group)), "235 Thanks.")
        s.signal(signal.SIGKILL)
        s.wait_exit(10)
        with open(s.path("active"), "w") as f:
            f.write("misc.test 99999999999 1 y\nmisc.two 2 1 x\nmisc..bad 1 1 y\n")
        s.restart()
        log = s.log()
        # Told on standard error as the start-up runs, and logged (records
        # go to standard error here too: each shows there).
        for text in (r"active:1: 'misc\.test 99999999999 1 y': Bad high message number for "
                     r"misc\.test; the group is kept, its marks taken from its index",
                     r"active:2: 'misc\.two 2 1 x': Unknown group mode x for misc\.two; the "
                     r"group is kept with status n \(read as before, no posting here\)",
                     r"active:3: 'misc\.\.bad 1 1 y': Bad group name misc\.\.bad; the line "
                     r"is kept as it is"):
            self.assertRegex(log, r"<3> Bad line in \S*" + text)
        c = self.connect(s)
        self.assertEqual(c.cmd("GROUP misc.test"), "211 3 1 3 misc.test")
        self.assertEqual(c.cmd("GROUP misc.two"), "211 2 1 2 misc.two")
        # misc.two takes no post until its line is put right, but its feed goes on.
        text = posted_text(["From: Poster <poster@peer.example>", "Newsgroups: misc.two",
                            "Subject: posted"])
        self.assertTrue(post(c, text).startswith("441"))
        self.assertEqual(ihave(c, "<late@peer.example>", fed_article("<late@peer.example>",
                                                                     "misc.two")), "235 Thanks.")
        self.assertEqual(ihave(c, "<new@peer.example>", fed_article("<new@peer.example>")),
                         "235 Thanks.")
        self.assertTrue(c.cmd("GROUP misc.test").startswith("211 4 1 4 "))
        self.assertEqual(s.ctrl("g"), "0 OK")
        with open(s.path("active")) as f:
            self.assertEqual(f.read().replace("\r", ""),
                             "misc.test 4 1 y\nmisc.two 3 1 n\nmisc..bad 1 1 y\n")


class BigArticle(ServerTestCase):
    shared = False

    def test_reader_polling_a_64_mib_article_while_it_is_filed_sees_it_whole_or_not(self):
        s = self.make_server(files={"active": ACTIVE}, env={"KORVANMAXARTSIZE": "80000000"})
        msgid = "<big@peer.example>"
        body = ["%07d " % k + "x" * 1015 for k in range(64 * 1024)] + ["end of " + msgid]
        text = fed_article(msgid, body=body)
        self.assertGreater(len(text), 64 * 1024 * 1024)
        feeder = self.connect(s)
        replies = []
        feeding = threading.Thread(target=lambda: replies.append(ihave(feeder, msgid, text)))
        reader = self.connect(s)
        self.assertTrue(reader.cmd("GROUP misc.test").startswith("211"))
        feeding.start()
        # By message-id and by number, until each has served it whole once.
        polls, whole, deadline = 0, set(), time.monotonic() + 120
        while len(whole) < 2 and time.monotonic() < deadline:
            for which in (msgid, "1"):
                status = reader.cmd("ARTICLE " + which)
                polls += 1
                if status.startswith("220 "):
                    lines = reader.read_block()
                    self.assertEqual(lines[lines.index("") + 1:], body, which)
                    whole.add(which)
                else:
                    self.assertTrue(status.startswith(("430", "423")), status)
        feeding.join(120)
        self.assertEqual(whole, {msgid, "1"})
        self.assertEqual(replies, ["235 Thanks."])
        self.assertGreater(polls, 2)


class LongValues(ServerTestCase):
    """Header values longer than a line buffer, and folded ones, read whole
    and unfolded by every reader of a stored header."""
    shared = False

    def feed(self, c, msgid, groups, extra=(), lines=None):
        text = fed_article(msgid, groups, extra=extra)
        if lines:   # header lines given as received, folds and all
            text = text.replace("\r\nDate: ", "\r\n" + "\r\n".join(lines) + "\r\nDate: ", 1)
        self.assertEqual(ihave(c, msgid, text), "235 Thanks.")

    def refold(self, path, old, new):
        with open(path, encoding="latin-1") as f:
            text = f.read()
        self.assertIn(old, text)
        rewrite(path, text.replace(old, new, 1))

    def test_long_and_folded_header_values_are_read_whole(self):
        s = self.make_server(files={
            "active": CANCEL_ACTIVE + "misc.secret 0 1 y\n",
            "nntp_access": "default b p misc.*,!misc.secret\n"})
        c = self.connect(s)
        long_value = "v" * 9000 + " tail-marker"
        self.feed(c, "<long@peer.example>", "misc.test", extra=[("X-Long", long_value)],
                  lines=["X-Fold: " + "w" * 5000, "\t" + "x" * 5000 + " fold-marker"])
        # Folded as a peer may have sent them (the files changed here).
        self.feed(c, "<ng@peer.example>", "misc.secret,misc.test")
        self.refold(s.path("news/misc/secret/1"), "Newsgroups: misc.secret,misc.test",
                    "Newsgroups: misc.secret,\n misc.test")
        self.feed(c, "<dist@peer.example>", "misc.test", extra=[("Distribution", "world")])
        self.refold(s.path("news/misc/test/3"), "Distribution: world", "Distribution:\n local")
        author = '"' + "N" * 9000 + '" <origin@peer.example>'
        text = fed_article("<from@peer.example>").replace("From: origin@peer.example",
                                                          "From: " + author)
        self.assertEqual(ihave(c, "<from@peer.example>", text), "235 Thanks.")
        folded_id = "<folded-id@peer.example>"
        text = fed_article(folded_id).replace("Message-ID: " + folded_id,
                                              "Message-ID:\r\n " + folded_id)
        self.assertEqual(ihave(c, folded_id, text), "235 Thanks.")

        self.assertEqual(self.block(c, "XHDR X-Long <long@peer.example>", "221"),
                         ["0 " + long_value])
        self.assertEqual(self.block(c, "XHDR X-Fold <long@peer.example>", "221"),
                         ["0 " + "w" * 5000 + " " + "x" * 5000 + " fold-marker"])
        self.assertEqual(c.cmd("GROUP misc.test")[:3], "211")
        self.assertEqual(self.block(c, "XHDR X-Long 1-", "221")[0], "1 " + long_value)
        self.assertEqual(self.block(c, "XPAT X-Long 1- *tail-marker", "221"), ["1 " + long_value])
        self.assertEqual(self.block(c, "XPAT X-Fold <long@peer.example> *fold-marker", "221"),
                         ["0 " + "w" * 5000 + " " + "x" * 5000 + " fold-marker"])
        # The read check takes the whole Newsgroups value: misc.test may be read.
        self.assertTrue(c.cmd("STAT <ng@peer.example>").startswith("223 0 <ng@peer.example>"))
        # NEWNEWS takes the whole Distribution value.
        self.assertIn("<dist@peer.example>",
                      self.block(c, "NEWNEWS misc.* 000101 000000 GMT <local>", "230"))
        # The message-id of an article by number, from its folded header.
        self.assertTrue(c.cmd("STAT 5").startswith("223 5 " + folded_id))
        # The author's cancel, checked against the whole From value.
        cancel = "<cancel.from@peer.example>"
        self.assertEqual(ihave(c, cancel, cancel_article(cancel, "<from@peer.example>")),
                         "235 Thanks.")
        self.assertTrue(c.cmd("STAT <from@peer.example>").startswith("430"))


if __name__ == "__main__":
    unittest.main()
