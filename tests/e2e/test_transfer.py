"""Articles entering the server end to end: POST read back by number and by
message-id with its completed header, cross-posts with Xref and link stubs,
IHAVE and UWANT with their refusals, posts and transfers while flushed,
moderated groups mailed through a mail command, a cancel by its author, the
search group with the real grep, and nntplib's post() and ihave()."""

import os
import re
import sys
import time
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (ServerTestCase, article_text, fed_article, fetch_article,  # noqa: E402
                     ihave, post)

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nntplib  # noqa: E402

ACTIVE = ("misc.test 0 1 y\n"
          "misc.read 0 1 y\n"
          "misc.cancel 0 1 y\n"
          "local.grep 0 1 y\n"
          "misc.two 0 1 y\n"
          "alt.other 0 1 y\n"
          "comp.mod 0 1 m\n"
          "junk 0 1 y\n"
          "control 0 1 y\n"
          "control.cancel 0 1 y\n")


def peer_article(msgid, groups="misc.test", extra=(), body=("fed body",)):
    """Wire text of an article from the poster at peer.example."""
    return fed_article(msgid, groups, body, "fed", "peer.example!poster", extra)


def headers_of(lines):
    out = {}
    for line in lines:
        if line == "":
            break
        name, _, value = line.partition(": ")
        out[name] = value
    return out


class TransferCase(ServerTestCase):
    server_files = {"active": ACTIVE}

    def spool(self, server, group, number):
        path = server.path("news/" + group.replace(".", "/") + "/" + str(number))
        with open(path, encoding="latin-1") as f:
            return f.read()


class Posting(TransferCase):

    def test_post_and_read_back_by_number_and_message_id(self):
        c = self.connect()
        reply = post(c, article_text([("From", "Joe <joe@mail.example.com>"),
                                      ("Newsgroups", "misc.read"), ("Subject", "hello")],
                                     "first line\n.dotted\n..two\n"))
        self.assertEqual(reply, "240 Article posted successfully.")
        self.assertEqual(c.cmd("GROUP misc.read").split()[0], "211")
        status, by_number = fetch_article(c, 1)
        m = re.match(r"220 1 (<[^>]+>) ", status)
        self.assertIsNotNone(m, status)
        msgid = m.group(1)
        head = headers_of(by_number)
        for name in ("Path", "Date", "Message-ID", "Lines"):
            self.assertIn(name, head)
        self.assertEqual(head["Message-ID"], msgid)
        self.assertEqual(head["Lines"], "3")
        self.assertTrue(head["Path"].endswith("!not-for-mail"), head["Path"])
        self.assertEqual(by_number[-3:], ["first line", ".dotted", "..two"])
        status, by_id = fetch_article(c, msgid)
        self.assertTrue(status.startswith("220 0 " + msgid), status)
        self.assertEqual(by_id, by_number)

    def test_cross_post_has_xref_and_link_stub(self):
        c = self.connect()
        reply = post(c, article_text([("From", "joe@mail.example.com"),
                                      ("Newsgroups", "alt.other,misc.two"),
                                      ("Subject", "both")]))
        self.assertEqual(reply, "240 Article posted successfully.")
        full = self.spool(self.server, "alt.other", 1)
        stub = self.spool(self.server, "misc.two", 1)
        self.assertTrue(full.startswith("Xref: "), full)
        self.assertIn("alt.other:1", full.split("\n")[0])
        self.assertIn("misc.two:1", full.split("\n")[0])
        self.assertTrue(stub.startswith("X-Linked: alt.other:1\n"), stub)
        self.assertNotIn("body line", stub)
        # Through the stub the reader gets the full copy.
        c.cmd("GROUP alt.other")
        direct = fetch_article(c, 1)[1]
        c.cmd("GROUP misc.two")
        status, through = fetch_article(c, 1)
        self.assertTrue(status.startswith("220 1 "), status)
        self.assertEqual(through, direct)

    def test_refused_posts_keep_the_connection_in_step(self):
        c = self.connect()
        cases = [
            ([("From", "joe@mail.example.com"), ("Newsgroups", "misc.test"),
              ("Subject", "a"), ("Subject", "b")], "441 Post failed, duplicate Subject header."),
            ([("From", "joe@mail.example.com"), ("Subject", "no groups")],
             "441 Post failed, missing Newsgroups header."),
            ([("From", "joe@mail.example.com"), ("Newsgroups", "local.grep"),
              ("Subject", "no colon here")], "441 Post failed, search Subject without a colon."),
        ]
        for headers, expected in cases:
            with self.subTest(expected=expected):
                # A body line that would be a command if the rest were not read.
                self.assertEqual(post(c, article_text(headers, "QUIT\n")), expected)
                self.assertTrue(c.cmd("DATE").startswith("111 "))

    def test_cancel_by_author_only(self):
        c = self.connect()
        ids = []
        for subject in ("keep", "drop"):
            post(c, article_text([("From", "Ann <ann@site.example>"),
                                  ("Newsgroups", "misc.cancel"), ("Subject", subject)]))
        c.cmd("GROUP misc.cancel")
        for n in (1, 2):
            status = c.cmd("STAT %d" % n)
            ids.append(status.split()[2])
        keep, drop = ids
        stranger = post(c, article_text([("From", "mallory@evil.example"),
                                         ("Newsgroups", "misc.cancel"),
                                         ("Subject", "cmsg cancel " + keep),
                                         ("Control", "cancel " + keep)]))
        author = post(c, article_text([("From", "ann@site.example"),
                                       ("Newsgroups", "misc.cancel"),
                                       ("Subject", "cmsg cancel " + drop),
                                       ("Control", "cancel " + drop)]))
        self.assertTrue(stranger.startswith("240"), stranger)
        self.assertTrue(author.startswith("240"), author)
        self.assertTrue(c.cmd("STAT " + keep).startswith("223"))
        self.assertTrue(c.cmd("STAT " + drop).startswith("430"))
        self.assertTrue(os.path.exists(self.server.path("news/misc/cancel/1")))
        self.assertFalse(os.path.exists(self.server.path("news/misc/cancel/2")))
        # A cancelled message-id is still known: not offered again.
        self.assertEqual(c.cmd("IHAVE " + drop), "435 Got it.")
        self.assertEqual(c.cmd("UWANT " + drop), "435 Got it.")


class PostRules(TransferCase):
    server_args = ["-F3", "-Q2"]

    def test_follow_up_rule_and_quotation_limit(self):
        c = self.connect()
        three = "misc.test,misc.two,alt.other"
        cases = [
            ([("Newsgroups", three)], "body\n", "441 Post rejected, need 1 or 2 follow-ups."),
            ([("Newsgroups", three), ("Followup-To", "misc.test")], "body\n",
             "240 Article posted successfully."),
            ([("Newsgroups", "misc.test,misc.two")], "body\n", "240 Article posted successfully."),
            ([("Newsgroups", "misc.test")], "> a\n> b\nmine\n", "441 Post rejected, quoted too much."),
            ([("Newsgroups", "misc.test")], "> a\nmine\n", "240 Article posted successfully."),
        ]
        for headers, body, expected in cases:
            with self.subTest(headers=headers, body=body):
                text = article_text([("From", "joe@mail.example.com"), ("Subject", "rules")]
                                    + headers, body)
                self.assertEqual(post(c, text), expected)
        log = self.server.log()
        self.assertIn("Post rejected, 3 crossposts, 0 follow-ups", log)
        self.assertIn("Post rejected, quoted too much", log)


class Transfer(TransferCase):

    def test_ihave_accept_duplicate_refuse_and_uwant(self):
        c = self.connect()
        self.assertEqual(c.cmd("UWANT <t1@peer.example>"), "219 Ok")
        self.assertEqual(ihave(c, "<t1@peer.example>", peer_article("<t1@peer.example>")),
                         "235 Thanks.")
        # Known now: 435 at once, no 335 and nothing read.
        self.assertEqual(c.cmd("IHAVE <t1@peer.example>"), "435 Got it.")
        self.assertEqual(c.cmd("UWANT <t1@peer.example>"), "435 Got it.")
        status, lines = fetch_article(c, "<t1@peer.example>")
        self.assertTrue(status.startswith("220 0 <t1@peer.example>"), status)
        self.assertEqual(headers_of(lines)["Path"], "korvan.test.example!peer.example!poster")
        self.assertEqual(lines[-1], "fed body")

        cases = [
            ("<t2@peer.example>", peer_article("<t2@peer.example>", extra=[("Subject", "x")]),
             "437 Duplicate Subject header, xfer failed."),
            ("<t3@peer.example>", fed_article("<t3@peer.example>", body=["QUIT"],
                                              subject="no groups", path="peer.example!p",
                                              drop=("Newsgroups",)),
             "437 Missing Newsgroups header, xfer failed."),
        ]
        for msgid, text, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(ihave(c, msgid, text), expected)
                self.assertTrue(c.cmd("DATE").startswith("111 "))
                self.assertEqual(c.cmd("UWANT " + msgid), "219 Ok")

    def test_a_peers_xref_is_replaced_without_a_log_line(self):
        # Every article of a peer carries its own Xref: replacing it is
        # routine, traced only under debug letter D. Its Received line is
        # kept, and nothing is said of it.
        for debug, logged in (("o", False), ("oD", True)):
            with self.subTest(debug=debug):
                s = self.make_server(files={"active": ACTIVE}, debug=debug)
                c = self.connect(s)
                msgid = "<xref-%s@peer.example>" % debug
                text = fed_article(msgid, extra=[("Xref", "peer.example misc.test:77"),
                                                 ("Received", "from relay.example by peer.example")])
                self.assertEqual(ihave(c, msgid, text), "235 Thanks.")
                status, lines = fetch_article(c, msgid)
                self.assertNotIn("Xref: peer.example misc.test:77", lines)
                self.assertIn("Received: from relay.example by peer.example", lines)
                self.assertEqual(c.cmd("DATE")[:3], "111")
                found = re.findall(r"<(\d)> Removed Xref: peer.example misc.test:77", s.log())
                self.assertEqual(found, ["7"] if logged else [])
                self.assertNotIn("Removed Received", s.log())

    def test_moderated_group_is_mailed_and_filed_in_junk(self):
        s = self.make_server(files={"active": ACTIVE,
                                    "mailpaths": "comp.* %s@moderators.example\n"},
                             env={"KORVANSMAILCALL": "cat >> mail.out"})
        c = self.connect(s)
        reply = post(c, article_text([("From", "joe@mail.example.com"),
                                      ("Newsgroups", "comp.mod"),
                                      ("Subject", "please approve"),
                                      ("Cc", "other@elsewhere.example")]))
        self.assertEqual(reply, "240 Article posted successfully.")
        with open(s.path("mail.out")) as f:
            mail = f.read()
        self.assertTrue(mail.startswith("To: comp-mod@moderators.example\n"), mail)
        self.assertIn("Subject: please approve\n", mail)
        self.assertNotIn("other@elsewhere.example", mail)
        self.assertFalse(os.path.exists(s.path("news/comp/mod/1")))
        self.assertIn("Subject: please approve", self.spool(s, "junk", 1))

    def test_failing_mail_command_refuses_the_post(self):
        s = self.make_server(files={"active": ACTIVE,
                                    "mailpaths": "comp.* %s@moderators.example\n"},
                             env={"KORVANSMAILCALL": "cat > /dev/null; exit 3"})
        c = self.connect(s)
        reply = post(c, article_text([("From", "joe@mail.example.com"),
                                      ("Newsgroups", "comp.mod"), ("Subject", "s")]))
        self.assertEqual(reply, "441 Can't send article to moderator.")


class Flushed(TransferCase):
    shared = False

    def test_post_refused_and_transfer_queued_while_flushed(self):
        s = self.make_server(files={"active": ACTIVE})
        c = self.connect(s)
        self.assertEqual(s.ctrl("F", "nightly"), "0 OK")
        reply = post(c, article_text([("From", "joe@mail.example.com"),
                                      ("Newsgroups", "misc.test"), ("Subject", "late")],
                                     "QUIT\n"))
        self.assertEqual(reply, "441 Posts currently not accepted. Try later.")
        self.assertEqual(ihave(c, "<q1@peer.example>", peer_article("<q1@peer.example>")),
                         "235 Queued.")
        self.assertTrue(c.cmd("DATE").startswith("111 "))
        self.assertFalse(os.path.exists(s.path("news/misc/test/1")))
        incoming = s.path("spool/incoming")
        names = os.listdir(incoming)
        self.assertEqual(len(names), 1, names)
        with open(os.path.join(incoming, names[0]), encoding="latin-1") as f:
            queued = f.read()
        self.assertTrue(queued.startswith("#! rnews "), queued)
        self.assertIn("Message-ID: <q1@peer.example>", queued)
        self.assertIn("441 Post rejected, server flushed.", s.log())
        # Not stored: once running again the peer may offer it anew.
        self.assertEqual(s.ctrl("h", "nightly"), "0 OK")
        self.assertEqual(c.cmd("UWANT <q1@peer.example>"), "219 Ok")

    def test_transfer_refused_while_flushed_without_queueing(self):
        s = self.make_server(files={"active": ACTIVE}, args=["-xq"])
        c = self.connect(s)
        self.assertEqual(s.ctrl("F", "nightly"), "0 OK")
        self.assertEqual(ihave(c, "<q2@peer.example>", peer_article("<q2@peer.example>")),
                         "436 No articles currently accepted. Try later.")
        self.assertTrue(c.cmd("DATE").startswith("111 "))
        self.assertIn("436 Article rejected, server flushed.", s.log())


GREP_SPOOL = {
    "active": "misc.test 2 1 y\nmisc.deep.down 1 1 y\n" + ACTIVE,
    "news/misc/test/1": "From: a@b.example\nNewsgroups: misc.test\nSubject: s1\n"
                        "Message-ID: <g1@b.example>\n\nthe Needle; touch PWNED here\n",
    "news/misc/test/2": "From: a@b.example\nNewsgroups: misc.test\nSubject: s2\n"
                        "Message-ID: <g2@b.example>\n\nonly a needle here\n",
    "news/misc/deep/down/1": "From: a@b.example\nNewsgroups: misc.deep.down\nSubject: s3\n"
                             "Message-ID: <g3@b.example>\n\nneedle; touch PWNED deep\n",
}
RESULT_DIR = "news/local/grep/com/example/mail/joe"


class Search(TransferCase):
    server_files = GREP_SPOOL

    def wait_hits(self, count, timeout=15.0):
        path = self.server.path(RESULT_DIR)
        deadline = time.monotonic() + timeout
        names = []
        while time.monotonic() < deadline:
            # Article files only: a copy being written has a temporary name.
            names = sorted(n for n in os.listdir(path) if n.isdigit()) if os.path.isdir(path) else []
            if len(names) >= count:
                time.sleep(0.3)
                return sorted(n for n in os.listdir(path) if n.isdigit())
            time.sleep(0.1)
        return names

    def test_search_copies_hits_into_the_posters_group(self):
        c = self.connect()
        reply = post(c, article_text([("From", "Joe <Joe@Mail.Example.COM>"),
                                      ("Newsgroups", "local.grep"),
                                      ("Subject", "misc.*,!misc.deep.*: needle; touch PWNED ")]))
        self.assertEqual(reply, "240 Grep command recognized.")
        self.assertEqual(self.wait_hits(1), ["1"])
        self.assertFalse(os.path.exists(self.server.path("PWNED")))
        with open(self.server.path(RESULT_DIR + "/1"), encoding="latin-1") as f:
            self.assertEqual(f.read(), GREP_SPOOL["news/misc/test/1"])
        # Not stored as an article: no history entry, nothing in local.grep.
        self.assertFalse(os.path.exists(self.server.path("news/local/grep/1")))

        # A second search adds to the same group after the first one's hits;
        # its hit is an article fed in, so it is also known by message-id.
        self.assertEqual(ihave(c, "<g4@b.example>",
                               peer_article("<g4@b.example>", groups="alt.other",
                                            body=["needle; touch PWNED other"])),
                         "235 Thanks.")
        post(c, article_text([("From", "joe@mail.example.com"), ("Newsgroups", "local.grep"),
                              ("Subject", "alt.*:needle")]))
        self.assertEqual(self.wait_hits(2), ["1", "2"])
        self.assertTrue(c.cmd("GROUP local.grep.com.example.mail.joe").startswith("211 "))
        status, lines = fetch_article(c, 2)
        self.assertTrue(status.startswith("220 2 <g4@b.example>"), status)
        self.assertEqual(lines[-1], "needle; touch PWNED other")
        # By message-id the stored article in its own group is found.
        status, _ = fetch_article(c, "<g4@b.example>")
        self.assertTrue(status.startswith("220 0 <g4@b.example>"), status)
        self.assertIn(c.cmd("STAT <g4@b.example>").split()[0], ("223",))


class ReadPatterns(Search):
    """A host whose read patterns leave out alt.*: no posting there, and its
    searches look only into the groups it may read."""
    server_files = dict(GREP_SPOOL, nntp_access="default b p misc.*,local.grep*\n")
    server_files["news/alt/other/1"] = ("From: a@b.example\nNewsgroups: alt.other\n"
                                        "Subject: s4\nMessage-ID: <g4@b.example>\n\n"
                                        "needle; touch PWNED other\n")
    server_files["active"] = server_files["active"].replace("alt.other 0 1 y", "alt.other 1 1 y")

    def setUp(self):
        c = self.connect()
        self.assertEqual(c.cmd("GROUP alt.other"),
                         "502 You're not allowed to read alt.other, sorry.",
                         "the host access file's read patterns are not applied")

    def test_search_copies_hits_into_the_posters_group(self):
        c = self.connect()
        refused = post(c, article_text([("From", "joe@mail.example.com"),
                                        ("Newsgroups", "misc.test,alt.other"),
                                        ("Subject", "out of bounds")]))
        self.assertEqual(refused, "441 Post failed, no permission.")
        self.assertEqual(post(c, article_text([("From", "Joe <joe@mail.example.com>"),
                                               ("Newsgroups", "local.grep"),
                                               ("Subject", ":touch PWNED")])),
                         "240 Grep command recognized.")
        self.assertEqual(self.wait_hits(2), ["1", "2"])
        for n in ("1", "2"):
            with open(self.server.path(RESULT_DIR + "/" + n), encoding="latin-1") as f:
                self.assertIn("Newsgroups: misc.", f.read())


class WithNntplib(TransferCase):

    def test_post_ihave_and_read_back(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            n = nntplib.NNTP("127.0.0.1", self.server.nntp_port, readermode=False, timeout=10)
        try:
            text = (b"From: Lib <lib@client.example>\r\nNewsgroups: misc.test\r\n"
                    b"Subject: from nntplib\r\n\r\n.leading dot\r\nplain\r\n")
            self.assertTrue(n.post(text).startswith("240"))
            fed = peer_article("<lib1@peer.example>", groups="alt.other").encode() + b"\r\n"
            self.assertTrue(n.ihave("<lib1@peer.example>", fed).startswith("235"))
            with self.assertRaises(nntplib.NNTPTemporaryError) as e:
                n.ihave("<lib1@peer.example>", fed)
            self.assertTrue(str(e.exception).startswith("435"))
            _, info = n.article("<lib1@peer.example>")
            self.assertEqual(info.lines[-1], b"fed body")
            n.group("misc.test")
            _, info = n.article(1)
            self.assertEqual(info.lines[-2:], [b".leading dot", b"plain"])
            self.assertIn(b"Subject: from nntplib", info.lines)
        finally:
            n.quit()


if __name__ == "__main__":
    unittest.main()
