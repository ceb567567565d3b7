"""What the server refuses and how it tells the sender: Message-IDs too long to
store or ask for, IHAVE refusals that a peer must not offer again (437) beside
those that may pass later (436), and the approved copy of a post that was held
for its moderator, which takes the held copy's place."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import HOSTNAME, article_text, fed_article, fetch_article, ihave, post  # noqa: E402
from test_transfer import TransferCase  # noqa: E402

ACTIVE = ("misc.test 0 1 y\n"
          "comp.mod 0 1 m\n"
          "comp.nomod 0 1 m\n"
          "junk 0 1 y\n"
          "control 0 1 y\n"
          "control.cancel 0 1 y\n")


def fed(msgid, groups="misc.test", path="peer.example!poster", extra=(), drop=()):
    """An article as a peer feeds it; headers named in drop are left out."""
    return fed_article(msgid, groups, ["QUIT"], "fed", path, extra, drop)


def long_id(length):
    """A message-id of exactly length characters."""
    tail = "@peer.example>"
    return "<" + "x" * (length - 1 - len(tail)) + tail


class RefusalCase(TransferCase):
    shared = False

    def files(self, server, group):
        return server.article_files(group)


class LongMessageIds(RefusalCase):

    def test_ids_over_250_characters_are_refused_on_every_road(self):
        s = self.make_server(files={"active": ACTIVE})
        c = self.connect(s)
        # 435 at once: no 335, nothing read, the connection stays in step.
        self.assertEqual(c.cmd("IHAVE " + long_id(251)), "435 Message-ID too long.")
        self.assertTrue(c.cmd("DATE").startswith("111 "))
        self.assertEqual(ihave(c, "<short@peer.example>", fed(long_id(251))),
                         "437 Message-ID header too long, xfer failed.")
        self.assertEqual(post(c, article_text([("From", "joe@mail.example.com"),
                                               ("Newsgroups", "misc.test"),
                                               ("Subject", "long"),
                                               ("Message-ID", long_id(4000))])),
                         "441 Post failed, Message-ID header too long.")
        self.assertEqual(self.files(s, "misc.test"), [])
        self.assertEqual(c.cmd("UWANT <short@peer.example>"), "219 Ok")

        # 250 characters still pass, and the article can be asked for.
        fed_id, posted_id = long_id(250), long_id(250).replace("x", "y")
        self.assertEqual(ihave(c, fed_id, fed(fed_id)), "235 Thanks.")
        self.assertEqual(post(c, article_text([("From", "joe@mail.example.com"),
                                               ("Newsgroups", "misc.test"),
                                               ("Subject", "long"),
                                               ("Message-ID", posted_id)])),
                         "240 Article posted successfully.")
        for msgid in (fed_id, posted_id):
            self.assertTrue(c.cmd("STAT " + msgid).startswith("223 0 " + msgid))
        self.assertEqual(self.files(s, "misc.test"), ["1", "2"])


class IhaveCodes(RefusalCase):

    def test_refusals_that_would_recur_get_437_the_others_436(self):
        s = self.make_server(files={
            "active": ACTIVE,
            "newsfeeds": "ME/banned.example:*/!local::\n",
            "mailpaths": "comp.mod mod@moderators.example\n",
        }, env={"KORVANSMAILCALL": "cat > /dev/null; exit 3"})
        c = self.connect(s)
        self.assertEqual(ihave(c, "<stored@peer.example>", fed("<stored@peer.example>")),
                         "235 Thanks.")
        permanent = [
            ("empty header", "\r\nonly a body", "Xfer failed receiving header."),
            ("known header twice", fed("<m>", extra=[("Subject", "again")]),
             "Duplicate Subject header, xfer failed."),
            ("required header missing", fed("<m>", drop=("Path",)),
             "Missing Path header, xfer failed."),
            ("required header empty", fed("<m>", drop=("Date",), extra=[("Date", " ")]),
             "Missing Date header, xfer failed."),
            ("own name in Path", fed("<m>", path="peer.example!%s!poster" % HOSTNAME),
             "Path header holds %s, xfer failed." % HOSTNAME),
            ("excluded name in Path", fed("<m>", path="peer.example!banned.example!poster"),
             "Path header holds banned.example, xfer failed."),
            ("unwanted distribution", fed("<m>", extra=[("Distribution", "local")]),
             "Unwanted distribution in Distribution header, xfer failed."),
            ("control word too long",
             fed("<m>", groups="control", extra=[("Control", "c" * 32)]),
             "Bad control command in Control header, xfer failed."),
            ("cancel without message-id",
             fed("<m>", groups="control", extra=[("Control", "cancel stored")]),
             "Bad control command in Control header, xfer failed."),
            ("Message-ID without <", fed("m@peer.example>"), "Bad Message-ID header, xfer failed."),
            ("Message-ID with a blank", fed("<m @peer.example>"),
             "Bad Message-ID header, xfer failed."),
            ("Message-ID without @", fed("<m.peer.example>"), "Bad Message-ID header, xfer failed."),
            ("Message-ID too long", fed(long_id(251)), "Message-ID header too long, xfer failed."),
            ("Message-ID with a > inside", fed("<a>b@peer.example>"),
             "Bad Message-ID header, xfer failed."),
            ("NUL in a header", fed("<m>", extra=[("X-A", "a\0b")]), "NUL in article, xfer rejected."),
            ("NUL in the body", fed("<m>").replace("QUIT", "a\0b"), "NUL in article, xfer rejected."),
            ("bare CR in a header", fed("<m>", extra=[("X-C", "a\rInjected: b")]),
             "Bare CR in header, xfer rejected."),
            ("stored under another message-id", fed("<stored@peer.example>"),
             "Duplicate Message-ID, xfer failed."),
            ("moderated group without moderator", fed("<m>", groups="comp.nomod"),
             "Can't send article to moderator."),
        ]
        for n, (what, text, reply) in enumerate(permanent):
            offered = "<p%d@peer.example>" % n
            text = text.replace("<m>", offered)
            with self.subTest(what):
                self.assertEqual(ihave(c, offered, text), "437 " + reply)
                self.assertTrue(c.cmd("DATE").startswith("111 "))
                self.assertEqual(c.cmd("UWANT " + offered), "219 Ok")

        # May pass later: the mail command fails now, or another connection
        # stores the same article first (then a new offer is answered 435).
        self.assertEqual(ihave(c, "<t1@peer.example>",
                               fed("<t1@peer.example>", groups="comp.mod")),
                         "436 Can't send article to moderator.")
        other = self.connect(s)
        self.assertEqual(c.cmd("IHAVE <t2@peer.example>"), "335 Ok")
        self.assertEqual(ihave(other, "<t2@peer.example>", fed("<t2@peer.example>")),
                         "235 Thanks.")
        c.send(fed("<t2@peer.example>") + "\r\n.")
        self.assertEqual(c.readline(), "436 Duplicate Message-ID, xfer failed.")
        self.assertEqual(c.cmd("IHAVE <t2@peer.example>"), "435 Got it.")


class HeaderRefusals(RefusalCase):
    """A refused POST or IHAVE says what is wrong: the header by name. One
    check of a Message-ID serves both commands, and IHAVE applies it to the
    offered message-id before the article is sent."""

    def test_message_ids_are_checked_alike_on_both_commands(self):
        s = self.make_server(files={"active": ACTIVE})
        c = self.connect(s)
        for bad in ("<xxxx>", "<@peer.example>", "<x@>", "nobrackets@peer.example", "<a<b@x>"):
            with self.subTest(bad):
                # 435 at once: no 335, nothing read, the connection stays in step.
                self.assertEqual(c.cmd("IHAVE " + bad), "435 Bad Message-ID.")
                self.assertTrue(c.cmd("DATE").startswith("111 "))
                self.assertEqual(c.cmd("UWANT " + bad), "435 Bad Message-ID.")
                self.assertEqual(post(c, article_text([("From", "joe@mail.example.com"),
                                                       ("Newsgroups", "misc.test"),
                                                       ("Subject", "bad id"),
                                                       ("Message-ID", bad)])),
                                 "441 Post failed, bad Message-ID header.")
                self.assertEqual(ihave(c, "<fine@peer.example>", fed(bad)),
                                 "437 Bad Message-ID header, xfer failed.")
        self.assertEqual(self.files(s, "misc.test"), [])
        self.assertIn("Bad Message-ID <xxxx>", s.log())

    def test_post_refusals_name_the_header(self):
        s = self.make_server(files={"active": ACTIVE + "ro.group 0 1 n\n"})
        c = self.connect(s)
        base = [("From", "joe@mail.example.com"), ("Newsgroups", "misc.test"), ("Subject", "s")]

        def without(name):
            return [h for h in base if h[0] != name]
        cases = [
            ("no Subject", without("Subject"), "missing Subject header"),
            ("no From", without("From"), "missing From header"),
            ("empty Newsgroups", without("Newsgroups") + [("Newsgroups", "  ")],
             "missing Newsgroups header"),
            ("two Subjects", base + [("SUBJECT", "again")], "duplicate Subject header"),
            ("bad From", without("From") + [("From", "Joe <joe@mail.example.com> trailing")],
             "bad From header"),
            ("From of two addresses", without("From") + [("From", "<a@b.example> <c@d.example>")],
             "bad From header"),
            ("no group takes posts", without("Newsgroups") + [("Newsgroups", "ro.group")],
             "no group of the Newsgroups header takes posts"),
            ("bad Followup-To", base + [("Followup-To", "no.such.group")],
             "no valid group in Followup-To header"),
            ("control word too long", base + [("Control", "c" * 32)],
             "bad control command in Control header"),
            ("own name in Path", base + [("Path", "%s!joe" % HOSTNAME)],
             "Path header holds %s" % HOSTNAME),
        ]
        for what, headers, reason in cases:
            with self.subTest(what):
                self.assertEqual(post(c, article_text(headers)), "441 Post failed, %s." % reason)
                self.assertTrue(c.cmd("DATE").startswith("111 "))
        self.assertEqual(self.files(s, "misc.test"), [])

    def test_post_takes_every_mailbox_form_in_from(self):
        s = self.make_server(files={"active": ACTIVE})
        c = self.connect(s)
        forms = ["joe@mail.example.com", "<joe@mail.example.com>", "Joe Bloggs <joe@mail.example.com>",
                 '"Bloggs, Joe (Jr.)" <joe@mail.example.com>', "joe@mail.example.com (Joe Bloggs)"]
        for n, form in enumerate(forms):
            msgid = "<form%d@mail.example.com>" % n
            with self.subTest(form):
                self.assertEqual(post(c, article_text([("From", form), ("Newsgroups", "misc.test"),
                                                       ("Subject", "form %d" % n),
                                                       ("Message-ID", msgid)])),
                                 "240 Article posted successfully.")
                status, lines = fetch_article(c, msgid)
                self.assertIn("From: " + form, lines)
                self.assertIn("Sender: joe@" + HOSTNAME, lines)
        self.assertEqual(len(self.files(s, "misc.test")), len(forms))


class ArticleBytes(RefusalCase):

    def test_nul_and_bare_cr_refuse_a_post_whole(self):
        s = self.make_server(files={"active": ACTIVE})
        c = self.connect(s)
        head = [("From", "joe@mail.example.com"), ("Newsgroups", "misc.test"), ("Subject", "bytes")]
        refused = [
            ("NUL in a header value", head + [("X-A", "a\0b")], "body\n",
             "Post rejected, NUL in article."),
            ("NUL before Newsgroups", [("X-A", "\0")] + head, "body\n",
             "Post rejected, NUL in article."),
            ("NUL in the body", head, "one\nt\0wo\n", "Post rejected, NUL in article."),
            ("bare CR in a header value", head + [("X-C", "a\rInjected: b")], "body\n",
             "Post rejected, bare CR in header."),
            ("Message-ID with a > inside", head + [("Message-ID", "<a>b@mail.example.com>")],
             "body\n", "Post failed, bad Message-ID header."),
        ]
        for n, (what, headers, body, reply) in enumerate(refused):
            msgid = "<bytes%d@mail.example.com>" % n
            if not any(h[0] == "Message-ID" for h in headers):
                headers = headers + [("Message-ID", msgid)]
            with self.subTest(what):
                self.assertEqual(post(c, article_text(headers, body)), "441 " + reply)
                self.assertTrue(c.cmd("DATE").startswith("111 "))
                self.assertEqual(c.cmd("STAT " + msgid)[:3], "430")
        self.assertEqual(self.files(s, "misc.test"), [])
        self.assertIn("Article with a NUL refused", s.log())

        # A bare CR in the body is data: stored and served as it came.
        self.assertEqual(post(c, article_text(head + [("Message-ID", "<cr@mail.example.com>")],
                                              "a\rb\n")),
                         "240 Article posted successfully.")
        self.assertTrue(c.cmd("BODY <cr@mail.example.com>").startswith("222 "))
        self.assertEqual(c.read_block(), ["a\rb"])


class ApprovedCopy(RefusalCase):

    def mails(self, s):
        try:
            with open(s.path("mail.out")) as f:
                return f.read().count("To: mod@moderators.example\n")
        except FileNotFoundError:
            return 0

    def test_approved_copy_replaces_the_held_post(self):
        s = self.make_server(files={"active": ACTIVE + "local.reference 0 1 y\n",
                                    "mailpaths": "comp.mod mod@moderators.example\n"},
                             env={"KORVANSMAILCALL": "cat >> mail.out"})
        c = self.connect(s)
        reader = self.connect(s)   # stays in junk throughout
        # The moderator's copy comes back by POST or from a peer by IHAVE; a
        # post that replies to one of ours is held in the reply group too.
        for n, road in enumerate(("post", "ihave", "reply")):
            msgid = "<held%d@mail.example.com>" % n
            held = [("From", "joe@mail.example.com"), ("Newsgroups", "comp.mod"),
                    ("Subject", "please approve"), ("Message-ID", msgid)]
            if road == "reply":
                held.append(("References", "<ours@%s>" % HOSTNAME))
            approved = article_text([("Path", "moderators.example!joe")] + held +
                                    [("Approved", "mod@moderators.example"),
                                     ("Date", "15 Dec 2026 09:00:00 GMT")], "approved text\n")
            with self.subTest(road):
                self.assertEqual(post(c, article_text(held, "first draft\n")),
                                 "240 Article posted successfully.")
                self.assertEqual(self.mails(s), n + 1)
                self.assertEqual(self.files(s, "junk"), [str(n + 1)])
                self.assertEqual(reader.cmd("GROUP junk"), "211 1 %d %d junk" % (n + 1, n + 1))
                # The held copy offered again is refused for good and not mailed again.
                self.assertEqual(post(c, article_text(held, "first draft\n")),
                                 "441 Post failed, duplicate Message-ID.")
                self.assertEqual(ihave(c, msgid, article_text(
                    [("Path", "peer.example!joe")] + held +
                    [("Date", "15 Dec 2026 09:00:00 GMT")], "first draft\n")),
                    "437 Duplicate Message-ID, xfer failed.")
                self.assertEqual(self.mails(s), n + 1)

                if road == "reply":
                    self.assertEqual(self.files(s, "local.reference"), ["1"])
                if road == "ihave":
                    self.assertEqual(c.cmd("UWANT " + msgid), "219 Ok")
                    self.assertEqual(ihave(c, msgid, approved), "235 Thanks.")
                else:
                    reply = post(c, approved)
                    self.assertEqual(reply, "240 Article posted successfully.")
                self.assertEqual(self.files(s, "comp.mod"), [str(k + 1) for k in range(n + 1)])
                self.assertEqual(self.files(s, "junk"), [])
                if road == "reply":
                    # The approved copy replies too: it alone is in the reply group.
                    self.assertEqual(self.files(s, "local.reference"), ["2"])
                # The held copy leaves junk's listings at once.
                self.assertTrue(reader.cmd("GROUP junk").startswith("211 0 "))
                self.assertTrue(reader.cmd("LISTGROUP junk").startswith("211 "))
                self.assertEqual(reader.read_block(), [])
                status, text = fetch_article(c, msgid)
                self.assertTrue(status.startswith("220 0 " + msgid), status)
                self.assertIn("Approved: mod@moderators.example", text)
                self.assertEqual(text[-1], "approved text")
                # Now it is stored: known to peers, a further copy refused.
                self.assertEqual(c.cmd("IHAVE " + msgid), "435 Got it.")
                self.assertEqual(post(c, approved), "441 Post failed, duplicate Message-ID.")
                self.assertEqual(self.mails(s), n + 1)
        # NEWNEWS names each approved article once.
        self.assertTrue(c.cmd("NEWNEWS comp.mod 700101 000000 GMT").startswith("230"))
        self.assertEqual(sorted(c.read_block()),
                         ["<held0@mail.example.com>", "<held1@mail.example.com>",
                          "<held2@mail.example.com>"])


if __name__ == "__main__":
    unittest.main()
