"""Range, header and overview queries (XOVER, XHDR, XPAT, XROVER, XPATH) and
NEWGROUPS and NEWNEWS end to end, raw and through Python's nntplib. The
articles are posted once, and the queries read them from the same running
server."""

import datetime
import os
import sys
import time
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server, ServerTestCase, fed_article, ihave, post, rewrite, wire  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nntplib  # noqa: E402

# The server runs three hours east of GMT, so that a time read in the wrong
# zone selects visibly different groups and articles.
SERVER_TZ = "KQT-3"
TZ_OFFSET = 3 * 3600

ACTIVE = ("misc.test 0 1 y\n"
          "misc.empty 0 1 y\n"
          "alt.other 0 1 y\n"
          "comp.os.misc 0 1 y\n"
          "comp.lang.c 0 1 y\n"
          "local.stuff 0 1 y\n"
          "comp 0 1 y\n"
          "misc.leak 0 1 y\n"
          "control 0 1 y\n"
          "junk 0 1 y\n")

# Creation times: 852076800 is 1 January 1997 00:00:00 GMT.
ACTIVE_TIMES = ("misc.test 852076800 news@test.example\n"
                "comp.os.misc 852163199 news@test.example\n"    # 1 Jan 1997 23:59:59
                "comp.lang.c 852163200 news@test.example\n"     # 2 Jan 1997 00:00:00
                "local.stuff 900000000 news@test.example\n"
                "comp 900000000 news@test.example\n"            # no dot
                "\n"
                "nameonly\n"
                "misc.empty notime news@test.example\n"
                # Longer than a reply buffer, but one line: no misc.leak line in it.
                + "comp.long 900000000 " + "x" * 7915 + "misc.leak 900000000 x\n"
                "alt.other 900000000 news@test.example")       # no final line end

# Together longer than an overview line, each short enough for one header line.
LONG_SUBJECT = "long " + "s" * 3990
LONG_REFS = " ".join("<ref%04d@test.example>" % i for i in range(180))


def article(n, groups, subject, extra=()):
    """The lines of a post; a "\n" in subject folds it there."""
    return (["From: Poster <poster@test.example>",
             "Newsgroups: " + groups]
            + ("Subject: " + subject).split("\n")
            + ["Message-ID: <q%s@test.example>" % n]
            + list(extra) + ["", "body of %s" % n])


# In posting order; the misc.test numbers follow from it (q1 1, q2 2, q3 3,
# q8 4, q9 5 until cancelled, qlong 6).
ARTICLES = [
    article(1, "misc.test", "apple foo",
            ["References: <r0@test.example>", "Organization: Org One"]),
    article(2, "misc.test,alt.other", "bar and baz"),
    article(3, "misc.test", "plain"),
    article(4, "comp.os.misc", "os only"),
    article(5, "comp.os.misc,comp.lang.c", "os then lang"),
    article(6, "comp.lang.c,comp.os.misc", "lang then os"),
    # Folded: its continuation joined as it stands, the TAB made a blank.
    article(7, "local.stuff", "local by\n \tgroup"),
    article(8, "misc.test", "local by header", ["Distribution: local"]),
    article(9, "misc.test", "to be cancelled"),
    article("long", "misc.test", LONG_SUBJECT, ["References: " + LONG_REFS]),
]
CANCEL = ["From: Poster <poster@test.example>",
          "Newsgroups: misc.test",
          "Subject: cmsg cancel <q9@test.example>",
          "Control: cancel <q9@test.example>",
          "Message-ID: <c9@test.example>",
          "", "cancel"]

# Every article but the cancelled q9; the cancel itself is new news too.
ALL_IDS = (["<q%s@test.example>" % n for n in (1, 2, 3, 4, 5, 6, 7, 8, "long")]
           + ["<c9@test.example>"])


def stamp(t, local=False):
    """The two words YYMMDD HHMMSS of time t, in GMT or in the server's zone."""
    tm = time.gmtime(t + (TZ_OFFSET if local else 0))
    return time.strftime("%y%m%d %H%M%S", tm)


class Queries(ServerTestCase):
    shared = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        s = Server(files={"active": ACTIVE, "active.times": ACTIVE_TIMES,
                          "nntp_access": "default b p\n"},
                   env={"TZ": SERVER_TZ})
        cls.server = s
        try:
            s.start()
            cls.before = int(time.time()) - 2
            c = s.nntp()
            c.read_welcome()
            cls.posted = [post(c, wire(a)) for a in ARTICLES + [CANCEL]]
            c.close()
            time.sleep(1.5)
            cls.after = int(time.time()) + 2
        except Exception:
            s.stop()
            raise

    def setUp(self):
        self.assertEqual(self.posted, ["240 Article posted successfully."] * (len(ARTICLES) + 1),
                         "posting does not file the articles these queries read")

    def select(self, group="misc.test"):
        c = self.connect()
        reply = c.cmd("GROUP " + group)
        self.assertTrue(reply.startswith("211 "), reply)
        return c

    def block(self, c, cmd, status):
        """The lines of cmd's multi-line reply as sent, each checked to end in
        one CR LF; its status line must be status."""
        self.assertEqual(c.cmd(cmd), status, cmd)
        return c.read_raw_block()[:-1]

    # --- XOVER -----------------------------------------------------------------

    def test_xover_ranges(self):
        c = self.select()
        numbers = [int(ln.split("\t")[0]) for ln in self.block(c, "XOVER 1-", "224 overview data follows")]
        self.assertEqual(numbers, [1, 2, 3, 4, 6])    # 5 was cancelled
        cases = [("XOVER 2-3", [2, 3]), ("XOVER 3-", [3, 4, 6]), ("XOVER -2", [1, 2]),
                 ("XOVER -", [1, 2, 3, 4, 6]), ("XOVER 5-3", []), ("XOVER 0-2", [1, 2]),
                 ("XOVER 3", [3]), ("XOVER 5", []), ("XOVER 9", [])]
        for cmd, want in cases:
            with self.subTest(cmd=cmd):
                lines = self.block(c, cmd, "224 overview data follows")
                self.assertEqual([int(ln.split("\t")[0]) for ln in lines], want)
        # The single number that the group does not hold became the current article.
        self.assertEqual(self.block(c, "XOVER", "224 overview data follows"), [])

    def test_xover_fields_and_current_article(self):
        c = self.select()
        c.cmd("STAT 1")
        lines = self.block(c, "XOVER", "224 overview data follows")
        self.assertEqual(len(lines), 1)
        f = lines[0].split("\t")
        self.assertEqual(f[:2], ["1", "apple foo"])
        self.assertIn("<q1@test.example>", f)
        self.assertIn("<r0@test.example>", f)
        # A line longer than one reply is cut, still ending in CR LF (read_raw_block).
        long_line = self.block(c, "XOVER 6", "224 overview data follows")[0]
        self.assertTrue(long_line.startswith("6\tlong sss"), long_line[:200])
        self.assertIn("<ref0100@test.example>", long_line)
        self.assertLessEqual(len(long_line), 7936 - 3)

    def test_xover_refusals(self):
        c = self.connect()
        self.assertEqual(c.cmd("XOVER 1-"), "412 You are not currently in a newsgroup.")
        c.cmd("GROUP misc.empty")
        self.assertEqual(c.cmd("XOVER"), "423 No articles in group.")
        c.cmd("GROUP misc.test")
        # GROUP made the first article current.
        lines = self.block(c, "XOVER", "224 overview data follows")
        self.assertEqual([ln.split("\t")[:2] for ln in lines], [["1", "apple foo"]])
        c.cmd("STAT 2")
        self.assertEqual(c.cmd("XOVER abc"), "423 Invalid article number abc.")
        # The bad number left no current article.
        self.assertEqual(c.cmd("XOVER"), "420 No article is currently selected.")

    # --- XHDR, XPAT, XROVER ----------------------------------------------------

    def test_xhdr_by_range_from_overview_and_from_files(self):
        c = self.select()
        self.assertEqual(self.block(c, "XHDR subject 1-3", "221 subject fields follow"),
                         ["1 apple foo", "2 bar and baz", "3 plain"])
        # Not an overview field: read from each article file.
        self.assertEqual(self.block(c, "XHDR Organization 1-4", "221 Organization fields follow"),
                         ["1 Org One", "2 (none)", "3 (none)", "4 (none)"])
        c.cmd("STAT 3")
        self.assertEqual(self.block(c, "XHDR Subject", "221 Subject fields follow"), ["3 plain"])

    def test_header_queries_by_message_id(self):
        c = self.select()
        cases = [
            ("XHDR Subject <q1@test.example>",
             "221 0 Subject header of article <q1@test.example>.", ["0 apple foo"]),
            ("XHDR Organization <q2@test.example>",
             "221 0 Organization header of article <q2@test.example>.", ["0 (none)"]),
            ("XPAT Subject <q1@test.example> *zzz* *APPLE*",
             "221 0 Subject header of article <q1@test.example>.", ["0 apple foo"]),
            ("XPAT Subject <q1@test.example> *zzz*",
             "221 0 Subject header of article <q1@test.example>.", []),
            ("XROVER <q1@test.example>",
             "221 0 references of article <q1@test.example>.", ["0 <r0@test.example>"]),
            ("XROVER <q3@test.example>", "221 0 references of article <q3@test.example>.", []),
            # A folded value as its overview field holds it, as XHDR by number gives it.
            ("XHDR Subject <q7@test.example>",
             "221 0 Subject header of article <q7@test.example>.", ["0 local by  group"]),
            ("XPAT Subject <q7@test.example> *by??group",
             "221 0 Subject header of article <q7@test.example>.", ["0 local by  group"]),
        ]
        for cmd, status, lines in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.block(c, cmd, status), lines)
        for cmd in ["XHDR Subject <nope@test.example>", "XPAT Subject <q9@test.example> *",
                    "XROVER <nope@test.example>"]:
            with self.subTest(cmd=cmd):
                mid = cmd.split()[-1] if "XROVER" in cmd else cmd.split()[2]
                self.assertEqual(c.cmd(cmd), "430 No article by message-id %s, sorry." % mid)
        # By number the folded value comes from the overview, the same.
        self.assertTrue(c.cmd("GROUP local.stuff").startswith("211 1 1 1 "))
        self.assertEqual(self.block(c, "XHDR Subject 1", "221 Subject fields follow"),
                         ["1 local by  group"])

    def test_xpat_and_xrover_by_range(self):
        c = self.select()
        # Either pattern may match; a line once even when both do; letters in any case.
        self.assertEqual(self.block(c, "XPAT Subject 1- *FOO* *apple* *baz*",
                                    "221 Subject fields follow"),
                         ["1 apple foo", "2 bar and baz"])
        self.assertEqual(self.block(c, "XPAT Organization 1- *one", "221 Organization fields follow"),
                         ["1 Org One"])
        refs = self.block(c, "XROVER 1-3", "221 references follow")
        self.assertIn("1 <r0@test.example>", refs)
        self.assertTrue(all(ln.split(" ")[0] in ("1", "2", "3") for ln in refs), refs)
        self.assertEqual(c.cmd("XPAT Subject abc *"), "423 Invalid article number abc.")

    def test_read_patterns_and_transfer_only(self):
        path = self.server.path("nntp_access")
        self.addCleanup(rewrite, path, "default b p\n")
        rewrite(path, "default b p misc.*\n")
        c = self.connect()
        self.assertEqual(c.cmd("GROUP alt.other"),
                         "502 You're not allowed to read alt.other, sorry.",
                         "the rewritten host access file is not read again")
        for cmd in ["XHDR Subject <q4@test.example>", "XPAT Subject <q4@test.example> *",
                    "XROVER <q4@test.example>"]:
            with self.subTest(cmd=cmd):
                self.assertEqual(c.cmd(cmd), "502 Can't give that to you, sorry.")
        self.assertEqual(self.block(c, "XHDR Subject <q2@test.example>",
                                    "221 0 Subject header of article <q2@test.example>."),
                         ["0 bar and baz"])
        # Only what the patterns allow is new.
        ids = self.block(c, "NEWNEWS * %s GMT" % stamp(self.before), "230 New news by message id follows")
        self.assertEqual(ids, ["<q%s@test.example>" % n for n in (1, 2, 3, 8, "long")])
        groups = self.block(c, "NEWGROUPS 970101 000000 GMT", "231 New newsgroups since 970101000000 follow.")
        self.assertEqual([ln.split(" ")[0] for ln in groups], ["misc.test"])
        self.assertRegex(self.server.log(), r"Illegal newsgroup access")

        rewrite(path, "default x p\n")
        c = self.connect()
        self.assertEqual(c.cmd("XPAT Subject 1- *"), "502 You only have permission to transfer, sorry.")
        self.assertRegex(self.server.log(), r"Illegal read access")

    # --- XPATH -----------------------------------------------------------------

    def test_xpath(self):
        c = self.connect()
        self.assertEqual(c.cmd("XPATH <q2@test.example>"), "223 misc/test/2 alt/other/1")
        self.assertEqual(c.cmd("XPATH <q1@test.example>"), "223 misc/test/1")
        for mid in ["<nope@test.example>", "<q9@test.example>"]:
            with self.subTest(mid=mid):
                self.assertEqual(c.cmd("XPATH " + mid), "430 No article with message-id %s." % mid)

    # --- NEWGROUPS -------------------------------------------------------------

    def test_newgroups(self):
        c = self.connect()
        # Groups of the active file only; the last line of the times file counts
        # though it has no line end.
        cases = [
            ("970101 000000 GMT", ["misc.test", "comp.os.misc", "comp.lang.c", "local.stuff", "comp",
                                   "alt.other"]),
            ("970102 000000 GMT", ["comp.lang.c", "local.stuff", "comp", "alt.other"]),
            # Local time three hours east: 1 January 21:00 GMT.
            ("970102 000000", ["comp.os.misc", "comp.lang.c", "local.stuff", "comp", "alt.other"]),
            ("970101 000000 gmt <comp>", ["comp.os.misc", "comp.lang.c"]),
            ("970101 000000 GMT <local,misc,alt>", ["misc.test", "local.stuff", "alt.other"]),
            ("970101 000000 <Comp>", []),        # distributions compare case-sensitively
            ("970101 000000 GMT <>", ["misc.test", "comp.os.misc", "comp.lang.c", "local.stuff",
                                      "comp", "alt.other"]),
            ("370101 000000 GMT", []),
            # A four-digit year, and the same times as the two-digit forms.
            ("19970101 000000 GMT", ["misc.test", "comp.os.misc", "comp.lang.c", "local.stuff",
                                     "comp", "alt.other"]),
            ("19970102 000000 GMT", ["comp.lang.c", "local.stuff", "comp", "alt.other"]),
            ("19970102 000000", ["comp.os.misc", "comp.lang.c", "local.stuff", "comp", "alt.other"]),
            ("20261215 000000 GMT <comp>", []),
            ("19000101 000000 GMT <comp>", ["comp.os.misc", "comp.lang.c"]),
        ]
        for when, groups in cases:
            with self.subTest(when=when):
                d, t = when.split()[:2]
                lines = self.block(c, "NEWGROUPS " + when,
                                   "231 New newsgroups since %s%s follow." % (d, t))
                self.assertEqual([ln.split(" ")[0] for ln in lines], groups)
        # Each group in the form of LIST ACTIVE: name, high, low and mode.
        self.assertEqual(self.block(c, "NEWGROUPS 970102 000000 GMT <comp,local>",
                                    "231 New newsgroups since 970102000000 follow."),
                         ["comp.lang.c 2 1 y", "local.stuff 1 1 y"])

    def test_date_refusals(self):
        c = self.connect()
        form = "501 Date/time must be in form [YY]YYMMDD HHMMSS."
        for cmd in ["NEWGROUPS", "NEWNEWS *"]:
            cases = [
                ("97010 000000", form),
                ("970101 0000000", form),
                ("1997010 000000", form),
                ("199701011 000000", form),
                ("19970101 00000", form),
                ("19971301 000000", "501 Invalid date specification."),
                ("1997x101 000000", "501 Invalid date specification."),
                ("20380119 031408 GMT", "501 Invalid date specification."),
                ("971301 000000", "501 Invalid date specification."),
                ("9701x1 000000", "501 Invalid date specification."),
                # Beyond the signed 32-bit time.
                ("380119 031408 GMT", "501 Invalid date specification."),
                ("970101 000000 GMT comp", "501 Bad distribution list: comp"),
                ("970101 000000 <comp", "501 Bad distribution list: <comp"),
            ]
            for args, reply in cases:
                with self.subTest(cmd=cmd, args=args):
                    self.assertEqual(c.cmd("%s %s" % (cmd, args)), reply)
        self.assertEqual(c.cmd("NEWNEWS , 970101 000000"), "501 Bogus newsgroup specifier:  ")
        self.assertEqual(c.cmd("NEWNEWS ,,, 970101 000000"), "501 Bogus newsgroup specifier:    ")
        # The last second that fits is a valid time.
        self.assertEqual(self.block(c, "NEWGROUPS 380119 031407 GMT",
                                    "231 New newsgroups since 380119031407 follow."), [])
        self.assertEqual(self.block(c, "NEWGROUPS 20380119 031407 GMT",
                                    "231 New newsgroups since 20380119031407 follow."), [])
        self.assertRegex(self.server.log(), r"Bad date in newnews command")
        self.assertRegex(self.server.log(), r"Bad newsgroup in newnews command")

    # --- NEWNEWS ---------------------------------------------------------------

    def test_newnews_patterns_and_times(self):
        c = self.connect()
        since = stamp(self.before)
        cases = [
            ("*", ALL_IDS),
            ("misc.*", ["<q%s@test.example>" % n for n in (1, 2, 3, 8, "long")]),
            ("alt.*,local.*", ["<q2@test.example>", "<q7@test.example>"]),
            # The last matching entry and pattern decide.
            ("comp.*,!comp.os.*", ["<q5@test.example>"]),
            ("!comp.os.*,comp.*", ["<q4@test.example>", "<q5@test.example>", "<q6@test.example>"]),
            # Case-sensitive, and "*" is the only special character.
            ("MISC.*", []), ("misc.t?st", []), ("*.*.c", ["<q5@test.example>", "<q6@test.example>"]),
            # Many stars from a client must not take exponential time (the reply
            # would not come within the client's time-out).
            ("*m" * 25 + "*z", []),
        ]
        for pats, ids in cases:
            with self.subTest(pats=pats):
                self.assertEqual(self.block(c, "NEWNEWS %s %s GMT" % (pats, since),
                                            "230 New news by message id follows"), ids)
        # A four-digit year reads the same time.
        long_since = time.strftime("%Y%m%d %H%M%S", time.gmtime(self.before))
        self.assertEqual(self.block(c, "NEWNEWS misc.* %s GMT" % long_since,
                                    "230 New news by message id follows"),
                         ["<q%s@test.example>" % n for n in (1, 2, 3, 8, "long")])
        # Times: after the last arrival nothing; local time read in the server's zone.
        self.assertEqual(self.block(c, "NEWNEWS * %s GMT" % stamp(self.after),
                                    "230 New news by message id follows"), [])
        self.assertEqual(self.block(c, "NEWNEWS * %s" % stamp(self.before, local=True),
                                    "230 New news by message id follows"), ALL_IDS)
        self.assertEqual(self.block(c, "NEWNEWS * %s" % stamp(self.after, local=True),
                                    "230 New news by message id follows"), [])

    def test_newnews_distributions(self):
        c = self.connect()
        since = stamp(self.before)
        cases = [
            # By header whatever the groups, else by the groups' top-level names.
            ("* %s GMT <local>", ["<q7@test.example>", "<q8@test.example>"]),
            ("* %s GMT <LOCAL,comp>", ["<q4@test.example>", "<q5@test.example>",
                                       "<q6@test.example>", "<q7@test.example>",
                                       "<q8@test.example>"]),
            ("misc.* %s GMT <misc>", ["<q1@test.example>", "<q2@test.example>",
                                      "<q3@test.example>", "<qlong@test.example>"]),
        ]
        for args, ids in cases:
            with self.subTest(args=args):
                self.assertEqual(self.block(c, "NEWNEWS " + (args % since),
                                            "230 New news by message id follows"), ids)

    # NEWNEWS of groups named outright is gathered from their indexes; a
    # pattern with a "*" that matches no group makes the same query walk the
    # history. Both must give the same answer in the same order.
    def test_newnews_of_named_groups_equals_the_walk(self):
        wide = ",".join("x.g%d" % i for i in range(20))
        active = "".join("%s 0 1 y\n" % g for g in ["g.a", "g.b", "g.c", "control.cancel"]
                         + wide.split(","))
        s = self.make_server(files={"active": active})
        c = self.connect(s)

        def fed(msgid, groups, extra=()):
            text = fed_article(msgid, groups, ["body"], extra=extra)
            self.assertEqual(ihave(c, msgid, text), "235 Thanks.")

        before = int(time.time()) - 1
        fed("<n1@x>", "g.a")
        fed("<n2@x>", "g.a,g.b")
        fed("<n3@x>", "g.b,g.a")
        fed("<n4@x>", "g.b")
        fed("<n5@x>", wide + ",g.a")          # g.a is its 21st group
        fed("<n6@x>", "g.c", [("Distribution", "test")])
        fed("<n7@x>", "g.a")
        fed("<c7@x>", "control.cancel", [("Control", "cancel <n7@x>")])
        time.sleep(1.2)
        middle = int(time.time())
        fed("<n8@x>", "g.a,g.c")
        fed("<n9@x>", "g.b")
        cases = ["g.a", "g.a,g.b", "g.b,!g.a", "g.a,!g.b", "g.c <test>", "g.a <test>", "g.b <g>",
                 "g.a,x.g3", "nosuch.group", "g.a,g.a"]
        for since in (before, middle):
            for pats in cases:
                with self.subTest(pats=pats, since=since):
                    words = pats.split(" ")
                    walked = words[0] + ",zz*zz"
                    args = " ".join([stamp(since), "GMT"] + words[1:])
                    gathered = self.block(c, "NEWNEWS %s %s" % (words[0], args),
                                          "230 New news by message id follows")
                    self.assertEqual(gathered, self.block(c, "NEWNEWS %s %s" % (walked, args),
                                                          "230 New news by message id follows"))
        self.assertEqual(self.block(c, "NEWNEWS g.a %s GMT" % stamp(before),
                                    "230 New news by message id follows"),
                         ["<n1@x>", "<n2@x>", "<n3@x>", "<n8@x>"])
        self.assertEqual(self.block(c, "NEWNEWS g.a %s GMT" % stamp(middle),
                                    "230 New news by message id follows"), ["<n8@x>"])

    # --- A standard client -----------------------------------------------------

    def test_nntplib_over_and_newnews(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            n = nntplib.NNTP("127.0.0.1", self.server.nntp_port, readermode=True, timeout=10)
        self.addCleanup(n.quit)
        n.group("misc.test")
        resp, overviews = n.over((2, 4))
        self.assertTrue(resp.startswith("224"))
        self.assertEqual([(num, ov["subject"], ov["message-id"]) for num, ov in overviews],
                         [(2, "bar and baz", "<q2@test.example>"), (3, "plain", "<q3@test.example>"),
                          (4, "local by header", "<q8@test.example>")])
        # The article's size as ARTICLE sends it (no doubled dots, no end
        # line) and its body lines, with the format a new site gets (the
        # standard fields, then Xref:full).
        for num, ov in overviews:
            resp, info = n.article(num)
            self.assertEqual(int(ov[":bytes"]), sum(len(ln) + 2 for ln in info.lines), num)
            self.assertEqual(int(ov[":lines"]), len(info.lines) - info.lines.index(b"") - 1, num)
            # By message-id XHDR reads the article and counts it alike.
            for name in ("Bytes", "Lines"):
                resp, [(_, value)] = n.xhdr(name, ov["message-id"])
                self.assertEqual(value, ov[":" + name.lower()], (num, name))
        # (Article 6 is left out here: its line is beyond nntplib's line limit.)
        resp, overviews = n.over((3, 5))
        self.assertEqual([num for num, _ in overviews], [3, 4])
        resp, ids = n.newnews("comp.*,!comp.os.*", datetime.datetime(2000, 1, 1))
        self.assertTrue(resp.startswith("230"))
        self.assertEqual(ids, ["<q5@test.example>"])
        # As the client speaks to a newer server: the date with a four-digit year.
        n.nntp_version = 2
        resp, ids = n.newnews("comp.*,!comp.os.*", datetime.datetime(2000, 1, 1))
        self.assertTrue(resp.startswith("230"))
        self.assertEqual(ids, ["<q5@test.example>"])
        # The new groups as the client parses them: name, last, first, flag.
        resp, groups = n.newgroups(datetime.datetime(1998, 1, 1))
        self.assertTrue(resp.startswith("231"))
        self.assertEqual([(g.group, g.flag) for g in groups],
                         [("local.stuff", "y"), ("comp", "y"), ("alt.other", "y")])
        self.assertTrue(all(int(g.last) >= 0 and int(g.first) >= 0 for g in groups))


if __name__ == "__main__":
    unittest.main()
