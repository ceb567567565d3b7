"""A faithful relay end to end: articles shaped as real ones are (folded
headers, Received lines, names in odd case, many more than 99 other headers,
8-bit values) come in by IHAVE, by XBATCH and through the incoming queue and
are served by ARTICLE and HEAD, queued for a batch site and handed to a
program site with every header line as it came, byte for byte: only Path
(this site in front) and Xref (the received one left out, this site's first
when cross-posted) differ. A post keeps every line of the poster's header as
written; only the lines the server adds or replaces differ.

The server never reads a batch itself: XBATCH and the incoming queue hand
it to the batch unpacker byte for byte, an entry with CR LF line ends
included, and the unpacker (like every reader of a text file, dropping a
CR before an LF) offers each article back by IHAVE."""

import os
import shlex
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (HOSTNAME, UNPACK, ServerTestCase, batch_entries, ihave, post,  # noqa: E402
                     wait_for, wire, xbatch)

ACTIVE = "misc.relay 0 1 y\nalt.relay 0 1 y\njunk 0 1 y\ncontrol 0 1 y\n"
NEWSFEEDS = ("ME:*,!junk,!control,!control.*::\n"
             # A batch site without a size limit: its queue keeps every entry.
             "peer:!*,misc.relay,alt.relay:Tfb:\n"
             # Each run writes what it read to a file of its own.
             "prog:!*,misc.relay,alt.relay:Tp:cat >\"$(mktemp got/run.XXXXXX)\"\n")
# The unpacker, each run's input kept in a file of its own.
UNPACKER = "{ tee \"$(mktemp runs/batch.XXXXXX)\" | %s unpack.py; }" % shlex.quote(sys.executable)

# 150 other headers, more than the 99 the record once kept.
MANY = ["X-Header-%03d: value %d" % (i, i) for i in range(150)]


def real_shaped(msgid, groups, path="relay.example!origin.example!not-for-mail"):
    """The header lines of an article as peers pass them on."""
    return [
        "Path: " + path,
        "Received: from mail.origin.example (mail.origin.example [192.0.2.1])",
        "\tby relay.example with ESMTP id 4F1A2B3C",
        "\tfor <list@relay.example>; Tue, 15 Dec 2026 09:00:00 +0000",
        "Received: by origin.example; Tue, 15 Dec 2026 08:59:00 +0000",
        "From: =?ISO-8859-1?Q?Andr=E9?= <andre@origin.example>",
        "NEWSGROUPS: " + groups,
        "subject: A subject folded",
        "  over two lines, caf\xe9 \xfcber alles",
        "MIME-version: 1.0",
        "Content-Type: text/plain;",
        '\tcharset="iso-8859-1"',
        "Content-Transfer-Encoding: 8bit",
        "Message-id: " + msgid,
        "Date: Tue, 15 Dec 2026 09:00:00 +0000",
        "Xref: origin.example misc.relay:77 alt.relay:78",
        "References: <a@origin.example>",
        " <b@origin.example>",
        "\t<c@origin.example>",
        "X-Eight-Bit: na\xefve r\xe9sum\xe9 \xa9",
        "x-lower-case: spelled as sent",
        "X-Spaces:   several   blanks  ",
        "X-Empty:",
    ] + MANY


BODY = ["First body line, caf\xe9.", ".a line that begins with a dot", "", "-- ", "sig"]


def as_relayed(head):
    """The header a relay passes on: this site in front of Path, no Xref."""
    out = []
    for line in head:
        if line.startswith("Path: "):
            line = "Path: " + HOSTNAME + "!" + line[6:]
        if not line.startswith("Xref: "):
            out.append(line)
    return out


class Relay(ServerTestCase):
    server_files = {"active": ACTIVE, "newsfeeds": NEWSFEEDS, "got/.keep": "",
                    "runs/.keep": "", "unpack.py": UNPACK}
    server_env = {"KORVANRNEWSCALL": UNPACKER}

    def served(self, c, command, msgid):
        """The lines of ARTICLE or HEAD as sent (CR LF checked), dots undoubled."""
        status = c.cmd("%s %s" % (command, msgid))
        self.assertTrue(status.startswith(("220 0 ", "221 0 ")), status)
        lines = c.read_raw_block()[:-1]
        return [l[1:] if l.startswith("..") else l for l in lines]

    def queued(self):
        """The entries of the batch site's queue, by Message-ID."""
        try:
            with open(self.server.path("spool/queue/peer"), "rb") as f:
                entries = batch_entries(f.read())
        except FileNotFoundError:
            return {}
        return {self.msgid_of(e.decode("latin-1")): e.decode("latin-1") for e in entries}

    def program_runs(self):
        d = self.server.path("got")
        runs = {}
        for name in os.listdir(d):
            if name.startswith("run."):
                with open(os.path.join(d, name), encoding="latin-1") as f:
                    text = f.read()
                runs[self.msgid_of(text)] = text
        return runs

    @staticmethod
    def msgid_of(text):
        for line in text.split("\n"):
            if line.lower().startswith("message-id:"):
                return line.split(":", 1)[1].strip()
            if line == "":
                return None

    def check_relayed(self, c, msgid, head, body):
        """ARTICLE and HEAD give the header as relayed, this site's Xref first;
        the batch site's queue and the program site get it without Xref."""
        want = as_relayed(head)
        article = self.served(c, "ARTICLE", msgid)
        self.assertRegex(article[0], r"^Xref: \S+ misc\.relay:\d+ alt\.relay:\d+$")
        self.assertEqual(article[1:], want + [""] + body)
        self.assertEqual(self.served(c, "HEAD", msgid), article[:len(want) + 1])
        text = "".join(line + "\n" for line in want + [""] + body)
        self.assertTrue(wait_for(lambda: msgid in self.queued() and msgid in self.program_runs()),
                        self.server.log())
        self.assertEqual(self.queued()[msgid], text)
        self.assertEqual(self.program_runs()[msgid], text)

    def test_offered_by_ihave_passes_through(self):
        c = self.connect()
        msgid = "<ihave.relay@origin.example>"
        head = real_shaped(msgid, "misc.relay,alt.relay")
        self.assertEqual(ihave(c, msgid, wire(head + [""] + BODY)), "235 Thanks.")
        self.check_relayed(c, msgid, head, BODY)
        # A reader's queries see the values unfolded as the overview holds
        # them (only the line breaks gone, TABs made blanks), by message-id
        # as by number.
        self.assertTrue(c.cmd("GROUP misc.relay").startswith("211 "))
        number = c.cmd("XPATH " + msgid).split()[1].split("/")[-1]   # "223 misc/relay/N ..."
        cases = [("Subject", "A subject folded  over two lines, caf\xe9 \xfcber alles"),
                 ("References", "<a@origin.example> <b@origin.example> <c@origin.example>")]
        for name, value in cases:
            with self.subTest(name=name):
                self.assertTrue(c.cmd("XHDR %s %s" % (name, msgid)).startswith("221 "))
                self.assertEqual(c.read_block(), ["0 " + value])
                self.assertTrue(c.cmd("XHDR %s %s" % (name, number)).startswith("221 "))
                self.assertEqual(c.read_block(), [number + " " + value])

    def test_filed_in_one_group_passes_through(self):
        # One group's copy has no Xref line: the sites get its text as served,
        # a usual article's and one of over 64 KiB alike.
        c = self.connect()
        large = BODY + ["line %05d of a long body, as a binary post has them" % i
                        for i in range(1500)]
        for name, body in [("usual", BODY), ("large", large)]:
            with self.subTest(article=name):
                msgid = "<one.%s.relay@origin.example>" % name
                head = real_shaped(msgid, "misc.relay")
                self.assertEqual(ihave(c, msgid, wire(head + [""] + body)), "235 Thanks.")
                article = self.served(c, "ARTICLE", msgid)
                self.assertEqual(article, as_relayed(head) + [""] + body)
                text = "".join(line + "\n" for line in article)
                self.assertTrue(wait_for(lambda: msgid in self.queued() and
                                         msgid in self.program_runs()), self.server.log())
                self.assertEqual(self.queued()[msgid], text)
                self.assertEqual(self.program_runs()[msgid], text)

    def unpacked(self):
        """The input of each run of the unpacker so far."""
        d = self.server.path("runs")
        out = []
        for name in os.listdir(d):
            if name.startswith("batch."):
                with open(os.path.join(d, name), "rb") as f:
                    out.append(f.read())
        return out

    def test_batched_by_xbatch_passes_through_also_from_a_crlf_file(self):
        c = self.connect()
        msgids = ["<xbatch.lf@origin.example>", "<xbatch.crlf@origin.example>"]
        heads = [real_shaped(m, "misc.relay,alt.relay") for m in msgids]
        files = [("\n".join(heads[0] + [""] + BODY) + "\n").encode("latin-1"),
                 ("\r\n".join(heads[1] + [""] + BODY) + "\r\n").encode("latin-1")]
        batch = b"".join(b"#! rnews %d\n" % len(f) + f for f in files)
        self.assertEqual(xbatch(c, batch), "239 Thanks.")
        for msgid, head in zip(msgids, heads):
            with self.subTest(msgid=msgid):
                self.assertTrue(wait_for(lambda: c.cmd("STAT " + msgid).startswith("223 "), 120),
                                self.server.log())
                self.check_relayed(c, msgid, head, BODY)
        # The unpacker got the batch as sent, the CR LF entry unchanged.
        self.assertIn(batch, self.unpacked())

    def test_queued_while_flushed_passes_through(self):
        s = self.server
        c = self.connect()
        msgid = "<queued.relay@origin.example>"
        head = real_shaped(msgid, "misc.relay,alt.relay")
        self.assertEqual(s.ctrl("F", "nightly"), "0 OK")
        self.addCleanup(s.ctrl, "h", "nightly")
        self.assertEqual(ihave(c, msgid, wire(head + [""] + BODY)), "235 Queued.")
        # Queued uninspected: the entry is the article as received, its
        # received Xref left out, its Path not yet this site's.
        incoming = s.path("spool/incoming")
        names = os.listdir(incoming)
        self.assertEqual(len(names), 1, names)
        with open(os.path.join(incoming, names[0]), "rb") as f:
            entries = batch_entries(f.read())
        want = [line for line in head if not line.startswith("Xref: ")]
        self.assertEqual([e.decode("latin-1") for e in entries],
                         ["".join(line + "\n" for line in want + [""] + BODY)])
        # Running again, the incoming queue hands it to the unpacker, which
        # offers it back: filed, served and fed as any article offered.
        self.assertEqual(s.ctrl("h", "nightly"), "0 OK")
        self.assertTrue(wait_for(lambda: c.cmd("STAT " + msgid).startswith("223 "), 120), s.log())
        self.check_relayed(c, msgid, head, BODY)

    def test_post_keeps_the_posters_lines(self):
        c = self.connect()
        msgid = "<post.relay@origin.example>"
        head = [line for line in real_shaped(msgid, "misc.relay")
                if not line.startswith(("Path:", "Received:", "\tby relay", "\tfor <list", "Xref:"))]
        self.assertEqual(post(c, wire(head + [""] + BODY)), "240 Article posted successfully.")
        article = self.served(c, "ARTICLE", msgid)
        self.assertEqual(article[0], "Path: %s!not-for-mail" % HOSTNAME)
        self.assertEqual(article[1:len(head) + 1], head)
        # What the server adds follows the poster's lines.
        added = article[len(head) + 1:article.index("")]
        self.assertEqual([line.split(":")[0] for line in added],
                         ["Lines", "Sender", "NNTP-Posting-Host"])
        self.assertEqual(added[0], "Lines: %d" % len(BODY))
        self.assertEqual(article[article.index("") + 1:], BODY)
        # The batch site's queue and the program site get what is served.
        text = "".join(line + "\n" for line in article)
        self.assertTrue(wait_for(lambda: msgid in self.queued() and msgid in self.program_runs()),
                        self.server.log())
        self.assertEqual(self.queued()[msgid], text)
        self.assertEqual(self.program_runs()[msgid], text)


class Translated(ServerTestCase):
    """With a character translation table, a post's Subject goes into the
    spool in the base set and back to readers in theirs: every line of a
    folded Subject, whatever the case of its name; the header stays as the
    poster wrote it otherwise."""
    server_files = {"active": ACTIVE, "chartrans": "130 233\n"}
    server_env = {"KORVANCHARTRANFILE": "chartrans"}

    def test_folded_subject_is_translated_both_ways(self):
        c = self.connect()
        msgid = "<translated@origin.example>"
        head = ["From: andre@origin.example", "Newsgroups: misc.relay", "SUBJECT: caf\xe9",
                "\tet cr\xe9me", "Message-ID: " + msgid, "X-Other: caf\xe9"]
        self.assertEqual(post(c, wire(head + ["", "d\xe9j\xe0"])), "240 Article posted successfully.")
        with open(self.server.path("news/misc/relay/1"), encoding="latin-1") as f:
            stored = f.read()
        self.assertIn("\nSUBJECT: caf\x82\n\tet cr\x82me\nMessage-ID: " + msgid +
                      "\nX-Other: caf\xe9\n", stored)
        self.assertTrue(stored.endswith("\n\nd\x82j\xe0\n"), stored)
        article = Relay.served(self, c, "ARTICLE", msgid)
        self.assertEqual(article[1:len(head) + 1], head)   # after the Path it adds
        self.assertEqual(article[-1], "d\xe9j\xe0")


if __name__ == "__main__":
    unittest.main()
