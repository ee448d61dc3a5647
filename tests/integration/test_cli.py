"""The `vantor serve` command line: argument checks, port choice, signals."""

import signal
import socket
import time
import unittest

import peers
from peers import Danted, HttpFileServer, VantorService, run_vantor, socks5_open, socks5_request, recv_exact


class NodeArgument(unittest.TestCase):
    def test_malformed_node_is_rejected_with_one_line(self):
        # The parser's own cases are unit-tested; these check the command's
        # contract: code 2, one line on stderr, never a listening line.
        bad = ["garbage", "socks5://", "socks5://host:99999", "socks5://host:0",
               "http://x:1", "",
               # An unknown cipher must not become "none" (data in the clear),
               # nor a link whose plugin cannot run a plain node.
               "ss://aes-256-gmc:pw@127.0.0.1:1",
               "ss://YWVzLTI1Ni1nY206cHc@127.0.0.1:1/?plugin=no-such-plugin%3Bobfs%3Dhttp"]
        for node in bad:
            with self.subTest(node=node):
                code, out, err = run_vantor(["serve", "--node", node, "--port", "0"])
                self.assertEqual(code, 2, f"stdout={out!r} stderr={err!r}")
                self.assertNotIn("listening", out)
                lines = err.strip().splitlines()
                self.assertEqual(len(lines), 1, f"expected one line, got {err!r}")
                self.assertTrue(lines[0].strip())

    def test_missing_node_is_rejected(self):
        code, out, _ = run_vantor(["serve"])
        self.assertNotEqual(code, 0)
        self.assertNotIn("listening", out)

    def test_overlong_credentials_are_rejected(self):
        # A SOCKS 5 login carries each field behind a one-byte length.
        long = "a" * 256
        for node in (f"socks5://{long}:p@127.0.0.1:1080", f"socks5://u:{long}@127.0.0.1:1080"):
            with self.subTest(node=node[:20]):
                code, out, err = run_vantor(["serve", "--node", node])
                self.assertNotEqual(code, 0, out)
                self.assertNotIn("listening", out)


class PortChoice(unittest.TestCase):
    def serve(self, **kw):
        svc = VantorService(f"socks5://127.0.0.1:{peers.free_port()}", **kw)
        self.addCleanup(svc.stop)
        return svc

    def test_taken_port_moves_to_a_later_free_one(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            taken = holder.getsockname()[1]
            svc = self.serve(port=taken)
            self.assertGreater(svc.port, taken)

    def test_default_port_is_16666_or_later(self):
        svc = self.serve()
        self.assertGreaterEqual(svc.port, 16666)

    def test_listens_on_loopback_only(self):
        svc = self.serve(port=peers.free_port())
        listeners = set()
        for path in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(path) as f:
                next(f)
                for row in f:
                    local, state = row.split()[1], row.split()[3]
                    if state == "0A" and int(local.split(":")[1], 16) == svc.port:
                        listeners.add(local.split(":")[0])
        self.assertEqual(listeners, {"0100007F"})


class Signals(unittest.TestCase):
    """SIGINT and SIGTERM stop a serving process with code 0, promptly, also
    while a connection is being relayed."""

    @classmethod
    def setUpClass(cls):
        cls.http = HttpFileServer(64 * 1024)
        cls.addClassCleanup(cls.http.stop)
        cls.danted = Danted()
        cls.addClassCleanup(cls.danted.stop)

    def check_stops(self, sig, with_open_relay):
        svc = VantorService(f"socks5://127.0.0.1:{self.danted.port}", port=peers.free_port())
        self.addCleanup(svc.kill)
        relay = None
        if with_open_relay:
            relay = socks5_open(svc.port)
            self.addCleanup(relay.close)
            relay.sendall(socks5_request(1, "127.0.0.1", self.http.port))
            self.assertEqual(recv_exact(relay, 2), b"\x05\x00")
            recv_exact(relay, 8)
        started = time.monotonic()
        svc.signal(sig)
        code = svc.wait(5.0)
        elapsed = time.monotonic() - started
        self.assertIsNotNone(code, f"still running 5 s after {sig.name}")
        self.assertEqual(code, 0, svc.stderr())
        self.assertNotRegex(svc.stderr(), peers.SANITIZER)
        self.assertLess(elapsed, 3.0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", svc.port), timeout=2).close()
        if relay is not None:
            relay.settimeout(5)
            self.assertEqual(peers.recv_until_close(relay), b"", "relayed connection left open")

    def test_sigterm(self):
        self.check_stops(signal.SIGTERM, with_open_relay=False)

    def test_sigint(self):
        self.check_stops(signal.SIGINT, with_open_relay=False)

    def test_sigterm_with_open_relay(self):
        self.check_stops(signal.SIGTERM, with_open_relay=True)


if __name__ == "__main__":
    unittest.main()
