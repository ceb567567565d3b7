"""Shared end-to-end harness: starts the real korvan binary (KORVAN_BIN) in a
fresh work directory on free loopback ports, captures its log (standard error)
in a file, and offers a small NNTP client, a control-channel client and a
file rewrite that readers see as a new file.
Every server is stopped and its directory removed, also when a test fails.

It holds the one copy of the protocol helpers the test files share: article
texts (wire, posted_text, article_text, fed_article), the commands that carry
them (post, ihave, xbatch with rnews_batch, fetch_article) and the batch
unpacker UNPACK that a server may run.

The server's fixed waits (the host linger, the shut-down command, the incoming
queue's cycle) run with a step of TEST_TICK_MS instead of a second, unless a
server is made with real_delays=True; a few tests do so to check them at their
real length."""

import os
import re
import resource
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

HOSTNAME = "korvan.test.example"
START_TIMEOUT = 30.0
# Long enough that the shut-down command's fallback (15 steps after the main
# thread was told) never overtakes an orderly shutdown on a loaded machine.
TEST_TICK_MS = 200


def reachable_by_others(path):
    """Whether a user of no group of the owner's may run the file at path:
    every directory above it searchable, the file executable by others."""
    path = os.path.realpath(path)
    if not os.stat(path).st_mode & stat.S_IXOTH:
        return False
    parent = os.path.dirname(path)
    while True:
        if not os.stat(parent).st_mode & stat.S_IXOTH:
            return False
        if parent == os.path.dirname(parent):
            return True
        parent = os.path.dirname(parent)


def korvan_bin():
    path = os.environ.get("KORVAN_BIN")
    if not path:
        raise unittest.SkipTest("KORVAN_BIN is not set")
    return path


def free_port(kind=socket.SOCK_STREAM):
    """A port that is free for both TCP and UDP on loopback right now."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        other = socket.SOCK_DGRAM if kind == socket.SOCK_STREAM else socket.SOCK_STREAM
        try:
            with socket.socket(socket.AF_INET, other) as s:
                s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port")


class Server:
    """One korvan process in its own work directory.

    files: {relative path: text} written into the work directory first.
    env: extra environment variables; args: extra command-line options.
    real_delays: the fixed waits at their real length (else shortened).
    user: (uid, {resource: limit}) runs korvan as that user (root only; the
    work directory becomes the user's) under those soft and hard limits.
    limits: {resource: limit}, soft and hard, for korvan run as the test's
    own user (lowering a limit needs no right).
    """

    def __init__(self, files=None, env=None, args=None, debug="o", real_delays=False,
                 user=None, limits=None):
        self.dir = tempfile.mkdtemp(prefix="korvan-e2e-")
        self.nntp_port = free_port(socket.SOCK_STREAM)
        self.ctrl_port = free_port(socket.SOCK_DGRAM)
        self.log_path = os.path.join(self.dir, "stderr.log")
        self.proc = None
        self.files = files or {}
        for name, text in self.files.items():
            path = os.path.join(self.dir, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("KORVAN")
                    and k not in ("HOSTNAME", "NNTPSERVER", "TMP")}
        self.env.update({
            "KORVANWORKDIR": self.dir,
            "KORVANHOSTNAME": HOSTNAME,
            "KORVANNEWSPORT": str(self.nntp_port),
            "KORVANCONTROLPORT": str(self.ctrl_port),
        })
        if not real_delays:
            self.env["KORVAN_TEST_ONLY_TICK_MS"] = str(TEST_TICK_MS)
        self.env.update(env or {})
        self.args = (["-d" + debug] if debug else []) + list(args or [])
        self.preexec = None
        if limits:
            def lower_limits():
                for which, limit in limits.items():
                    resource.setrlimit(which, (limit, limit))
            self.preexec = lower_limits
        self.binary = korvan_bin()
        if user is not None:
            uid, limits = user
            # A user that cannot reach the build tree (a checkout in a private
            # directory) runs a copy of the binary in its own directory.
            if not reachable_by_others(self.binary):
                self.binary = os.path.join(self.dir, "bin", "korvan")
                os.makedirs(os.path.dirname(self.binary))
                shutil.copy2(korvan_bin(), self.binary)
            for top, dirs, names in os.walk(self.dir):
                for name in [top] + [os.path.join(top, n) for n in dirs + names]:
                    os.chown(name, uid, uid)

            def become_user():
                for which, limit in limits.items():
                    resource.setrlimit(which, (limit, limit))
                os.setgroups([])
                os.setgid(uid)
                os.setuid(uid)
            self.preexec = become_user

    # --- Running -------------------------------------------------------------

    def start(self, wait=True):
        # A port found free can be taken by a parallel test before korvan binds
        # it: then start again on other ports.
        for attempt in range(5):
            self._log = open(self.log_path, "wb")
            self.started = time.monotonic()
            self.proc = subprocess.Popen([self.binary] + self.args, cwd=self.dir, env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=self._log,
                                         stderr=self._log, preexec_fn=self.preexec)
            if not wait:
                return self
            try:
                self.wait_for_log(r"up and running", timeout=START_TIMEOUT, flags=re.I)
                return self
            except AssertionError:
                if attempt == 4 or not re.search(r"Address already in use|cannot be bound",
                                                 self.log()):
                    raise
            self.proc.wait(timeout=30)
            self._log.close()
            self.nntp_port = free_port(socket.SOCK_STREAM)
            self.ctrl_port = free_port(socket.SOCK_DGRAM)
            self.env["KORVANNEWSPORT"] = str(self.nntp_port)
            self.env["KORVANCONTROLPORT"] = str(self.ctrl_port)
        return self

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def wait_for_log(self, pattern, timeout=10.0, flags=0):
        """Waits until the log matches pattern; fails when the process ends first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.log()
            if re.search(pattern, text, flags):
                return text
            if self.proc is not None and self.proc.poll() is not None:
                text = self.log()
                if re.search(pattern, text, flags):
                    return text
                raise AssertionError("korvan ended (%s) before %r; log:\n%s"
                                     % (self.proc.returncode, pattern, text))
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %r; log:\n%s" % (pattern, self.log()))

    def wait_exit(self, timeout=30.0):
        return self.proc.wait(timeout=timeout)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        """Ends the process (if it still runs) and removes the work directory."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if getattr(self, "_log", None):
            self._log.close()
        # A sanitizer's report fails the test that ran this server, even when
        # no later request tripped over the fault.
        text = self.log()
        shutil.rmtree(self.dir, ignore_errors=True)
        found = re.search(r"ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:", text)
        if found:
            raise AssertionError("sanitizer report in korvan's log:\n" +
                                 text[max(0, found.start() - 200):found.start() + 4000])

    def path(self, name):
        return os.path.join(self.dir, name)

    def restart(self):
        """Starts the server again in its directory and on its ports. One that
        still runs is killed first (SIGKILL, as a crash would end it), so that
        the next never meets it."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self._log.close()
        self.proc = None
        self.start()

    # --- Clients ---------------------------------------------------------------

    def article_files(self, group):
        """The article files of a group's spool directory (all-digit names,
        in number order): what the group holds on disk, its index and
        overview files left out."""
        path = self.path("news/" + group.replace(".", "/"))
        names = os.listdir(path) if os.path.isdir(path) else []
        return sorted((n for n in names if n.isdigit()), key=int)

    def nntp(self, timeout=10.0):
        return NNTPClient("127.0.0.1", self.nntp_port, timeout)

    def ctrl(self, letter, *args, user="news", timeout=30.0):
        """One control request; the reply text, or None when none came."""
        return ctrl_request(self.ctrl_port, "\x01".join([user, letter] + list(args)),
                            timeout)


def ctrl_request(port, text, timeout=30.0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(text.encode("latin-1"), ("127.0.0.1", port))
        try:
            data, _ = s.recvfrom(65536)
        except socket.timeout:
            return None
        return data.decode("latin-1").rstrip("\0")


def rewrite(path, text):
    """Replaces a file through a rename, so that its readers see a new file."""
    tmp = path + ".new"
    with open(tmp, "wb") as f:
        f.write(text.encode("latin-1"))
    os.replace(tmp, path)


class NNTPClient:
    """A raw NNTP connection: lines out with CR LF, replies and blocks in."""

    def __init__(self, host, port, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.file = self.sock.makefile("rb")
        self.welcome = None

    def readline(self):
        line = self.file.readline()
        if not line:
            return None
        return line.decode("latin-1").rstrip("\r\n")

    def read_welcome(self):
        self.welcome = self.readline()
        return self.welcome

    def send(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")

    def cmd(self, text):
        """Sends one line and returns the reply line."""
        self.send(text)
        return self.readline()

    def read_block(self):
        """The lines of a multi-line response up to its "." line, dots undoubled."""
        lines = []
        while True:
            line = self.readline()
            if line is None:
                raise AssertionError("connection closed inside a block")
            if line == ".":
                return lines
            lines.append(line[1:] if line.startswith("..") else line)

    def read_raw_block(self):
        """The lines of a multi-line response as sent (dots not undoubled), the
        "." line last, each checked to end in exactly one CR LF."""
        lines = []
        while True:
            raw = self.file.readline()
            if not raw:
                raise AssertionError("connection closed inside a block: %r" % lines)
            if not raw.endswith(b"\r\n") or b"\r" in raw[:-2] or b"\n" in raw[:-2]:
                raise AssertionError("bad line end in %r" % raw[:80])
            line = raw[:-2].decode("latin-1")
            lines.append(line)
            if line == ".":
                return lines

    def quiet_for(self, seconds):
        """True when nothing arrives from the server within seconds."""
        ready, _, _ = select.select([self.sock], [], [], seconds)
        return not ready

    def at_eof(self, timeout=5.0):
        """True when the server has closed the connection (nothing more to read)."""
        self.sock.settimeout(timeout)
        try:
            return self.file.readline() == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        try:
            self.file.close()
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --- Articles and the commands that carry them ---------------------------------

DATE = "15 Dec 2026 09:00:00 GMT"
POST_GO_AHEAD = "340 Continue posting. Period on a line by itself to end."
IHAVE_GO_AHEAD = "335 Ok"
XBATCH_GO_AHEAD = "339 Continue to send batch."


def wire(lines):
    """Wire text of an article given as its lines: CR LF between them, a
    leading dot doubled, without the final "." line."""
    return "\r\n".join("." + l if l.startswith(".") else l for l in lines)


def stored_lines(text):
    """The lines of an article as a file holds it (LF or CR LF line ends),
    without their line ends."""
    lines = text.replace("\r\n", "\n").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def file_text(text):
    """An article given as wire text as a file or a batch holds it: dots
    undoubled, each line ended by LF."""
    return "".join((l[1:] if l.startswith("..") else l) + "\n" for l in text.split("\r\n"))


def posted_text(headers, body=("posted body",)):
    """Wire text of a post given as its header lines ("Name: value") and
    its body lines."""
    return wire(list(headers) + [""] + list(body))


def article_text(headers, body="body line\n"):
    """Wire text of an article from its headers ((name, value) pairs in
    order) and its body (text of lines, each ended by LF)."""
    return wire(["%s: %s" % h for h in headers] + [""] + stored_lines(body))


def fed_article(msgid, groups="misc.test", body=("fed body",), subject=None,
                path="peer.example!origin", extra=(), drop=()):
    """Wire text of an article as a peer feeds it (CR LF), without the final
    ".": its poster is the last name of path, at peer.example; extra headers
    follow the usual ones, and the headers named in drop are left out."""
    headers = [("Path", path), ("From", path.split("!")[-1] + "@peer.example"),
               ("Newsgroups", groups), ("Subject", subject or "fed " + msgid),
               ("Message-ID", msgid), ("Date", DATE)] + list(extra)
    return wire(["%s: %s" % h for h in headers if h[0] not in drop] + [""] + list(body))


def post(c, text):
    """Posts wire text (CR LF, dots doubled, without the final "."): the final
    reply, or the first when it is not the go-ahead."""
    reply = c.cmd("POST")
    if reply != POST_GO_AHEAD:
        return reply
    c.send(text + "\r\n.")
    return c.readline()


def ihave(c, msgid, text):
    """Offers wire text by IHAVE: the final reply, or the first when it is not
    the go-ahead."""
    reply = c.cmd("IHAVE " + msgid)
    if reply != IHAVE_GO_AHEAD:
        return reply
    c.send(text + "\r\n.")
    return c.readline()


def rnews_batch(texts):
    """An rnews batch (bytes) of articles given as wire text: each entry its
    "#! rnews" line and the article as a file holds it."""
    entries = []
    for text in texts:
        data = file_text(text).encode("latin-1")
        entries.append(b"#! rnews %d\n" % len(data) + data)
    return b"".join(entries)


def batch_entries(data):
    """The articles of an rnews batch; fails unless it is made of whole entries."""
    entries = []
    while data:
        m = re.match(rb"#! rnews (\d+)\n", data)
        if not m:
            raise AssertionError("no batch line at %r" % data[:80])
        size = int(m.group(1))
        entries.append(data[m.end():m.end() + size])
        if len(entries[-1]) != size:
            raise AssertionError("entry shorter than its batch line says")
        data = data[m.end() + size:]
    return entries


def xbatch(c, data):
    """Sends a batch (bytes) by XBATCH: the final reply, or the first when it
    is not the go-ahead."""
    reply = c.cmd("XBATCH %d" % len(data))
    if reply != XBATCH_GO_AHEAD:
        return reply
    c.sock.sendall(data)
    return c.readline()


def fetch_article(c, which):
    """ARTICLE which (a number or a message-id): the status line and, when it
    is 220, the article's lines (dots undoubled), else None."""
    status = c.cmd("ARTICLE %s" % which)
    return status, c.read_block() if status and status.startswith("220 ") else None


# The batch unpacker a server may run on a queued batch (KORVANRNEWSCALL, its
# input the batch): it offers each article back by IHAVE, as a separate
# client of the same host, and fails unless each is taken. Like every reader
# of a text file it drops a CR before an LF, so an entry with CR LF line
# ends is offered as its lines.
UNPACK = r"""
import os, socket, sys
data = sys.stdin.buffer.read()
s = socket.create_connection(("127.0.0.1", int(os.environ["KORVANNEWSPORT"])), timeout=30)
f = s.makefile("rb")
f.readline()
pos = 0
while pos < len(data):
    nl = data.index(b"\n", pos)
    size = int(data[pos:nl].split()[2])
    art = data[nl + 1:nl + 1 + size]
    pos = nl + 1 + size
    lines = [l[:-1] if l.endswith(b"\r") else l for l in art.split(b"\n")[:-1]]
    msgid = [l.split(b":", 1)[1].strip() for l in lines if l.lower().startswith(b"message-id:")][0]
    s.sendall(b"IHAVE " + msgid + b"\r\n")
    reply = f.readline()
    if reply.startswith(b"335"):
        s.sendall(b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines) + b".\r\n")
        reply = f.readline()
    if not reply.startswith(b"235"):
        sys.exit(1)
s.sendall(b"QUIT\r\n")
f.readline()
"""


def wait_for(pred, timeout=10.0):
    """True once pred() holds, polled until timeout; then pred() itself."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


class ServerTestCase(unittest.TestCase):
    """Starts one server per test class (setUpClass) unless a test makes its own
    with self.make_server(); every server is stopped in the end."""

    server_files = None
    server_env = None
    server_args = None
    real_delays = False
    shared = True

    @classmethod
    def setUpClass(cls):
        cls.server = None
        if cls.shared:
            cls.server = Server(cls.server_files, cls.server_env, cls.server_args,
                                real_delays=cls.real_delays)
            try:
                cls.server.start()
            except Exception:
                cls.server.stop()
                raise

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.stop()

    def make_server(self, files=None, env=None, args=None, start=True, debug="o",
                    real_delays=False, user=None, limits=None):
        s = Server(files, env, args, debug, real_delays, user, limits)
        self.addCleanup(s.stop)
        if start:
            s.start()
        return s

    def connect(self, server=None):
        c = (server or self.server).nntp()
        self.addCleanup(c.close)
        c.read_welcome()
        return c

    def block(self, c, command, status):
        """Sends command: the lines of its multi-line reply, which must start
        with status."""
        reply = c.cmd(command)
        self.assertTrue(reply is not None and reply.startswith(status), "%s: %s" % (command, reply))
        return c.read_block()

    def connect_when_admitted(self, server=None, timeout=30.0):
        """Connects again and again until a client is welcomed with 200 (the
        places of clients that left come free a moment later); the last
        client, welcomed or not once the time is up."""
        deadline = time.monotonic() + timeout
        while True:
            c = self.connect(server)
            if c.welcome.startswith("200 ") or time.monotonic() > deadline:
                return c
            c.close()
            time.sleep(0.05)
