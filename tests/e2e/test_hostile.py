"""What a hostile or careless local client must not get: searches that feed on
their own results or run without limit, refused control datagrams that hold up
the administrator or fill the log, a control channel open on every address,
cancels by anyone who shares the author's host, control rights for any local
user, and control numbers that wrap."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ServerTestCase, ctrl_request, post, posted_text, wait_for  # noqa: E402
from test_ctlcmds import article  # noqa: E402

SEP = "\x01"


def count_files(path):
    try:
        return len([n for n in os.listdir(path) if not n.startswith(".")])
    except FileNotFoundError:
        return 0


# A stand-in search program: every file it is given is a hit. Each run marks
# itself in a directory while it works, and records how many runs it saw.
FAKE_GREP = """#!/bin/sh
runs=%(dir)s/runs
mkdir -p "$runs"
touch "$runs/$$"
ls "$runs" | wc -l >> %(dir)s/seen
sleep 1
while [ $# -gt 0 ] && [ "$1" != "--" ]; do shift; done
[ $# -gt 0 ] && shift
for f in "$@"; do echo "$f"; done
rm -f "$runs/$$"
"""


class Search(ServerTestCase):
    shared = False

    def test_searches_skip_their_own_results_and_run_four_at_a_time(self):
        s = self.make_server(start=False, files={
            "active": "misc.test 2 1 y\nlocal.grep 0 1 y\n",
            "news/misc/test/1": article(1),
            "news/misc/test/2": article(2),
        })
        work = os.path.join(s.dir, "grepwork")
        os.makedirs(work)
        script = os.path.join(s.dir, "fakegrep.sh")
        with open(script, "w") as f:
            f.write(FAKE_GREP % {"dir": work})
        os.chmod(script, 0o755)
        s.env["KORVANGREPCALL"] = script
        s.start()

        posters = ["p%d" % i for i in range(8)]
        clients = [self.connect(s) for _ in posters]
        for c, who in zip(clients, posters):
            text = posted_text(["From: %s@example.com" % who, "Newsgroups: local.grep",
                                "Subject: *: Message-ID"])
            self.assertEqual(post(c, text),
                             "240 Grep command recognized.")

        def result(who):
            return s.path("news/local/grep/com/example/" + who)

        def seen():
            try:
                with open(os.path.join(work, "seen")) as f:
                    return [int(x) for x in f.read().split()]
            except FileNotFoundError:
                return []

        # Every request is served, none dropped; no more than four at once.
        self.assertTrue(wait_for(lambda: len(seen()) >= len(posters)
                                 and count_files(os.path.join(work, "runs")) == 0, 60), seen())
        time.sleep(1.5)
        self.assertEqual(len(seen()), len(posters), "one run per request: only misc.test")
        self.assertLessEqual(max(seen()), 4)
        for who in posters:
            self.assertEqual(count_files(result(who)), 2, who)

        # The same poster again: two more copies, not copies of its copies.
        text = posted_text(["From: p0@example.com", "Newsgroups: local.grep",
                            "Subject: *: Message-ID"])
        self.assertEqual(post(clients[0], text),
                         "240 Grep command recognized.")
        self.assertTrue(wait_for(lambda: len(seen()) > len(posters)
                                 and count_files(os.path.join(work, "runs")) == 0, 60))
        time.sleep(1.5)
        self.assertEqual(count_files(result("p0")), 4)


class ControlChannel(ServerTestCase):
    shared = False

    def test_refusals_do_not_delay_the_administrator(self):
        # At the real length of the control channel's waits, which a refusal
        # that paused would cost here 20 times.
        s = self.make_server(files={"ctrl_access": "127.0.0.1 admin *\n"}, real_delays=True)
        self.assertEqual(s.ctrl("s", user="admin"), "0 Server running")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as flood:
            for _ in range(20):
                flood.sendto(SEP.join(["mallory", "s"]).encode(), ("127.0.0.1", s.ctrl_port))
            start = time.monotonic()
            self.assertEqual(s.ctrl("s", user="admin", timeout=30), "0 Server running")
            self.assertLess(time.monotonic() - start, 5.0)
            flood.settimeout(5)
            self.assertEqual(flood.recvfrom(1024)[0], b"1 No permission")

    def test_refusal_log_lines_are_limited(self):
        s = self.make_server()
        for _ in range(100):
            self.assertEqual(ctrl_request(s.ctrl_port, SEP.join(["news", "Z"]), 5),
                             "1 Bad command")
        self.assertEqual(s.ctrl("s"), "0 Server running")
        self.assertLessEqual(s.log().count("Got unknown command"), 10)

    def test_listens_on_loopback_unless_told_otherwise(self):
        def answers(address, port):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
                c.settimeout(2)
                c.sendto(SEP.join(["news", "s"]).encode(), (address, port))
                try:
                    return c.recvfrom(1024)[0] == b"0 Server running"
                except socket.timeout:
                    return False

        s = self.make_server()
        self.assertTrue(answers("127.0.0.1", s.ctrl_port))
        self.assertFalse(answers("127.0.0.2", s.ctrl_port))
        other = self.make_server(env={"KORVANCONTROLADDR": "127.0.0.2"})
        self.assertTrue(answers("127.0.0.2", other.ctrl_port))
        self.assertFalse(answers("127.0.0.1", other.ctrl_port))
        bad = self.make_server(env={"KORVANCONTROLADDR": "not-an-address"}, start=False)
        bad.start(wait=False)
        self.assertEqual(bad.wait_exit(30), 2)
        self.assertIn("Bad control address not-an-address", bad.log())


def request_as(uid, port, text):
    """One control request from a child process running as uid: its reply."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
                c.settimeout(10)
                c.sendto(text.encode(), ("127.0.0.1", port))
                os.write(write_end, c.recvfrom(1024)[0])
        except BaseException as e:
            os.write(write_end, ("(%s)" % e).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        reply = f.read().decode()
    os.waitpid(pid, 0)
    return reply


@unittest.skipUnless(os.geteuid() == 0, "needs root to become nobody")
class ControlRights(ServerTestCase):
    def test_other_local_users_get_no_permission(self):
        s = self.server
        for request in (["l", "S", "/etc/shadow"], ["s"], ["x", "bye"]):
            with self.subTest(request=request):
                self.assertEqual(request_as(65534, s.ctrl_port, SEP.join(["root"] + request)),
                                 "1 No permission")
        self.assertNotIn("Signature file", s.log())
        self.assertIn("Local control access of 127.0.0.1 denied for uid 65534", s.log())
        # The server's own user is still obeyed.
        self.assertEqual(s.ctrl("l", "S", "sig"), "0 OK")
        s.wait_for_log("Signature file: sig")


class Cancels(ServerTestCase):
    # Posting needs no login, reading does: bob logs in and looks.
    server_files = {"active": "misc.test 0 1 y\n", "nntp_access": "default R p\n",
                    "user_access": "bob secret\n"}

    def article_exists(self, msgid):
        return self.bob.cmd("STAT " + msgid).startswith("223")

    def test_only_the_author_cancels(self):
        bob = self.bob = self.connect()
        bob.cmd("AUTHINFO USER bob")
        self.assertEqual(bob.cmd("AUTHINFO PASS secret")[:3], "281")
        c = self.connect()
        victim = "<victim@corp.example>"

        def posted(client, sender, subject, last):
            """The reply to a post to misc.test from sender, last its last header line."""
            return post(client, posted_text(["From: " + sender, "Newsgroups: misc.test",
                                             "Subject: " + subject, last]))

        self.assertEqual(posted(c, "Alice <alice@corp.example>", "mine", "Message-ID: " + victim),
                         "240 Article posted successfully.")
        # Same local part, same host, another domain: not the author.
        forged = [
            "Control: cancel " + victim,
            "Supersedes: " + victim,
        ]
        for i, extra in enumerate(forged):
            self.assertEqual(posted(c, "alice@evil.example", "forged %d" % i, extra)[:3], "240")
            self.assertTrue(self.article_exists(victim), extra)
        self.assertEqual(posted(c, "alice@corp.example", "cancel", "Control: cancel " + victim)[:3],
                         "240")
        self.assertFalse(self.article_exists(victim))

        # A login cancels what it posted, whatever its From says.
        own = "<own@home.example>"
        self.assertEqual(posted(bob, "bob@home.example", "bob's", "Message-ID: " + own)[:3], "240")
        self.assertEqual(posted(c, "bob@elsewhere.example", "not bob", "Control: cancel " + own)[:3],
                         "240")
        self.assertTrue(self.article_exists(own))
        self.assertEqual(posted(bob, "bob@elsewhere.example", "bob again",
                                "Control: cancel " + own)[:3], "240")
        self.assertFalse(self.article_exists(own))


class ControlNumbers(ServerTestCase):
    def test_numbers_out_of_range_are_refused(self):
        s = self.server
        for value in ("c99999999999999999999", "c5 t4294967297"):
            with self.subTest(value=value):
                self.assertRegex(s.ctrl("l", "l", value), r"^1 ")
        self.assertRegex(s.ctrl("l", "F", "99999999999"), r"^1 ")
        self.assertNotIn("Max clients", s.log())
        self.assertNotIn("Followup check", s.log())
        self.assertEqual(s.ctrl("l", "l", "c5"), "0 OK")
        s.wait_for_log("Max clients: 5")


if __name__ == "__main__":
    unittest.main()
