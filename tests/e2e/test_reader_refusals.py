"""The reader refusals that are traced under debug letter c: each reply line
exactly, and its trace line in the log, for the retrieval by number and by
message-id, the range queries, group selection and LISTGROUP, walked through
on one connection as its group and current article change."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ServerTestCase  # noqa: E402

ART = ("From: Tester <tester@test.example>\n"
       "Newsgroups: misc.test\n"
       "Subject: one\n"
       "Message-ID: <r1@test.example>\n"
       "\n"
       "body\n")

SPOOL = {
    "active": "misc.test 1 1 y\nmisc.empty 0 1 y\n",
    "news/misc/test/1": ART,
}

# (command, reply, trace): in order, on one connection; a None reply is a
# step that only changes the state (its reply is checked to begin with 211).
STEPS = [
    ("ARTICLE 1", "412 You are not currently in a newsgroup.",
     ": Requested ARTICLE without newsgroup"),
    ("XOVER", "412 You are not currently in a newsgroup.", ": Not in a newsgroup"),
    ("LISTGROUP", "412 You are not currently in a newsgroup.", ": No newsgroup selected"),
    ("GROUP misc.none", "411 Invalid group name (not in active).",
     ": Requests unknown group misc.none"),
    ("ARTICLE <none@test.example>", "430 No article with message-id <none@test.example>.",
     "<none@test.example> not found"),
    ("GROUP misc.empty", None, None),
    ("XOVER", "423 No articles in group.", ": No articles in group"),
    # An empty group leaves no current article.
    ("HEAD", "420 No article is currently selected.", ": Requested HEAD without article number"),
    ("GROUP misc.test", None, None),
    # A bad number leaves none either.
    ("XHDR Subject abc", "423 Invalid article number abc.", ": Illegal article number abc"),
    ("XOVER", "420 No article is currently selected.", ": No article selected"),
    ("BODY x", "423 Invalid article number 0.",
     ": Requested BODY with illegal article number x"),
    ("STAT 99", "423 Missing article number 99.", "Article 99 not found"),
]


class TracedRefusals(ServerTestCase):
    shared = False

    def test_each_refusal_replies_and_traces(self):
        s = self.make_server(files=SPOOL, debug="oc")
        c = self.connect(s)
        for command, reply, trace in STEPS:
            with self.subTest(command=command):
                got = c.cmd(command)
                if reply is None:
                    self.assertTrue(got.startswith("211 "), got)
                    continue
                self.assertEqual(got, reply)
                s.wait_for_log(re.escape(trace) + "$", flags=re.M)
        # Each trace once: no refusal is traced twice.
        log = s.log()
        for command, reply, trace in STEPS:
            if trace:
                self.assertEqual(len(re.findall(re.escape(trace) + "$", log, re.M)), 1, trace)


if __name__ == "__main__":
    unittest.main()
