"""Reader commands end to end on a spool written by the test: group selection
and the current article (GROUP, LISTGROUP, NEXT, LAST), retrieval by number
and by message-id (ARTICLE, HEAD, BODY, STAT) with exact status lines and
wire text, read patterns, the LIST keywords with XGTITLE, and DATE; then the
same server driven by Python's nntplib as a standard client would."""

import datetime
import os
import re
import sys
import time
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Server, ServerTestCase, post, rewrite, stored_lines, wire  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nntplib  # noqa: E402

# --- The spool ----------------------------------------------------------------

# In the active file, but too long for a group directory under the news directory.
LONG_GROUP = "misc." + "l" * 240

ACTIVE = ("misc.test 6 1 y\n"
          "misc.empty 0 1 y\n"
          "misc.vanish 3 1 y\n"
          "alt.other 7 7 y\n"
          "comp.os 0 1 y\n"
          "comp.os.linux 0 1 y\n"
          "comp.lang.c 0 1 m\n"
          + LONG_GROUP + " 0 1 y\n")

ART1 = ("Path: korvan.test.example!not-for-mail\n"
        "From: Tester <tester@test.example>\n"
        "Newsgroups: misc.test\n"
        "Subject: first\n"
        "Date: 15 Dec 2026 09:00:00 GMT\n"
        "Message-ID: <a1@test.example>\n"
        "\n"
        "Body line one.\n"
        ".starts with a dot\n"
        "..two dots\n"
        ".\n"
        "last line\n")
# Stored with CR LF line ends: a CR before an LF never reaches the wire twice.
ART2 = ("From: Tester <tester@test.example>\r\n"
        "Newsgroups: misc.test\r\n"
        "Subject: second\r\n"
        "Message-ID: <a2@test.example>\r\n"
        "\r\n"
        "crlf body\r\n")
ART6 = ("From: Tester <tester@test.example>\n"
        "Newsgroups: misc.test\n"
        "Subject: sixth\n"
        "Message-ID: <a6@test.example>\n"
        "\n"
        "no final line end")
# The full copy that the stub misc.test/4 names.
ART7 = ("From: Tester <tester@test.example>\n"
        "Newsgroups: alt.other,misc.test\n"
        "Subject: cross-posted\n"
        "Message-ID: <x7@test.example>\n"
        "Xref: korvan.test.example alt.other:7 misc.test:4\n"
        "\n"
        "stored once\n")


def vanish_art(n):
    return ("From: t@test.example\nNewsgroups: misc.vanish\nSubject: v%d\n"
            "Message-ID: <v%d@test.example>\n\nbody %d\n" % (n, n, n))


SPOOL = {
    "news/misc/test/1": ART1,
    "news/misc/test/2": ART2,
    "news/misc/test/4": "X-Linked: alt.other:7\n",
    "news/misc/test/6": ART6,
    "news/alt/other/7": ART7,
    "news/misc/vanish/1": vanish_art(1),
    "news/misc/vanish/2": vanish_art(2),
    "news/misc/vanish/3": vanish_art(3),
}

# A line too long for the 7936-byte line buffer: if its remainder were taken as
# a line of its own, "misc.leak leaked" would be listed.
LONG_LINE = "comp.long " + "x" * 7925 + "misc.leak leaked\n"

LIST_FILES = {
    "active": ACTIVE,
    "newsgroups": ("comp.os\tOperating\tsystems\n"
                   "comp.os.linux Linux\n"
                   "comp.lang.c The C language\n"
                   + LONG_LINE +
                   "misc.test Testing\r\n"
                   "alt.other Other things\n"
                   "misc.empty Nothing here"),   # the last line has no line end
    "distributions": "world Everywhere\nlocal This site\n.hidden Leading dot\n",
    "subscriptions": "misc.test\ncomp.os\nalt.other\n",
    "active.times": ("misc.test 851990400 news@korvan.test.example\n"
                     "alt.other 851990400 news@korvan.test.example\n"
                     "comp.os 851990400 usenet\n"),
    "overview.fmt": ("Subject:\nFrom:\nDate:\nMessage-ID:\nReferences:\nBytes:\nLines:\n"
                     "Xref:full\n"),
}


def write_spool(server, extra=None):
    files = dict(SPOOL)
    files.update(LIST_FILES)
    files.update(extra or {})
    for name, text in files.items():
        path = server.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode("latin-1"))


def start_spool_server(extra=None, args=None, real_delays=False):
    s = Server(args=args, real_delays=real_delays)
    try:
        write_spool(s, extra)
        s.start()
    except Exception:
        s.stop()
        raise
    return s


def sent(text, kind):
    """What ARTICLE, HEAD or BODY sends for a stored article: each line with a
    leading dot doubled, then the end line."""
    lines = stored_lines(text)
    cut = lines.index("")
    part = {"ARTICLE": lines, "HEAD": lines[:cut], "BODY": lines[cut + 1:]}[kind]
    return [("." + ln if ln.startswith(".") else ln) for ln in part] + ["."]


def size_and_lines(text):
    """What XOVER counts of a stored article: its size as ARTICLE sends it
    (each line with CR LF, no doubled dots, no end line) and its body lines."""
    lines = stored_lines(text)
    return (sum(len(ln.encode("latin-1")) + 2 for ln in lines),
            len(lines) - lines.index("") - 1)


# The stored copy of each article of misc.test (4 is the stub of alt.other 7).
MISC_TEST = {1: ART1, 2: ART2, 4: ART7, 6: ART6}


def run_script(test, c, script):
    """Sends each command and compares its reply line."""
    for cmd, reply in script:
        test.assertEqual(c.cmd(cmd), reply, "after %r" % cmd)


def retrieved(code, num, msgid, what):
    return "%d %d %s Article retrieved; %s." % (code, num, msgid, what)


def stat_line(num, msgid):
    return retrieved(223, num, msgid, "request text separately")


class SpoolTestCase(ServerTestCase):
    """One server per class on the spool above; extra files per class."""

    shared = False
    extra_files = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = start_spool_server(cls.extra_files)

    def select(self, group="misc.test"):
        c = self.connect()
        self.assertTrue(c.cmd("GROUP " + group).startswith("211 "))
        return c


# --- Group selection and the current article -------------------------------------

class CurrentArticle(SpoolTestCase):

    def test_walk_through_a_group_with_gaps_and_a_stub(self):
        c = self.connect()
        run_script(self, c, [
            # Nothing selected: NEXT tests the current article before the group.
            ("NEXT", "420 No current article selected."),
            ("LAST", "420 No current article selected."),
            ("ARTICLE 1", "412 You are not currently in a newsgroup."),
            ("STAT", "412 You are not currently in a newsgroup."),
            ("LISTGROUP", "412 You are not currently in a newsgroup."),
            # GROUP makes the group's first article current.
            ("GROUP misc.test", "211 4 1 6 misc.test"),
            ("STAT", stat_line(1, "<a1@test.example>")),
            ("LAST", "422 No previous article to retrieve."),
            ("NEXT", stat_line(2, "<a2@test.example>")),
            # Number 4 is a link stub: its stored copy gives the message-id.
            ("NEXT", stat_line(4, "<x7@test.example>")),
            ("NEXT", stat_line(6, "<a6@test.example>")),
            ("NEXT", "421 No next article to retrieve."),
            ("STAT", stat_line(6, "<a6@test.example>")),
            ("LAST", stat_line(4, "<x7@test.example>")),
            ("LAST", stat_line(2, "<a2@test.example>")),
            ("LAST", stat_line(1, "<a1@test.example>")),
            ("LAST", "422 No previous article to retrieve."),
            ("STAT", stat_line(1, "<a1@test.example>")),
            # A number the group does not hold still becomes the current article.
            ("ARTICLE 3", "423 Missing article number 3."),
            ("NEXT", stat_line(4, "<x7@test.example>")),
            ("ARTICLE 5", "423 Missing article number 5."),
            ("LAST", stat_line(4, "<x7@test.example>")),
            # GROUP again goes back to the first article, of whatever number;
            # an empty group leaves none.
            ("GROUP misc.test", "211 4 1 6 misc.test"),
            ("STAT", stat_line(1, "<a1@test.example>")),
            ("GROUP alt.other", "211 1 7 7 alt.other"),
            ("STAT", stat_line(7, "<x7@test.example>")),
            ("GROUP misc.empty", "211 0 0 0 misc.empty"),
            ("STAT", "420 No article is currently selected."),
            ("NEXT", "420 No current article selected."),
            ("LAST", "420 No current article selected."),
        ])

    def test_group_then_retrieval_without_a_number(self):
        c = self.connect()
        what = {"ARTICLE": "head and body follow", "HEAD": "head follows",
                "BODY": "body follows"}
        for code, kind in enumerate(("ARTICLE", "HEAD", "BODY"), 220):
            with self.subTest(kind=kind):
                self.assertEqual(c.cmd("GROUP misc.test"), "211 4 1 6 misc.test")
                self.assertEqual(c.cmd(kind), retrieved(code, 1, "<a1@test.example>", what[kind]))
                self.assertEqual(c.read_raw_block(), sent(ART1, kind))
                # Retrieval leaves the current article where it was.
                self.assertEqual(c.cmd("NEXT"), stat_line(2, "<a2@test.example>"))

    def test_invalid_numbers_leave_no_current_article(self):
        c = self.select()
        # 4294967297 and -4294967295 would wrap to 1 in 32 bits.
        for arg in ["abc", "0", "+0", "4294967297", "-4294967295", "2147483648",
                    "-2147483649", "99999999999999999999999"]:
            with self.subTest(arg=arg):
                self.assertEqual(c.cmd("STAT 2"), stat_line(2, "<a2@test.example>"))
                self.assertEqual(c.cmd("ARTICLE " + arg), "423 Invalid article number 0.")
                self.assertEqual(c.cmd("NEXT"), "420 No current article selected.")
        # Reading stops at the first non-digit; blanks and a sign are allowed.
        self.assertEqual(c.cmd("STAT 2x"), stat_line(2, "<a2@test.example>"))
        self.assertEqual(c.cmd("STAT +6"), stat_line(6, "<a6@test.example>"))
        self.assertEqual(c.cmd("STAT 2147483647"), "423 Missing article number 2147483647.")
        self.assertEqual(c.cmd("LAST"), stat_line(6, "<a6@test.example>"))
        # Below a negative number there is no article.
        self.assertEqual(c.cmd("STAT -3"), "423 Missing article number -3.")
        self.assertEqual(c.cmd("LAST"), "422 No previous article to retrieve.")
        self.assertEqual(c.cmd("NEXT"), stat_line(1, "<a1@test.example>"))

    def test_group_replies_and_refusals_keep_the_selection(self):
        c = self.connect()
        self.assertEqual(c.cmd("GROUP misc.empty"), "211 0 0 0 misc.empty")
        self.assertEqual(c.cmd("GROUP alt.other"), "211 1 7 7 alt.other")
        self.assertEqual(c.cmd("GROUP misc.test"), "211 4 1 6 misc.test")
        self.assertEqual(c.cmd("STAT 2"), stat_line(2, "<a2@test.example>"))
        cases = [
            ("no.such.group", "411 Invalid group name (not in active)."),
            ("a..b", "411 Invalid group name (bad format)."),
            (".misc", "411 Invalid group name (bad format)."),
            ("misc.", "411 Invalid group name (bad format)."),
            ("12345", "411 Invalid group name (bad format)."),
            ("misc/../../etc", "411 Invalid group name (bad format)."),
            ("misc." + "x" * 300, "411 Invalid group name (not in active)."),
            # Known, but its directory path would be too long.
            (LONG_GROUP, "411 Invalid group name (bad format)."),
        ]
        for name, reply in cases:
            with self.subTest(name=name):
                self.assertEqual(c.cmd("GROUP " + name), reply)
                self.assertEqual(c.cmd("STAT"), stat_line(2, "<a2@test.example>"))

    def test_listgroup(self):
        c = self.connect()
        self.assertEqual(c.cmd("LISTGROUP misc.test"), "211 4 1 6 misc.test")
        self.assertEqual(c.read_raw_block(), ["1", "2", "4", "6", "."])
        # With a name or without, the group's first article becomes current.
        self.assertEqual(c.cmd("NEXT"), stat_line(2, "<a2@test.example>"))
        self.assertEqual(c.cmd("STAT 4"), stat_line(4, "<x7@test.example>"))
        self.assertEqual(c.cmd("LISTGROUP"), "211 4 1 6 misc.test")
        self.assertEqual(c.read_raw_block(), ["1", "2", "4", "6", "."])
        self.assertEqual(c.cmd("STAT"), stat_line(1, "<a1@test.example>"))
        self.assertEqual(c.cmd("LISTGROUP misc.empty"), "211 0 0 0 misc.empty")
        self.assertEqual(c.read_raw_block(), ["."])
        self.assertEqual(c.cmd("STAT"), "420 No article is currently selected.")
        # A refused name leaves no group selected: the refusal is the only reply.
        self.assertEqual(c.cmd("LISTGROUP no.such"), "411 Invalid group name (not in active).")
        self.assertEqual(c.cmd("LISTGROUP"), "412 You are not currently in a newsgroup.")
        self.assertEqual(c.cmd("STAT 1"), "412 You are not currently in a newsgroup.")

    def test_next_passes_a_vanished_article(self):
        c = self.connect()
        self.assertEqual(c.cmd("LISTGROUP misc.vanish"), "211 3 1 3 misc.vanish")
        c.read_raw_block()
        # The group index still lists 2 after its file went.
        os.remove(self.server.path("news/misc/vanish/2"))
        run_script(self, c, [
            ("STAT 1", stat_line(1, "<v1@test.example>")),
            ("NEXT", "421 No next article to retrieve."),
            ("NEXT", stat_line(3, "<v3@test.example>")),
            ("LAST", "422 No previous article to retrieve."),
            ("LAST", stat_line(1, "<v1@test.example>")),
        ])


# --- Retrieval ----------------------------------------------------------------------

class Retrieval(SpoolTestCase):

    def test_by_number_sends_exact_text(self):
        c = self.select()
        what = {"ARTICLE": "head and body follow", "HEAD": "head follows",
                "BODY": "body follows"}
        code = {"ARTICLE": 220, "HEAD": 221, "BODY": 222}
        # 4 is the stub: the stored copy is sent, with its Xref header.
        cases = [(1, "<a1@test.example>", ART1), (2, "<a2@test.example>", ART2),
                 (4, "<x7@test.example>", ART7), (6, "<a6@test.example>", ART6)]
        for num, msgid, text in cases:
            for kind in ("ARTICLE", "HEAD", "BODY"):
                with self.subTest(num=num, kind=kind):
                    self.assertEqual(c.cmd("%s %d" % (kind, num)),
                                     retrieved(code[kind], num, msgid, what[kind]))
                    self.assertEqual(c.read_raw_block(), sent(text, kind))
        # STAT sends the status line only: the next reply follows directly.
        self.assertEqual(c.cmd("stat 1"), stat_line(1, "<a1@test.example>"))
        self.assertEqual(c.cmd("DATE")[:4], "111 ")

    def test_dot_doubling_on_the_wire(self):
        c = self.select()
        c.cmd("BODY 1")
        self.assertEqual(c.read_raw_block(), ["Body line one.", "..starts with a dot",
                                        "...two dots", "..", "last line", "."])

    def test_without_argument_uses_the_current_article(self):
        c = self.select()
        c.cmd("STAT 4")
        self.assertEqual(c.cmd("HEAD"), retrieved(221, 4, "<x7@test.example>", "head follows"))
        self.assertEqual(c.read_raw_block(), sent(ART7, "HEAD"))
        self.assertEqual(c.cmd("NEXT"), stat_line(6, "<a6@test.example>"))

    def test_unknown_message_id(self):
        c = self.connect()
        # Articles of the spool have no history entry: only posting makes one.
        for msgid in ["<nobody@test.example>", "<a1@test.example>", "<>", "<../../active>"]:
            with self.subTest(msgid=msgid):
                self.assertEqual(c.cmd("ARTICLE " + msgid),
                                 "430 No article with message-id %s." % msgid)

    def test_articles_counter_counts_every_status_line(self):
        # The one test of the host linger at its real length.
        s = start_spool_server(real_delays=True)
        self.addCleanup(s.stop)
        c = self.connect(s)
        sent = time.monotonic()
        for cmd in ["GROUP misc.test", "STAT 1", "ARTICLE 2", "HEAD 3", "BODY 6",
                    "GROUP no.such", "GROUP misc.empty", "QUIT"]:
            c.send(cmd)
        while c.readline() is not None:
            pass
        # The host's summary comes after its linger time (15 s), not before.
        s.wait_for_log(r"exit articles 3 groups 2", timeout=60)
        self.assertGreaterEqual(time.monotonic() - sent, 15.0)


# --- Read permission ---------------------------------------------------------------

class ReadPatterns(SpoolTestCase):
    extra_files = {"nntp_access": "default b p misc.*\n"}

    def setUp(self):
        c = self.connect()
        self.assertEqual(c.cmd("GROUP alt.other"),
                         "502 You're not allowed to read alt.other, sorry.",
                         "the host access file's read patterns are not applied")

    def test_group_outside_the_patterns_is_refused(self):
        c = self.select()
        c.cmd("STAT 2")
        self.assertEqual(c.cmd("GROUP alt.other"), "502 You're not allowed to read alt.other, sorry.")
        self.assertEqual(c.cmd("STAT"), stat_line(2, "<a2@test.example>"))
        self.assertRegex(self.server.log(), r"Tried to access alt\.other")

    def test_lists_are_filtered_by_the_patterns(self):
        c = self.connect()
        cases = [
            ("LIST", ["misc.empty", LONG_GROUP, "misc.test", "misc.vanish"]),
            ("LIST NEWSGROUPS", ["misc.test", "misc.empty"]),
            ("LIST SUBSCRIPTIONS", ["misc.test"]),
            ("LIST ACTIVE.TIMES", ["misc.test"]),
            ("XGTITLE", ["misc.test", "misc.empty"]),
            # Not group lists: sent whole.
            ("LIST DISTRIBUTIONS", ["world", "local", "..hidden"]),
            ("LIST OVERVIEW.FMT", stored_lines(LIST_FILES["overview.fmt"])),
        ]
        for cmd, firsts in cases:
            with self.subTest(cmd=cmd):
                self.assertTrue(c.cmd(cmd).startswith("215 "))
                got = [ln.split(" ")[0] for ln in c.read_raw_block()[:-1]]
                self.assertEqual(got, firsts)

    def test_transfer_only_host_may_not_read(self):
        path = self.server.path("nntp_access")
        rewrite(path, "default x p\n")
        self.addCleanup(rewrite, path, self.extra_files["nntp_access"])
        c = self.server.nntp()
        self.addCleanup(c.close)
        c.read_welcome()
        for cmd in ["ARTICLE 1", "HEAD", "BODY <a1@test.example>", "STAT <x@y>"]:
            with self.subTest(cmd=cmd):
                self.assertEqual(c.cmd(cmd), "502 You only have permission to transfer, sorry.")
        self.assertEqual(c.cmd("GROUP misc.test"), "502 No permission to read, sorry.")
        self.assertRegex(self.server.log(), r"Illegal read access")


# --- Retrieval by message-id ----------------------------------------------------
# The history entry that a message-id lookup needs is made by posting, so these
# tests post their articles first.

POSTED_MISC = ("From: Poster <poster@test.example>\n"
               "Newsgroups: misc.test\n"
               "Subject: posted to misc\n"
               "Message-ID: <p1@test.example>\n"
               "\n"
               "posted body\n"
               ".dotted posted line\n")
POSTED_ALT = ("From: Poster <poster@test.example>\n"
              "Newsgroups: alt.other\n"
              "Subject: posted to alt\n"
              "Message-ID: <p2@test.example>\n"
              "\n"
              "alt body\n")


class MessageIds(SpoolTestCase):
    extra_files = {"nntp_access": "default b p\n"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        c = cls.server.nntp()
        try:
            c.read_welcome()
            cls.posted = [post(c, wire(stored_lines(text))) for text in (POSTED_MISC, POSTED_ALT)]
        finally:
            c.close()

    def setUp(self):
        self.assertEqual(self.posted, ["240 Article posted successfully."] * 2,
                         "posting does not file the articles these tests read")

    def stored_path(self, group_dir, msgid):
        """The spool file of a posted article, found by its Message-ID line."""
        d = self.server.path(group_dir)
        for name in sorted(os.listdir(d)):
            with open(os.path.join(d, name), "rb") as f:
                if ("Message-ID: %s" % msgid).encode() in f.read():
                    return os.path.join(d, name)
        self.fail("%s not stored under %s" % (msgid, group_dir))

    def test_status_lines_and_text(self):
        c = self.select()
        c.cmd("STAT 2")
        what = [("ARTICLE", 220, "head and body follow"), ("HEAD", 221, "head follows"),
                ("BODY", 222, "body follows"), ("STAT", 223, "request text separately")]
        for cmd, code, text in what:
            with self.subTest(cmd=cmd):
                self.assertEqual(c.cmd("%s <p1@test.example>" % cmd),
                                 "%d 0 <p1@test.example> Article retrieved, %s." % (code, text))
                if cmd != "STAT":
                    lines = c.read_raw_block()
                    if cmd != "HEAD":
                        self.assertEqual(lines[-3:], ["posted body", "..dotted posted line", "."])
                    if cmd != "BODY":
                        self.assertIn("Message-ID: <p1@test.example>", lines)
        # The message-id forms leave the current article alone.
        self.assertEqual(c.cmd("STAT"), stat_line(2, "<a2@test.example>"))

    def test_standard_client_by_message_id(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            n = nntplib.NNTP("127.0.0.1", self.server.nntp_port, readermode=True, timeout=10)
        self.addCleanup(n.quit)
        self.assertEqual(n.stat("<p1@test.example>")[1:], (0, "<p1@test.example>"))
        resp, info = n.body("<p1@test.example>")
        self.assertEqual((info.number, info.message_id), (0, "<p1@test.example>"))
        self.assertEqual(info.lines[-2:], [b"posted body", b".dotted posted line"])
        with self.assertRaises(nntplib.NNTPTemporaryError) as e:
            n.head("<gone@test.example>")
        self.assertEqual(str(e.exception), "430 No article with message-id <gone@test.example>.")

    def test_read_patterns_refuse_articles_of_other_groups(self):
        path = self.server.path("nntp_access")
        rewrite(path, "default b p misc.*\n")
        self.addCleanup(rewrite, path, self.extra_files["nntp_access"])
        c = self.connect()
        self.assertEqual(c.cmd("GROUP alt.other"),
                         "502 You're not allowed to read alt.other, sorry.",
                         "the rewritten host access file is not applied")
        self.assertEqual(c.cmd("HEAD <p2@test.example>"), "502 Can't give that to you, sorry.")
        self.assertEqual(c.cmd("STAT <p1@test.example>"),
                         "223 0 <p1@test.example> Article retrieved, request text separately.")
        self.assertRegex(self.server.log(), r"Illegal newsgroup access")

        # The header as the permission test reads it, in the stored file of p1.
        stored = self.stored_path("news/misc/test", "<p1@test.example>")
        with open(stored, "rb") as f:
            original = f.read().decode("latin-1")
        self.addCleanup(rewrite, stored, original)
        head = "From: p@test.example\nMessage-ID: <p1@test.example>\n"
        # The full table of header cases is in tests/newsdb/test_artspool.cpp.
        cases = [
            # A line filling the 7936-byte buffer: its remainder is no header line.
            ("boundary", "N" + "x" * 7934 + "Newsgroups: misc.test\nNewsgroups: alt.other\n", False),
            ("any group matches", "Newsgroups: alt.other, misc.test\n", True),
            ("no newsgroups line", "Subject: none\n", True),
        ]
        for name, lines, ok in cases:
            with self.subTest(case=name):
                rewrite(stored, head + lines + "\nbody\n")
                reply = c.cmd("STAT <p1@test.example>")
                if ok:
                    self.assertTrue(reply.startswith("223 0 <p1@test.example>"), reply)
                else:
                    self.assertEqual(reply, "502 Can't give that to you, sorry.")


# --- LIST, XGTITLE, DATE ----------------------------------------------------------

class Lists(SpoolTestCase):

    def listing(self, c, cmd, first_line):
        self.assertEqual(c.cmd(cmd), first_line)
        return c.read_raw_block()[:-1]

    def test_every_keyword_sends_its_file(self):
        c = self.connect()
        texts = {
            "ACTIVE": "215 Newsgroups in form \"group high low y/n/m\".",
            "NEWSGROUPS": "215 Descriptions in form \"group description\".",
            "DISTRIBUTIONS": "215 Distributions in form \"area description\".",
            "SUBSCRIPTIONS": "215 New-user subscription list in form \"group\".",
            "ACTIVE.TIMES": "215 Active times in form \"group time email name\".",
            "OVERVIEW.FMT": "215 Order of fields in overview database.",
        }
        files = {"ACTIVE": "active", "NEWSGROUPS": "newsgroups",
                 "DISTRIBUTIONS": "distributions", "SUBSCRIPTIONS": "subscriptions",
                 "ACTIVE.TIMES": "active.times", "OVERVIEW.FMT": "overview.fmt"}
        for kw, first in texts.items():
            with open(self.server.path(files[kw]), "rb") as f:
                on_disk = f.read().decode("latin-1")
            lines = [ln for ln in stored_lines(on_disk) if not ln.startswith("comp.long ")]
            expect = [("." + ln if ln.startswith(".") else ln).replace("\t", " ", 1)
                      for ln in lines]
            if kw == "ACTIVE":
                # From the group table, which stands in name order.
                expect.sort(key=lambda ln: ln.split(" ")[0].encode())
            for cmd in ["LIST " + kw, "list " + kw.lower()]:
                with self.subTest(cmd=cmd):
                    self.assertEqual(self.listing(c, cmd, first), expect)
        self.assertEqual(self.listing(c, "LIST", texts["ACTIVE"]),
                         self.listing(c, "LIST active", texts["ACTIVE"]))

    def test_file_lines_as_sent(self):
        c = self.connect()
        got = self.listing(c, "LIST NEWSGROUPS",
                           "215 Descriptions in form \"group description\".")
        self.assertEqual(got, [
            "comp.os Operating\tsystems",    # the first tab is sent as a blank
            "comp.os.linux Linux",
            "comp.lang.c The C language",    # the overlong line after it is skipped whole
            "misc.test Testing",             # its CR is no part of the line
            "alt.other Other things",
            "misc.empty Nothing here",       # the last line, without a line end
        ])
        self.assertRegex(self.server.log(), r"newsgroups: Long line skipped")
        self.assertEqual(self.listing(c, "LIST DISTRIBUTIONS",
                                      "215 Distributions in form \"area description\"."),
                         ["world Everywhere", "local This site", "..hidden Leading dot"])

    def test_client_patterns(self):
        c = self.connect()
        cases = [
            ("LIST ACTIVE comp.*", ["comp.lang.c", "comp.os", "comp.os.linux"]),
            ("LIST ACTIVE comp.*,!comp.os.*", ["comp.lang.c", "comp.os"]),
            ("LIST active MISC.T*", ["misc.test"]),
            ("LIST ACTIVE nothing.*", []),
            ("LIST NEWSGROUPS comp.os*", ["comp.os", "comp.os.linux"]),
            ("LIST DISTRIBUTIONS l*", ["local"]),
            ("LIST SUBSCRIPTIONS *.*,!alt.*", ["misc.test", "comp.os"]),
            ("LIST ACTIVE.TIMES alt.*", ["alt.other"]),
            ("XGTITLE comp.os.*", ["comp.os.linux"]),
            ("xgtitle *.test", ["misc.test"]),
        ]
        for cmd, firsts in cases:
            with self.subTest(cmd=cmd):
                self.assertTrue(c.cmd(cmd).startswith("215 "))
                self.assertEqual([ln.split(" ")[0] for ln in c.read_raw_block()[:-1]], firsts)
        self.assertEqual(c.cmd("XGTITLE comp.lang.?"),
                         "215 Descriptions in form \"group description\".")
        self.assertEqual(c.read_raw_block(), ["comp.lang.c The C language", "."])

    def test_usage_errors(self):
        c = self.connect()
        usage = ("501 Usage: LIST [ACTIVE|NEWSGROUPS|DISTRIBUTIONS|SUBSCRIPTIONS|"
                 "OVERVIEW.FMT|ACTIVE.TIMES] [pattern]")
        for cmd in ["LIST FOO", "LIST OVERVIEW.FMT Subject*", "LIST active.time",
                    "LIST ACTIVE.TIMES.X"]:
            with self.subTest(cmd=cmd):
                self.assertEqual(c.cmd(cmd), usage)
        # The dispatcher counts the words.
        self.assertEqual(c.cmd("LIST ACTIVE a b"),
                         "501 Usage: LIST [ACTIVE|NEWSGROUPS|DISTRIBUTIONS|SUBSCRIPTIONS|"
                         "OVERVIEW.FMT|ACTIVE.TIMES] [wildmat].")

    def test_missing_list_files(self):
        c = self.connect()
        cases = [("ACTIVE", "active", None),
                 ("NEWSGROUPS", "newsgroups", "newsgroup descriptions"),
                 ("DISTRIBUTIONS", "distributions", "newsgroup distributions"),
                 ("SUBSCRIPTIONS", "subscriptions", "group subscriptions"),
                 ("ACTIVE.TIMES", "active.times", None),
                 ("OVERVIEW.FMT", "overview.fmt", None)]
        for kw, name, what in cases:
            with self.subTest(kw=kw):
                self.assertTrue(c.cmd("LIST " + kw).startswith("215 "))
                present = c.read_raw_block()
                path = self.server.path(name)
                os.rename(path, path + ".away")
                try:
                    if what is None:
                        # Sent from the group table, or the overview format
                        # in force (loaded from the file at start-up).
                        self.assertTrue(c.cmd("LIST " + kw).startswith("215 "))
                        self.assertEqual(c.read_raw_block(), present)
                    else:
                        self.assertEqual(c.cmd("LIST " + kw),
                                         "503 No list of %s available." % what)
                    if kw == "NEWSGROUPS":
                        self.assertEqual(c.cmd("XGTITLE"), "503 No list of %s available." % what)
                finally:
                    os.rename(path + ".away", path)
                self.assertTrue(c.cmd("LIST " + kw).startswith("215 "))
                self.assertEqual(c.read_raw_block(), present)
        # A list that is simply absent is no error: the 503 says all.
        self.assertNotRegex(self.server.log(), r"<3>.*No such file or directory")

    def test_date(self):
        c = self.connect()
        # time(2) may lag the precise clock by a tick: allow one second.
        before = (datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
                  - datetime.timedelta(seconds=1))
        reply = c.cmd("DATE")
        after = datetime.datetime.now(datetime.timezone.utc)
        m = re.fullmatch(r"111 (\d{14})", reply)
        self.assertTrue(m, reply)
        when = datetime.datetime.strptime(m.group(1), "%Y%m%d%H%M%S").replace(
            tzinfo=datetime.timezone.utc)
        self.assertTrue(before <= when <= after, (before, when, after))


# --- Counts without overview fields -------------------------------------------------

class CountsFromFiles(SpoolTestCase):
    """An overview format without Bytes and Lines: XHDR reads the articles
    and counts them as XOVER would."""

    extra_files = {"overview.fmt": "Subject:\nFrom:\n",
                   "news/misc/test/8": ART6.replace("\n\n", "\nLines: 7\n\n")}

    def test_xhdr_bytes_and_lines(self):
        c = self.select()
        for header, index in [("Bytes", 0), ("lines", 1)]:
            with self.subTest(header=header):
                self.assertEqual(c.cmd("XHDR %s 1-6" % header),
                                 "221 %s fields follow" % header)
                self.assertEqual(c.read_raw_block(),
                                 ["%d %d" % (num, size_and_lines(text)[index])
                                  for num, text in sorted(MISC_TEST.items())] + ["."])
        # An article's own Lines header is its Lines value.
        self.assertEqual(c.cmd("XHDR Lines 8"), "221 Lines fields follow")
        self.assertEqual(c.read_raw_block(), ["8 7", "."])


# --- A standard client ---------------------------------------------------------------

class StandardClient(SpoolTestCase):

    def client(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            n = nntplib.NNTP("127.0.0.1", self.server.nntp_port, readermode=True, timeout=10)
        self.addCleanup(n.quit)
        return n

    def test_reading_a_group(self):
        n = self.client()
        resp, count, first, last, name = n.group("misc.test")
        self.assertEqual((count, first, last, name), (4, 1, 6, "misc.test"))
        # The group's first article is current: next() and last() work at once.
        self.assertEqual(n.stat()[1:], (1, "<a1@test.example>"))
        self.assertEqual(n.next()[1:], (2, "<a2@test.example>"))
        self.assertEqual(n.last()[1:], (1, "<a1@test.example>"))
        n.group("misc.test")
        resp, info = n.article()
        self.assertEqual((info.number, info.message_id), (1, "<a1@test.example>"))
        self.assertEqual(n.next()[1:], (2, "<a2@test.example>"))
        self.assertEqual(n.stat()[1:], (2, "<a2@test.example>"))

        resp, info = n.article(1)
        self.assertEqual((info.number, info.message_id), (1, "<a1@test.example>"))
        self.assertEqual([ln.decode() for ln in info.lines], stored_lines(ART1))
        resp, info = n.head(4)
        self.assertEqual(info.message_id, "<x7@test.example>")
        self.assertEqual([ln.decode() for ln in info.lines], sent(ART7, "HEAD")[:-1])
        resp, info = n.body(2)
        self.assertEqual([ln.decode() for ln in info.lines], ["crlf body"])
        with self.assertRaises(nntplib.NNTPTemporaryError) as e:
            n.article(3)
        self.assertEqual(str(e.exception), "423 Missing article number 3.")
        with self.assertRaises(nntplib.NNTPTemporaryError) as e:
            n.group("no.such")
        self.assertTrue(str(e.exception).startswith("411"))
        # An empty group leaves no current article.
        n.group("misc.empty")
        with self.assertRaises(nntplib.NNTPTemporaryError) as e:
            n.next()
        self.assertTrue(str(e.exception).startswith("420"))

    def test_over_counts_size_and_body_lines(self):
        n = self.client()
        n.group("misc.test")
        resp, overviews = n.over((1, 6))
        self.assertEqual([num for num, _ in overviews], [1, 2, 4, 6])
        for num, ov in overviews:
            with self.subTest(num=num):
                # None of these articles has a Lines or Bytes header.
                self.assertEqual((int(ov[":bytes"]), int(ov[":lines"])),
                                 size_and_lines(MISC_TEST[num]))
                resp, info = n.article(num)
                self.assertEqual(int(ov[":bytes"]), sum(len(ln) + 2 for ln in info.lines))

    def test_lists_and_date(self):
        n = self.client()
        resp, groups = n.list()
        self.assertTrue(resp.startswith("215"))
        self.assertIn(nntplib.GroupInfo("comp.lang.c", "0", "1", "m"), groups)
        self.assertEqual(len(groups), len(stored_lines(ACTIVE)))
        resp, groups = n.list("comp.os*")
        self.assertEqual([g.group for g in groups], ["comp.os", "comp.os.linux"])
        resp, descs = n.descriptions("comp.*")
        self.assertEqual(descs["comp.os"], "Operating\tsystems")
        resp, when = n.date()
        self.assertLess(abs((when.replace(tzinfo=datetime.timezone.utc)
                             - datetime.datetime.now(datetime.timezone.utc)).total_seconds()),
                        300)


if __name__ == "__main__":
    unittest.main()
