"""Start-up of the real process: a start that fails says why on standard
error and in the log, before it says it is up, ends with status 2 and leaves
no pid file (a pid file that the last run left stays, for the next start to
mend); root refuses a work directory that another user owns; a step that
fails ends the run after its own line once the steps before it are undone,
and the steps after it never run. A new work directory gets its sequence file
and the overview format of a new site; the harness's restart ends a server
that still runs before it starts the next."""

import os
import re
import shutil
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (ServerTestCase, fed_article, free_port, ihave, post,  # noqa: E402
                     posted_text, wait_for)

NOBODY = 65534


def own_name_is_qualified():
    """Whether the name this machine gives itself holds a dot, as the server
    looks it up when the configured host name has none."""
    name = socket.gethostname()
    try:
        name = socket.getaddrinfo(name, None, socket.AF_INET, socket.SOCK_STREAM, 0,
                                  socket.AI_CANONNAME)[0][3] or name
    except OSError:
        pass
    return "." in name


def bound(kind):
    """A socket of kind bound to a loopback port, which korvan then cannot bind."""
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("0.0.0.0", 0))
    if kind == socket.SOCK_STREAM:
        s.listen(1)
    return s


class FailedStart(ServerTestCase):
    shared = False

    def failed_start(self, s):
        """Starts s, which must fail: its log (standard error alone, no -do)."""
        s.start(wait=False)
        self.assertEqual(s.wait_exit(60), 2, s.log())
        log = s.log()
        self.assertNotIn("up and running", log.lower())
        self.assertRegex(log, r"Korvan stopped after \d+ seconds with error [23]\n")
        return log

    def test_a_start_that_fails_says_why_and_ends_with_2(self):
        root = os.geteuid() == 0
        cases = [
            # what, server settings, set-up of the made server, the reason, error
            ("NNTP port taken", {}, lambda s, taken: s.env.update(
                KORVANNEWSPORT=str(taken[socket.SOCK_STREAM].getsockname()[1])),
             r"NNTP port \d+ cannot be bound: Address already in use", 2),
            ("control port taken", {}, lambda s, taken: s.env.update(
                KORVANCONTROLPORT=str(taken[socket.SOCK_DGRAM].getsockname()[1])),
             r"Control port \d+ cannot be bound: Address already in use", 2),
            ("bad host name", {"env": {"KORVANHOSTNAME": "nodots"}}, None,
             r"Fatal error, bad \[KORVAN\]HOSTNAME", 3),
            ("a store of another user", {"user": (NOBODY, {})},
             lambda s, taken: os.chown(s.path("history.pag"), 0, 0),
             r"Cannot write \S+/history\.pag: it belongs to root, and korvan runs as nobody", 2),
            ("root in a directory of another user", {},
             lambda s, taken: os.chown(s.dir, NOBODY, NOBODY),
             r"Not started as root in \S+, which belongs to nobody: .*start korvan as nobody", 3),
        ]
        taken = {kind: bound(kind) for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM)}
        for sock in taken.values():
            self.addCleanup(sock.close)
        for what, settings, setup, reason, error in cases:
            with self.subTest(what=what):
                if what == "bad host name" and own_name_is_qualified():
                    self.skipTest("this machine's own host name is fully qualified")
                if ("user" in settings or "root" in what) and not root:
                    self.skipTest("needs root")
                s = self.make_server(files={"active": "misc.test 0 1 y\n",
                                            "history.pag": ""},
                                     debug=None, start=False, **settings)
                if setup:
                    setup(s, taken)
                log = self.failed_start(s)
                # A port found free can be taken by a parallel test before
                # korvan binds it: then the case is tried on other ports.
                for _ in range(4):
                    stolen = [(kind, var) for kind, var, name in (
                        (socket.SOCK_STREAM, "KORVANNEWSPORT", "NNTP port"),
                        (socket.SOCK_DGRAM, "KORVANCONTROLPORT", "Control port"))
                        if not what.lower().startswith(name.lower()) and
                        re.search(name + r" \d+ cannot be bound", log)]
                    if not stolen:
                        break
                    for kind, var in stolen:
                        s.env[var] = str(free_port(kind))
                    log = self.failed_start(s)
                self.assertRegex(log, reason)
                self.assertIn("with error %d\n" % error, log)
                self.assertFalse(os.path.exists(s.path("korvan.pid")))
                self.assertFalse(os.path.exists(s.path("history.idx")), "a store was opened")

    def test_a_pid_file_left_by_the_last_run_stays_after_a_failed_start(self):
        taken = bound(socket.SOCK_STREAM)
        self.addCleanup(taken.close)
        s = self.make_server(files={"korvan.pid": "999999\n"}, start=False)
        free_port = s.env["KORVANNEWSPORT"]
        s.env["KORVANNEWSPORT"] = str(taken.getsockname()[1])
        self.failed_start(s)
        self.assertTrue(os.path.exists(s.path("korvan.pid")))
        # The next start mends what the last run left, and says so.
        s.env["KORVANNEWSPORT"] = free_port
        s.restart()
        self.assertIn("Previous run didn't shut down properly", s.log())

    def test_active_file_that_cannot_be_loaded_ends_with_error_2(self):
        s = self.make_server(start=False)
        os.mkdir(s.path("active"))          # a directory where the file should be
        s.start(wait=False)
        self.assertEqual(s.wait_exit(60), 2)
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
        # Errors of the start reach standard error once, with -do or without.
        for debug, times in (("", 1), ("o", 1)):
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


class StartUpLog(ServerTestCase):
    shared = False

    def test_the_start_names_where_it_listens_and_each_file_it_read(self):
        files = {"active": "misc.test 0 1 y\n", "newsfeeds": "ME:*::\n",
                 "nntp_access": "default b p\n", "ctrl_access": "127.0.0.1 * *\n",
                 "mailpaths": "all %s@moderators.example\n", "group.distrib": "local.* local\n",
                 "overview.fmt": "Subject:\nFrom:\n"}
        s = self.make_server(files=files)
        log = s.log()
        up = log.lower().index("up and running")
        lines = ["Listening on 0.0.0.0:%d for NNTP (TCP)" % s.nntp_port,
                 "Listening on 127.0.0.1:%d for the control channel (UDP)" % s.ctrl_port]
        for what, name in (("newsfeeds", "newsfeeds"), ("host access", "nntp_access"),
                           ("control access", "ctrl_access"), ("mail paths", "mailpaths"),
                           ("group distribution", "group.distrib"),
                           ("overview format", "overview.fmt")):
            lines.append("Read %s file %s" % (what, s.path(name)))
        for line in lines:
            with self.subTest(line=line):
                self.assertIn(line, log[:up])
        # A file that is not there is not named.
        self.assertNotIn("user access file", log)


class NewSite(ServerTestCase):
    shared = False

    def test_a_new_work_directory_gets_its_sequence_file_and_overview_format(self):
        s = self.make_server(files={"active": "misc.test 0 1 y\nlocal.test 0 1 y\n"})
        self.assertTrue(os.path.exists(s.path("SEQF")))
        c = self.connect(s)
        self.assertEqual(c.cmd("LIST OVERVIEW.FMT"), "215 Order of fields in overview database.")
        self.assertEqual(c.read_block(), ["Subject:", "From:", "Date:", "Message-ID:",
                                          "References:", "Bytes:", "Lines:", "Xref:full"])
        text = posted_text(["From: a@b.example", "Newsgroups: misc.test,local.test",
                            "Subject: first"])
        self.assertTrue(post(c, text).startswith("240"))
        self.assertEqual(c.cmd("GROUP misc.test"), "211 1 1 1 misc.test")
        reply = c.cmd("XOVER 1")
        self.assertEqual(reply[:3], "224", reply)
        fields = c.read_block()[0].split("\t")
        self.assertEqual(fields[8], "Xref: korvan misc.test:1 local.test:1")
        # The first post said nothing on standard error about the new files.
        self.assertNotRegex(s.log(), r"SEQF|No such file")

    def test_an_existing_site_or_a_chosen_format_is_left_as_it_stands(self):
        cases = [
            ("overview made already", {"news/misc/test/1": fed_article("<old@x.example>")}, {}),
            ("format switched off", {}, {"KORVANOVERVIEWFMTFILE": "NONE"}),
        ]
        for what, files, env in cases:
            with self.subTest(what=what):
                s = self.make_server(files=dict(files, active="misc.test 1 1 y\n"), env=env)
                self.assertFalse(os.path.exists(s.path("overview.fmt")))
                c = self.connect(s)
                self.assertEqual(c.cmd("LIST OVERVIEW.FMT")[:3], "215")
                self.assertEqual(len(c.read_block()), 7)
                self.assertTrue(os.path.exists(s.path("SEQF")))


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
