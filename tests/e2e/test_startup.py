"""Start-up steps of the real process: a step that fails ends the run after
its own line, with error 2, once the steps before it are undone; the steps
after it never run."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ServerTestCase, wait_for  # noqa: E402


class FailedStep(ServerTestCase):
    shared = False

    def test_active_file_that_cannot_be_loaded_ends_with_error_2(self):
        s = self.make_server(start=False)
        os.mkdir(s.path("active"))          # a directory where the file should be
        s.start(wait=False)
        self.assertEqual(s.wait_exit(60), 0)
        log = s.log()
        self.assertIn("Loading %s failed\n" % s.path("active"), log)
        self.assertRegex(log, r"Korvan stopped after \d+ seconds with error 2")
        self.assertNotIn("up and running", log.lower())
        self.assertFalse(os.path.exists(s.path("korvan.pid")))
        # The history opened before the failed step; the newsfeeds file, read
        # after it, was never looked for (a missing one would leave a default).
        self.assertTrue(os.path.exists(s.path("history.idx")))
        self.assertFalse(os.path.exists(s.path("newsfeeds.default")))

    def test_newsfeeds_lines_that_give_no_site_stop_the_start(self):
        feeds = ("ME:*,!junk::\n"
                 "# a comment and a continued line before the bad ones\n"
                 "good:*:\\\n   Tf:\n"
                 "peer.example:*:Tz:\n"
                 "half.example:*\n")
        bad = ["Bad line in %s:5: 'peer.example:*:Tz:': Unknown flag Tz",
               "Bad line in %s:6: 'half.example:*': Missing flags in 'half.example'",
               "Not started: 2 bad lines in the newsfeeds file"]
        # Without -do the log goes to syslog alone and stderr holds what is
        # shown; with it, each line is both logged and shown.
        for debug, times in (("", 1), ("o", 2)):
            with self.subTest(debug=debug):
                s = self.make_server({"active": "misc.test 0 1 y\n", "newsfeeds": feeds},
                                     start=False, debug=debug)
                s.start(wait=False)
                wait_for(lambda: s.proc.poll() is not None or "up and running" in s.log().lower(),
                         60)
                out = s.log()
                for line in bad:
                    text = line % s.path("newsfeeds") if "%s" in line else line
                    self.assertEqual(out.count(text), times, out)
                self.assertNotIn("up and running", out.lower())
                self.assertFalse(os.path.exists(s.path("korvan.pid")))


if __name__ == "__main__":
    unittest.main()
