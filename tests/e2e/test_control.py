"""The control channel over real datagrams: the request format and its
refusals, replies to the right sender, the modes in sequence with what clients
see, the sender check, and shutting down or aborting from a mode other than
running (a control port that cannot be bound: test_startup.py)."""

import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ServerTestCase, ctrl_request  # noqa: E402

SEP = "\x01"


class Requests(ServerTestCase):
    """One server with the default (local) control access."""

    def raw(self, text, timeout=5.0):
        return ctrl_request(self.server.ctrl_port, text, timeout)

    def test_request_format_and_refusals(self):
        s = self.server
        cases = [
            (SEP.join(["news", "Z"]), "1 Bad command"),
            (SEP.join(["news", ""]), "1 Bad command"),
            (SEP.join(["news", "status"]), "0 Server running"),   # first character only
            (SEP.join(["news", "b", "x"]), "1 Not implemented"),
            (SEP.join(["news", "C"]), "1 Missing reason"),
            (SEP.join(["news", "r", "x" * 200]), "1 Reason too long"),
            (SEP.join(["news", "s"] + ["a"] * 31), "1 Too many fields"),
            (SEP.join(["news", "s"] + ["a"] * 30), "0 Server running"),
            (SEP.join(["news", "x"]), "1 Missing reason"),       # no abort without a reason
            ("news" + SEP + "C" + SEP + "y" * 9000, "1 Request too long"),
        ]
        for text, reply in cases:
            with self.subTest(text=text[:40]):
                self.assertEqual(self.raw(text), reply)
        self.assertIn("Got unknown command", s.log())
        # Nothing of the above changed the server.
        self.assertEqual(s.ctrl("S"), "1 Connections allowed")
        self.assertEqual(s.ctrl("s"), "0 Server running")

    def test_datagram_without_separator_gets_no_reply(self):
        port = self.server.ctrl_port
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a:
            a.settimeout(5)
            a.sendto(b"just some text", ("127.0.0.1", port))
            a.sendto(b"", ("127.0.0.1", port))
            a.sendto(SEP.join(["news", "S"]).encode(), ("127.0.0.1", port))
            self.assertEqual(a.recvfrom(1024)[0], b"1 Connections allowed")

    def test_each_sender_gets_its_own_reply(self):
        port = self.server.ctrl_port
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as b:
            a.settimeout(5)
            b.settimeout(5)
            a.sendto(SEP.join(["news", "s"]).encode(), ("127.0.0.1", port))
            b.sendto(SEP.join(["news", "S"]).encode(), ("127.0.0.1", port))
            self.assertEqual(b.recvfrom(1024)[0], b"1 Connections allowed")
            self.assertEqual(a.recvfrom(1024)[0], b"0 Server running")


class Modes(ServerTestCase):
    shared = False

    def test_every_mode_in_turn(self):
        s = self.make_server()
        steps = [
            ("h", ["x"], "1 Already running"),
            ("F", ["Nightly"], "0 OK"),
            ("s", [], "0 Server flushed, Nightly"),
            ("F", ["Nightly"], "1 Already flushed"),
            ("m", ["other"], "1 Wrong reason"),
            ("s", [], "0 Server flushed, Nightly"),
            ("m", ["NIGHTLY"], "0 OK"),
            ("s", [], "0 Server paused, Nightly"),
            ("F", ["Nightly"], "1 Already paused"),
            ("r", ["nightly"], "0 OK"),
            ("s", [], "0 Server throttled, nightly"),
            ("m", ["nightly"], "1 Already throttled"),
            ("h", ["wrong"], "1 Wrong reason"),
            ("h", ["Nightly"], "0 OK"),
            ("s", [], "0 Server running"),
        ]
        for letter, args, reply in steps:
            with self.subTest(letter=letter, args=args):
                self.assertEqual(s.ctrl(letter, *args), reply)
        log = s.log()
        for line in ("Nightly, flushing server", "Nightly, pausing server",
                     "Server throttled", "Server restarted"):
            self.assertIn(line, log)
        # Running again: clients are served as before.
        c = self.connect(s)
        self.assertEqual(c.cmd("SLAVE"), "202 I don't support masochism.")

    def test_refused_sender_is_answered_and_then_served_again(self):
        s = self.make_server(files={"ctrl_access": "127.0.0.1 oper hsS\n"})
        self.assertEqual(s.ctrl("r", "x", user="oper"), "1 No permission")
        self.assertEqual(s.ctrl("C", "x", user="oper"), "1 No permission")
        self.assertEqual(s.ctrl("s", user="intruder"), "1 No permission")
        # A refusal leaves the next request to be served as usual.
        self.assertEqual(s.ctrl("s", user="oper", timeout=10), "0 Server running")
        self.assertEqual(s.ctrl("S", user="oper"), "1 Connections allowed")


class RulesOfOtherHosts(ServerTestCase):
    """Rules of the control access file that a channel bound to loopback
    cannot hear are named at start-up, with the setting that opens it."""

    shared = False
    ACCESS = "127.0.0.1 news *\nlocalhost * s\nadmin.example.org news *\n10.1.2.3 oper s\n"

    def test_unreachable_rules_are_named_once(self):
        cases = [
            # (control address, warned)
            ({}, True),
            ({"KORVANCONTROLADDR": "0.0.0.0"}, False),
        ]
        for env, warned in cases:
            with self.subTest(env=env):
                s = self.make_server(files={"ctrl_access": self.ACCESS}, env=env)
                found = re.findall(r"ctrl_access: rules for (.*) cannot be reached: the control "
                                   r"channel listens on 127\.0\.0\.1 only; KORVANCONTROLADDR "
                                   r"opens it to other hosts", s.log())
                self.assertEqual(found, ["admin.example.org, 10.1.2.3"] if warned else [])
                self.assertEqual(s.ctrl("s"), "0 Server running")


class Ending(ServerTestCase):
    shared = False

    def test_shutdown_from_paused_releases_held_clients(self):
        # The shut-down command's waits at their real length.
        s = self.make_server(real_delays=True)
        c = self.connect(s)
        idle = self.connect(s)
        self.assertEqual(s.ctrl("m", "tea"), "0 OK")
        c.send("SLAVE")
        self.assertTrue(c.quiet_for(1.0))       # held while paused
        self.assertEqual(s.ctrl("q", "closing time", timeout=10), "0 OK")
        # Throttled: the held command is answered with the shutdown's reason,
        # and so is a client between two commands, before the end.
        self.assertEqual(c.readline(), "400 closing time")
        self.assertEqual(idle.readline(), "400 closing time")
        self.assertEqual(s.wait_exit(40), 0)
        self.assertIn("Server going down, closing time", s.log())
        self.assertNotIn("<3>", s.log())
        self.assertFalse(os.path.exists(s.path("korvan.pid")))

    def test_abort_while_throttled_ends_with_3(self):
        s = self.make_server()
        self.assertEqual(s.ctrl("r", "maintenance"), "0 OK")
        self.assertEqual(s.ctrl("x", "give up", timeout=10), "0 OK")
        self.assertEqual(s.wait_exit(30), 3)
        log = s.log()
        self.assertIn("Aborting server, give up", log)
        # The abort is the one error it logs, and no lock complains.
        errors = re.findall(r"(?m)<[0-3]> .*$", log)
        self.assertEqual([e for e in errors if "Aborting server" not in e], [])
        self.assertNotRegex(log, r"(?i)mutex")


if __name__ == "__main__":
    unittest.main()
