"""The README's recipes, run as written: its code blocks are read from the
README itself (ports and host names put in where a test needs its own), so
that a recipe that stops working fails here. The demo's first session, the
install target and a service's environment, the control channel's daily
letters and group commands, a batch-file and a program feed site, the access
files with a crypt(3) login, and a peer that feeds by IHAVE and XBATCH."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (NNTPClient, ServerTestCase, ctrl_request, free_port,  # noqa: E402
                     korvan_bin)
from test_ctlcmds import post, wait_for  # noqa: E402
from test_live import UNPACK  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEMO_PORT = "1119"


def readme():
    with open(os.path.join(ROOT, "README.md")) as f:
        return f.read()


def readme_blocks():
    """The README's indented code blocks, each a list of lines without the indent."""
    blocks, cur = [], None
    for line in readme().split("\n"):
        if line.startswith("    "):
            if cur is None:
                cur = []
                blocks.append(cur)
            cur.append(line[4:])
        elif not line.strip() and cur is not None:
            cur.append("")
        else:
            cur = None
    for b in blocks:
        while b and not b[-1]:
            b.pop()
    return blocks


def block(first):
    """The one code block whose first line starts with first."""
    found = [b for b in readme_blocks() if b[0].startswith(first)]
    if len(found) != 1:
        raise AssertionError("README has %d blocks starting with %r" % (len(found), first))
    return found[0]


def file_block(name):
    """A file shown in the README: its "# name:" comment and the lines up to the
    next empty line of the same code block."""
    for b in readme_blocks():
        for i, line in enumerate(b):
            if line.startswith("# %s:" % name):
                rest = b[i:] + [""]
                return "\n".join(rest[:rest.index("")]) + "\n"
    raise AssertionError("README shows no file %s" % name)


def split_comment(line):
    """A recipe line: (command, what it prints). The comment holds the output
    up to its first ":"."""
    cmd, _, comment = line.partition("  #")
    return cmd.strip(), comment.strip().split(":")[0].strip()


CTL = block("ctl() {")[0]


def run_sh(text, cwd, ctrl_port=None, timeout=60):
    env = dict(os.environ)
    if ctrl_port is not None:
        env["KORVANCONTROLPORT"] = str(ctrl_port)
    return subprocess.run(["bash", "-c", CTL + "\n" + text], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


class FromClient(NNTPClient):
    """A connection from another loopback address, to meet another access rule."""

    def __init__(self, port, source):
        self.sock = socket.create_connection(("127.0.0.1", port), 10,
                                             source_address=(source, 0))
        self.file = self.sock.makefile("rb")
        self.welcome = None


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def ihave(c, msgid, text):
    first = c.cmd("IHAVE " + msgid)
    if not first.startswith("335"):
        return first
    lines = text.replace("\r\n", "\n").rstrip("\n").split("\n")
    c.send("\r\n".join("." + l if l.startswith(".") else l for l in lines) + "\r\n.")
    return c.readline()


ACTIVE = ("control 0 1 n\njunk 0 1 n\nlocal.test 0 1 y\nmisc.test 0 1 y\n")


# --- The demo -------------------------------------------------------------------


class Demo(unittest.TestCase):
    """scripts/demo on a directory of its own, with the binary already built."""

    def start_demo(self, demo_dir):
        for _ in range(5):
            port = free_port()
            log_path = demo_dir + ".log"
            env = {k: v for k, v in os.environ.items() if not k.startswith("KORVAN")}
            env.update(KORVAN_DEMO_DIR=demo_dir, KORVAN_BIN=korvan_bin())
            log = open(log_path, "wb")
            self.addCleanup(log.close)
            proc = subprocess.Popen([os.path.join(ROOT, "scripts", "demo"), str(port)],
                                    env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.wait()))
            read_log = lambda: read_text(log_path)  # noqa: E731
            if wait_for(lambda: "up and running" in read_log() or proc.poll() is not None, 30):
                if "up and running" in read_log():
                    return port, read_log
            if "Address already in use" not in read_log() and "cannot be bound" not in read_log():
                self.fail("the demo did not start:\n" + read_log())
            proc.kill()
            proc.wait()
        self.fail("no free port for the demo")

    def tmp(self):
        d = tempfile.mkdtemp(prefix="korvan-demo-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def test_first_session_posts_and_reads_back(self):
        demo = os.path.join(self.tmp(), "demo")
        port, read_log = self.start_demo(demo)
        with open(os.path.join(demo, "active")) as f:
            active = f.read().splitlines()
        for line in ("local.test 0 1 y", "misc.test 0 1 y", "junk 0 1 n", "control 0 1 n"):
            self.assertIn(line, active)

        # The telnet session, typed line by line; no checkpoint, no reconnection.
        session = block("telnet 127.0.0.1 " + DEMO_PORT)[1:]
        c = NNTPClient("127.0.0.1", port)
        self.addCleanup(c.close)
        self.assertTrue(c.read_welcome().startswith("200 "), c.welcome)
        replies, in_post = {}, False
        for line in session:
            if in_post:
                c.send(line)
                if line == ".":
                    replies["POST"] = c.readline()
                    in_post = False
                continue
            word = line.split(" ")[0]
            reply = c.cmd(line)
            if word == "POST":
                self.assertEqual(reply[:3], "340", reply)
                in_post = True
                continue
            replies[word] = (reply, c.read_block() if reply[:3] in ("220", "224") else None)
        self.assertEqual(replies["POST"], "240 Article posted successfully.")
        self.assertEqual(replies["GROUP"][0], "211 1 1 1 local.test")
        reply, over = replies["XOVER"]
        self.assertEqual(reply[:3], "224", reply)
        self.assertEqual(len(over), 1, over)
        self.assertTrue(over[0].startswith("1\thello\tyou@example.com\t"), over)
        reply, article = replies["ARTICLE"]
        self.assertEqual(reply[:3], "220", reply)
        self.assertIn("Subject: hello", article)
        self.assertEqual(article[-1], "first post")
        self.assertEqual(replies["QUIT"][0][:3], "205")

        # The nntplib lines, as written but for the port.
        script = "\n".join(block("python3 - <<'EOF'")).replace(DEMO_PORT, str(port))
        out = run_sh(script, cwd=os.path.dirname(demo))
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, "1 hello\n[b'first post']\n")
        # A newcomer's first minute shows no error: the demo's sequence file is there.
        self.assertNotIn("No such file or directory", read_log())

    def test_an_existing_directory_is_used_as_it_stands(self):
        demo = os.path.join(self.tmp(), "demo")
        os.makedirs(demo)
        with open(os.path.join(demo, "active"), "w") as f:
            f.write("only.here 0 1 y\n")
        port, log = self.start_demo(demo)
        c = NNTPClient("127.0.0.1", port)
        self.addCleanup(c.close)
        c.read_welcome()
        self.assertEqual(c.cmd("LIST")[:3], "215")
        self.assertEqual(c.read_block(), ["only.here 0 1 y"])
        self.assertEqual(read_text(os.path.join(demo, "active")), "only.here 0 1 y\n")
        # nntplib asks every connection for the overview format, which the demo
        # has no file for: a 503, and no error in the log.
        for _ in range(2):
            self.assertEqual(c.cmd("LIST OVERVIEW.FMT"), "503 No list of overview format available.")
        self.assertNotRegex(log(), r"<3>")


# --- Install and the service's environment -------------------------------------------


class Install(unittest.TestCase):

    def build_dir(self):
        d = os.environ.get("KORVAN_BUILD_DIR") or os.path.dirname(korvan_bin())
        if not os.path.exists(os.path.join(d, "CMakeCache.txt")):
            raise unittest.SkipTest("no build directory")
        return d

    def test_install_puts_korvan_in_sbin_and_it_serves_with_the_readme_environment(self):
        prefix = tempfile.mkdtemp(prefix="korvan-prefix-")
        self.addCleanup(shutil.rmtree, prefix, True)
        lines = block("cmake -S . -B build-rel")
        self.assertIn("-DCMAKE_BUILD_TYPE=Release", lines[0])
        install, _ = split_comment(lines[1])
        self.assertEqual(install, "sudo cmake --install build-rel")
        argv = install.split()[1:]
        argv[argv.index("build-rel")] = self.build_dir()
        out = subprocess.run(argv + ["--prefix", prefix], capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        binary = os.path.join(prefix, "sbin", "korvan")
        self.assertTrue(os.access(binary, os.X_OK))
        out = subprocess.run([binary, "-?"], cwd=prefix, capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(out.returncode, 1)
        self.assertIn("usage: korvan [options]\n", out.stderr)
        self.assertFalse(os.path.exists(os.path.join(prefix, "korvan.pid")))

        # The service's settings, with a work directory and ports of the test's own.
        work = os.path.join(prefix, "work")
        os.makedirs(work)
        env = {k: v for k, v in os.environ.items() if not k.startswith("KORVAN")}
        port = free_port()
        for line in block("KORVANWORKDIR="):
            name, _, value = split_comment(line)[0].partition("=")
            env[name] = {"KORVANWORKDIR": work, "KORVANNEWSPORT": str(port),
                         "KORVANCONTROLPORT": str(port)}.get(name, value)
        self.assertEqual(env["KORVANHOSTNAME"], "news.example.org")
        log = open(os.path.join(prefix, "stderr.log"), "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen([binary], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        read_log = lambda: read_text(log.name)  # noqa: E731
        self.assertTrue(wait_for(lambda: "Up and running" in read_log(), 30), read_log())
        out = run_sh("ctl s", cwd=work, ctrl_port=port)
        self.assertEqual(out.stdout, "0 Server running\n")
        self.assertTrue(os.path.exists(os.path.join(work, "korvan.pid")))
        with NNTPClient("127.0.0.1", port) as c:
            self.assertTrue(c.read_welcome().startswith("200 "))
        # SIGTERM: the stores saved, the pid file gone, the end by SIGABRT.
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), -signal.SIGABRT)
        self.assertIn("\nKilled\n", read_log())
        self.assertFalse(os.path.exists(os.path.join(work, "korvan.pid")))


# --- The control channel --------------------------------------------------------------


class ControlRecipes(ServerTestCase):
    server_files = {"active": ACTIVE, "newsfeeds": "\n".join(block("ME:")) + "\n"}

    def run_lines(self, s, lines):
        """Runs recipe lines in the server's work directory, each against its comment."""
        for line in lines:
            cmd, want = split_comment(line)
            with self.subTest(cmd=cmd):
                out = run_sh(cmd, cwd=s.dir, ctrl_port=s.ctrl_port)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stdout.rstrip("\n"), want)

    def test_groups_by_letters_k_u_p(self):
        self.run_lines(self.server, block("ctl k local.chat"))
        # The raw datagram as the README spells it brings the group back.
        raw = re.search(r"`(news\\x01k[^`]*)`", readme()).group(1).replace("\\x01", "\x01")
        self.assertEqual(ctrl_request(self.server.ctrl_port, raw), "0 OK")
        self.assertEqual(self.server.ctrl("u", "local.chat", "y"), "0 Group status unchanged")

    def test_daily_letters_and_an_orderly_shutdown(self):
        s = self.make_server(files=self.server_files)
        lines = block("ctl s")
        self.assertTrue(lines[-1].startswith("ctl q "))
        with s.nntp() as c:
            c.read_welcome()
            self.assertTrue(post(c, ["From: a@b.example", "Newsgroups: misc.test",
                                     "Subject: before"]).startswith("240"))
            self.run_lines(s, lines[:-1])
            # A throttled server answers a connected reader with 400 and the reason.
            self.assertEqual(run_sh("ctl r 'disk full'", s.dir, s.ctrl_port).stdout,
                             "0 OK\n")
            self.assertEqual(c.cmd("GROUP misc.test"), "400 disk full")
        self.assertEqual(run_sh("ctl h 'disk full'", s.dir, s.ctrl_port).stdout, "0 OK\n")
        # q answers first; the server then ends by itself, in order.
        self.run_lines(s, lines[-1:])
        self.assertEqual(s.wait_exit(timeout=60), 0)
        log = s.log()
        self.assertIn("Server going down, upgrade", log)
        self.assertIn("Korvan stopped after", log)
        self.assertRegex(log, r"(?m)^korvan\[\d+\]: <\d> ")

    def test_stop_script_returns_once_the_process_has_ended(self):
        s = self.make_server(files=self.server_files)
        stop = block("pid=$(cat korvan.pid)")
        self.assertEqual(len(stop), 1)
        # korvan's parent reaps it, as a service manager does.
        reaper = threading.Thread(target=s.proc.wait)
        reaper.start()
        out = run_sh(stop[0], s.dir, s.ctrl_port, timeout=90)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIsNotNone(s.proc.poll(), "the script returned while korvan still ran")
        reaper.join()
        self.assertEqual(s.proc.returncode, 0)
        self.assertIn("Server going down, stop", s.log())


# --- Feeding a peer -------------------------------------------------------------------


class Feeding(ServerTestCase):
    server_files = {"active": ACTIVE, "newsfeeds": "\n".join(block("ME:")) + "\n"}

    def test_batch_file_and_program_sites(self):
        s = self.server
        c = self.connect()
        for msgid, group in (("<f1@test.example>", "misc.test"),
                             ("<f2@test.example>", "local.test")):
            self.assertTrue(post(c, ["From: a@b.example", "Newsgroups: " + group,
                                     "Subject: feed", "Message-ID: " + msgid]).startswith("240"))
        flush, sender = block("ctl f news.peer.example")
        out = run_sh(flush, s.dir, s.ctrl_port)
        self.assertEqual(out.stdout, "0 OK\n")
        # The sender's command names the file that the flush made.
        self.assertTrue(sender.startswith("sudo -u news innxmit news.peer.example "))
        self.assertTrue(sender.endswith("/spool/outgoing/news.peer.example"))
        batch = s.path("spool/outgoing/news.peer.example")
        with open(batch) as f:
            lines = [l.split(" ") for l in f.read().splitlines()]
        # The local.test post keeps its distribution local here.
        self.assertEqual([l[1] for l in lines], ["<f1@test.example>"])
        for path, msgid in lines:
            self.assertTrue(os.path.isabs(path))
            with open(path) as f:
                self.assertIn("Message-ID: " + msgid, f.read())

        # The program site took only its own groups (the "!*" first).
        archive = s.path("archive.txt")
        self.assertTrue(wait_for(lambda: os.path.exists(archive)))
        with open(archive) as f:
            text = f.read()
        self.assertIn("<f2@test.example>", text)
        self.assertNotIn("<f1@test.example>", text)

        # While the batch is still there, a flush says it was put off.
        self.assertTrue(post(c, ["From: a@b.example", "Newsgroups: misc.test",
                                 "Subject: feed", "Message-ID: <f3@test.example>"])
                        .startswith("240"))
        self.assertEqual(s.ctrl("f", "news.peer.example"),
                         "0 news.peer.example not flushed, %s exists" % batch)
        self.assertEqual(s.ctrl("f"), "0 Not flushed, target exists: news.peer.example")
        s.wait_for_log(r"<5> news\.peer\.example not flushed, %s exists" % re.escape(batch))

        # A batch sender takes the file away (offering each article by IHAVE to
        # a peer); the next flush moves what waited.
        peer = self.make_server(files={"active": ACTIVE},
                                env={"KORVANHOSTNAME": "news.peer.example"})
        with peer.nntp() as p:
            p.read_welcome()
            for path, msgid in lines:
                with open(path) as f:
                    self.assertEqual(ihave(p, msgid, f.read()), "235 Thanks.")
            self.assertEqual(p.cmd("HEAD <f1@test.example>")[:3], "221")
            self.assertIn("Path: news.peer.example!korvan.test.example!not-for-mail",
                          p.read_block())
        os.remove(batch)
        self.assertEqual(s.ctrl("f", "news.peer.example"), "0 OK")
        with open(batch) as f:
            self.assertIn("<f3@test.example>", f.read())


# --- Access files, and a peer that feeds us ------------------------------------------------

PEER = "127.0.0.3"      # stands for news.peer.example
STRANGER = "127.0.0.4"  # meets only the default line


def fed_article(msgid):
    return ("Path: news.peer.example!poster\nFrom: poster@peer.example\nNewsgroups: misc.test\n"
            "Subject: fed\nMessage-ID: %s\nDate: 15 Dec 2026 09:00:00 GMT\n\nfed body\n" % msgid)


class Access(ServerTestCase):
    server_files = {
        "active": ACTIVE,
        "nntp_access": file_block("nntp_access").replace("news.peer.example", PEER),
        "user_access": file_block("user_access"),
        "ctrl_access": file_block("ctrl_access"),
        "unpack.py": UNPACK,
    }
    server_env = {"KORVANRNEWSCALL": sys.executable + " unpack.py"}

    def client(self, source):
        c = FromClient(self.server.nntp_port, source)
        self.addCleanup(c.close)
        c.read_welcome()
        return c

    def login(self, c):
        m = re.search(r"`AUTHINFO USER (\S+)` \(381\) and `AUTHINFO PASS (\S+)` \(281\)", readme())
        self.assertEqual(c.cmd("AUTHINFO USER " + m.group(1)), "381 PASS required")
        return c.cmd("AUTHINFO PASS " + m.group(2))

    def test_readers_log_in_with_a_crypt_password(self):
        c = self.client(STRANGER)
        self.assertEqual(c.cmd("GROUP misc.test")[:3], "480")
        self.assertEqual(self.login(c), "281 Authentication accepted")
        self.assertEqual(c.cmd("GROUP misc.test")[:4], "211 ")
        self.assertTrue(post(c, ["From: joe@b.example", "Newsgroups: misc.test",
                                 "Subject: after login"]).startswith("240"))
        # The local line: read and post without a login.
        local = self.client("127.0.0.1")
        self.assertEqual(local.cmd("GROUP misc.test")[:4], "211 ")
        self.assertNotIn("s3cret", self.server.log())

        mkpasswd = re.search(r"`(mkpasswd [^`]*)`", readme()).group(1)
        self.assertIsNotNone(shutil.which("mkpasswd"),
                             "mkpasswd is missing (scripts/test installs it: package whois)")
        out = subprocess.run(mkpasswd.split(), capture_output=True, text=True, timeout=30)
        self.assertRegex(out.stdout, r"^\$6\$")
        path = self.server.path("user_access")
        with open(path, "w") as f:
            f.write("joe " + out.stdout)
        later = time.time() + 2
        os.utime(path, (later, later))
        self.assertEqual(self.login(self.client(STRANGER)), "281 Authentication accepted")

    def test_control_access_by_letters(self):
        s = self.server
        self.assertEqual(s.ctrl("s", user="guest"), "0 Server running")
        self.assertEqual(s.ctrl("g", user="guest"), "1 No permission")
        self.assertEqual(s.ctrl("g", user="news"), "0 OK")

    def test_a_peer_feeds_by_ihave_and_xbatch(self):
        peer = self.client(PEER)
        self.assertEqual(peer.cmd("GROUP misc.test")[:3], "502")   # transfer only
        self.assertEqual(ihave(peer, "<i1@peer.example>", fed_article("<i1@peer.example>")),
                         "235 Thanks.")
        batch = "".join("#! rnews %d\n%s" % (len(a), a)
                        for a in (fed_article("<x%d@peer.example>" % n) for n in (1, 2)))
        self.assertEqual(peer.cmd("XBATCH %d" % len(batch)), "339 Continue to send batch.")
        peer.sock.sendall(batch.encode())
        self.assertEqual(peer.readline(), "239 Thanks.")
        # The incoming queue hands the batch to the unpacker at its next cycle
        # (30 steps, shortened here); it offers the articles back from 127.0.0.1.
        reader = self.client("127.0.0.1")
        self.assertTrue(wait_for(lambda: reader.cmd("STAT <x2@peer.example>")[:3] == "223", 90),
                        self.server.log())
        self.assertEqual(reader.cmd("STAT <x1@peer.example>")[:3], "223")
        self.assertEqual(reader.cmd("STAT <i1@peer.example>")[:3], "223")


if __name__ == "__main__":
    unittest.main()
