"""Program feed sites end to end: the site's command runs once per article it
takes, through the command processor in the work directory, with the article
on its standard input as stored but for the Xref header; an info-line site
gets one line per article; a command that fails loses only the article it
was given, and the next article starts it again. The runs go on beside
intake, in article order: a slow program holds no post, a flush waits for
the runs, and what waits for a program outlasts a stop and a kill."""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ServerTestCase, fetch_article, post, wait_for, wire  # noqa: E402

ACTIVE = ("misc.take 0 1 y\nmisc.other 0 1 y\nmisc.flaky 0 1 y\nlocal.news 0 1 y\n"
          "misc.cpus 0 1 y\njunk 0 1 y\ncontrol 0 1 y\n")
FLAKY = "if test -e fail; then cat >/dev/null; exit 1; fi; cat >>flaky.txt"
NEWSFEEDS = ("ME:*,!junk,!control,!control.*::\n"
             # Each run writes what it read to a file of its own.
             "archive:!*,misc.take,local.*:Tp:cat >\"$(mktemp got/run.XXXXXX)\"\n"
             "ids:!*,misc.take:Tp,I:cat >>ids.txt\n"
             "flaky:!*,misc.flaky:Tp:" + FLAKY + "\n"
             # Each run notes the processors it may run on.
             "cpus:!*,misc.cpus:Tp:grep Cpus_allowed_list /proc/self/status >>cpus.txt; "
             "cat >/dev/null\n")


def posted(msgid, groups, body):
    """Wire text of a post whose body lines are body."""
    return wire(["From: Ann <ann@site.example>", "Newsgroups: " + groups,
                 "Subject: feed " + msgid, "Message-ID: " + msgid, ""] + body)


class ProgramSites(ServerTestCase):
    server_files = {"active": ACTIVE, "newsfeeds": NEWSFEEDS, "got/.keep": ""}

    def runs(self):
        d = self.server.path("got")
        texts = []
        for name in sorted(os.listdir(d)):
            if name.startswith("run."):
                with open(os.path.join(d, name), encoding="latin-1") as f:
                    texts.append(f.read())
        return sorted(texts)

    def stored_text(self, c, msgid):
        """The article as a reader gets it, as the lines of a file."""
        status, lines = fetch_article(c, msgid)
        self.assertTrue(status.startswith("220 0 " + msgid), status)
        return "".join(line + "\n" for line in lines)

    def read(self, name):
        path = self.server.path(name)
        if not os.path.exists(path):
            return None
        with open(path, encoding="latin-1") as f:
            return f.read()

    def test_each_article_is_one_run_with_the_article_on_its_input(self):
        c = self.connect()
        body = [".dotted line", "plain line", ""]
        posts = [("<one@site.example>", "misc.take"),
                 ("<two@site.example>", "misc.take,local.news"),    # one run for both groups
                 ("<other@site.example>", "misc.other")]            # not taken
        for msgid, groups in posts:
            self.assertEqual(post(c, posted(msgid, groups, body)),
                             "240 Article posted successfully.")
        self.assertEqual(self.server.ctrl("f"), "0 OK")     # waits for the runs
        want = []
        for msgid, _ in posts[:2]:
            text = self.stored_text(c, msgid)
            self.assertIn("\n.dotted line\nplain line\n\n", text)
            if text.startswith("Xref: "):
                text = text[text.index("\n") + 1:]
            want.append(text)
        self.assertEqual(self.runs(), sorted(want))
        self.assertNotIn("Xref", "".join(self.runs()))
        self.assertEqual(self.read("ids.txt"), "<one@site.example>\n<two@site.example>\n")

    def test_failing_command_loses_only_its_article(self):
        c = self.connect()
        fail = self.server.path("fail")
        with open(fail, "w"):
            pass
        self.assertEqual(post(c, posted("<lost@site.example>", "misc.flaky", ["lost"])),
                         "240 Article posted successfully.")
        self.server.wait_for_log(r"flaky: %s returns error" % FLAKY.replace("$", r"\$"))
        self.assertIsNone(self.read("flaky.txt"))
        os.remove(fail)
        self.assertEqual(post(c, posted("<kept@site.example>", "misc.flaky", ["kept"])),
                         "240 Article posted successfully.")
        self.assertEqual(self.server.ctrl("f", "flaky"), "0 OK")
        got = self.read("flaky.txt")
        self.assertIn("Message-ID: <kept@site.example>\n", got)
        self.assertTrue(got.endswith("\n\nkept\n"), got)
        self.assertNotIn("lost", got)

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two processors")
    def test_runs_stay_on_one_processor(self):
        # Program starts and ends would otherwise hold up intake wherever
        # they ran; intake itself keeps every processor.
        c = self.connect()
        for i in range(3):
            self.assertEqual(post(c, posted("<cpu.%d@site.example>" % i, "misc.cpus", ["x"])),
                             "240 Article posted successfully.")
        self.assertEqual(self.server.ctrl("f", "cpus"), "0 OK")
        runs = self.read("cpus.txt").splitlines()
        self.assertEqual(len(runs), 3, runs)
        for run in runs:
            self.assertRegex(run, r"^Cpus_allowed_list:\s*\d+$")
        with open("/proc/%d/status" % self.server.proc.pid) as f:
            allowed = re.search(r"^Cpus_allowed_list:\s*(\S+)", f.read(), re.M).group(1)
        self.assertNotRegex(allowed, r"^\d+$")


# A program slower than intake: each run takes a second and appends its
# article's Message-ID line to slow.txt.
SLOW = "sleep 1; grep -i '^message-id:' >>slow.txt"
SLOW_FEEDS = "ME:*,!junk,!control,!control.*::\nslow:!*,misc.take:Tp:" + SLOW + "\n"


class SlowProgram(ServerTestCase):
    shared = False

    def ids(self, s):
        path = s.path("slow.txt")
        if not os.path.exists(path):
            return []
        with open(path, encoding="latin-1") as f:
            return [line.split(None, 1)[1].strip() for line in f]

    def post_all(self, s, msgids):
        c = self.connect(s)
        for msgid in msgids:
            self.assertEqual(post(c, posted(msgid, "misc.take", ["slow"])),
                             "240 Article posted successfully.")
        c.close()

    def test_a_slow_program_holds_no_intake_and_a_flush_waits_for_it(self):
        s = self.make_server({"active": ACTIVE, "newsfeeds": SLOW_FEEDS})
        msgids = ["<slow.%d@site.example>" % i for i in range(5)]
        start = time.monotonic()
        self.post_all(s, msgids)
        self.assertLess(time.monotonic() - start, 4.0)      # five runs take five seconds
        self.assertEqual(s.ctrl("f", "slow"), "0 OK")
        self.assertEqual(self.ids(s), msgids)

    def test_what_waits_for_the_program_outlasts_a_stop_and_a_kill(self):
        s = self.make_server({"active": ACTIVE, "newsfeeds": SLOW_FEEDS})
        done = []
        for how in ("stop", "kill"):
            with self.subTest(how=how):
                msgids = ["<%s.%d@site.example>" % (how, i) for i in range(4)]
                self.post_all(s, msgids)
                if how == "stop":
                    s.signal(signal.SIGTERM)
                    s.wait_exit(30)
                    self.assertRegex(s.log(), r"slow: [1-4] articles? wait for its program, "
                                              r"kept for the next start")
                else:
                    s.signal(signal.SIGKILL)
                    s.wait_exit(30)
                self.assertLess(len(self.ids(s)), len(done) + 4)
                s.restart()
                self.assertEqual(s.ctrl("f", "slow"), "0 OK")
                got = self.ids(s)
                # Each article once, in order; after the kill, the one whose
                # run it cut short runs again.
                self.assertEqual(sorted(set(got)), sorted(done + msgids))
                again = [m for i, m in enumerate(got) if m in got[:i]]
                self.assertLessEqual(len(again), 1 if how == "kill" else 0, got)
                self.assertEqual(list(dict.fromkeys(got)), done + msgids)
                done += msgids


if __name__ == "__main__":
    unittest.main()
