"""Start-up steps of the real process: a step that fails ends the run after
its own line, with error 2, once the steps before it are undone; the steps
after it never run. The harness's restart ends a server that still runs
before it starts the next."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ServerTestCase, fed_article, ihave  # noqa: E402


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



class Harness(ServerTestCase):
    shared = False

    def test_restart_ends_a_server_that_still_runs(self):
        s = self.make_server(files={"active": "misc.test 0 1 y\n"})
        first = s.proc
        c = self.connect(s)
        self.assertEqual(ihave(c, "<r1@x.example>", fed_article("<r1@x.example>")), "235 Thanks.")
        c.close()
        s.restart()
        self.assertIsNotNone(first.poll(), "the first server still runs")
        self.assertNotEqual(s.proc.pid, first.pid)
        c = self.connect(s)
        self.assertEqual(c.cmd("STAT <r1@x.example>")[:3], "223")


if __name__ == "__main__":
    unittest.main()
