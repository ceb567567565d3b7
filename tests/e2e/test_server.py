"""The running server end to end: welcome and admission, the connection's own
commands and the dispatcher's refusals, logins, the control channel's modes
and their effect on clients, and start-up and shutdown of the process."""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import HOSTNAME, Server, ServerTestCase, fed_article, ihave  # noqa: E402

WELCOME_POST = "200 Korvan NNTP server ready (posting ok)."
WELCOME_NOPOST = "201 Korvan NNTP server ready (no posting)."

HELP_ROWS = [
    "ARTICLE <message-id>|article_number",
    "AUTHINFO USER|PASS user|password.",
    "BODY <message-id>|article_number",
    "DATE",
    "GROUP newsgroup",
    "HEAD <message-id>|article_number",
    "HELP",
    "IHAVE <message-id>",
    "LAST",
    "LIST [ACTIVE|NEWSGROUPS|DISTRIBUTIONS|SUBSCRIPTIONS|OVERVIEW.FMT|ACTIVE.TIMES] [wildmat]",
    "LISTGROUP [newsgroup]",
    "MODE [READER|QUERY]",
    'NEWGROUPS [yy]yymmdd hhmmss ["GMT"] [<distributions>]',
    'NEWNEWS newsgroups [yy]yymmdd hhmmss ["GMT"] [<distributions>]',
    "NEXT",
    "POST",
    "SLAVE",
    "STAT <message-id>|article_number",
    "UWANT <message-id>",
    "XBATCH size",
    "XGTITLE [wildmat]",
    "XHDR headerfield [range|<message-id>]",
    "XOVER [range]",
    "XPAT header range|<message-id> pat [pat...]",
    "XPATH <message-id>",
    "XROVER [range|<message-id>]",
]


class ConnectionCommands(ServerTestCase):
    """One server with the default (local) access; commands of the connection."""

    def test_welcome_offers_posting_to_the_local_host(self):
        c = self.connect()
        self.assertEqual(c.welcome, WELCOME_POST)
        # The peer named "localhost" is known by the server's own name.
        log = self.server.wait_for_log(r"connected")
        self.assertRegex(log, r"(%s \(127\.0\.0\.1\)|127\.0\.0\.1) connected" % HOSTNAME)

    def test_help_lists_every_row_with_its_usage(self):
        c = self.connect()
        self.assertEqual(c.cmd("help me please"),
                         "100 This server accepts the following commands:")
        self.assertEqual(c.read_block(), HELP_ROWS)

    def test_connection_commands(self):
        c = self.connect()
        cases = [
            ("MODE READER", "200 Hello, you can post."),
            ("mode query", "200 Hello, you can post."),
            ("SLAVE", "202 I don't support masochism."),
            ("slave with words", "202 I don't support masochism."),
            ("FROBNICATE", "500 Command not implemented."),
            ("quitnow", "500 Command not implemented."),
            ("GROUP", "501 Usage: GROUP newsgroup."),
            ("group a b", "501 Usage: GROUP newsgroup."),
            ("MODE", "501 Usage: MODE [READER|QUERY]."),
            ("DATE now", "501 Usage: DATE."),
            ("AUTHINFO USER", "501 Usage: AUTHINFO USER|PASS user|password.."),
            # Without authentication demands a login has nothing to do.
            ("AUTHINFO USER joe", "482 Authorization already completed"),
        ]
        for line, reply in cases:
            with self.subTest(line=line):
                self.assertEqual(c.cmd(line), reply)

    def test_blank_lines_get_no_reply(self):
        c = self.connect()
        c.send("")
        c.send("   \t ")
        self.assertEqual(c.cmd("SLAVE"), "202 I don't support masochism.")

    def test_overlong_line_is_refused_whole(self):
        c = self.connect()
        # 4095 characters fit the command buffer: an unknown command.
        self.assertEqual(c.cmd("X" * 4095), "500 Command not implemented.")
        # Longer lines are refused once and never run in pieces, even when a
        # piece would be a command of its own.
        for length in (4096, 4097, 9000):
            with self.subTest(length=length):
                line = "X" * (length - len(" SLAVE")) + " SLAVE"
                self.assertEqual(c.cmd(line), "500 Command line too long.")
                self.assertEqual(c.cmd("MODE READER"), "200 Hello, you can post.")

    def test_quit_in_any_case_closes(self):
        for line in ("QUIT", "quit", "Quit now please"):
            with self.subTest(line=line):
                c = self.connect()
                self.assertEqual(c.cmd(line), "205 Closing connection. Goodbye.")
                self.assertTrue(c.at_eof())

    def test_auth_pass_is_masked_in_the_trace(self):
        # The shared server runs without letter c; this one traces commands.
        s = self.make_server(args=["-dc"],
                             files={"nntp_access": "default R p\n",
                                    "user_access": "joe s3cr3t\n"})
        c = self.connect(s)
        c.cmd("AUTHINFO USER joe")
        c.cmd("AUTHINFO PASS s3cr3t")
        c.cmd("QUIT")
        log = s.wait_for_log(r"AUTHINFO PASS")
        self.assertNotIn("s3cr3t", log)


class Admission(ServerTestCase):
    shared = False

    def test_connection_limit_refuses_with_400(self):
        s = self.make_server(args=["-lc1"])
        first = self.connect(s)
        self.assertEqual(first.welcome, WELCOME_POST)
        second = self.connect(s)
        self.assertEqual(second.welcome, "400 Too many connections. Try later.")
        self.assertTrue(second.at_eof())
        s.wait_for_log(r"Too many connections \(1\), reject")
        # The relay goes on: once the first leaves, a new client is admitted.
        first.cmd("QUIT")
        first.at_eof()
        third = self.connect_when_admitted(s)
        self.assertEqual(third.welcome, WELCOME_POST)

    def test_host_access_file_refuses_with_502(self):
        s = self.make_server(files={"nntp_access": "other.example b p\n"})
        c = self.connect(s)
        self.assertEqual(c.welcome, "502 NNTP server can't talk to you. Goodbye.")
        self.assertTrue(c.at_eof())
        s.wait_for_log(r"\*!\*!\* ILLEGAL ACCESS \*!\*!\*")

    def test_permissions_of_the_host_rule(self):
        s = self.make_server(files={"nntp_access": "default x no\n"})
        c = self.connect(s)
        self.assertEqual(c.welcome, WELCOME_NOPOST)
        cases = [
            ("MODE READER", "201 Hello, you can't post."),
            ("GROUP misc.test", "502 No permission to read, sorry."),
            ("POST", "440 No permission to post, sorry."),
        ]
        for line, reply in cases:
            with self.subTest(line=line):
                self.assertEqual(c.cmd(line), reply)

    def test_authinfo_flow(self):
        s = self.make_server(files={"nntp_access": "default R P\n",
                                    "user_access": "joe s3cr3t\n"})
        c = self.connect(s)
        self.assertEqual(c.welcome, WELCOME_POST)
        steps = [
            ("GROUP misc.test", "480 Authentication required for command."),
            ("POST", "480 Authentication required for command."),
            ("AUTHINFO PASS s3cr3t", "482 USER required first"),
            ("AUTHINFO USER joe", "381 PASS required"),
            ("AUTHINFO USER joe", "482 USER already specified"),
            ("AUTHINFO PASS wrong", "502 Authentication error"),
            ("AUTHINFO USER joe", "381 PASS required"),
            ("authinfo pass s3cr3t", "281 Authentication accepted"),
            ("AUTHINFO USER joe", "482 Authorization already completed"),
            ("AUTHINFO FOO bar", "482 Authorization already completed"),
        ]
        for line, reply in steps:
            with self.subTest(line=line):
                self.assertEqual(c.cmd(line), reply)
        self.assertNotEqual(c.cmd("GROUP misc.test")[:3], "480")
        c.cmd("QUIT")
        log = s.wait_for_log(r"joe@.* logged out")
        self.assertIn("AUTHENTICATION ERROR joe@", log)
        self.assertNotIn("s3cr3t", log)
        self.assertNotIn("wrong", log)

    def test_long_user_name_keeps_eight_characters(self):
        s = self.make_server(files={"nntp_access": "default R p\n",
                                    "user_access": "abcdefgh pw\n"})
        c = self.connect(s)
        self.assertEqual(c.cmd("AUTHINFO USER abcdefghijkl"), "381 PASS required")
        self.assertEqual(c.cmd("AUTHINFO PASS pw"), "281 Authentication accepted")


class ControlChannel(ServerTestCase):
    shared = False

    def test_status_and_connection_refusal(self):
        s = self.make_server()
        self.assertEqual(s.ctrl("s"), "0 Server running")
        self.assertEqual(s.ctrl("S"), "1 Connections allowed")
        self.assertEqual(s.ctrl("C", "maintenance"), "0 OK")
        self.assertEqual(s.ctrl("C", "again"), "1 Already rejecting")
        self.assertEqual(s.ctrl("S"), "0 maintenance")
        c = self.connect(s)
        self.assertEqual(c.welcome, "400 maintenance")
        self.assertTrue(c.at_eof())
        s.wait_for_log(r"Reject connecting .*: maintenance")
        self.assertEqual(s.ctrl("D", "MAINTENANCE"), "1 Wrong reason")
        self.assertEqual(s.ctrl("D", "maintenance"), "0 OK")
        self.assertEqual(self.connect(s).welcome, WELCOME_POST)

    def test_flushed_server_offers_no_posting(self):
        s = self.make_server()
        self.assertEqual(s.ctrl("F", "backup"), "0 OK")
        self.assertEqual(s.ctrl("s"), "0 Server flushed, backup")
        c = self.connect(s)
        self.assertEqual(c.welcome, WELCOME_NOPOST)
        # MODE looks at the permissions only, not at the server mode.
        self.assertEqual(c.cmd("MODE READER"), "200 Hello, you can post.")
        self.assertEqual(s.ctrl("h", "backup"), "0 OK")
        self.assertEqual(self.connect(s).welcome, WELCOME_POST)

    def test_pause_holds_clients_until_go(self):
        s = self.make_server()
        c = self.connect(s)
        self.assertEqual(s.ctrl("m", "tea"), "0 OK")
        c.send("SLAVE")
        self.assertTrue(c.quiet_for(1.5))      # held while paused
        self.assertEqual(s.ctrl("h", "tea"), "0 OK")
        self.assertEqual(c.readline(), "202 I don't support masochism.")

    def test_throttle_drops_clients_and_refuses_new_ones(self):
        s = self.make_server()
        c = self.connect(s)
        self.assertEqual(s.ctrl("r", "disk full"), "0 OK")
        self.assertEqual(s.ctrl("s"), "0 Server throttled, disk full")
        self.assertEqual(c.cmd("SLAVE"), "400 disk full")
        self.assertTrue(c.at_eof())
        s.wait_for_log(r"Drop connecting .*: disk full")
        late = self.connect(s)
        self.assertEqual(late.welcome, "400 disk full")
        self.assertEqual(s.ctrl("h", "disk full"), "0 OK")
        self.assertEqual(self.connect(s).welcome, WELCOME_POST)

    def test_refused_control_user(self):
        s = self.make_server(files={"ctrl_access": "127.0.0.1 bob hs\n*.example news *\n"})
        self.assertEqual(s.ctrl("s", user="bob"), "0 Server running")
        self.assertEqual(s.ctrl("m", "x", user="bob"), "1 No permission")
        self.assertEqual(s.ctrl("s", user="mallory"), "1 No permission")


class Lifecycle(ServerTestCase):
    shared = False

    def test_shutdown_by_control_channel(self):
        s = self.make_server()
        pid_file = s.path("korvan.pid")
        self.assertTrue(os.path.exists(pid_file))
        c = self.connect(s)
        self.assertEqual(s.ctrl("q", "end of test", timeout=10), "0 OK")
        # Throttled at once, well before the end: a connected client is
        # dropped at its first command after the throttle.
        reply = c.cmd("SLAVE")
        while reply == "202 I don't support masochism.":
            time.sleep(0.05)
            reply = c.cmd("SLAVE")
        self.assertEqual(reply, "400 end of test")
        self.assertEqual(s.wait_exit(30), 0)
        log = s.log()
        self.assertIn("Server going down, end of test", log)
        self.assertRegex(log, r"Korvan stopped after \d+ seconds(?! with)")
        self.assertFalse(os.path.exists(pid_file))

    def test_abort_by_control_channel(self):
        s = self.make_server()
        self.assertEqual(s.ctrl("x", "now", timeout=10), "0 OK")
        self.assertEqual(s.wait_exit(30), 3)
        self.assertIn("Aborting server, now", s.log())

    def test_signals_save_the_stores_and_a_stop_ends_with_0(self):
        # A stop asked from outside (a service manager's SIGTERM, Ctrl-C)
        # ends as the shut-down command does; abort and quit still abort,
        # saving what they can.
        stop = ("Korvan stopped after",)
        saves = ("Flushing history...", "Flushing active...", "Flushing overview...")
        cases = [
            (signal.SIGTERM, ("Server going down, stopped by SIGTERM",) + stop, 0),
            (signal.SIGINT, ("Server going down, stopped by SIGINT",) + stop, 0),
            (signal.SIGQUIT, ("\nInterrupted\n",) + saves, -signal.SIGABRT),
            (signal.SIGABRT, ("\nAborted\n",) + saves, -signal.SIGABRT),
        ]
        for sig, lines, code in cases:
            with self.subTest(sig=sig.name):
                s = self.make_server(files={"active": "junk 0 1 n\nmisc.test 0 1 y\n"})
                msgid = "<%s@signal.example>" % sig.name.lower()
                with s.nntp() as c:
                    c.read_welcome()
                    self.assertEqual(ihave(c, msgid, fed_article(msgid)), "235 Thanks.")
                s.signal(sig)
                self.assertEqual(s.wait_exit(30), code)
                log = s.log()
                # In this order: the signal, then what it saves.
                for line in lines:
                    self.assertIn(line, log)
                at = [log.index(line) for line in lines]
                self.assertEqual(at, sorted(at), log)
                self.assertEqual(bool(re.search(r"<5> Korvan stopped after \d+ seconds\n", log)),
                                 code == 0, log)
                self.assertNotIn("Killed", log)
                # What the article changed reached the disk.
                with open(s.path("active")) as f:
                    self.assertIn("misc.test 1 1 y\n", f.read())
                with open(s.path("history.pag")) as f:
                    self.assertIn(msgid, f.read())
                self.assertFalse(os.path.exists(s.path("korvan.pid")))

    def test_bad_option_prints_usage_and_exits_1(self):
        for args in (["-z"], ["-?"], ["-p"]):
            with self.subTest(args=args):
                s = self.make_server(args=args, start=False)
                s.start(wait=False)
                self.assertEqual(s.wait_exit(30), 1)
                log = s.log()
                self.assertIn("usage: korvan [options]\n\noptions:\n", log)
                self.assertIn("  r  disable local reply group\n", log)
                self.assertFalse(os.path.exists(s.path("korvan.pid")))

    def test_options_stop_at_first_non_option(self):
        s = self.make_server(args=["stray", "-z"])
        self.assertEqual(self.connect(s).welcome, WELCOME_POST)

    def test_pid_file_of_a_running_server_is_kept(self):
        first = self.make_server()
        pid_file = first.path("korvan.pid")
        with open(pid_file) as f:
            content = f.read()
        self.assertEqual(content, "%d\n" % first.proc.pid)
        second = Server(env={"KORVANPIDFILE": pid_file,
                             "KORVANNEWSPORT": str(first.nntp_port)})
        self.addCleanup(second.stop)
        second.start(wait=False)
        self.assertEqual(second.wait_exit(30), 8)
        self.assertIn("running korvan", second.log())
        with open(pid_file) as f:
            self.assertEqual(f.read(), content)
        self.assertEqual(self.connect(first).welcome, WELCOME_POST)

    def test_stale_pid_file_warns_and_runs(self):
        s = self.make_server(files={"korvan.pid": "999999\n"})
        log = s.log()
        self.assertIn("WARNING!\a Previous run didn't shut down properly", log)
        self.assertIn("Previous run didn't shut down properly", log)
        with open(s.path("korvan.pid")) as f:
            self.assertEqual(f.read(), "%d\n" % s.proc.pid)

    def test_no_pid_file_with_none(self):
        s = self.make_server(env={"KORVANPIDFILE": "NONE"}, files={"korvan.pid": "1\n"})
        self.assertNotIn("Previous run", s.log())


if __name__ == "__main__":
    unittest.main()
