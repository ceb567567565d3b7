"""Crash safety end to end: peers feed articles by IHAVE while the server is
killed outright (SIGKILL) or shut down through the control channel, and the
server is started again on the same work directory. Whatever was answered 235
must be there, complete, afterwards; nothing may be half-written."""

import os
import re
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (ServerTestCase, batch_entries, fed_article, fetch_article,  # noqa: E402
                     ihave)

ACTIVE = "misc.test 0 1 y\nmisc.two 0 1 y\n"
BODY_LINES = 12


def marked_article(msgid, groups="misc.test"):
    """Wire text of a fed article whose body names its message-id on every
    line and ends with a marker line, so a cut-off file shows."""
    body = ["line %d of %s" % (k, msgid) for k in range(BODY_LINES)] + ["end " + msgid]
    return fed_article(msgid, groups, body, "crash " + msgid, "peer.example!poster")


def check_complete(text):
    """The message-id of a complete stored article, or raises with the cause.
    Link stubs give None."""
    if text.startswith("X-Linked:"):
        return None
    head, sep, body = text.partition("\n\n")
    if not sep:
        raise AssertionError("no end of header: %r" % text[:200])
    m = re.search(r"^Message-ID: (<[^>]+>)$", head, re.M)
    if not m:
        raise AssertionError("no Message-ID: %r" % head[:200])
    msgid = m.group(1)
    # Files are written front to back: a cut one lacks its last lines.
    lines = body.split("\n")
    if lines[-1] != "" or len(lines) != BODY_LINES + 2 or lines[-2] != "end " + msgid:
        raise AssertionError("body of %s cut or changed: %r" % (msgid, body[-120:]))
    return msgid


def spool_articles(server, twice=()):
    """{message-id: set of paths} of every full article file in the spool;
    fails on a numbered file that is not complete, on a leftover temporary
    file, and on an article stored twice unless its message-id is in twice."""
    found = {}
    root = server.path("news")
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            if name.startswith(".") and name.endswith(".tmp"):
                raise AssertionError("temporary file left in the spool: " + path)
            if not name.isdigit():
                continue
            with open(path, encoding="latin-1") as f:
                text = f.read()
            try:
                msgid = check_complete(text)
            except AssertionError as e:
                raise AssertionError("%s: %s" % (path, e))
            if msgid:
                if msgid in found and msgid not in twice:
                    raise AssertionError("%s stored twice: %s and %s"
                                         % (msgid, found[msgid], path))
                found.setdefault(msgid, set()).add(path)
    return found


class Feeder(threading.Thread):
    """One feeding peer: offers articles until told to stop, until a refusal
    or until the server ends the connection. Keeps the message-ids answered
    "235 Thanks." (accepted) and "235 Queued." (queued: taken while the
    server stops, kept in its incoming queue), every reply, when the server
    ended the connection (ended, a monotonic time) and the first fault met
    (error: a failed connect, an unexpected reply, a time-out), which the test
    then fails on."""

    def __init__(self, server, tag):
        super().__init__(daemon=True)
        self.server, self.tag = server, tag
        self.accepted, self.queued, self.replies = [], [], []
        self.error = self.ended = None
        self.stop = threading.Event()

    def run(self):
        c = None
        try:
            c = self.server.nntp(timeout=30)
            welcome = c.read_welcome()
            if welcome is None or not welcome.startswith("200 "):
                raise AssertionError("welcome %r" % welcome)
            n = 0
            while not self.stop.is_set():
                n += 1
                msgid = "<%s-%d@peer.example>" % (self.tag, n)
                groups = "misc.test,misc.two" if n % 5 == 0 else "misc.test"
                first = c.cmd("IHAVE " + msgid)
                if first is None:
                    self.ended = time.monotonic()
                    return
                self.replies.append(first)
                if first != "335 Ok":
                    return
                c.send(marked_article(msgid, groups) + "\r\n.")
                reply = c.readline()
                if reply is None:
                    self.ended = time.monotonic()
                    return
                self.replies.append(reply)
                if reply == "235 Thanks.":
                    self.accepted.append(msgid)
                elif reply == "235 Queued.":
                    self.queued.append(msgid)
                elif not reply.startswith("4"):
                    raise AssertionError("unexpected reply %r" % reply)
        except ConnectionError:
            self.ended = time.monotonic()
        except Exception as e:  # noqa: BLE001 - the test fails on it
            self.error = "%s: %r" % (self.tag, e)
        finally:
            if c:
                c.close()


def feed_until(server, feeders, count, timeout=60.0):
    """Starts the feeders and waits until they have count articles accepted
    between them and each has one at least: every feeder is connected and
    feeding before the test goes on (a loaded machine may start one late)."""
    for f in feeders:
        f.start()
    deadline = time.monotonic() + timeout
    while (sum(len(f.accepted) for f in feeders) < count or
           not all(f.accepted for f in feeders)):
        if time.monotonic() > deadline or not any(f.is_alive() for f in feeders):
            raise AssertionError("feeding stalled (%s); log:\n%s"
                                 % ([f.error for f in feeders], server.log()[-3000:]))
        time.sleep(0.02)


def assert_fed_until(test, feeders, since):
    """No feeder met a fault, and none lost its connection before since."""
    for f in feeders:
        test.assertIsNone(f.error)
        if f.ended is not None:
            test.assertGreaterEqual(f.ended, since, "%s cut off early" % f.tag)


class CrashSafety(ServerTestCase):
    shared = False

    def test_sigkill_while_feeding_keeps_every_accepted_article(self):
        s = self.make_server(files={"active": ACTIVE})
        # A first batch made durable by a checkpoint: it must also be found
        # by message-id after the crash, and its numbers never given out again.
        c = self.connect(s)
        early = ["<early-%d@peer.example>" % i for i in range(5)]
        for msgid in early:
            self.assertEqual(ihave(c, msgid, marked_article(msgid)), "235 Thanks.")
        c.close()
        self.assertEqual(s.ctrl("g"), "0 OK")
        feeders = [Feeder(s, "kill%d" % i) for i in range(3)]
        feed_until(s, feeders, 40)
        killed = time.monotonic()
        s.signal(signal.SIGKILL)
        s.wait_exit(10)
        for f in feeders:
            f.stop.set()
            f.join(10)
            self.assertFalse(f.is_alive())
        assert_fed_until(self, feeders, killed)
        # Until the kill every offer was taken.
        for r in (r for f in feeders for r in f.replies):
            self.assertIn(r, ("335 Ok", "235 Thanks."))
        accepted = early + [m for f in feeders for m in f.accepted]

        before = spool_articles(s)
        missing = [m for m in accepted if m not in before]
        self.assertEqual(missing, [], "accepted articles without a spool file")

        s.restart()
        self.assertIn("Previous run didn't shut down properly", s.log())
        c = self.connect(s)
        self.assertTrue(c.welcome.startswith("200 "), c.welcome)
        self.assertTrue(c.cmd("LIST").startswith("215 "))
        listed = {line.split()[0] for line in c.read_block()}
        self.assertEqual(listed, {"misc.test", "misc.two"})
        self.assertTrue(c.cmd("GROUP misc.test").startswith("211 "))
        for msgid in early:
            with self.subTest(msgid=msgid):
                self.assertTrue(c.cmd("STAT " + msgid).startswith("223 "))

        # The history may lose its last entries in a crash: an article it
        # still knows is refused, one it lost is taken again. None is refused
        # for good (437), none is known by a wrong article.
        again = []
        for msgid in accepted:
            with self.subTest(msgid=msgid):
                status = c.cmd("HEAD " + msgid)
                if status.startswith("221 "):
                    self.assertIn("Message-ID: " + msgid, c.read_block())
                    self.assertEqual(c.cmd("IHAVE " + msgid), "435 Got it.")
                else:
                    self.assertEqual(status[:3], "430")
                    self.assertEqual(ihave(c, msgid, marked_article(msgid)), "235 Thanks.")
                    again.append(msgid)

        # New articles are taken, and they take no accepted article's place.
        late = ["<late-%d@peer.example>" % i for i in range(8)]
        for i, msgid in enumerate(late):
            groups = "misc.two,misc.test" if i % 2 else "misc.test"
            self.assertEqual(ihave(c, msgid, marked_article(msgid, groups)), "235 Thanks.")
        status, lines = fetch_article(c, late[0])
        self.assertTrue(status.startswith("220 0 " + late[0]), status)
        self.assertEqual(lines[-1], "end " + late[0])
        after = spool_articles(s, twice=again)
        lost = [m for m in accepted + late if m not in after]
        self.assertEqual(lost, [], "accepted articles lost after the restart")
        for msgid, paths in before.items():
            self.assertLessEqual(paths, after.get(msgid, set()),
                                 "%s moved or overwritten" % msgid)

    def test_group_changes_outlast_a_kill(self):
        s = self.make_server(files={"active": ACTIVE})
        self.assertEqual(s.ctrl("k", "misc.new", "y", "news"), "0 OK")
        self.assertEqual(s.ctrl("u", "misc.two", "m"), "0 OK")
        self.assertEqual(s.ctrl("p", "misc.test"), "0 OK")
        s.signal(signal.SIGKILL)
        s.wait_exit(10)
        s.restart()
        c = self.connect(s)
        self.assertTrue(c.cmd("LIST ACTIVE").startswith("215 "))
        self.assertEqual(sorted(line.split()[0] + " " + line.split()[3] for line in c.read_block()),
                         ["misc.new y", "misc.two m"])

    def test_an_orderly_stop_loses_nothing_and_logs_no_error(self):
        # Each way of stopping in order, while peers feed: every article
        # answered is there afterwards, and the log says nothing is wrong.
        def held_then(mode, stop):
            def run(s):
                self.assertEqual(s.ctrl(mode, "backup"), "0 OK")
                stop(s)
            return run

        def q(s):
            self.assertEqual(s.ctrl("q", "crash test", timeout=10), "0 OK")

        def term(s):
            s.signal(signal.SIGTERM)

        cases = [
            ("ctl q", q, "crash test"),
            ("ctl q while paused", held_then("m", q), "crash test"),
            ("ctl q while throttled", held_then("r", q), "crash test"),
            ("SIGTERM", term, "stopped by SIGTERM"),
            ("SIGTERM while paused", held_then("m", term), "stopped by SIGTERM"),
            ("SIGTERM while throttled", held_then("r", term), "stopped by SIGTERM"),
            ("SIGINT", lambda s: s.signal(signal.SIGINT), "stopped by SIGINT"),
        ]
        for what, stop, reason in cases:
            with self.subTest(stop=what):
                self.check_orderly_stop(stop, reason)

    def check_orderly_stop(self, stop, reason):
        s = self.make_server(files={"active": ACTIVE})
        feeders = [Feeder(s, "down%d" % i) for i in range(3)]
        feed_until(s, feeders, 40)
        sent = time.monotonic()
        stop(s)
        # Feeders run on until the throttle turns them away.
        for f in feeders:
            f.join(30)
            self.assertFalse(f.is_alive())
        assert_fed_until(self, feeders, sent)
        self.assertEqual(s.wait_exit(60), 0)
        log = s.log()
        self.assertIn("Server going down, " + reason, log)
        # An orderly stop is no fault: no error line, no mutex complaint, no
        # "Killed"; its last line is a notice.
        self.assertNotRegex(log, r"<[0-3]> ")
        self.assertNotRegex(log, r"(?i)mutex")
        self.assertNotRegex(log, r"(?m)^Killed$")
        self.assertRegex(log, r"<5> Korvan stopped after \d+ seconds\n$")
        accepted = [m for f in feeders for m in f.accepted]
        # An article offered in the moment the server stops may be queued:
        # then it waits in the incoming queue, whole.
        queued = [m for f in feeders for m in f.queued]
        incoming = s.path("spool/incoming")
        kept = ""
        for name in os.listdir(incoming) if os.path.isdir(incoming) else []:
            with open(os.path.join(incoming, name), encoding="latin-1") as f:
                kept += f.read()
        for msgid in queued:
            self.assertIn("end " + msgid, kept)
        refusals = [r for f in feeders for r in f.replies
                    if not r.startswith(("235 Thanks.", "235 Queued.", "335 "))]
        # A server held before the stop turns feeders away with the hold's
        # reason ("backup") until the stop's own reason takes its place.
        for r in refusals:
            self.assertTrue(r.startswith(("400 " + reason, "400 backup", "43")), r)

        s.restart()
        self.assertNotIn("Previous run", s.log())
        spool = spool_articles(s)
        c = self.connect(s)
        for msgid in accepted:
            with self.subTest(msgid=msgid):
                self.assertIn(msgid, spool)
                status, lines = fetch_article(c, msgid)
                self.assertTrue(status.startswith("220 0 " + msgid), status)
                self.assertEqual(lines[-1], "end " + msgid)
                self.assertEqual(c.cmd("IHAVE " + msgid), "435 Got it.")
        # The article numbers were saved: a new article gets a fresh one.
        msgid = "<after-down@peer.example>"
        self.assertEqual(ihave(c, msgid, marked_article(msgid)), "235 Thanks.")
        after = spool_articles(s)
        for msgid in accepted:
            self.assertEqual(after.get(msgid), spool[msgid], "%s overwritten" % msgid)
        self.assertEqual(len(after), len(spool) + 1)


def group_files(server, group):
    """{number: message-id} of the complete article files of a group."""
    files = {}
    for name in server.article_files(group):
        with open(server.path("news/%s/%s" % (group.replace(".", "/"), name)),
                  encoding="latin-1") as f:
            text = f.read()
        if text.startswith("X-Linked:"):
            files[int(name)] = text.split()[1]    # the stub names group:number
        else:
            files[int(name)] = check_complete(text)
    return files


class GroupReadsAfterRestart(ServerTestCase):
    """A big group read by number after kill -9 and after an orderly restart,
    with its feeder and a reader connected all along before: GROUP, LISTGROUP
    and XOVER agree with each other and with the group's files, and hold every
    accepted article. A file whose article was being filed at the kill (never
    answered) may stay outside the group, and its number is not given out again."""
    shared = False

    def check_group(self, s, accepted, in_flight):
        files = group_files(s, "misc.test")
        c = self.connect(s)
        self.assertTrue(c.cmd("LISTGROUP misc.test").startswith("211 "))
        listed = [int(n) for n in c.read_block()]
        reply = c.cmd("GROUP misc.test").split()
        self.assertEqual(reply[:4], ["211", str(len(listed)), str(min(listed)), str(max(listed))])
        outside = set(files) - set(listed)
        self.assertLessEqual(set(listed), set(files))
        self.assertLessEqual(len(outside), in_flight)
        for number in outside:
            self.assertNotIn(files[number], accepted)
        self.assertTrue(c.cmd("XOVER %d-" % min(listed)).startswith("224 "))
        over = {int(line.split("\t")[0]): line.split("\t")[4] for line in c.read_block()}
        self.assertEqual(sorted(over), listed)
        for number in listed:
            if files[number].startswith("<"):
                self.assertEqual(over[number], files[number])
        for msgid in accepted:
            self.assertIn(msgid, over.values(), "accepted %s not in the group" % msgid)
        # LIST ACTIVE never shows a high mark below an article the group holds.
        self.assertTrue(c.cmd("LIST ACTIVE misc.test").startswith("215 "))
        name, high, low, mode = c.read_block()[0].split()
        self.assertGreaterEqual(int(high), listed[-1])
        self.assertEqual(int(low), listed[0])
        # NEXT and LAST walk the ends of the group.
        self.assertTrue(c.cmd("STAT %d" % listed[-1]).startswith("223 "))
        self.assertEqual(c.cmd("NEXT")[:3], "421")
        self.assertTrue(c.cmd("LAST").startswith("223 %d " % listed[-2]))
        c.close()
        return {n: files[n] for n in listed}

    def test_counts_and_ranges_after_kill_and_restart(self):
        s = self.make_server(files={"active": ACTIVE})
        reader = self.connect(s)
        self.assertTrue(reader.cmd("GROUP misc.test").startswith("211 "))
        feeder = Feeder(s, "big")
        feed_until(s, [feeder], 2000, timeout=300)
        self.assertTrue(reader.cmd("GROUP misc.test").startswith("211 "))
        s.signal(signal.SIGKILL)
        s.wait_exit(10)
        feeder.stop.set()
        feeder.join(10)
        self.assertIsNone(feeder.error)
        s.restart()
        accepted = [m for m in feeder.accepted if m]
        first = self.check_group(s, accepted, 1)

        # New articles take numbers above every article there, and an
        # orderly restart keeps them all.
        c = self.connect(s)
        late = ["<after-kill-%d@peer.example>" % i for i in range(5)]
        for msgid in late:
            self.assertEqual(ihave(c, msgid, marked_article(msgid)), "235 Thanks.")
        c.close()
        self.assertEqual(s.ctrl("q", "restart test", timeout=10), "0 OK")
        self.assertEqual(s.wait_exit(60), 0)
        s.restart()
        self.assertNotIn("Previous run", s.log())
        after = self.check_group(s, accepted + late, 1)
        self.assertGreater(min(n for n, m in after.items() if m in late), max(first))
        for number, msgid in first.items():
            self.assertEqual(after.get(number), msgid)


# Two file sites whose queues are handed on only when the control channel
# flushes them: one batch of whole articles, one of info lines.
SITE_FEEDS = ("ME:*::\n"
              "batchsite:*:Tf:out/batchsite\n"
              "infosite:*:Tf,Wnm:\n")


def queue_ids(server, name, path=None):
    """The message-ids of a site's queue (or of the file it was handed on
    to) in order; fails unless it is made of whole entries: complete
    articles behind their batch lines, or whole info lines."""
    path = path or server.path("spool/queue/" + name)
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    if name == "infosite":
        if data and not data.endswith(b"\n"):
            raise AssertionError("info line cut: %r" % data[-80:])
        ids = []
        for line in data.decode("latin-1").split("\n")[:-1]:
            m = re.match(r"^misc/(?:test|two)/\d+ (<[^>\s]+>)$", line)
            if not m:
                raise AssertionError("not an info line: %r" % line)
            ids.append(m.group(1))
        return ids
    return [check_complete(e.decode("latin-1")) for e in batch_entries(data)]


class SiteQueuesAfterRestart(ServerTestCase):
    """A file site's queue holds every article queued for it, as whole
    entries, after kill -9 and after an orderly restart, and the articles of
    the next run follow them; a flush hands on all of it."""
    shared = False
    SITES = ("batchsite", "infosite")

    def check_queues(self, s, expected, in_flight=0):
        """Each site's queue holds its expected articles in order, whole and
        once, with at most in_flight more (queued but never answered)."""
        for name in self.SITES:
            with self.subTest(site=name):
                ids = queue_ids(s, name)
                self.assertEqual(len(ids), len(set(ids)), "%s queued twice" % name)
                missing = [m for m in expected[name] if m not in ids]
                self.assertEqual(missing, [], "accepted articles missing from " + name)
                self.assertLessEqual(len(ids) - len(expected[name]), in_flight)
                self.assertEqual([m for m in ids if m in expected[name]], expected[name])

    def test_queue_holds_every_queued_article(self):
        s = self.make_server(files={"active": ACTIVE, "newsfeeds": SITE_FEEDS, "out/.keep": ""})
        feeder = Feeder(s, "queued")
        feed_until(s, [feeder], 60)
        s.signal(signal.SIGKILL)
        s.wait_exit(10)
        feeder.stop.set()
        feeder.join(10)
        self.assertIsNone(feeder.error)
        accepted = list(feeder.accepted)
        self.check_queues(s, {name: accepted for name in self.SITES}, 1)
        # An article queued but never answered belongs to nobody yet: the kill
        # may have come between its entries for the two sites, so from here
        # on each queue keeps what it held.
        expected = {name: queue_ids(s, name) for name in self.SITES}

        s.restart()
        c = self.connect(s)
        late = ["<after-kill-%d@peer.example>" % i for i in range(5)]
        for i, msgid in enumerate(late):
            text = marked_article(msgid, "misc.test,misc.two" if i % 2 else "misc.test")
            self.assertEqual(ihave(c, msgid, text), "235 Thanks.")
        c.close()
        for name in self.SITES:
            expected[name] += late
        self.check_queues(s, expected)

        self.assertEqual(s.ctrl("q", "restart test", timeout=10), "0 OK")
        self.assertEqual(s.wait_exit(60), 0)
        self.check_queues(s, expected)
        s.restart()
        c = self.connect(s)
        down = ["<after-down-%d@peer.example>" % i for i in range(3)]
        for msgid in down:
            self.assertEqual(ihave(c, msgid, marked_article(msgid)), "235 Thanks.")
        for name in self.SITES:
            expected[name] += down
        self.check_queues(s, expected)

        # Flushed, each queue goes whole to its file.
        self.assertEqual(s.ctrl("f", "batchsite"), "0 OK")
        self.assertEqual(s.ctrl("f", "infosite"), "0 OK")
        self.assertEqual(queue_ids(s, "batchsite", s.path("out/batchsite")), expected["batchsite"])
        self.assertEqual(queue_ids(s, "infosite", s.path("spool/outgoing/infosite")),
                         expected["infosite"])
        self.assertEqual(queue_ids(s, "batchsite"), [])
        self.assertEqual(queue_ids(s, "infosite"), [])


if __name__ == "__main__":
    unittest.main()
