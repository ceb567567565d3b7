"""A live site end to end: connections stay open, as readers, posters and
feeding peers keep them, and every article is visible the moment its reply
has come (no checkpoint, no disconnect, no linger delay in between): a poster
and readers of one host, a feeder that never disconnects, an XBATCH peer that
stays while its batch is taken in, cancels by control message and by the
control channel, and nntplib's post() then group() and over(); and the group
lists (LIST ACTIVE, LIST ACTIVE.TIMES, NEWGROUPS), which follow the groups
made, fed and removed while the host's connections stay open."""

import os
import re
import shlex
import sys
import time
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (TEST_TICK_MS, UNPACK, ServerTestCase, article_text, fed_article,  # noqa: E402
                     fetch_article, ihave, post, rewrite, rnews_batch, xbatch)

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nntplib  # noqa: E402

ACTIVE = ("misc.post 0 1 y\n"
          "misc.feed 0 1 y\n"
          "misc.batch 0 1 y\n"
          "misc.cancel 0 1 y\n"
          "misc.lib 0 1 y\n"
          "control 0 1 y\n"
          "control.cancel 0 1 y\n"
          "junk 0 1 y\n")

def posted(msgid, group, subject, extra=(), sender="Ann <ann@site.example>"):
    return article_text([("From", sender), ("Newsgroups", group), ("Subject", subject),
                         ("Message-ID", msgid)] + list(extra), "body of %s\n" % subject)


def fed(msgid, group, subject):
    return fed_article(msgid, group, ["fed " + subject], subject)


class LiveSite(ServerTestCase):
    server_files = {"active": ACTIVE, "unpack.py": UNPACK}
    server_env = {"KORVANRNEWSCALL": shlex.quote(sys.executable) + " unpack.py"}

    def over(self, c, rng):
        """(number, subject) of each XOVER line."""
        return [(int(l.split("\t")[0]), l.split("\t")[1]) for l in self.block(c, "XOVER " + rng, "224")]

    def listgroup(self, c):
        return [int(n) for n in self.block(c, "LISTGROUP", "211")]

    def test_poster_and_readers_of_one_host(self):
        early = self.connect()
        self.assertEqual(early.cmd("GROUP misc.post"), "211 0 0 0 misc.post")
        since = time.strftime("%y%m%d %H%M%S", time.gmtime(time.time() - 60))
        poster = self.connect()
        ids = ["<p%d@site.example>" % n for n in (1, 2, 3)]
        for n, msgid in enumerate(ids, 1):
            extra = [("References", ids[0])] if n == 3 else []
            self.assertEqual(post(poster, posted(msgid, "misc.post", "post %d" % n, extra)),
                             "240 Article posted successfully.")
            for c in (early, poster):
                self.assertEqual(c.cmd("GROUP misc.post"), "211 %d 1 %d misc.post" % (n, n))
            self.assertEqual(self.over(poster, "%d" % n), [(n, "post %d" % n)])

        subjects = [(n, "post %d" % n) for n in (1, 2, 3)]
        late = self.connect()
        self.assertEqual(late.cmd("GROUP misc.post"), "211 3 1 3 misc.post")
        for c in (early, late):
            self.assertEqual(self.listgroup(c), [1, 2, 3])
            self.assertEqual(self.over(c, "1-100"), subjects)
            self.assertEqual(self.block(c, "XHDR Subject 2-", "221"), ["2 post 2", "3 post 3"])
            self.assertEqual(self.block(c, "XPAT Subject 1-3 *2*", "221"), ["2 post 2"])
            self.assertEqual(self.block(c, "XROVER 1-3", "221"),
                             ["1 (none)", "2 (none)", "3 " + ids[0]])
            self.assertEqual(self.block(c, "XHDR Organization 3", "221"), ["3 (none)"])
            self.assertEqual(c.cmd("STAT 1").split()[:3], ["223", "1", ids[0]])
            self.assertEqual(c.cmd("NEXT").split()[:3], ["223", "2", ids[1]])
            self.assertEqual(c.cmd("NEXT").split()[:3], ["223", "3", ids[2]])
            self.assertEqual(c.cmd("NEXT")[:3], "421")
            self.assertEqual(c.cmd("LAST").split()[:2], ["223", "2"])
            self.assertIn("body of post 3", self.block(c, "BODY 3", "222"))
            self.assertEqual(self.block(c, "NEWNEWS misc.post %s GMT" % since, "230"), ids)

    def test_feeder_that_never_disconnects(self):
        feeder = self.connect()
        reader = self.connect()
        staying = self.connect()           # selects the group once, before any article
        self.assertEqual(staying.cmd("GROUP misc.feed"), "211 0 0 0 misc.feed")
        for n in range(1, 41):
            msgid = "<f%d@peer.example>" % n
            self.assertEqual(ihave(feeder, msgid, fed(msgid, "misc.feed", "feed %d" % n)),
                             "235 Thanks.")
            self.assertEqual(reader.cmd("GROUP misc.feed"), "211 %d 1 %d misc.feed" % (n, n))
            self.assertEqual(self.over(reader, "%d-" % max(1, n - 1)),
                             [(k, "feed %d" % k) for k in range(max(1, n - 1), n + 1)])
            self.assertEqual(fetch_article(reader, n)[0].split()[:3], ["220", str(n), msgid])
            if n % 10 == 0:
                self.assertEqual(self.over(staying, "1-"), [(k, "feed %d" % k) for k in range(1, n + 1)])
        self.assertEqual(self.listgroup(staying), list(range(1, 41)))
        self.assertEqual(staying.cmd("STAT 39").split()[:2], ["223", "39"])
        self.assertEqual(staying.cmd("NEXT").split()[:2], ["223", "40"])
        # More than one hold of the overview cache serves: the range stays whole.
        for n in range(41, 1201):
            msgid = "<f%d@peer.example>" % n
            self.assertEqual(ihave(feeder, msgid, fed(msgid, "misc.feed", "feed %d" % n)),
                             "235 Thanks.")
        everything = [(k, "feed %d" % k) for k in range(1, 1201)]
        self.assertEqual(self.over(staying, "1-"), everything)
        self.assertEqual(self.block(staying, "XHDR Subject 2-1200", "221"),
                         ["%d feed %d" % (k, k) for k in range(2, 1201)])

    def test_xbatch_peer_that_stays(self):
        # A server of its own, so that the batch comes before the incoming
        # queue's first cycle.
        s = self.make_server(files=self.server_files, env=self.server_env)
        reader = self.connect(s)
        self.assertEqual(reader.cmd("GROUP misc.batch"), "211 0 0 0 misc.batch")
        batch = rnews_batch(fed("<b%d@peer.example>" % n, "misc.batch", "batch %d" % n)
                            for n in (1, 2, 3))
        peer = self.connect(s)
        self.assertEqual(xbatch(peer, batch), "239 Thanks.")
        # The respool thread takes the batch in within about 30 steps of the
        # fixed waits, in its first cycle 30 steps after the start at the
        # earliest; the peer and the reader stay connected all the while.
        deadline = time.monotonic() + 120
        while reader.cmd("GROUP misc.batch") != "211 3 1 3 misc.batch":
            self.assertLess(time.monotonic(), deadline, s.log())
            time.sleep(0.05)
        self.assertGreaterEqual(time.monotonic() - s.started, 30 * TEST_TICK_MS / 1000)
        self.assertEqual(self.over(reader, "1-3"), [(n, "batch %d" % n) for n in (1, 2, 3)])
        self.assertTrue(peer.cmd("DATE").startswith("111 "))

    def test_cancels_take_articles_out_at_once(self):
        poster = self.connect()
        reader = self.connect()
        ids = ["<c%d@site.example>" % n for n in (1, 2, 3, 4)]
        for n, msgid in enumerate(ids, 1):
            self.assertEqual(post(poster, posted(msgid, "misc.cancel", "cancel %d" % n))[:3], "240")
        self.assertEqual(reader.cmd("GROUP misc.cancel"), "211 4 1 4 misc.cancel")
        self.assertEqual(reader.cmd("STAT 1").split()[0], "223")

        # By a control message from the author; it is filed in control.cancel.
        control = posted("<cc2@site.example>", "misc.cancel", "cmsg cancel " + ids[1],
                         [("Control", "cancel " + ids[1])])
        self.assertEqual(post(poster, control)[:3], "240")
        self.assertEqual(reader.cmd("GROUP misc.cancel"), "211 3 1 4 misc.cancel")
        self.assertEqual(self.listgroup(reader), [1, 3, 4])
        self.assertEqual(self.over(reader, "1-4"), [(1, "cancel 1"), (3, "cancel 3"), (4, "cancel 4")])
        self.assertEqual(reader.cmd("STAT 1").split()[0], "223")
        self.assertEqual(reader.cmd("NEXT").split()[:2], ["223", "3"])
        self.assertEqual(reader.cmd("LAST").split()[:2], ["223", "1"])

        # By the control channel; the lowest article goes, so low moves on.
        self.assertEqual(self.server.ctrl("c", ids[0]), "0 OK")
        self.assertEqual(reader.cmd("GROUP misc.cancel"), "211 2 3 4 misc.cancel")
        self.assertEqual(self.over(reader, "1-4"), [(3, "cancel 3"), (4, "cancel 4")])
        self.assertEqual(self.block(reader, "XHDR Subject 1-4", "221"), ["3 cancel 3", "4 cancel 4"])
        self.assertEqual(reader.cmd("STAT 3").split()[0], "223")
        self.assertEqual(reader.cmd("LAST")[:3], "422")
        for msgid in ids[:2]:
            self.assertEqual(reader.cmd("STAT " + msgid)[:3], "430")

    def test_nntplib_post_then_group_and_over(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            n = nntplib.NNTP("127.0.0.1", self.server.nntp_port, readermode=True, timeout=10)
        self.addCleanup(n.quit)
        for k in (1, 2):
            lines = [b"From: Lib <lib@site.example>", b"Newsgroups: misc.lib",
                     b"Subject: lib %d" % k, b"", b"posted through nntplib"]
            self.assertTrue(n.post(lines).startswith("240"))
            resp, count, first, last, name = n.group("misc.lib")
            self.assertEqual((count, first, last, name), (k, 1, k, "misc.lib"))
            resp, overviews = n.over((first, last))
            self.assertEqual([(num, ov["subject"]) for num, ov in overviews],
                             [(i, "lib %d" % i) for i in range(1, k + 1)])


# --- Group lists while the host stays ---------------------------------------------

LIST_ACTIVE = ("misc.feed 0 1 y\n"
               "misc.old 0 1 y\n"
               "control 0 1 y\n"
               "junk 0 1 y\n")
LIST_TIMES = "misc.old 852076800 news@site.example\n"


def read(path):
    with open(path) as f:
        return f.read()


class LiveLists(ServerTestCase):
    """Each test keeps a reader and a feeder of its host connected, so that no
    linger saves the active file: what the lists show comes from the table."""
    shared = False

    def setUp(self):
        self.server = self.make_server(files={"active": LIST_ACTIVE, "active.times": LIST_TIMES,
                                              "nntp_access": "default b p\n"})
        self.since = time.strftime("%y%m%d %H%M%S GMT", time.gmtime(time.time() - 60))
        self.reader = self.connect()
        self.feeder = self.connect()

    def lists(self, c, top):
        """LIST ACTIVE, the first words of LIST ACTIVE.TIMES and NEWGROUPS of
        the groups below top."""
        return (self.block(c, "LIST ACTIVE %s.*" % top, "215 "),
                [ln.split(" ")[0] for ln in self.block(c, "LIST ACTIVE.TIMES %s.*" % top, "215 ")],
                [ln.split(" ")[0] for ln in self.block(c, "NEWGROUPS %s <%s>" % (self.since, top),
                                                        "231 ")])

    def test_groups_made_fed_and_removed_show_at_once(self):
        s, reader = self.server, self.reader
        self.assertEqual(reader.cmd("GROUP misc.feed"), "211 0 0 0 misc.feed")
        self.assertEqual(self.lists(reader, "made"), ([], [], []))

        self.assertEqual(s.ctrl("k", "made.new", "y", "admin"), "0 OK")
        self.assertEqual(s.ctrl("k", "made.mod", "m", "admin"), "0 OK")
        self.assertEqual(self.lists(reader, "made"),
                         (["made.mod 0 1 m", "made.new 0 1 y"],    # name order
                          ["made.new", "made.mod"],                # creation order
                          ["made.new", "made.mod"]))
        times = self.block(reader, "LIST ACTIVE.TIMES made.new", "215 ")
        self.assertEqual(len(times), 1)
        self.assertRegex(times[0], r"^made\.new \d+ admin$")
        self.assertIn(times[0] + "\n", read(s.path("active.times")))

        for n in range(1, 4):
            msgid = "<m%d@peer.example>" % n
            text = fed(msgid, "made.new,misc.feed", "m %d" % n)
            self.assertEqual(ihave(self.feeder, msgid, text), "235 Thanks.")
            for group in ("made.new", "misc.feed"):
                with self.subTest(n=n, group=group):
                    self.assertEqual(reader.cmd("GROUP " + group), "211 %d 1 %d %s" % (n, n, group))
                    self.assertEqual(self.block(reader, "LIST ACTIVE " + group, "215 "),
                                     ["%s %d 1 y" % (group, n)])

        self.assertEqual(s.ctrl("p", "made.mod"), "0 OK")
        self.assertEqual(self.lists(reader, "made"),
                         (["made.new 3 1 y"], ["made.new"], ["made.new"]))
        self.assertEqual(s.ctrl("u", "made.new", "n"), "0 OK")
        self.assertEqual(self.block(reader, "LIST ACTIVE made.*", "215 "), ["made.new 3 1 n"])
        self.assertEqual(s.ctrl("p", "made.new"), "0 OK")
        self.assertEqual(self.lists(reader, "made"), ([], [], []))
        # The old group of the times file; the default groups have no line.
        times = self.block(reader, "LIST ACTIVE.TIMES", "215 ")
        self.assertEqual([ln.split(" ")[0] for ln in times], ["misc.old"])

        # The group changes wrote the active file at once; the whole listing
        # is what it holds, and what a checkpoint then writes.
        whole = self.block(reader, "LIST", "215 ")
        self.assertEqual(read(s.path("active")).splitlines(), whole)
        self.assertEqual(s.ctrl("g"), "0 OK")
        self.assertEqual(read(s.path("active")).splitlines(), whole)

    def test_read_and_client_patterns_filter_the_lists(self):
        s = self.server
        for name in ("seen.shown", "seen.hidden", "seen.other"):
            self.assertEqual(s.ctrl("k", name, "y", "admin"), "0 OK")
        path = s.path("nntp_access")
        rewrite(path, "default b p *,!seen.hidden\n")
        self.addCleanup(rewrite, path, "default b p\n")
        c = self.connect()
        self.assertEqual(c.cmd("GROUP seen.hidden"),
                         "502 You're not allowed to read seen.hidden, sorry.",
                         "the rewritten host access file is not applied")
        self.assertEqual(self.lists(c, "seen"),
                         (["seen.other 0 1 y", "seen.shown 0 1 y"],
                          ["seen.shown", "seen.other"], ["seen.shown", "seen.other"]))
        self.assertRegex(s.log(), re.escape("seen.hidden doesn't match *,!seen.hidden"))
        cases = [
            ("LIST ACTIVE *.shown", ["seen.shown 0 1 y"]),
            ("LIST ACTIVE seen.*,!seen.s*", ["seen.other 0 1 y"]),
            ("LIST ACTIVE seen.hidden", []),
            ("LIST ACTIVE.TIMES seen.o*", ["seen.other"]),
        ]
        for cmd, lines in cases:
            with self.subTest(cmd=cmd):
                got = self.block(c, cmd, "215 ")
                if "TIMES" in cmd:
                    got = [ln.split(" ")[0] for ln in got]
                self.assertEqual(got, lines)
        # The reader that came before the rewrite keeps its patterns.
        self.assertEqual(self.block(self.reader, "LIST ACTIVE seen.hidden", "215 "),
                         ["seen.hidden 0 1 y"])


if __name__ == "__main__":
    unittest.main()
