"""The README's recipes, run as written: its code blocks are read from the
README itself (ports and host names put in where a test needs its own), so
that a recipe that stops working fails here. The demo's first session, the
install target, a service's environment and its unit (started with the unit's
own command line, stopped by SIGTERM, killed and started again, upgraded), the
control channel's daily letters, group commands and a backup, a batch-file and
a program feed site, the access files with a crypt(3) login, a peer that feeds
by IHAVE and XBATCH, and INN's innxmit and rnews as the README gives them
(skipped where INN is not installed)."""

import os
import pwd
import re
import shlex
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
from harness import (UNPACK, NNTPClient, ServerTestCase, ctrl_request, fed_article,  # noqa: E402
                     file_text, free_port, ihave, korvan_bin, post, posted_text, rnews_batch,
                     stored_lines, wait_for, wire, xbatch)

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
        first, *session = block("telnet 127.0.0.1 " + DEMO_PORT)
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
        # The same session through nc -C, where nc is installed: the lines go
        # out at once, the server answers them in turn.
        nc = re.search(r"# or: (nc .*)$", first).group(1).replace(DEMO_PORT, str(port))
        if shutil.which("nc"):
            out = subprocess.run(shlex.split(nc), input="\n".join(session) + "\n",
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            lines = out.stdout.splitlines()
            for want in ("240 Article posted successfully.", "211 2 1 2 local.test"):
                self.assertIn(want, lines)
            self.assertTrue(lines[-1].startswith("205 "), lines)
        # A newcomer's first minute shows no error: korvan made the sequence
        # file, and the overview format with Xref.
        self.assertNotIn("No such file or directory", read_log())
        self.assertEqual(read_text(os.path.join(demo, "overview.fmt")).splitlines()[-1],
                         "Xref:full")

    def test_an_existing_directory_is_used_as_it_stands(self):
        demo = os.path.join(self.tmp(), "demo")
        os.makedirs(os.path.join(demo, "news", "only", "here"))   # a site under way
        with open(os.path.join(demo, "active"), "w") as f:
            f.write("only.here 0 1 y\n")
        port, log = self.start_demo(demo)
        c = NNTPClient("127.0.0.1", port)
        self.addCleanup(c.close)
        c.read_welcome()
        self.assertEqual(c.cmd("LIST")[:3], "215")
        self.assertEqual(c.read_block(), ["only.here 0 1 y"])
        self.assertEqual(read_text(os.path.join(demo, "active")), "only.here 0 1 y\n")
        # nntplib asks every connection for the overview format, which this
        # directory has no file for, and gets none made, as it holds groups
        # already: the standard format XOVER uses, and no error in the log.
        for _ in range(2):
            self.assertEqual(c.cmd("LIST OVERVIEW.FMT"), "215 Order of fields in overview database.")
            self.assertEqual(c.read_block(), ["Subject:", "From:", "Date:", "Message-ID:",
                                              "References:", "Bytes:", "Lines:"])
        self.assertNotRegex(log(), r"<3>")
        self.assertFalse(os.path.exists(os.path.join(demo, "overview.fmt")))


# --- Install, the service's environment and its unit ----------------------------------


def unit_user(name):
    """The passwd entry korvan runs as in a service test: the unit's user when
    the test runs as root and that user exists, else None (the test's own)."""
    if os.geteuid() != 0:
        return None
    try:
        return pwd.getpwnam(name)
    except KeyError:
        return None


def parse_unit(path):
    """A unit file as {section: [(key, value), ...]}."""
    sections, cur = {}, None
    for line in read_text(path).splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            cur = sections.setdefault(line.strip("[]"), [])
        else:
            key, _, value = line.partition("=")
            cur.append((key, value))
    return sections


def log_regex(text):
    """A log line the README quotes as a pattern: N, M and K stand for
    numbers, "..." for any text."""
    parts = re.split(r"(\.\.\.|\b[NMK]\b)", text)
    return "".join(".*" if p == "..." else r"\d+" if p in ("N", "M", "K") else re.escape(p)
                   for p in parts)


class Install(unittest.TestCase):
    """The README's install line into a prefix of the test's own; the work
    directory as the README makes it, and korvan run from the installed
    binary as a service runs it (as the unit's user when the test is root)."""

    def build_dir(self):
        d = os.environ.get("KORVAN_BUILD_DIR") or os.path.dirname(korvan_bin())
        if not os.path.exists(os.path.join(d, "CMakeCache.txt")):
            raise unittest.SkipTest("no build directory")
        return d

    def install(self, prefix=None):
        """Runs the README's install line with --prefix: the prefix."""
        if prefix is None:
            prefix = tempfile.mkdtemp(prefix="korvan-prefix-")
            self.addCleanup(shutil.rmtree, prefix, True)
            os.chmod(prefix, 0o755)          # the service's user reaches the binary
        lines = block("cmake -S . -B build-rel")
        self.assertIn("-DCMAKE_BUILD_TYPE=Release", lines[0])
        install, _ = split_comment(lines[1])
        self.assertEqual(install, "sudo cmake --install build-rel")
        argv = install.split()[1:]
        argv[argv.index("build-rel")] = self.build_dir()
        out = subprocess.run(argv + ["--prefix", prefix], capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return prefix

    def work_dir(self, prefix, user):
        """The work directory: made by the README's line for the service's
        user, or by the test itself when it is not root."""
        work = os.path.join(prefix, "work")
        argv = shlex.split(block("sudo install -d")[0])[1:]
        self.assertEqual(argv[-1], "/var/lib/korvan")
        if user is None:
            os.makedirs(work)
            return work
        argv[-1] = work
        out = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(os.stat(work).st_uid, user.pw_uid)
        return work

    def start(self, argv, env, cwd, user, log_path):
        """Starts korvan and waits until it is up: (process, log reader)."""
        log = open(log_path, "wb")
        self.addCleanup(log.close)
        as_user = {} if user is None else {"user": user.pw_uid, "group": user.pw_gid,
                                           "extra_groups": []}
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log, **as_user)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        read_log = lambda: read_text(log_path)  # noqa: E731
        self.addCleanup(lambda: self.assertNotRegex(read_log(),
                                                    r"ERROR: \w+Sanitizer|runtime error:"))
        self.assertTrue(wait_for(lambda: re.search(r"(?i)up and running", read_log())
                                 or proc.poll() is not None, 30), read_log())
        self.assertIsNone(proc.poll(), read_log())
        return proc, read_log

    def test_install_puts_korvan_and_its_unit(self):
        prefix = self.install()
        found = sorted(os.path.relpath(os.path.join(d, f), prefix)
                       for d, _, files in os.walk(prefix) for f in files)
        self.assertEqual(found, ["lib/systemd/system/korvan.service", "sbin/korvan"])
        binary = os.path.join(prefix, "sbin", "korvan")
        # "korvan -h" lists the options (and makes no pid file).
        argv = re.search(r"`(korvan -h)`", readme()).group(1).split()
        out = subprocess.run([binary] + argv[1:], cwd=prefix, capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(out.returncode, 1)
        self.assertIn("usage: korvan [options]\n", out.stderr)
        self.assertIn("  -x<flags>         exclusion flags\n", out.stderr)
        self.assertFalse(os.path.exists(os.path.join(prefix, "korvan.pid")))
        # The README shows the unit as installed into /usr/local.
        unit = os.path.join(prefix, "lib", "systemd", "system", "korvan.service")
        shown = "\n".join(block("# korvan as a system service")) + "\n"
        self.assertEqual(read_text(unit).replace(prefix + "/", "/usr/local/"), shown)
        if shutil.which("systemd-analyze"):
            out = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual((out.returncode, out.stdout + out.stderr), (0, ""))

    def test_the_service_environment_serves_and_sigterm_ends_with_0(self):
        prefix = self.install()
        user = unit_user("news")
        work = self.work_dir(prefix, user)
        env = {k: v for k, v in os.environ.items() if not k.startswith("KORVAN")}
        port = free_port()
        for line in block("KORVANWORKDIR="):
            name, _, value = split_comment(line)[0].partition("=")
            env[name] = {"KORVANWORKDIR": work, "KORVANNEWSPORT": str(port),
                         "KORVANCONTROLPORT": str(port)}.get(name, value)
        self.assertEqual(env["KORVANHOSTNAME"], "news.example.org")
        proc, read_log = self.start([os.path.join(prefix, "sbin", "korvan")], env, work, user,
                                    os.path.join(prefix, "stderr.log"))
        self.assertIn("Up and running", read_log())
        # What the first start made in an empty work directory.
        with open(os.path.join(work, "active")) as f:
            active = f.read().splitlines()
        self.assertIn("control 0 1 n", active)
        self.assertIn("junk 0 1 n", active)
        for name in ("history.pag", "history.idx", "newsfeeds.default", "korvan.pid", "SEQF",
                     "overview.fmt"):
            self.assertTrue(os.path.exists(os.path.join(work, name)), name)
        out = run_sh("ctl s", cwd=work, ctrl_port=port)
        self.assertEqual(out.stdout, "0 Server running\n")
        with NNTPClient("127.0.0.1", port) as c:
            self.assertTrue(c.read_welcome().startswith("200 "))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)
        # Standard error says nothing of a stop asked for (no -do here).
        self.assertEqual(read_log().split("Up and running...\n")[1], "")
        self.assertFalse(os.path.exists(os.path.join(work, "korvan.pid")))

    def test_the_unit_runs_korvan_through_a_kill_an_upgrade_and_a_stop(self):
        prefix = self.install()
        unit = parse_unit(os.path.join(prefix, "lib", "systemd", "system", "korvan.service"))
        service = dict(unit["Service"])
        self.assertEqual(service["KillSignal"], "SIGTERM")
        self.assertEqual(service["Restart"], "on-failure")
        self.assertEqual(unit["Install"], [("WantedBy", "multi-user.target")])
        argv = shlex.split(service["ExecStart"])
        self.assertEqual(argv, [os.path.join(prefix, "sbin", "korvan"), "-do"])
        user = unit_user(service["User"])
        work = self.work_dir(prefix, user)
        # The unit's environment, with a work directory and ports of the test's own.
        self.assertEqual(service["WorkingDirectory"], "/var/lib/korvan")
        port = free_port()
        own = {"KORVANWORKDIR": work, "KORVANNEWSPORT": str(port),
               "KORVANCONTROLPORT": str(port)}
        env = {k: v for k, v in os.environ.items() if not k.startswith("KORVAN")}
        for key, value in unit["Service"]:
            if key == "Environment":
                name, _, value = value.partition("=")
                env[name] = own.get(name, value)
        self.assertEqual(env["KORVANWORKDIR"], work)
        logs = iter(os.path.join(prefix, "run%d.log" % n) for n in range(1, 10))
        # A start that fails (its port taken) says why and ends with a status
        # that the unit does not start again; an abort (ctl x, 3) it does.
        prevent = service["RestartPreventExitStatus"].split()
        self.assertNotIn("3", prevent)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("0.0.0.0", port))
            taken.listen(1)
            log_path = next(logs)
            with open(log_path, "wb") as log:
                as_user = {} if user is None else {"user": user.pw_uid, "group": user.pw_gid,
                                                   "extra_groups": []}
                failed = subprocess.run(argv, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=log, timeout=60, **as_user)
        self.assertIn(str(failed.returncode), prevent, read_text(log_path))
        self.assertRegex(read_text(log_path), r"NNTP port \d+ cannot be bound")
        self.assertNotIn("up and running", read_text(log_path))
        self.assertFalse(os.path.exists(os.path.join(work, "korvan.pid")))
        proc, read_log = self.start(argv, env, work, user, next(logs))
        self.assertIn("No posting to the world", read_log())
        # A group, written out by a checkpoint, as the Groups section does.
        self.assertEqual(ctrl_request(port, "news\x01k\x01misc.test\x01y\x01news"), "0 OK")
        self.assertEqual(ctrl_request(port, "news\x01g"), "0 OK")
        msgid = "<unit@test.example>"
        with NNTPClient("127.0.0.1", port) as c:
            c.read_welcome()
            text = posted_text(["From: a@b.example", "Newsgroups: misc.test", "Subject: unit",
                                "Message-ID: " + msgid])
            self.assertTrue(post(c, text).startswith("240"))

        def served():
            with NNTPClient("127.0.0.1", port) as c:
                c.read_welcome()
                return c.cmd("STAT " + msgid)[:3] == "223"

        # Killed outright: the next start mends and says what it did.
        proc.kill()
        proc.wait(timeout=30)
        self.assertTrue(os.path.exists(os.path.join(work, "korvan.pid")))
        proc, read_log = self.start(argv, env, work, user, next(logs))
        quoted = [" ".join(q.split()) for q in
                  re.findall(r'"(Previous run[^"]*|Active table checked[^"]*)"', readme())]
        self.assertEqual(len(quoted), 2, quoted)
        for text in quoted:
            self.assertRegex(read_log(), log_regex(text))
        self.assertTrue(served())

        # The upgrade: a shut-down in order, the install again, a start.
        q = re.search(r"`(ctl q upgrade)`", readme()).group(1)
        sender = subprocess.Popen(["bash", "-c", CTL + "\n" + q], cwd=work,
                                  env=dict(os.environ, KORVANCONTROLPORT=str(port)),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: sender.poll() is None and (sender.kill(), sender.wait()))
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertIn("Server going down, upgrade", read_log())
        self.install(prefix)
        proc, read_log = self.start(argv, env, work, user, next(logs))
        self.assertNotIn("Previous run", read_log())
        self.assertTrue(served())

        # systemctl stop: SIGTERM, the stores saved, a normal end.
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)
        stopped = [" ".join(q.split()) for q in
                   re.findall(r'"(Server going\s+down, stopped by SIGTERM|Korvan stopped after N'
                              r' seconds)"', readme())]
        self.assertEqual(len(stopped), 2, stopped)
        self.assertRegex(read_log(), "<5> %s\n(.*\n)*.*<5> %s\n$" % tuple(map(log_regex, stopped)))
        self.assertFalse(os.path.exists(os.path.join(work, "korvan.pid")))
        self.assertIn("misc.test 1 1 y\n", read_text(os.path.join(work, "active")))
        self.assertIn(msgid, read_text(os.path.join(work, "history.pag")))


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

    def test_command_files_run_with_ctl(self):
        s = self.make_server(files=dict(self.server_files, **{
            "active": self.server_files["active"] + "comp.old 0 1 y\n"}))
        lines = block("korvctl -u")
        for name, verb in (("newgroup.cmd", "newgroup"), ("rmgroup.cmd", "rmgroup")):
            with open(s.path(name), "w") as f:
                f.write("".join(line + "\n" for line in lines if (" %s " % verb) in line))
        loop = block("while read -r _ _ verb group mode who")
        script = "\n".join(split_comment(line)[0] if line.startswith("done") else line
                           for line in loop)
        for name in ("newgroup.cmd", "rmgroup.cmd"):
            out = run_sh(script.replace("newgroup.cmd", name), s.dir, s.ctrl_port)
            self.assertEqual(out.returncode, 0, out.stderr)
        with s.nntp() as c:
            c.read_welcome()
            self.assertTrue(c.cmd("LIST ACTIVE comp.*").startswith("215 "))
            self.assertEqual(sorted(line.split()[0] + " " + line.split()[3]
                                    for line in c.read_block()),
                             ["comp.mod m", "comp.new y"])
        self.assertIn("joe@example.org added comp.new with status y", s.log())

    def test_daily_letters_and_an_orderly_shutdown(self):
        s = self.make_server(files=self.server_files)
        lines = block("ctl s")
        self.assertTrue(lines[-1].startswith("ctl q "))
        with s.nntp() as c:
            c.read_welcome()
            text = posted_text(["From: a@b.example", "Newsgroups: misc.test", "Subject: before"])
            self.assertTrue(post(c, text).startswith("240"))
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


    def test_a_backup_taken_under_a_pause_is_restored_by_the_recipe(self):
        # korvan runs as news, as a service does, where the test may have it so.
        news = unit_user("news")
        s = self.make_server(files=self.server_files,
                             user=(news.pw_uid, {}) if news else None)

        def post_one(msgid):
            with s.nntp() as c:
                c.read_welcome()
                text = posted_text(["From: a@b.example", "Newsgroups: misc.test",
                                    "Subject: kept", "Message-ID: " + msgid])
                self.assertTrue(post(c, text).startswith("240"))

        msgid = "<backup@test.example>"
        post_one(msgid)
        # The harness's log lies in the work directory: once the connection's
        # summary is written, nothing more is logged before the pause.
        s.wait_for_log(r"times user", timeout=30)
        backup = os.path.join(tempfile.mkdtemp(prefix="korvan-backup-"), "korvan.tar.gz")
        self.addCleanup(shutil.rmtree, os.path.dirname(backup), True)
        lines = block("ctl m backup")
        self.assertTrue(lines[1].startswith("tar -C /var/lib/korvan "), lines)
        self.run_lines(s, [line.replace("/var/lib/korvan", s.dir)
                           .replace("/root/korvan-backup.tar.gz", backup) for line in lines])
        self.assertEqual(s.ctrl("s"), "0 Server running")
        names = subprocess.run(["tar", "-tzf", backup], capture_output=True, text=True,
                               timeout=60).stdout.split()
        for name in ("./active", "./history.pag", "./history.idx", "./news/misc/test/1"):
            self.assertIn(name, names)
        self.assertNotIn("./korvan.pid", names)
        later = "<after-backup@test.example>"
        post_one(later)

        # The restore, line by line: the stop and the start as the unit's
        # (SIGTERM; the harness's start as the same user), the rest as written.
        stop, *steps, start = block("systemctl stop korvan")
        self.assertEqual(split_comment(stop)[0], "systemctl stop korvan")
        self.assertEqual(start, "systemctl start korvan")
        s.signal(signal.SIGTERM)
        self.assertEqual(s.wait_exit(30), 0)
        aside = s.dir + ".before-restore"
        self.addCleanup(shutil.rmtree, aside, True)
        for line in steps:
            cmd = split_comment(line)[0].replace("/var/lib/korvan", s.dir)
            cmd = cmd.replace("/root/korvan-backup.tar.gz", backup)
            if not news:
                cmd = cmd.replace("-o news -g news ", "")
            out = run_sh(cmd, cwd="/")
            self.assertEqual(out.returncode, 0, cmd + "\n" + out.stderr)
        self.assertTrue(os.path.exists(os.path.join(aside, "news/misc/test/2")))
        s.restart()
        # A clean run of the copy: what the backup held is served, what came
        # later is gone with the directory put aside.
        self.assertNotIn("Previous run", s.log())
        with s.nntp() as c:
            c.read_welcome()
            self.assertEqual(c.cmd("GROUP misc.test"), "211 1 1 1 misc.test")
            self.assertEqual(c.cmd("STAT " + msgid)[:3], "223")
            self.assertEqual(c.cmd("STAT " + later)[:3], "430")


# --- Feeding a peer -------------------------------------------------------------------


class Feeding(ServerTestCase):
    server_files = {"active": ACTIVE, "newsfeeds": "\n".join(block("ME:")) + "\n"}

    def test_batch_file_and_program_sites(self):
        s = self.server
        c = self.connect()
        for msgid, group in (("<f1@test.example>", "misc.test"),
                             ("<f2@test.example>", "local.test")):
            text = posted_text(["From: a@b.example", "Newsgroups: " + group, "Subject: feed",
                                "Message-ID: " + msgid])
            self.assertTrue(post(c, text).startswith("240"))
        # An article that came from the peer, its Path name being the one
        # after the site's slash, is not offered back to it.
        name, _, path_name = block("ME:")[1].split(":")[0].partition("/")
        self.assertEqual((name, path_name), ("news.peer.example", "inn-anchor.localdomain"))
        fed = peer_article("<from-peer@test.example>", path_name)
        self.assertEqual(ihave(c, "<from-peer@test.example>", fed), "235 Thanks.")
        flush, sender = block("ctl f news.peer.example")
        out = run_sh(flush, s.dir, s.ctrl_port)
        self.assertEqual(out.stdout, "0 OK\n")
        # The sender's command names the file that the flush made.
        self.assertTrue(sender.startswith(
            "sudo -u news /usr/lib/news/bin/innxmit news.peer.example "))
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
        self.assertEqual(s.ctrl("f", "archive"), "0 OK")     # waits for the program's runs
        with open(archive) as f:
            text = f.read()
        self.assertIn("<f2@test.example>", text)
        self.assertNotIn("<f1@test.example>", text)

        # While the batch is still there, a flush says it was put off.
        text = posted_text(["From: a@b.example", "Newsgroups: misc.test", "Subject: feed",
                            "Message-ID: <f3@test.example>"])
        self.assertTrue(post(c, text).startswith("240"))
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
                    self.assertEqual(ihave(p, msgid, wire(stored_lines(f.read()))), "235 Thanks.")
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


def peer_article(msgid, path_name="news.peer.example"):
    """Wire text of an article that came through the host path_name."""
    return fed_article(msgid, subject="fed", path=path_name + "!poster")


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
        text = posted_text(["From: joe@b.example", "Newsgroups: misc.test",
                            "Subject: after login"])
        self.assertTrue(post(c, text).startswith("240"))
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
        # The file left to korvan's user alone, as the README says, where
        # that user exists and the test may hand the file over.
        cmd = re.search(r"`(chown news: user_access && chmod 600 user_access)`", readme())
        if unit_user("news"):
            out = run_sh(cmd.group(1), cwd=self.server.dir)
            self.assertEqual(out.returncode, 0, out.stderr)
            st = os.stat(self.server.path("user_access"))
            self.assertEqual((st.st_uid, st.st_mode & 0o777), (pwd.getpwnam("news").pw_uid, 0o600))

    def test_control_access_by_letters(self):
        s = self.server
        self.assertEqual(s.ctrl("s", user="guest"), "0 Server running")
        self.assertEqual(s.ctrl("g", user="guest"), "1 No permission")
        self.assertEqual(s.ctrl("g", user="news"), "0 OK")

    def test_a_peer_feeds_by_ihave_and_xbatch(self):
        peer = self.client(PEER)
        self.assertEqual(peer.cmd("GROUP misc.test")[:3], "502")   # transfer only
        self.assertEqual(ihave(peer, "<i1@peer.example>", peer_article("<i1@peer.example>")),
                         "235 Thanks.")
        batch = rnews_batch(peer_article("<x%d@peer.example>" % n) for n in (1, 2))
        self.assertEqual(xbatch(peer, batch), "239 Thanks.")
        # The incoming queue hands the batch to the unpacker at its next cycle
        # (30 steps, shortened here); it offers the articles back from 127.0.0.1.
        reader = self.client("127.0.0.1")
        self.assertTrue(wait_for(lambda: reader.cmd("STAT <x2@peer.example>")[:3] == "223", 90),
                        self.server.log())
        self.assertEqual(reader.cmd("STAT <x1@peer.example>")[:3], "223")
        self.assertEqual(reader.cmd("STAT <i1@peer.example>")[:3], "223")


# --- INN's programs as the README gives them ---------------------------------------

INN_BIN = "/usr/lib/news/bin"


def inn_article(msgid):
    """Wire text of an article that INN's host sends."""
    return peer_article(msgid, "inn-anchor.localdomain")


class InnPrograms(ServerTestCase):
    """INN's innxmit and rnews run by the README's lines against korvan, the
    peer's host and ports put in. Skipped unless INN's programs are installed
    (Debian's inn2, which nothing here installs): INN's innd, batcher and
    innxbatch (which only connects to port 119) are not run."""

    shared = False

    def setUp(self):
        for name in ("innxmit", "rnews"):
            if not os.access(os.path.join(INN_BIN, name), os.X_OK):
                self.skipTest("INN's %s is not installed (Debian package inn2)" % name)
        if not os.path.exists("/etc/news/inn.conf"):
            self.skipTest("no /etc/news/inn.conf")
        # INN's programs want a domain, which a host name without one lacks:
        # a copy of the machine's inn.conf with one, named by INNCONF.
        d = tempfile.mkdtemp(prefix="korvan-inn-")
        self.addCleanup(shutil.rmtree, d, True)
        os.chmod(d, 0o755)
        self.innconf = os.path.join(d, "inn.conf")
        text = re.sub(r"(?m)^#?\s*domain:.*\n", "", read_text("/etc/news/inn.conf"))
        with open(self.innconf, "w") as f:
            f.write(text + "domain: example.org\n")
        os.chmod(self.innconf, 0o644)
        self.tmp = d

    def inn_env(self):
        return dict(os.environ, INNCONF=self.innconf)

    def test_innxmit_sends_by_ihave_both_ways(self):
        # From INN to korvan: a batch file of article files and Message-IDs.
        s = self.make_server(files={"active": ACTIVE})
        lines = block(INN_BIN + "/ctlinnd flush news.example.org")
        argv = shlex.split(lines[1])
        self.assertEqual(argv, [INN_BIN + "/innxmit", "-s", "news.example.org",
                                "news.example.org"])
        batch = os.path.join(self.tmp, "news.example.org")
        with open(batch, "w") as b:
            for n in (1, 2):
                path = os.path.join(self.tmp, "art%d" % n)
                with open(path, "w") as f:
                    f.write(file_text(inn_article("<inn%d@peer.example>" % n)))
                b.write("%s <inn%d@peer.example>\n" % (path, n))
        argv[-2:] = ["-P", str(s.nntp_port), "127.0.0.1", batch]
        out = subprocess.run(argv, env=self.inn_env(), capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertNotIn("MODE STREAM", out.stdout + out.stderr)   # -s
        self.assertFalse(os.path.exists(batch))                   # all went
        with s.nntp() as c:
            c.read_welcome()
            for n in (1, 2):
                self.assertEqual(c.cmd("STAT <inn%d@peer.example>" % n)[:3], "223")

        # From korvan to the peer: the file that ctl f made, by the README's
        # line (its user and host aside); this peer is a korvan too.
        s = self.make_server(files={"active": ACTIVE, "newsfeeds": "\n".join(block("ME:")) + "\n"})
        with s.nntp() as c:
            c.read_welcome()
            text = posted_text(["From: a@b.example", "Newsgroups: misc.test", "Subject: out",
                                "Message-ID: <out@test.example>"])
            self.assertTrue(post(c, text).startswith("240"))
        flush, sender = block("ctl f news.peer.example")
        self.assertEqual(run_sh(flush, s.dir, s.ctrl_port).stdout, "0 OK\n")
        argv = shlex.split(sender)[3:]
        self.assertEqual(argv[0], INN_BIN + "/innxmit")
        peer = self.make_server(files={"active": ACTIVE},
                                env={"KORVANHOSTNAME": "news.peer.example"})
        argv[1:] = ["-P", str(peer.nntp_port), "127.0.0.1",
                    argv[2].replace("/var/lib/korvan", s.dir)]
        out = subprocess.run(argv, env=self.inn_env(), capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertFalse(os.path.exists(argv[-1]))
        with peer.nntp() as c:
            c.read_welcome()
            self.assertEqual(c.cmd("STAT <out@test.example>")[:3], "223")

    def unpacking_server(self, port=None):
        """A server whose unpacker is the README's rnews line, sending to port
        (its own NNTP port when None)."""
        cmd, _ = split_comment(block("KORVANRNEWSCALL=")[0])
        name, _, value = cmd.partition("=")
        s = self.make_server(files={"active": ACTIVE}, start=False)
        s.env["INNCONF"] = self.innconf
        s.env[name] = shlex.split(value)[0] + " -P %d" % (port or s.nntp_port)
        s.start()
        return s

    def xbatch(self, s, msgids):
        with s.nntp() as c:
            c.read_welcome()
            self.assertEqual(xbatch(c, rnews_batch(map(inn_article, msgids))), "239 Thanks.")

    def test_rnews_unpacks_batches_and_a_failed_one_stays(self):
        s = self.unpacking_server()
        self.xbatch(s, ["<x1@peer.example>", "<x2@peer.example>"])
        reader = self.connect(s)
        # The incoming queue's cycle (30 steps, shortened here).
        self.assertTrue(wait_for(lambda: reader.cmd("STAT <x2@peer.example>")[:3] == "223", 90),
                        s.log())
        self.assertEqual(reader.cmd("STAT <x1@peer.example>")[:3], "223")
        # The batch goes once rnews has ended, a moment after its last offer.
        self.assertTrue(wait_for(lambda: not os.path.exists(s.path("spool/respool")), 30), s.log())

        # rnews that cannot reach the server: -N makes it fail, so the batch
        # stays and the log has the status and the command alone.
        s = self.unpacking_server(port=free_port())
        self.xbatch(s, ["<x3@peer.example>"])
        log = s.wait_for_log(r"<3> Error \d+: .*rnews .*respool", timeout=90)
        self.assertTrue(os.path.exists(s.path("spool/respool")))
        self.assertIn("<x3@peer.example>", read_text(s.path("spool/respool")))
        after = log[log.index("Respooling"):].splitlines()[1:]
        self.assertEqual(len(after), 1, after)


if __name__ == "__main__":
    unittest.main()
