"""Control commands that leave the mode alone, over real datagrams: groups and
their listing, checkpoint, cancel and history entries in every mode, feed
sites, kicks and host listings, resources, run-time settings with what they
change for clients, and the overview synchroniser with the files it writes."""

import os
import re
import sys
import time
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import HOSTNAME, ServerTestCase, post, posted_text, wait_for  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nntplib  # noqa: E402

ACTIVE = ("misc.test 3 1 y\n"
          "misc.empty 0 1 y\n"
          "alt.other 2 1 y\n"
          "comp.mod 0 1 m\n")


def article(n, groups="misc.test", msgid=None):
    return ("From: Tester <tester@test.example>\n"
            "Newsgroups: %s\n"
            "Subject: article %d\n"
            "Date: 15 Dec 2026 09:00:00 GMT\n"
            "Message-ID: %s\n"
            "\n"
            "body %d\n" % (groups, n, msgid or "<a%d@test.example>" % n, n))


SPOOL = {
    "active": ACTIVE,
    "nntp_access": "default b p\n",
    "news/misc/test/1": article(1),
    "news/misc/test/2": article(2),
    "news/misc/test/3": article(3),
    "news/alt/other/1": article(11, "alt.other"),
    "news/alt/other/2": article(12, "alt.other"),
}


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


class Groups(ServerTestCase):
    server_files = SPOOL

    def listing(self):
        """Every slot of the group listing up to "1 not available"."""
        slots = []
        for i in range(100):
            reply = self.server.ctrl("G", str(i))
            if reply == "1 not available":
                return slots
            slots.append(reply)
        self.fail("listing does not end")

    def test_create_change_remove_and_list(self):
        s = self.server
        steps = [
            ("k", ["Misc.New", "Y", "admin"], "0 OK"),            # lower-cased
            ("k", ["misc.new", "y", "admin"], "0 Group status unchanged"),
            ("k", ["misc.new", "m", "admin"], "0 OK"),
            ("u", ["misc.new", "m"], "0 Group status unchanged"),
            ("u", ["MISC.NEW", "y"], "1 No such group"),          # exact lookup
            ("u", ["misc.none", "y"], "1 No such group"),
            ("u", ["misc.new", "y"], "0 OK"),
            ("k", ["misc:colon", "y", "admin"], "1 Illegal character in newsgroup name"),
            ("k", ["misc..two", "y", "admin"], "1 Illegal character in newsgroup name"),
            ("k", [".misc.lead", "y", "admin"], "1 Illegal character in newsgroup name"),
            ("k", ["misc.ctl", "y", "ad\nmin"], "1 Illegal character in creator name"),
            ("k", ["misc.nostatus"], "1 Missing status"),
            # A status the active file cannot hold is refused, and nothing written.
            ("k", ["misc.badstatus", "x", "admin"], "1 Unknown status x (y, n or m)"),
            ("u", ["misc.new", "j"], "1 Unknown status j (y, n or m)"),
            ("k", ["misc.new", "Moderated", "admin"], "0 OK"),
            ("u", ["misc.new", "y"], "0 OK"),
            ("k", [], "1 Missing group name"),
            ("p", ["misc.empty"], "0 OK"),
            ("p", ["misc.empty"], "1 Group not found"),
            ("u", ["misc.empty", "y"], "1 No such group"),        # removed
            ("p", ["misc.none"], "1 Group not found"),
        ]
        for letter, args, reply in steps:
            with self.subTest(letter=letter, args=args):
                self.assertEqual(s.ctrl(letter, *args), reply)
        self.assertEqual(s.ctrl("u", "misc.test", "y", user="bad\x07user"),
                         "1 Illegal character in creator name")

        # Name order; the removed group keeps its slot.
        self.assertEqual(self.listing(), ["0 alt.other y", "0 comp.mod m", "2 Go on",
                                          "0 misc.new y", "0 misc.test y"])
        # A name longer than a short reply buffer is listed whole, and the
        # listing goes on after it.
        long_name = "misc." + "l" * 240
        self.assertEqual(s.ctrl("k", long_name, "y", "admin"), "0 OK")
        self.assertEqual(self.listing()[-3:], ["0 %s y" % long_name, "0 misc.new y",
                                               "0 misc.test y"])
        self.assertEqual(s.ctrl("p", long_name), "0 OK")
        for bad in ["x", "-1", "", "1x"]:
            with self.subTest(slot=bad):
                self.assertEqual(s.ctrl("G", bad), "1 not available")

        self.assertRegex(read(s.path("active.times")), r"(?m)^misc\.new \d+ admin$")
        log = s.log()
        self.assertIn("admin added misc.new with status y", log)
        self.assertIn("admin changed misc.new to m", log)
        self.assertIn("news changed misc.new to y", log)
        self.assertIn("news removed newsgroup misc.empty", log)

        # A removed group comes back with its old numbers; readers see the changes.
        self.assertEqual(s.ctrl("k", "misc.empty", "y", "admin"), "0 OK")
        c = self.connect()
        self.assertTrue(c.cmd("GROUP misc.new").startswith("211 0 "))
        self.assertEqual(c.cmd("GROUP misc.empty").split()[0], "211")

        # The checkpoint forces the table to disk.
        self.assertEqual(s.ctrl("g"), "0 OK")
        active = read(s.path("active"))
        self.assertRegex(active, r"(?m)^misc\.new \d+ \d+ y\s*$")
        self.assertRegex(active, r"(?m)^misc\.empty 0+ 0*1 y\s*$")


class History(ServerTestCase):
    server_files = SPOOL
    shared = False

    def stat(self, s, msgid):
        c = self.connect(s)
        try:
            return c.cmd("STAT %s" % msgid).split()[0]
        finally:
            c.close()

    def test_add_and_cancel_in_every_mode(self):
        s = self.make_server(files=SPOOL)
        now = str(int(time.time()))
        # a: message-id, arrival, expiry, posted, path list.
        self.assertEqual(s.ctrl("a", "<a1@test.example>", now, "0", now, "misc.test:1"), "0 OK")
        self.assertEqual(self.stat(s, "<a1@test.example>"), "223")
        refused = [
            (["<a1@test.example>", now, "0", now, "misc.test:1"], "1 Write failed"),  # present
            (["no-brackets", now, "0", now, "misc.test:2"], "1 Write failed"),
            (["<a2@test.example>", now, "0", now, "../../etc:1"], "1 Write failed"),
            (["<a2@test.example>", now, "0", now, "misc.test:x"], "1 Write failed"),
            (["<a2@test.example>", now, "0", now, "misc/test:2"], "1 Write failed"),
            (["<a2@test.example>", "12x", "0", now, "misc.test:2"], "1 Bad time"),
            (["<a2@test.example>", now, "0"], "1 Bad time"),
            ([], "1 Missing message-id"),
        ]
        for args, reply in refused:
            with self.subTest(args=args):
                self.assertEqual(s.ctrl("a", *args), reply)
        self.assertEqual(self.stat(s, "<a2@test.example>"), "430")

        # Running: the cancel removes the entry and the file.
        self.assertEqual(s.ctrl("c", "<a1@test.example>"), "0 OK")
        self.assertFalse(os.path.exists(s.path("news/misc/test/1")))
        self.assertEqual(self.stat(s, "<a1@test.example>"), "430")
        self.assertEqual(s.ctrl("c"), "1 Missing message-id")

        # Flushed: the read-only history takes the entry for the one operation.
        self.assertEqual(s.ctrl("F", "night"), "0 OK")
        self.assertEqual(s.ctrl("a", "<a2@test.example>", now, now, now, "misc.test:2"), "0 OK")
        self.assertEqual(self.stat(s, "<a2@test.example>"), "223")
        self.assertEqual(s.ctrl("g"), "1 Already flushed")
        self.assertEqual(s.ctrl("h", "night"), "0 OK")

        # Paused: the history is opened for the one operation and closed again.
        self.assertEqual(s.ctrl("a", "<a3@test.example>", now, "0", now, "misc.test:3"), "0 OK")
        self.assertEqual(s.ctrl("m", "pause"), "0 OK")
        self.assertEqual(s.ctrl("c", "<a3@test.example>"), "0 OK")
        self.assertFalse(os.path.exists(s.path("news/misc/test/3")))
        self.assertEqual(s.ctrl("a", "<a11@test.example>", now, "0", now, "alt.other:1"), "0 OK")
        self.assertEqual(s.ctrl("g"), "1 Already flushed")
        self.assertEqual(s.ctrl("h", "pause"), "0 OK")
        self.assertEqual(self.stat(s, "<a3@test.example>"), "430")
        self.assertEqual(self.stat(s, "<a11@test.example>"), "223")
        self.assertEqual(self.stat(s, "<a2@test.example>"), "223")

        # The checkpoint writes the pending lines out at once.
        self.assertEqual(s.ctrl("g"), "0 OK")
        pag = read(s.path("history.pag"), "rb").decode("latin-1")
        self.assertRegex(pag, r"<a2@test\.example> %s~%s~%s 0 misc\.test:2\n" % (now, now, now))
        self.assertRegex(pag, r"<a11@test\.example> %s~-~%s 0 alt\.other:1\n" % (now, now))
        # Cancelled lines keep the message-id and the arrival, blanked to their length.
        self.assertRegex(pag, r"<a1@test\.example> %s {27}\n" % now)
        self.assertRegex(pag, r"<a3@test\.example> %s {27}\n" % now)
        self.assertNotIn("Error", s.log())


class Sites(ServerTestCase):
    server_files = dict(SPOOL, newsfeeds="ME:*::\npeer:*::peer.batch\nother:*::other.batch\n")

    def test_flush_and_drop(self):
        s = self.server
        c = self.connect()
        text = posted_text(["From: Poster <poster@test.example>", "Newsgroups: misc.test",
                            "Subject: for the peers", "Message-ID: <site1@test.example>"])
        reply = post(c, text)
        self.assertTrue(reply.startswith("240"), reply)
        self.assertEqual(s.ctrl("f", "nosuch"), "1 No such site")
        self.assertEqual(s.ctrl("e", "nosuch"), "1 No such site")

        self.assertEqual(s.ctrl("f", "PEER"), "0 OK")              # names ignore case
        s.wait_for_log(r"Flush peer\b")
        self.assertTrue(wait_for(lambda: os.path.exists(s.path("peer.batch"))))
        self.assertIn(b"<site1@test.example>", read(s.path("peer.batch"), "rb"))
        self.assertFalse(os.path.exists(s.path("other.batch")))

        self.assertEqual(s.ctrl("f"), "0 OK")
        self.assertEqual(s.ctrl("f", ""), "0 OK")
        s.wait_for_log(r"Flush all sites")
        self.assertTrue(wait_for(lambda: os.path.exists(s.path("other.batch"))))

        self.assertEqual(s.ctrl("e", "other"), "0 OK")
        s.wait_for_log(r"Drop other")
        s.wait_for_log(r"other dropped")
        self.assertEqual(s.ctrl("e"), "0 OK")
        s.wait_for_log(r"Drop all sites")


class ClientsAndResources(ServerTestCase):
    server_files = dict(SPOOL, nntp_access="default R p\n", user_access="joe s3cr3t\n")

    def test_listings_and_kicks(self):
        s = self.server
        plain, joe = self.connect(), self.connect()
        joe.cmd("AUTHINFO USER joe")
        self.assertEqual(joe.cmd("AUTHINFO PASS s3cr3t")[:3], "281")
        self.assertEqual(s.ctrl("H", "0"), "0 " + HOSTNAME)
        self.assertEqual(s.ctrl("U", "0"), "0 joe@" + HOSTNAME)
        for letter in "HU":
            for slot in ["1", "zero", "", "-1"]:
                with self.subTest(letter=letter, slot=slot):
                    self.assertEqual(s.ctrl(letter, slot), "1 not available")
        for who in ["other.example", "ann@" + HOSTNAME, "joe@other.example", ""]:
            with self.subTest(who=who):
                self.assertEqual(s.ctrl("E", who), "1 failed")
        self.assertEqual(s.ctrl("E"), "1 failed")

        # The user's connection goes; the other one from the same host stays.
        self.assertEqual(s.ctrl("E", "joe@" + HOSTNAME), "0 OK")
        joe.send("DATE")
        reply = joe.readline()
        self.assertTrue(reply is None or reply.startswith("4"), reply)
        self.assertTrue(joe.at_eof())
        self.assertEqual(plain.cmd("DATE")[:3], "111")
        # The host kicks every connection of it.
        self.assertEqual(s.ctrl("E", HOSTNAME), "0 OK")
        plain.send("DATE")
        reply = plain.readline()
        self.assertTrue(reply is None or reply.startswith("4"), reply)
        self.assertTrue(plain.at_eof())

    def test_resources(self):
        s = self.server
        for word in ["memory", "MEMORY", "news", "Overview", "history"]:
            with self.subTest(word=word):
                self.assertRegex(s.ctrl("R", word), r"^0 \d+ MBytes?$")
        self.assertRegex(s.ctrl("R", "sysload"), r"^0 \d+$")
        for word in ["disk", ""]:
            with self.subTest(word=word):
                self.assertEqual(s.ctrl("R", word), "1 failed")
        self.assertEqual(s.ctrl("R"), "1 failed")
        # The news figure is the free space of the work directory's file system.
        st = os.statvfs(s.dir)
        free = st.f_bavail * st.f_frsize // 1048576
        got = int(s.ctrl("R", "news").split()[1])
        self.assertLess(abs(got - free), max(64, free // 50))
        one = re.match(r"0 (\d+) MByte(s?)$", s.ctrl("R", "memory"))
        self.assertEqual(one.group(2), "" if one.group(1) == "1" else "s")


class Settings(ServerTestCase):
    server_files = SPOOL
    shared = False

    def param(self, s, which, value=None):
        return s.ctrl("l", which) if value is None else s.ctrl("l", which, value)

    def test_limits(self):
        s = self.make_server(files=SPOOL)
        self.assertEqual(self.param(s, "l", "c1"), "0 OK")
        s.wait_for_log(r"Max clients: 1\b")
        first = self.connect(s)
        self.assertTrue(first.welcome.startswith("200"))
        second = self.connect(s)
        self.assertEqual(second.welcome, "400 Too many connections. Try later.")
        # Two items, the value ending right after the last number; a bare
        # letter swallows the character after it; other characters pass.
        self.assertEqual(self.param(s, "l", "c10 t5"), "0 OK")
        s.wait_for_log(r"Max threads: 5\b")
        self.assertIn("Max clients: 10", s.log())
        self.assertEqual(self.param(s, "l", "cts40#f7?m9"), "0 OK")
        log = s.wait_for_log(r"Min available core: 9\b")
        self.assertIn("Max system load: 40", log)
        self.assertIn("Min diskspace: 7", log)
        self.assertNotRegex(log, r"Max (clients|threads): 0")
        self.assertEqual(self.param(s, "l", "m0 c"), "0 OK")       # ends at a bare letter
        # A value ending in a bare letter must not be read past its end: the
        # bytes behind it are left from an earlier, longer request.
        self.assertEqual(s.ctrl("s", "A" * 4 + "t9"), "0 Server running")
        self.assertEqual(self.param(s, "l", "c"), "0 OK")
        self.assertNotIn("Max threads: 9", s.log())
        third = self.connect(s)
        self.assertTrue(third.welcome.startswith("200"), third.welcome)

    def test_debug_letters(self):
        s = self.make_server(files=SPOOL)
        c = self.connect(s)
        c.cmd("ARTICLE 1")
        self.assertNotIn("Requested ARTICLE without newsgroup", s.log())
        self.assertEqual(self.param(s, "d", "c"), "0 OK")
        s.wait_for_log(r"Command debug on")
        c.cmd("ARTICLE 1")
        s.wait_for_log(r"Requested ARTICLE without newsgroup")
        cases = [
            ("c0", ["Command debug off"]),
            ("P0c", ["Permission debug off", "Command debug on"]),
            ("a0a", ["Active debug off", "Active debug on"]),
            ("t0", ["Telegram debug off"]),
            ("h1v0", ["History debug on", "Overview debug off"]),
            ("j", ["Junk debug on"]),
            ("j7c2", ["Junk debug on", "Command debug on"]),   # any digit is a value
            ("Z9rs0", []),
        ]
        for value, lines in cases:
            with self.subTest(value=value):
                before = len(s.log())
                # The lines are logged before the reply is sent.
                self.assertEqual(self.param(s, "d", value), "0 OK")
                new = s.log()[before:]
                self.assertEqual(re.findall(r"(\w+ debug o(?:n|ff))", new), lines)
        c.cmd("ARTICLE 1")
        c.cmd("DATE")
        self.assertEqual(s.log().count("Requested ARTICLE without newsgroup"), 2)
        self.assertEqual(self.param(s, "d", "D"), "0 OK")
        s.wait_for_log(r"Dumping environment")
        self.assertTrue(wait_for(lambda: os.path.exists(s.path("korvan.log"))))

    def test_switches_change_filing(self):
        s = self.make_server(files=SPOOL)
        cases = [
            ("l0", "Linked file emulation on"),
            ("l1", "Linked file emulation off"),
            ("l", "Linked file emulation off"),
            ("Q0", "Automatic queue processing enabled"),
            ("q", "Queueing disabled"),
            ("r0", "Local reply group enabled"),
            ("Q5", "Automatic queue processing disabled"),   # any digit is a value
        ]
        for value, line in cases:
            with self.subTest(value=value):
                before = s.log().count(line)
                self.assertEqual(self.param(s, "x", value), "0 OK")
                self.assertTrue(wait_for(lambda: s.log().count(line) > before), line)
        c = self.connect(s)
        # Off: every group gets a full copy.
        text = posted_text(["From: p@test.example", "Newsgroups: misc.test,alt.other",
                            "Subject: copies", "Message-ID: <x1@test.example>"])
        self.assertTrue(post(c, text).startswith("240"))
        self.assertFalse(read(s.path("news/alt/other/3"), "rb").startswith(b"X-Linked:"))
        self.assertEqual(self.param(s, "x", "l0"), "0 OK")
        text = posted_text(["From: p@test.example", "Newsgroups: misc.test,alt.other",
                            "Subject: stubs", "Message-ID: <x2@test.example>"])
        self.assertTrue(post(c, text).startswith("240"))
        texts = [read(s.path(p), "rb") for p in ("news/misc/test/5", "news/alt/other/4")]
        self.assertEqual(sum(t.startswith(b"X-Linked:") for t in texts), 1, texts)

    def test_text_and_number_settings(self):
        s = self.make_server(files=SPOOL)
        self.assertEqual(self.param(s, "O", "Test Organisation"), "0 OK")
        s.wait_for_log(r"Organization: Test Organisation")
        refused = [
            ("O", "bad\r\nApproved: yes", "1 Illegal character in value"),
            ("O", "x" * 200, "1 Value too long"),
            ("O", None, "1 Missing value"),
            ("Q", "ten", "1 Bad number"),
            ("Z", "x", "1 Unknown parameter"),
            ("", "x", "1 Unknown parameter"),
        ]
        for which, value, reply in refused:
            with self.subTest(which=which, value=value):
                self.assertEqual(self.param(s, which, value), reply)
        self.assertEqual(s.ctrl("l"), "1 Unknown parameter")
        # Nothing was left grabbed: clients are served and the mode is running.
        self.assertEqual(s.ctrl("s"), "0 Server running")
        c = self.connect(s)
        text = posted_text(["From: p@test.example", "Newsgroups: misc.test", "Subject: org",
                            "Message-ID: <o1@test.example>"])
        self.assertTrue(post(c, text).startswith("240"))
        self.assertIn(b"\nOrganization: Test Organisation\n",
                      read(s.path("news/misc/test/4"), "rb"))
        for which, value, line in [("F", "3", "Followup check: 3"),
                                   ("Q", "20", "Quote check: 20 lines"),
                                   ("u", "operator", "Logged user: operator"),
                                   ("t", "/tmp", "Temporary file dir: /tmp")]:
            with self.subTest(which=which):
                self.assertEqual(self.param(s, which, value), "0 OK")
                s.wait_for_log(re.escape(line))


class Synchroniser(ServerTestCase):
    server_files = SPOOL
    shared = False

    def overview(self, s, group_dir):
        path = s.path(group_dir + "/.overview")
        if not os.path.exists(path):
            return []
        return [line.split("\t")[0] for line in read(path).splitlines()]

    def test_walk_writes_overview_files(self):
        s = self.make_server(files=SPOOL)
        self.assertEqual(s.ctrl("l", "d", "v"), "0 OK")
        self.assertEqual(s.ctrl("Y", "stop"), "0 OK")            # none runs
        self.assertEqual(s.ctrl("Y", "sideways"), "1 bad mode")
        self.assertEqual(s.ctrl("Y"), "1 bad mode")
        self.assertEqual(s.ctrl("Y", "FAST"), "0 OK")
        log = s.wait_for_log(r"Overview updated")
        self.assertIn("Updating overview with priority 1", log)
        self.assertIn("Oversync misc.test", log)
        self.assertIn("3 articles to oversync", log)
        self.assertIn("Oversync misc.empty", log)
        self.assertIn("No articles, oversync skipped", log)
        self.assertIn("Oversync alt.other", log)
        self.assertNotIn("interrupted", log)
        self.assertEqual(s.ctrl("g"), "0 OK")                    # caches to disk
        self.assertEqual(self.overview(s, "news/misc/test"), ["1", "2", "3"])
        self.assertEqual(self.overview(s, "news/alt/other"), ["1", "2"])
        self.assertIn("article 3", read(s.path("news/misc/test/.overview")))

        # A synchronised group costs one lookup; a new article is built.
        with open(s.path("news/misc/test/4"), "w") as f:
            f.write(article(4))
        self.assertEqual(s.ctrl("g"), "0 OK")                    # group index forgets
        self.assertEqual(s.ctrl("Y", "normal"), "0 OK")
        log = s.wait_for_log(r"(?s)priority 0.*Overview updated")
        self.assertEqual(s.ctrl("g"), "0 OK")
        self.assertEqual(self.overview(s, "news/misc/test"), ["1", "2", "3", "4"])

    def test_fills_in_the_bytes_that_old_lines_lack(self):
        # Lines an older server stored: the Bytes field empty.
        old = "".join("%d\tarticle %d\tTester <tester@test.example>\t15 Dec 2026 09:00:00 GMT"
                      "\t<a%d@test.example>\t\t\t1\n" % (n, n, n) for n in (1, 2, 3))
        s = self.make_server(files=dict(SPOOL, **{"news/misc/test/.overview": old}))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            n = nntplib.NNTP("127.0.0.1", s.nntp_port, readermode=True, timeout=10)
        self.addCleanup(n.quit)
        n.group("misc.test")
        self.assertEqual([ov[":bytes"] for _, ov in n.over((1, 3))[1]], ["", "", ""])
        self.assertEqual(s.ctrl("Y", "fast"), "0 OK")
        s.wait_for_log(r"Overview updated")
        resp, overviews = n.over((1, 3))
        self.assertEqual([num for num, _ in overviews], [1, 2, 3])
        for num, ov in overviews:
            with self.subTest(num=num):
                resp, info = n.article(num)
                self.assertEqual(int(ov[":bytes"]), sum(len(ln) + 2 for ln in info.lines))
                self.assertEqual((ov["subject"], ov[":lines"]), ("article %d" % num, "1"))

    def test_waits_while_paused_and_stops(self):
        s = self.make_server(files=SPOOL)
        self.assertEqual(s.ctrl("l", "d", "v"), "0 OK")
        self.assertEqual(s.ctrl("m", "hold"), "0 OK")
        self.assertEqual(s.ctrl("Y", "slow"), "0 OK")
        s.wait_for_log(r"Updating overview with priority -1")
        s.wait_for_log(r"Server not running, oversync delayed")
        # A new start stops the waiting walk first.
        self.assertEqual(s.ctrl("Y", "fast"), "0 OK")
        log = s.wait_for_log(r"Updating overview with priority 1")
        self.assertEqual(log.count("Overview update interrupted"), 1)
        self.assertEqual(s.ctrl("Y", "stop"), "0 OK")
        log = s.wait_for_log(r"(?s)(Overview update interrupted.*){2}")
        self.assertNotIn("Overview updated", log)
        self.assertEqual(s.ctrl("h", "hold"), "0 OK")
        self.assertEqual(s.ctrl("g"), "0 OK")
        self.assertEqual(self.overview(s, "news/misc/test"), [])

    def test_shutdown_while_running(self):
        s = self.make_server(files=SPOOL)
        self.assertEqual(s.ctrl("m", "hold"), "0 OK")
        self.assertEqual(s.ctrl("Y", "normal"), "0 OK")
        s.wait_for_log(r"Updating overview with priority 0")
        self.assertEqual(s.ctrl("q", "bye", timeout=10), "0 OK")
        self.assertEqual(s.wait_exit(), 0)
        log = s.log()
        self.assertIn("Overview update interrupted", log)
        self.assertLess(log.index("Overview update interrupted"), log.index("Korvan stopped"))


if __name__ == "__main__":
    unittest.main()
