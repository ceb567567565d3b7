"""Many connections and bad peers end to end: 160 readers, each checking what
it reads back, and 40 feeders at once for a few seconds, the admission limit
turning the surplus away, and hostile or broken clients (silent, one endless
line, NUL bytes and bad UTF-8, cut off inside an article). The server must
keep serving everybody else and leave no half-written file in the spool."""

import calendar
import os
import random
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ServerTestCase, fetch_article, ihave  # noqa: E402
from test_crash import marked_article, spool_articles  # noqa: E402

STORED = 20
ACTIVE = "misc.test %d 1 y\nmisc.two 0 1 y\n" % STORED
REPLY = re.compile(r"^[1-5][0-9][0-9]( [^\x00\r\n]*)?$")
READ_TIMEOUT = 2


def stored_spool():
    """A spool of STORED complete articles in misc.test."""
    files = {"active": ACTIVE}
    for n in range(1, STORED + 1):
        msgid = "<stored-%d@peer.example>" % n
        files["news/misc/test/%d" % n] = marked_article(msgid, "misc.test").replace("\r\n", "\n") + "\n"
    return files


class Wire:
    """Checks every reply of one connection against what it must be."""

    def __init__(self, client, label):
        self.c, self.label = client, label

    def expect(self, line, status, block=None):
        """Sends line; status and block (when given) are the texts to come,
        or predicates of them."""
        text = self.c.cmd(line)
        if not (status(text) if callable(status) else text == status):
            raise AssertionError("%s: %r gave %r, not %r" % (self.label, line, text, status))
        if block is not None:
            lines = self.c.read_block()
            if not (block(lines) if callable(block) else lines == block):
                raise AssertionError("%s: %r sent %r" % (self.label, line, lines[:30]))


def stored_id(n):
    return "<stored-%d@peer.example>" % n


def known_id(n):
    return "<known-%d@peer.example>" % n


KNOWN = 5      # articles fed before the readers start, so known by message-id


def counts_of_misc_test(text):
    """211 count 1 high misc.test, the counts at least STORED: the feeders'
    cross-posts add to the group while the readers read."""
    m = re.match(r"^211 (\d+) 1 (\d+) misc\.test$", text or "")
    return bool(m) and STORED <= int(m.group(1)) <= int(m.group(2))


def date_now(text):
    m = re.match(r"^111 (\d{14})$", text or "")
    return bool(m) and abs(calendar.timegm(time.strptime(m.group(1), "%Y%m%d%H%M%S"))
                           - time.time()) < 300


def listgroup_of_misc_test(lines):
    numbers = [int(n) for n in lines]
    return numbers[:STORED] == list(range(1, STORED + 1)) and numbers == sorted(set(numbers))


def active_lines(lines):
    return sorted(l.split()[0] for l in lines) == ["misc.test", "misc.two"] and any(
        re.match(r"^misc\.test \d+ 0*1 y$", l) for l in lines)


def reads(n, k):
    """What a reader of misc.test may ask, each a list of (command, status,
    block) steps, and what it must get back: stored article n by number, fed
    article k by message-id."""
    text = marked_article(stored_id(n), "misc.test").split("\r\n")
    head = text[:text.index("")]
    known = marked_article(known_id(k), "misc.two").split("\r\n")
    over = ["%d\tcrash %s\tposter@peer.example\t15 Dec 2026 09:00:00 GMT\t%s\t"
            % (i, stored_id(i), stored_id(i)) for i in range(1, STORED + 1)]
    group = ("GROUP misc.test", counts_of_misc_test, None)
    before = min(n, STORED - 1)     # NEXT from it stays among the stored articles
    return [
        [group, ("ARTICLE %d" % n,
                 "220 %d %s Article retrieved; head and body follow." % (n, stored_id(n)), text)],
        [group, ("HEAD %d" % n, "221 %d %s Article retrieved; head follows." % (n, stored_id(n)),
                 head)],
        [group, ("STAT %d" % before, "223 %d %s Article retrieved; request text separately."
                 % (before, stored_id(before)), None),
         ("NEXT", "223 %d %s Article retrieved; request text separately."
          % (before + 1, stored_id(before + 1)), None)],
        [group, ("XOVER 1-%d" % STORED, "224 overview data follows",
                 lambda lines: len(lines) == STORED and all(map(str.startswith, lines, over)))],
        [group, ("XHDR Subject 1-5", "221 Subject fields follow",
                 ["%d crash %s" % (i, stored_id(i)) for i in range(1, 6)])],
        [("STAT %s" % known_id(k),
          "223 0 %s Article retrieved, request text separately." % known_id(k), None)],
        [("BODY %s" % known_id(k), "222 0 %s Article retrieved, body follows." % known_id(k),
          known[known.index("") + 1:])],
        # Spool files that no history entry names are not found by message-id.
        [("STAT %s" % stored_id(n), "430 No article with message-id %s." % stored_id(n), None)],
        [group],
        [("LISTGROUP misc.test", counts_of_misc_test, listgroup_of_misc_test)],
        [("LIST", '215 Newsgroups in form "group high low y/n/m".', active_lines)],
        [("DATE", date_now, None)],
    ]


def reader_session(server, errors, until, seed):
    rnd = random.Random(seed)
    c = None
    try:
        c = server.nntp(timeout=60)
        welcome = c.read_welcome()
        if welcome is None or not welcome.startswith("200 "):
            raise AssertionError("reader welcome %r" % welcome)
        w = Wire(c, "reader %d" % seed)
        w.expect("MODE READER", "200 Hello, you can post.")
        while time.monotonic() < until:
            for step in rnd.choice(reads(rnd.randint(1, STORED), rnd.randint(1, KNOWN))):
                w.expect(*step)
        if c.cmd("QUIT") != "205 Closing connection. Goodbye." or not c.at_eof(30):
            raise AssertionError("reader %d: QUIT did not close" % seed)
    except Exception as e:  # noqa: BLE001 - every failure is collected
        errors.append("reader %d: %r" % (seed, e))
    finally:
        if c:
            c.close()


def feeder_session(server, errors, until, seed, accepted):
    c = None
    try:
        c = server.nntp(timeout=60)
        welcome = c.read_welcome()
        if welcome is None or not welcome.startswith("200 "):
            raise AssertionError("feeder welcome %r" % welcome)
        n = 0
        while time.monotonic() < until:
            n += 1
            # Feeders share some message-ids, so duplicates race each other.
            msgid = "<load-%d-%d@peer.example>" % (seed % 10, n)
            first = c.cmd("IHAVE " + msgid)
            if first is None or not REPLY.match(first):
                raise AssertionError("IHAVE gave %r" % first)
            if first != "335 Ok":
                if not first.startswith("435"):
                    raise AssertionError("IHAVE gave %r" % first)
                continue
            c.send(marked_article(msgid, "misc.two,misc.test" if n % 3 == 0 else "misc.two")
                   + "\r\n.")
            reply = c.readline()
            if reply == "235 Thanks.":
                accepted.append(msgid)
            elif reply is None or not reply.startswith(("435", "436", "437")):
                raise AssertionError("article %s gave %r" % (msgid, reply))
        if c.cmd("QUIT") != "205 Closing connection. Goodbye." or not c.at_eof(30):
            raise AssertionError("QUIT did not close")
    except Exception as e:  # noqa: BLE001
        errors.append("feeder %d: %r" % (seed, e))
    finally:
        if c:
            c.close()


def assert_serving(test, server):
    c = test.connect(server)
    test.assertTrue(c.welcome.startswith("200 "), c.welcome)
    test.assertTrue(c.cmd("GROUP misc.test").startswith("211 "))
    status, lines = fetch_article(c, 1)
    test.assertTrue(status.startswith("220 1 <stored-1@peer.example>"), status)
    test.assertEqual(lines[-1], "end <stored-1@peer.example>")
    c.close()


class ManyConnections(ServerTestCase):
    shared = False

    def test_two_hundred_readers_and_feeders(self):
        s = self.make_server(files=stored_spool())
        c = self.connect(s)
        for k in range(1, KNOWN + 1):
            self.assertEqual(ihave(c, known_id(k), marked_article(known_id(k), "misc.two")),
                             "235 Thanks.")
        c.close()
        errors, accepted = [], []
        until = time.monotonic() + 4
        threads = [threading.Thread(target=reader_session, args=(s, errors, until, i))
                   for i in range(160)]
        threads += [threading.Thread(target=feeder_session,
                                     args=(s, errors, until, i, accepted))
                    for i in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual([t for t in threads if t.is_alive()], [], "sessions left hanging")
        self.assertEqual(errors, [])
        self.assertEqual(len(accepted), len(set(accepted)), "a message-id accepted twice")
        self.assertNotIn("Fatal program bug", s.log())
        assert_serving(self, s)
        spool = spool_articles(s)
        self.assertEqual([m for m in accepted if m not in spool], [])

    # Peers offering one message-id at once: the losers of the history race
    # are refused and leave no spool file behind.
    def test_same_article_from_many_feeders_at_once_is_stored_once(self):
        s = self.make_server(files=stored_spool())
        clients = []
        for _ in range(16):
            c = self.connect(s)
            self.assertTrue(c.welcome.startswith("200 "))
            clients.append(c)
        replies = []
        for rnd in range(12):
            msgid = "<race-%d@peer.example>" % rnd
            start = threading.Barrier(len(clients))

            def offer(c):
                first = c.cmd("IHAVE " + msgid)
                start.wait(30)
                if first == "335 Ok":
                    c.send(marked_article(msgid, "misc.two") + "\r\n.")
                    first = c.readline()
                replies.append((msgid, first))

            threads = [threading.Thread(target=offer, args=(c,)) for c in clients]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
        for msgid in {m for m, _ in replies}:
            with self.subTest(msgid=msgid):
                got = [r for m, r in replies if m == msgid]
                self.assertEqual(got.count("235 Thanks."), 1, got)
                for r in got:
                    self.assertRegex(r, REPLY)
        spool = spool_articles(s)
        self.assertEqual(sorted(m for m in spool if m.startswith("<race-")),
                         sorted("<race-%d@peer.example>" % r for r in range(12)))

    def test_admission_limit_refuses_the_surplus_with_400(self):
        limit, offered = 20, 60
        # All of them come from one host, whose own limit is off here.
        s = self.make_server(files=stored_spool(), args=["-lc%d" % limit],
                             env={"KORVANHOSTCONNECTIONS": "0"})
        welcomes, clients = [], []
        lock = threading.Lock()

        def arrive():
            c = s.nntp(timeout=60)
            line = c.read_welcome()
            with lock:
                welcomes.append(line)
                clients.append(c)

        threads = [threading.Thread(target=arrive) for _ in range(offered)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.addCleanup(lambda: [c.close() for c in clients])
        admitted = [c for c in clients if c.welcome.startswith("200 ")]
        refused = [c for c in clients if not c.welcome.startswith("200 ")]
        self.assertEqual(len(welcomes), offered)
        self.assertEqual(len(admitted), limit)
        for c in refused:
            self.assertEqual(c.welcome, "400 Too many connections. Try later.")
            self.assertTrue(c.at_eof(30))
        # The admitted ones are served all the same, and once they leave,
        # newcomers are admitted again.
        for c in admitted:
            self.assertTrue(c.cmd("DATE").startswith("111 "))
            c.cmd("QUIT")
            self.assertTrue(c.at_eof(30))
        c = self.connect_when_admitted(s)
        self.assertTrue(c.welcome.startswith("200 "), c.welcome)


class BadPeers(ServerTestCase):
    """One server with a short read time-out; after every test it must still
    serve a well-behaved reader and hold no half-written spool file."""

    server_files = stored_spool()
    server_args = ["-W%d" % READ_TIMEOUT]

    def tearDown(self):
        assert_serving(self, self.server)
        spool_articles(self.server)

    def raw(self):
        sock = socket.create_connection(("127.0.0.1", self.server.nntp_port), timeout=60)
        self.addCleanup(sock.close)
        f = sock.makefile("rb")
        self.addCleanup(f.close)
        self.assertTrue(f.readline().startswith(b"200 "))
        return sock, f

    def test_silent_client_is_closed_at_the_read_timeout(self):
        c = self.connect()
        # Others are served while it waits.
        assert_serving(self, self.server)
        self.assertTrue(c.at_eof(READ_TIMEOUT * 15))

    def test_megabyte_line_without_line_end(self):
        sock, f = self.raw()
        sock.sendall(b"X" * (1 << 20))
        assert_serving(self, self.server)
        # Once it ends, the line is refused whole and the connection goes on.
        sock.sendall(b" SLAVE\r\nDATE\r\n")
        self.assertEqual(f.readline(), b"500 Command line too long.\r\n")
        self.assertTrue(f.readline().startswith(b"111 "))
        # One that never ends is refused as soon as it is too long, and then
        # closed at the read time-out.
        sock2, f2 = self.raw()
        sock2.sendall(b"Y" * (1 << 20))
        sock2.settimeout(READ_TIMEOUT * 15)
        self.assertEqual(f2.read(), b"500 Command line too long.\r\n")

    def test_megabyte_header_line_in_an_article(self):
        huge = "S" * (1 << 20)
        cases = [
            ("huge-subject", lambda t: t.replace("Subject: crash", "Subject: " + huge, 1), None),
            # Refused, and the megabyte does not go into the log whole.
            ("huge-duplicate", lambda t: t.replace("\r\n\r\n", "\r\nSubject: %s\r\n\r\n" % huge, 1),
             "437 Duplicate Subject header, xfer failed."),
        ]
        c = self.connect()
        for tag, change, expected in cases:
            with self.subTest(tag=tag):
                msgid = "<%s@peer.example>" % tag
                self.assertEqual(c.cmd("IHAVE " + msgid), "335 Ok")
                c.send(change(marked_article(msgid, "misc.two")) + "\r\n.")
                reply = c.readline()
                self.assertIsNotNone(reply)
                self.assertRegex(reply, REPLY)
                if expected:
                    self.assertEqual(reply, expected)
                self.assertTrue(c.cmd("DATE").startswith("111 "))
        longest = max(len(line) for line in self.server.log().split("\n"))
        self.assertLess(longest, 9000)

    def test_nul_bytes_and_invalid_utf8(self):
        cases = [
            ("nul-subject", b"Subject: a\x00b\x00"),
            ("nul-name", b"X-\x00Odd: value"),
            ("bad-utf8", b"Subject: \xff\xfe\xc3\x28 \xe2\x82 \xf0\x28\x8c\x28"),
            ("bad-organization", b"Organization: \xc0\xaf\xed\xa0\x80"),
            ("nul-body", None),
        ]
        c = self.connect()
        for tag, extra in cases:
            with self.subTest(tag=tag):
                msgid = "<%s@peer.example>" % tag
                self.assertEqual(c.cmd("IHAVE " + msgid), "335 Ok")
                wire = marked_article(msgid, "misc.two").encode("latin-1")
                head, _, body = wire.partition(b"\r\n\r\n")
                if extra is None:
                    body = body.replace(b"line 3", b"li\x00ne\xff 3", 1)
                elif extra.startswith(b"Subject: "):
                    head = head.replace(b"Subject: crash", extra, 1)
                else:
                    head += b"\r\n" + extra
                c.sock.sendall(head + b"\r\n\r\n" + body + b"\r\n.\r\n")
                reply = c.readline()
                self.assertIsNotNone(reply)
                self.assertRegex(reply, REPLY)
                if reply.startswith("235"):
                    status = c.cmd("HEAD " + msgid)
                    self.assertTrue(status.startswith("221 0 " + msgid), status)
                    for line in c.read_block():
                        self.assertNotIn("\x00", line)
                self.assertTrue(c.cmd("DATE").startswith("111 "))
        # In command lines too (a line that is blank up to its NUL gets no reply).
        for line in (b"DA\x00TE", b"\xff\xfe GROUP \xc3\x28", b"\x00", b"\x00\xff\xfe"):
            with self.subTest(line=line):
                c.sock.sendall(line + b"\r\nDATE\r\n")
                replies = [c.readline()]
                if replies[0] is not None and not replies[0].startswith("111 "):
                    replies.append(c.readline())
                for reply in replies:
                    self.assertIsNotNone(reply)
                    self.assertRegex(reply, REPLY)
                self.assertTrue(replies[-1].startswith("111 "), replies)

    def test_disconnect_inside_an_article(self):
        text = marked_article("<cut@peer.example>", "misc.two").encode("latin-1")
        cuts = [("header", text.index(b"Subject:") + 4),
                ("body", text.index(b"line 5") + 3),
                ("before end", len(text))]
        for where, at in cuts:
            for command in ("IHAVE", "POST"):
                with self.subTest(where=where, command=command):
                    msgid = "<cut-%s-%s@peer.example>" % (where.replace(" ", ""), command)
                    sock, f = self.raw()
                    sock.sendall(("%s%s\r\n" % (command, " " + msgid if command == "IHAVE"
                                                else "")).encode())
                    self.assertIn(f.readline()[:3], (b"335", b"340"))
                    data = text.replace(b"<cut@peer.example>", msgid.encode())
                    sock.sendall(data[:at + len(msgid) - len("<cut@peer.example>")])
                    sock.close()
                    # Nothing was stored: the same article is wanted again.
                    c = self.connect()
                    self.assertEqual(c.cmd("UWANT " + msgid), "219 Ok")
                    c.close()
        # A complete one goes through afterwards and is the only copy.
        c = self.connect()
        msgid = "<cut-body-IHAVE@peer.example>"
        self.assertEqual(ihave(c, msgid, marked_article(msgid, "misc.two")), "235 Thanks.")
        spool = spool_articles(self.server)
        self.assertIn("<cut-body-IHAVE@peer.example>", spool)
        self.assertFalse([m for m in spool if m.startswith("<cut-") and
                          m != "<cut-body-IHAVE@peer.example>"])


if __name__ == "__main__":
    unittest.main()
