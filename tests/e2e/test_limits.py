"""Resources no client can hold or exhaust, end to end: an article's memory and
its size limit, every header line of an accepted article kept, many
connections closed at once, accept out of descriptors, a flood of idle
connections under a task limit,
one host's share of the connections, the first command's time, readers that
stop reading, a slow name lookup, and the last words of a memory fault. Delays are bounded generously (5 s
against the tens of seconds or minutes a fault costs), so a loaded machine
does not fail them."""

import os
import re
import resource
import select
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import NNTPClient, ServerTestCase, ihave, post, wire  # noqa: E402

ACTIVE = "misc.test 0 1 y\nmisc.big 1 1 y\n"
ACCESS = "default b p\n"
BOUND = 5.0                      # seconds a client or the administrator may wait
BIG_BODY = 8 << 20               # bytes of the stored article stalled readers ask for
TEARDOWN_CLIENTS = int(os.environ.get("KORVAN_TEARDOWN_CLIENTS", "1500"))

# Room for the teardown's connections on both ends (the server inherits it).
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if _soft < 2 * TEARDOWN_CLIENTS + 256 and _soft < _hard:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(_hard, 2 * TEARDOWN_CLIENTS + 256), _hard))


def article(msgid, headers=(), body=("body",)):
    head = ["From: poster@test.example", "Newsgroups: misc.test", "Subject: limits",
            "Message-ID: " + msgid, "Date: 15 Dec 2026 09:00:00 GMT", "Path: peer.example!poster"]
    return wire(head + list(headers) + [""] + list(body))


def rss_peak_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))


def welcome_delay(port, source=None):
    """Seconds from connecting to a welcome line; BOUND * 4 when none came."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=BOUND * 4,
                                      source_address=(source, 0) if source else None) as s:
            line = s.makefile("rb").readline()
            return time.monotonic() - start if line.startswith((b"200", b"201")) else BOUND * 4
    except OSError:
        return BOUND * 4


class Articles(ServerTestCase):
    """The size limit (1 MB here) and what an accepted article keeps."""

    server_files = {"active": ACTIVE, "nntp_access": ACCESS}
    server_env = {"KORVANMAXARTSIZE": str(1 << 20)}

    def test_article_over_the_limit_is_read_through_and_refused(self):
        c = self.connect()
        long_line = "x" * (2 << 20)
        cases = [
            # (command, article text, reply, stored)
            ("POST", article("<big-post@t>", body=[long_line]),
             "441 Post rejected, article too large.", False),
            ("IHAVE", article("<big-feed@t>", body=["line"] * 300000),
             "437 Article too large, xfer rejected.", False),
            ("IHAVE", article("<big-head@t>", ["X-Pad: " + long_line]),
             "437 Article too large, xfer rejected.", False),
            ("POST", article("<fits@t>", body=["y" * 900000]), "240 Article posted successfully.", True),
            # An empty body is an article too, under the limit's accounting.
            ("POST", article("<empty-post@t>", body=[]), "240 Article posted successfully.", True),
            ("IHAVE", article("<empty-feed@t>", body=[]), "235 Thanks.", True),
        ]
        for command, text, reply, stored in cases:
            with self.subTest(reply=reply, command=command):
                msgid = re.search(r"Message-ID: (<[^>]+>)", text).group(1)
                sent = post(c, text) if command == "POST" else ihave(c, msgid, text)
                self.assertEqual(sent, reply)
                # The rest of the article was read, not taken as commands.
                self.assertTrue(c.cmd("DATE").startswith("111 "))
                self.assertEqual(c.cmd("STAT " + msgid)[:3], "223" if stored else "430")
        self.assertRegex(self.server.log(), r"Article larger than 1048576 bytes refused")

    def test_every_header_line_of_an_accepted_article_is_stored(self):
        extra = ["X-Header-%d: value %d" % (i, i) for i in range(300)]
        c = self.connect()
        self.assertEqual(post(c, article("<many@t>", extra)),
                         "240 Article posted successfully.")
        self.assertTrue(c.cmd("HEAD <many@t>").startswith("221 "))
        head = c.read_block()
        self.assertEqual([h for h in head if h.startswith("X-Header-")], extra)


class LongLine(ServerTestCase):
    """One long line costs memory linear in its length (it cost gigabytes)."""

    server_files = {"active": ACTIVE, "nntp_access": ACCESS}

    def test_eight_megabyte_line_is_posted_in_bounded_memory(self):
        c = self.connect()
        before = rss_peak_kb(self.server.proc.pid)
        self.assertEqual(post(c, article("<line@t>", body=["z" * (8 << 20)])),
                         "240 Article posted successfully.")
        grown_mb = (rss_peak_kb(self.server.proc.pid) - before) / 1024
        sys.stderr.write("8 MB line: peak memory grew by %d MB\n" % grown_mb)
        self.assertLess(grown_mb, 64, "peak memory grew by %d MB" % grown_mb)
        with open(self.server.path("news/misc/test/1"), encoding="latin-1") as f:
            self.assertEqual(f.read().split("\n\n", 1)[1], "z" * (8 << 20) + "\n")


class Teardown(ServerTestCase):
    """Many connections closed at once never keep a new client waiting."""

    server_files = {"active": ACTIVE, "nntp_access": ACCESS}
    # All of them come from one host.
    server_env = {"KORVANHOSTCONNECTIONS": "0"}

    def test_new_clients_welcomed_while_many_connections_end(self):
        clients = []
        for _ in range(TEARDOWN_CLIENTS):
            s = socket.create_connection(("127.0.0.1", self.server.nntp_port), timeout=60)
            clients.append(s)
        for s in clients:
            self.assertTrue(s.makefile("rb").readline().startswith(b"200"))
        delays, done = [], threading.Event()

        def probe():
            while not done.is_set():
                delays.append(welcome_delay(self.server.nntp_port))

        prober = threading.Thread(target=probe)
        prober.start()
        try:
            time.sleep(0.2)
            for s in clients:
                s.close()
            time.sleep(3)
        finally:
            done.set()
            prober.join()
        sys.stderr.write("teardown of %d connections: %d probes, slowest welcome %.3f s\n"
                         % (TEARDOWN_CLIENTS, len(delays), max(delays)))
        self.assertLess(max(delays), BOUND)


def task_count(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


class Descriptors(ServerTestCase):
    """Out of descriptors with the connection limits off: accept fails while
    it lasts, and says so once a minute, not once a second."""

    shared = False

    def test_accept_out_of_descriptors_is_logged_once_a_minute(self):
        s = self.make_server(files={"active": ACTIVE}, args=["-lc0", "-lt0"],
                             limits={resource.RLIMIT_NOFILE: 64})
        held = []
        try:
            for _ in range(80):
                held.append(socket.create_connection(("127.0.0.1", s.nntp_port), timeout=10))
            s.wait_for_log(r"accept: Too many open files", timeout=30)
            time.sleep(4)       # four more tries of the acceptor, a second apart
            self.assertEqual(len(re.findall(r"accept: Too many open files", s.log())), 1,
                             s.log())
        finally:
            for c in held:
                c.close()
        # The descriptors come free and the server serves again.
        c = self.connect_when_admitted(s)
        self.assertTrue(c.welcome.startswith("200 "), c.welcome)


class ThreadFlood(ServerTestCase):
    """340 idle connections from one host while korvan may have 300 tasks (a
    user of its own under RLIMIT_NPROC, as a service's task limit or a
    cgroup's pids.max sets it): the surplus is refused with 400, the acceptor
    lives on, and once the flood is gone a new client is welcomed within 2 s.
    By default the thread limit refuses before the system does; with it off
    (-lt0), a thread that the system refuses is answered the same way."""

    shared = False
    FLOOD, TASKS = 340, 300

    def test_flood_of_idle_connections_under_a_task_limit(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run korvan as a user of its own")
        cases = [
            ([], r"Too many threads \(\d+\), reject"),
            (["-lt0"], r"Error 11 starting a connection thread: .*; \d+ connections? refused"),
        ]
        for n, (args, refusal) in enumerate(cases):
            with self.subTest(args=args):
                uid = 40000 + (os.getpid() * 2 + n) % 20000    # a user with no other task
                s = self.make_server({"active": ACTIVE, "nntp_access": ACCESS},
                                     env={"KORVANHOSTCONNECTIONS": "0"}, args=args,
                                     user=(uid, {resource.RLIMIT_NPROC: self.TASKS}))
                idle = task_count(s.proc.pid)
                flood = []
                for _ in range(self.FLOOD):
                    c = s.nntp(timeout=30)
                    flood.append(c)
                    c.read_welcome()
                welcomes = [c.welcome for c in flood]
                refused = [c for c in flood if c.welcome == "400 Too many processes. Try later."]
                admitted = [w for w in welcomes if w.startswith("200 ")]
                self.assertEqual(len(admitted) + len(refused), self.FLOOD, set(welcomes))
                self.assertGreater(len(refused), 0)
                self.assertTrue(all(c.at_eof(30) for c in refused))
                s.wait_for_log(refusal)
                sys.stderr.write("%s: %d admitted, %d refused, %d tasks at most\n"
                                 % (args, len(admitted), len(refused), self.TASKS))
                for c in flood:
                    c.close()
                # The flood is gone once its threads have ended.
                deadline = time.monotonic() + 60
                while task_count(s.proc.pid) > idle + 30 and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertLessEqual(task_count(s.proc.pid), idle + 30)
                self.assertLess(welcome_delay(s.nntp_port), 2.0)
                self.assertNotIn("no more connections accepted", s.log())
                s.stop()


class HostLimit(ServerTestCase):
    """One host's connections are bounded (KORVANHOSTCONNECTIONS, by default
    half the smaller of the thread and connection limits): its surplus is
    refused with 400 while other hosts are served, and a place that comes free
    is taken again."""

    shared = False

    def test_one_host_cannot_take_every_connection(self):
        cases = [
            # (environment, options, connections of one host)
            ({"KORVANHOSTCONNECTIONS": "3"}, [], 3),
            ({}, ["-lc10"], 5),
        ]
        for env, args, most in cases:
            with self.subTest(env=env, args=args):
                s = self.make_server({"active": ACTIVE, "nntp_access": ACCESS}, env=env,
                                     args=args)
                held = [self.connect(s) for _ in range(most)]
                self.assertTrue(all(c.welcome.startswith("200 ") for c in held))
                extra = self.connect(s)
                self.assertEqual(extra.welcome,
                                 "400 Too many connections from your host. Try later.")
                self.assertTrue(extra.at_eof())
                s.wait_for_log(r"Too many connections \(%d\) from one host, reject" % most)
                other = FromHost(s.nntp_port, "127.0.0.2")
                self.addCleanup(other.close)
                self.assertTrue(other.read_welcome().startswith("200 "), other.welcome)
                held.pop().cmd("QUIT")
                again = self.connect_when_admitted(s)
                self.assertTrue(again.welcome.startswith("200 "), again.welcome)


def trickle(c, unit, every, most):
    """Sends unit (bytes) every `every` seconds until the server closes the
    connection or `most` seconds pass: the seconds until it closed, or None."""
    start = time.monotonic()
    while time.monotonic() - start < most:
        try:
            c.sock.sendall(unit)
            ready, _, _ = select.select([c.sock], [], [], every)
            if ready and not c.sock.recv(4096):
                return time.monotonic() - start
        except OSError:
            return time.monotonic() - start
    return None


class FirstCommand(ServerTestCase):
    """A connection that gives no command within the first command's time
    (KORVANFIRSTTIMEOUT, 2 s here) from its welcome is closed, whatever bytes
    or empty lines it sends meanwhile; after a first command, the read
    time-out holds."""

    server_files = {"active": ACTIVE, "nntp_access": ACCESS}
    server_env = {"KORVANFIRSTTIMEOUT": "2"}

    def test_silent_connection_is_closed_and_a_talking_one_kept(self):
        silent = self.connect()
        talking = self.connect()
        self.assertTrue(talking.cmd("DATE").startswith("111 "))
        blank = self.connect()
        blank.send("   ")                         # no command: no word in it
        start = time.monotonic()
        self.assertTrue(silent.at_eof(BOUND * 4))
        self.assertGreater(time.monotonic() - start, 1.0)
        self.assertTrue(blank.at_eof(BOUND * 4))
        self.server.wait_for_log(r"sent no command in 2 s, closed")
        time.sleep(1.5)
        self.assertTrue(talking.cmd("DATE").startswith("111 "))

    def test_a_trickle_of_bytes_or_empty_lines_is_closed_at_the_first_time_out(self):
        for unit in (b"D", b"\r\n"):
            with self.subTest(unit=unit):
                c = self.connect()
                closed = trickle(c, unit, 0.5, 12 + BOUND)
                self.assertIsNotNone(closed, "still connected")
                self.assertLess(closed, 2 + BOUND)


class ReadTimeOut(ServerTestCase):
    """After the first command, each command line and each line of an
    article must come whole within the read time-out (3 s here) of its first
    byte; a feeder whose lines each come in time is served however long its
    article takes and however long it stays."""

    server_files = {"active": ACTIVE, "nntp_access": ACCESS}
    server_args = ["-W3"]

    def test_a_trickled_command_line_is_closed(self):
        c = self.connect()
        self.assertTrue(c.cmd("DATE").startswith("111 "))
        closed = trickle(c, b"D", 0.5, 12 + BOUND)
        self.assertIsNotNone(closed, "still connected")
        self.assertGreater(closed, 2.0)
        self.assertLess(closed, 3 + BOUND)

    def test_a_trickled_article_line_is_closed(self):
        c = self.connect()
        self.assertTrue(c.cmd("POST").startswith("340 "))
        c.send("From: slow@test.example\r\nNewsgroups: misc.test\r\nSubject: slow\r\n")
        closed = trickle(c, b"x", 0.5, 12 + BOUND)
        self.assertIsNotNone(closed, "still connected")
        self.assertLess(closed, 3 + BOUND)

    def test_a_slow_feeder_is_served_line_by_line(self):
        c = self.connect()
        msgid = "<slow.feed@test.example>"
        self.assertEqual(c.cmd("IHAVE " + msgid), "335 Ok")
        lines = article(msgid, body=["line %d" % i for i in range(8)]).split("\r\n") + ["."]
        for line in lines:
            c.send(line)
            time.sleep(0.3)             # 16 lines: longer than the time-out
        self.assertEqual(c.readline(), "235 Thanks.")
        time.sleep(2)
        self.assertTrue(c.cmd("DATE").startswith("111 "))
        self.assertTrue(c.cmd("STAT " + msgid).startswith("223 "))


class FromHost(NNTPClient):
    """A connection from another loopback address: another host."""

    def __init__(self, port, source):
        self.sock = socket.create_connection(("127.0.0.1", port), 10, source_address=(source, 0))
        self.file = self.sock.makefile("rb")
        self.welcome = None


class StalledReaders(ServerTestCase):
    """Readers that ask for a large article and stop reading hold neither the
    administrator nor any other client, and are dropped at the read time-out."""

    server_files = {
        "active": ACTIVE,
        "nntp_access": ACCESS,
        "news/misc/big/1": article("<big@t>", body=["b" * 1000] * (BIG_BODY // 1000)).replace(
            "\r\n", "\n") + "\n",
    }
    server_args = ["-W10"]

    def stalled_reader(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(60)
        s.connect(("127.0.0.1", self.server.nntp_port))
        self.addCleanup(s.close)
        f = s.makefile("rb")
        self.assertTrue(f.readline().startswith(b"200"))
        s.sendall(b"GROUP misc.big\r\n")
        self.assertTrue(f.readline().startswith(b"211"))
        s.sendall(b"ARTICLE 1\r\n")
        return s

    def test_stalled_readers_hold_up_nobody_and_are_dropped(self):
        readers = [self.stalled_reader() for _ in range(5)]
        time.sleep(1)       # their threads are blocked in the send by now
        start = time.monotonic()
        self.assertEqual(self.server.ctrl("l", "Q", "5"), "0 OK")
        self.assertLess(time.monotonic() - start, BOUND)
        start = time.monotonic()
        c = self.connect()
        self.assertTrue(c.cmd("GROUP misc.test").startswith("211 "))
        self.assertTrue(c.cmd("DATE").startswith("111 "))
        self.assertLess(time.monotonic() - start, BOUND)
        # A send that makes no progress for the read time-out (10 s) ends
        # the connection: each reader, reading at last, finds the end before
        # the whole article.
        time.sleep(12)
        for s in readers:
            got = 0
            s.settimeout(30)
            while True:
                data = s.recv(1 << 16)
                if not data:
                    break
                got += len(data)
            self.assertLess(got, BIG_BODY)
        self.assertRegex(self.server.log(), r"no progress for 10 s")
        self.assertNotIn("left in current mode", self.server.log())

    def stalled_writer(self, command, first, expect):
        s = socket.create_connection(("127.0.0.1", self.server.nntp_port), timeout=60)
        self.addCleanup(s.close)
        f = s.makefile("rb")
        self.assertTrue(f.readline().startswith(b"200"))
        s.sendall(command.encode() + b"\r\n")
        self.assertTrue(f.readline().startswith(expect.encode()), command)
        s.sendall(first)   # and then nothing more
        return s, f

    def test_stalled_writers_hold_up_nobody(self):
        # An article or batch that stops coming half-way: its reading thread
        # waits for the peer outside any command the grab must wait for.
        writers = [
            # (command, what it sends first, its reply, the rest, the final reply)
            ("POST", b"From: a@b\r\nSubject: s\r\n", "340",
             b"Newsgroups: misc.test\r\n\r\nbody\r\n.\r\n", b"240 "),
            ("IHAVE <stalled@t>", b"Path: p\r\n", "335",
             b"From: a@b\r\nNewsgroups: misc.test\r\nSubject: s\r\nMessage-ID: <stalled@t>\r\n"
             b"Date: 15 Dec 2026 09:00:00 GMT\r\n\r\nbody\r\n.\r\n", b"235 "),
            ("XBATCH 100000", b"#! rnews 99999\n", "339", b"x" * (100000 - 15), b"239 "),
        ]
        stalled = [self.stalled_writer(command, first, expect)
                   for command, first, expect, _, _ in writers]
        time.sleep(1)       # each thread waits in its read by now
        start = time.monotonic()
        self.assertEqual(self.server.ctrl("l", "Q", "5"), "0 OK")
        self.assertLess(time.monotonic() - start, BOUND)
        start = time.monotonic()
        c = self.connect()
        self.assertTrue(c.cmd("DATE").startswith("111 "))
        self.assertLess(time.monotonic() - start, BOUND)
        self.assertNotIn("left in current mode", self.server.log())
        # The writers lost nothing meanwhile: each completes as it would have.
        for (s, f), (command, _, _, rest, final) in zip(stalled, writers):
            with self.subTest(command=command):
                s.sendall(rest)
                self.assertTrue(f.readline().startswith(final), command)


class SlowNameLookup(ServerTestCase):
    """Twenty connections from a host whose name lookup hangs (a shim makes
    it take 10 s) share one lookup and delay no other peer, and each is
    welcomed under its dotted address once the lookup's 5 s are up; with a
    control access file of addresses, no datagram waits for such a lookup."""

    shared = False

    def test_slow_lookup_holds_up_only_its_own_peer(self):
        shim = os.environ.get("KORVAN_SLOW_LOOKUP")
        if not shim:
            raise unittest.SkipTest("KORVAN_SLOW_LOOKUP is not set")
        asan = os.environ.get("ASAN_OPTIONS", "")
        fd, mark = tempfile.mkstemp(prefix="korvan-lookups-")
        os.close(fd)
        self.addCleanup(os.remove, mark)
        s = self.make_server({"active": ACTIVE, "nntp_access": ACCESS},
                             env={"LD_PRELOAD": shim, "SLOW_LOOKUP_ADDR": "127.0.0.2",
                                  "SLOW_LOOKUP_SECONDS": "10", "SLOW_LOOKUP_MARK": mark,
                                  "ASAN_OPTIONS": asan + ":verify_asan_link_order=0"})
        slow = []
        peers = [threading.Thread(target=lambda: slow.append(welcome_delay(s.nntp_port,
                                                                           "127.0.0.2")))
                 for _ in range(20)]
        for t in peers:
            t.start()
        deadline = time.monotonic() + BOUND * 2
        while os.path.getsize(mark) == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreater(os.path.getsize(mark), 0)   # the slow lookup runs
        self.assertLess(welcome_delay(s.nntp_port), BOUND / 2)
        self.assertLess(welcome_delay(s.nntp_port), BOUND / 2)
        for t in peers:
            t.join()
        self.assertEqual(len(slow), 20)
        self.assertLess(max(slow), 9)
        self.assertEqual(os.path.getsize(mark), 1)      # one lookup for the twenty
        self.assertRegex(s.log(), r"127\.0\.0\.2 connected")

    def test_control_rules_of_addresses_look_no_name_up(self):
        shim = os.environ.get("KORVAN_SLOW_LOOKUP")
        if not shim:
            raise unittest.SkipTest("KORVAN_SLOW_LOOKUP is not set")
        asan = os.environ.get("ASAN_OPTIONS", "")
        s = self.make_server({"active": ACTIVE, "ctrl_access": "127.0.0.1 news *\n"},
                             env={"LD_PRELOAD": shim, "SLOW_LOOKUP_ADDR": "127.0.0.2",
                                  "SLOW_LOOKUP_SECONDS": "10",
                                  "ASAN_OPTIONS": asan + ":verify_asan_link_order=0"})
        # Three refused requests from the slow address, then the administrator's.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
            other.bind(("127.0.0.2", 0))
            other.settimeout(BOUND * 4)
            for _ in range(3):
                other.sendto(b"news\x01s", ("127.0.0.1", s.ctrl_port))
            start = time.monotonic()
            self.assertIsNotNone(s.ctrl("s"))
            self.assertLess(time.monotonic() - start, BOUND / 2)
            self.assertRegex(other.recvfrom(256)[0].decode("latin-1"), r"^1 ")


class MemoryFault(ServerTestCase):
    """A memory fault's last words reach the log, preformatted, and the
    process ends by abort."""

    shared = False

    def test_fault_writes_last_words_and_aborts(self):
        # The sanitizer otherwise keeps the fault signal for itself.
        asan = os.environ.get("ASAN_OPTIONS", "")
        s = self.make_server({"active": ACTIVE},
                             env={"ASAN_OPTIONS": asan + ":allow_user_segv_handler=1"})
        s.signal(signal.SIGSEGV)
        self.assertEqual(s.wait_exit(timeout=30), -signal.SIGABRT)
        log = s.log()
        self.assertIn("\nInternal error\n", log)
        self.assertRegex(log, r"korvan\[\d+\]: <3> Internal error\n")


if __name__ == "__main__":
    unittest.main()
