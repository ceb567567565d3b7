"""Server modes while articles come in, end to end: POST and IHAVE after a
pause and after a throttle, each followed by the way back to running; a
pause, a throttle and a flush that arrive while an article is being read
(the control channel does not wait for the reader, and the article is
stored, refused or queued as the mode then says, never filed while the
history is closed); and checkpoints while eight feeders store, which lose
no accepted article, in the spool, the history or the group."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ServerTestCase, ihave, post, posted_text  # noqa: E402
from test_crash import (Feeder, assert_fed_until, feed_until, marked_article,  # noqa: E402
                        spool_articles)

ACTIVE = "misc.test 0 1 y\nmisc.two 0 1 y\n"
BOUND = 5.0            # seconds the administrator may wait for a reply


def posted(msgid):
    """Wire text of a posted article (CR LF), without the final "."."""
    return posted_text(["From: poster@test.example", "Newsgroups: misc.test",
                        "Subject: modes " + msgid, "Message-ID: " + msgid])


def group_numbers(c, group):
    """The article count of GROUP and the numbers LISTGROUP lists."""
    count = int(c.cmd("GROUP " + group).split()[1])
    reply = c.cmd("LISTGROUP " + group)
    assert reply.startswith("211 "), reply
    return count, [int(n) for n in c.read_block()]


class AfterModes(ServerTestCase):
    """POST and IHAVE are taken again after m then h and after r then h,
    from a client that waited out the pause and from a new one."""

    server_files = {"active": ACTIVE}

    def test_post_and_ihave_after_pause_and_after_throttle(self):
        s = self.server
        for letter in ("m", "r"):
            with self.subTest(mode=letter):
                before = self.connect()
                self.assertEqual(s.ctrl(letter, "maintenance"), "0 OK")
                self.assertEqual(s.ctrl("h", "maintenance"), "0 OK")
                clients = [self.connect()]
                if letter == "m":
                    clients.append(before)      # a throttle dropped it
                for n, c in enumerate(clients):
                    tag = "%s%d" % (letter, n)
                    post_id, feed_id = "<post-%s@test.example>" % tag, "<feed-%s@peer.example>" % tag
                    self.assertEqual(post(c, posted(post_id)), "240 Article posted successfully.")
                    self.assertEqual(ihave(c, feed_id, marked_article(feed_id)), "235 Thanks.")
                    for msgid in (post_id, feed_id):
                        self.assertTrue(c.cmd("STAT " + msgid).startswith("223 "), msgid)
        c = self.connect()
        count, numbers = group_numbers(c, "misc.test")
        self.assertEqual(count, 6)
        self.assertEqual(numbers, [int(n) for n in s.article_files("misc/test")])


class ModeChangeWhileReading(ServerTestCase):
    """A mode change that arrives while the server reads an article: the
    control channel answers at once (the reading thread is in no command),
    and the article's end is met by the new mode: held while paused and
    stored once running again; refused (POST) or queued (IHAVE) while
    throttled or flushed, with nothing filed in the spool."""

    shared = False

    def test_pause_throttle_and_flush_during_an_article(self):
        cases = [
            # (letter, reply to POST, reply to IHAVE, stored once running again)
            ("m", "240 Article posted successfully.", "235 Thanks.", True),
            ("r", "441 Posts currently not accepted. Try later.", "235 Queued.", False),
            ("F", "441 Posts currently not accepted. Try later.", "235 Queued.", False),
        ]
        for letter, post_reply, ihave_reply, stored in cases:
            with self.subTest(mode=letter):
                s = self.make_server(files={"active": ACTIVE}, args=["-xQ"])
                poster, feeder = self.connect(s), self.connect(s)
                post_id, feed_id = "<p-%s@test.example>" % letter, "<f-%s@peer.example>" % letter
                self.assertTrue(poster.cmd("POST").startswith("340"))
                self.assertEqual(feeder.cmd("IHAVE " + feed_id), "335 Ok")
                texts = [(poster, posted(post_id)), (feeder, marked_article(feed_id))]
                for c, text in texts:
                    c.sock.sendall(text[:40].encode())   # the header begun, then a pause
                time.sleep(0.5)
                start = time.monotonic()
                self.assertEqual(s.ctrl(letter, "backup"), "0 OK")
                self.assertLess(time.monotonic() - start, BOUND)
                for c, text in texts:
                    c.send(text[40:] + "\r\n.")
                if letter == "m":
                    # Held while paused: no reply, nothing in the spool.
                    self.assertTrue(poster.quiet_for(1.0))
                    self.assertTrue(feeder.quiet_for(0.1))
                    self.assertEqual(s.article_files("misc/test"), [])
                    self.assertEqual(s.ctrl("h", "backup"), "0 OK")
                self.assertEqual(poster.readline(), post_reply)
                self.assertEqual(feeder.readline(), ihave_reply)
                if letter != "m":
                    self.assertEqual(s.article_files("misc/test"), [])
                    with open(s.path("spool/incoming/" + s.env["KORVANHOSTNAME"]), "rb") as f:
                        self.assertIn(("Message-ID: " + feed_id).encode(), f.read())
                    self.assertEqual(s.ctrl("h", "backup"), "0 OK")
                c = self.connect(s)
                for msgid in (post_id, feed_id):
                    self.assertEqual(c.cmd("STAT " + msgid)[:3], "223" if stored else "430")
                self.assertEqual(len(s.article_files("misc/test")), 2 if stored else 0)
                s.stop()


class CheckpointWhileFeeding(ServerTestCase):
    """Checkpoints (g) while eight feeders store: every offer is taken, and
    every accepted article is in the spool, known to the history (offered
    again: 435) and counted and listed in its group, also after an orderly
    restart."""

    shared = False

    def check_every_article(self, s, accepted):
        spool = spool_articles(s)
        self.assertEqual([m for m in accepted if m not in spool], [])
        c = self.connect(s)
        for msgid in accepted:
            self.assertEqual(c.cmd("IHAVE " + msgid), "435 Got it.", msgid)
        count, numbers = group_numbers(c, "misc.test")
        self.assertEqual(count, len(accepted))
        self.assertEqual(numbers, [int(n) for n in s.article_files("misc/test")])
        c.close()

    def test_checkpoints_lose_nothing_that_eight_feeders_store(self):
        s = self.make_server(files={"active": ACTIVE})
        feeders = [Feeder(s, "cp%d" % i) for i in range(8)]
        feed_until(s, feeders, 20)
        slowest = 0.0
        for _ in range(10):
            before = sum(len(f.accepted) for f in feeders)
            start = time.monotonic()
            self.assertEqual(s.ctrl("g"), "0 OK")
            slowest = max(slowest, time.monotonic() - start)
            # The feeders stored meanwhile.
            while sum(len(f.accepted) for f in feeders) < before + 8:
                self.assertTrue(any(f.is_alive() for f in feeders), [f.error for f in feeders])
                time.sleep(0.01)
        for f in feeders:
            f.stop.set()
        for f in feeders:
            f.join(30)
            self.assertFalse(f.is_alive())
        assert_fed_until(self, feeders, time.monotonic())
        for r in (r for f in feeders for r in f.replies):
            self.assertIn(r, ("335 Ok", "235 Thanks."))
        accepted = [m for f in feeders for m in f.accepted]
        sys.stderr.write("%d articles from 8 feeders across 10 checkpoints, the slowest %.3f s\n"
                         % (len(accepted), slowest))
        self.check_every_article(s, accepted)
        self.assertEqual(s.ctrl("q", "restart", timeout=10), "0 OK")
        self.assertEqual(s.wait_exit(60), 0)
        s.restart()
        self.assertNotIn("Previous run", s.log())
        self.check_every_article(s, accepted)


if __name__ == "__main__":
    unittest.main()
