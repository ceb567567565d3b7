"""XBATCH end to end: a batch sent in two segments is queued byte for byte in
the incoming directory; sizes out of range are refused before anything is
read; a batch that ends short is refused and ends the connection; batches
being received share one bound of memory."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ServerTestCase, xbatch  # noqa: E402


class XbatchTest(ServerTestCase):
    # -xQ: the respool thread leaves the queued files where they are.
    server_args = ["-xQ"]

    def incoming(self):
        path = self.server.path(os.path.join("spool", "incoming"))
        try:
            return sorted(os.listdir(path)), path
        except FileNotFoundError:
            return [], path

    def test_batch_in_two_segments_is_queued_exactly(self):
        before, _ = self.incoming()
        data = bytes((i * 37) % 256 for i in range(1000))
        c = self.connect()
        self.assertEqual(c.cmd("XBATCH 1000"), "339 Continue to send batch.")
        c.sock.sendall(data[:400])
        time.sleep(0.2)
        c.sock.sendall(data[400:])
        self.assertEqual(c.readline(), "239 Thanks.")
        after, path = self.incoming()
        new = [n for n in after if n not in before]
        self.assertEqual(len(new), 1, after)
        self.assertFalse(new[0].startswith("."))
        with open(os.path.join(path, new[0]), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(c.cmd("QUIT")[:3], "205")

    def test_sizes_out_of_range_are_refused_and_nothing_is_read(self):
        before, _ = self.incoming()
        c = self.connect()
        for size, reply in (("0", "501 Usage: XBATCH size."),
                            ("ten", "501 Usage: XBATCH size."),
                            (str(64 * 1024 * 1024 + 1), "437 Batch too large.")):
            self.assertEqual(c.cmd("XBATCH " + size), reply)
        # The connection still reads commands.
        self.assertEqual(c.cmd("QUIT")[:3], "205")
        self.assertEqual(self.incoming()[0], before)

    def test_short_batch_is_refused_and_the_connection_closed(self):
        before, _ = self.incoming()
        c = self.connect()
        self.assertEqual(c.cmd("XBATCH 1000"), "339 Continue to send batch.")
        c.sock.sendall(b"x" * 300)
        c.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(c.readline(), "436 Not enough.")
        self.assertTrue(c.at_eof())
        self.assertEqual(self.incoming()[0], before)


class BatchMemory(ServerTestCase):
    """The batches being received share one bound (KORVANBATCHMEMORY, 100000
    bytes here): one that does not fit beside the others is put off with 436
    before any of it is read, and fits again once they are done."""

    server_args = ["-xQ"]
    server_env = {"KORVANBATCHMEMORY": "100000"}

    def test_batches_that_do_not_fit_beside_the_others_wait(self):
        first = self.connect()
        self.assertEqual(first.cmd("XBATCH 60000"), "339 Continue to send batch.")
        first.sock.sendall(b"a" * 30000)           # half of it, held meanwhile
        other = self.connect()
        for size, reply in ((100001, "437 Batch too large."),
                            (60000, "436 Batch memory full. Try later."),
                            (40001, "436 Batch memory full. Try later.")):
            self.assertEqual(other.cmd("XBATCH %d" % size), reply)
        # Nothing of the refused batches was read: the connection reads commands.
        self.assertEqual(xbatch(other, b"b" * 40000), "239 Thanks.")
        first.sock.sendall(b"a" * 30000)
        self.assertEqual(first.readline(), "239 Thanks.")
        # Both done: a batch of the first's size fits again.
        self.assertEqual(xbatch(other, b"c" * 60000), "239 Thanks.")
        self.assertRegex(self.server.log(), r"batch of 60000 bytes put off, 60000 bytes of "
                                            r"batches held")


if __name__ == "__main__":
    unittest.main()
