"""The local SOCKS service end to end: real clients, real upstream nodes."""

import hashlib
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import peers
from peers import (HttpFileServer, Danted, Microsocks, UdpEchoServer, VantorService,
                   curl_download, recv_exact, recv_until_close, socks4_request,
                   socks5_open, socks5_request, socks5_udp_header)

NAME = peers.ipv4_only_name() or "127.0.0.1"

# (curl option, host in the URL): names travel to the service as names in the
# *-hostname / 4a modes; the other modes make curl send an IPv4 address.
CURL_MODES = [
    ("--socks5-hostname", NAME),
    ("--socks5", "127.0.0.1"),
    ("--socks4a", NAME),
    ("--socks4", "127.0.0.1"),
]

FAILED_5 = b"\x05\x01\x00\x01" + bytes(6)


class ServiceTestCase(unittest.TestCase):
    def start_service(self, node, **kw):
        svc = VantorService(node, port=peers.free_port(), **kw)
        self.addCleanup(svc.stop)
        return svc

    def tmpdir(self):
        d = tempfile.mkdtemp(prefix="vantor-dl-")
        self.addCleanup(shutil.rmtree, d, True)
        return d


class DownloadThroughNodes(ServiceTestCase):
    """curl -> vantor -> node -> HTTP server, checksum of a 4 MiB body each
    way."""

    @classmethod
    def setUpClass(cls):
        cls.http = HttpFileServer(4 * 1024 * 1024)
        cls.addClassCleanup(cls.http.stop)
        cls.danted = Danted()
        cls.addClassCleanup(cls.danted.stop)
        cls.micro = Microsocks("tester", "Secret123")
        cls.addClassCleanup(cls.micro.stop)

    def download_all_modes(self, node):
        svc = self.start_service(node)
        d = self.tmpdir()
        for option, host in CURL_MODES:
            with self.subTest(curl=option, node=node):
                rc, err, digest = curl_download(
                    [option, f"127.0.0.1:{svc.port}"],
                    f"http://{host}:{self.http.port}/blob", os.path.join(d, "blob"))
                self.assertEqual(rc, 0, f"curl {option} failed: {err}")
                self.assertEqual(digest, self.http.sha256, "body corrupted on the way")

    def test_socks5_node_without_login(self):
        self.download_all_modes(f"socks5://127.0.0.1:{self.danted.port}")

    def test_socks4_node(self):
        # Names reach a SOCKS 4 node only after the service resolved them.
        self.download_all_modes(f"socks4://127.0.0.1:{self.danted.port}")

    def test_socks5_node_with_login(self):
        self.download_all_modes(f"socks5://tester:Secret123@127.0.0.1:{self.micro.port}")

    def test_upload_through_each_node(self):
        d = self.tmpdir()
        upload = os.path.join(d, "upload")
        with open(upload, "wb") as f:
            f.write(self.http.body)
        nodes = [f"socks5://127.0.0.1:{self.danted.port}", f"socks4://127.0.0.1:{self.danted.port}",
                 f"socks5://tester:Secret123@127.0.0.1:{self.micro.port}"]
        for node in nodes:
            with self.subTest(node=node):
                svc = self.start_service(node)
                proc = subprocess.run(
                    [peers.CURL, "-sS", "--fail", "--max-time", "60", "-T", upload,
                     "--socks5-hostname", f"127.0.0.1:{svc.port}",
                     f"http://{NAME}:{self.http.port}/upload"],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=70)
                self.assertEqual(proc.returncode, 0, proc.stderr.decode())
                self.assertEqual(proc.stdout.decode(), self.http.sha256, "upload corrupted")

    def test_twenty_parallel_downloads(self):
        svc = self.start_service(f"socks5://127.0.0.1:{self.danted.port}")
        d = self.tmpdir()
        procs = []
        for i in range(20):
            out = os.path.join(d, f"blob{i}")
            argv = [peers.CURL, "-sS", "--fail", "--max-time", "90", "-o", out,
                    "--socks5-hostname", f"127.0.0.1:{svc.port}",
                    f"http://{NAME}:{self.http.port}/blob"]
            procs.append((out, subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                                stderr=subprocess.PIPE)))
        failures = []
        for out, proc in procs:
            _, err = proc.communicate(timeout=120)
            if proc.returncode != 0:
                failures.append(f"{out}: curl {proc.returncode} {err.decode()}")
                continue
            with open(out, "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() != self.http.sha256:
                    failures.append(f"{out}: body corrupted")
        self.assertEqual(failures, [])


class UpstreamFailures(ServiceTestCase):
    """Every way the node can fail gives the client the SOCKS failure reply
    and a closed connection, and never a success."""

    @classmethod
    def setUpClass(cls):
        cls.micro = Microsocks("tester", "Secret123")
        cls.addClassCleanup(cls.micro.stop)
        cls.danted = Danted()
        cls.addClassCleanup(cls.danted.stop)

    def assert_refused(self, svc, target_port):
        with socks5_open(svc.port) as s:
            s.sendall(socks5_request(1, "127.0.0.1", target_port))
            self.assertEqual(recv_exact(s, 10), FAILED_5)
            self.assertEqual(recv_until_close(s), b"", "connection left open after refusal")
        with socket.create_connection(("127.0.0.1", svc.port), timeout=30) as s:
            s.sendall(socks4_request("127.0.0.1", target_port))
            reply = recv_exact(s, 8)
            self.assertEqual(len(reply), 8, reply.hex())
            self.assertEqual(reply[:2], b"\x00\x5c", reply.hex())
            self.assertEqual(recv_until_close(s), b"")

    def test_wrong_password_at_node(self):
        svc = self.start_service(f"socks5://tester:wrong@127.0.0.1:{self.micro.port}")
        self.assert_refused(svc, 80)

    def test_node_refusing_connections(self):
        dead = peers.free_port()
        for scheme in ("socks5", "socks4"):
            with self.subTest(scheme=scheme):
                svc = self.start_service(f"{scheme}://127.0.0.1:{dead}")
                self.assert_refused(svc, 80)

    def test_node_cannot_reach_target(self):
        # danted answers 05 05 (SOCKS 5) or 00 5B (SOCKS 4) for a closed port.
        closed = peers.free_port()
        for scheme in ("socks5", "socks4"):
            with self.subTest(scheme=scheme):
                svc = self.start_service(f"{scheme}://127.0.0.1:{self.danted.port}")
                self.assert_refused(svc, closed)


class SlowReader(ServiceTestCase):
    """A client that stops reading for a while (a paused download, a busy
    application) holds the data back; it must get every byte once it reads
    again, not a connection cut short with an orderly close that looks like
    the end of the stream."""

    def test_paused_reader_gets_every_byte(self):
        data = os.urandom(32 << 20)

        def streaming_node(conn, log):
            recv_exact(conn, 3)
            conn.sendall(b"\x05\x00")
            recv_exact(conn, 10)
            conn.settimeout(None)
            conn.sendall(b"\x05\x00\x00\x01" + bytes(6) + data)

        node = peers.ScriptedNode(streaming_node)
        self.addCleanup(node.stop)
        svc = self.start_service(f"socks5://127.0.0.1:{node.port}")
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.settimeout(30)
            s.connect(("127.0.0.1", svc.port))
            s.sendall(b"\x05\x01\x00")
            recv_exact(s, 2)
            s.sendall(socks5_request(1, "127.0.0.1", 80))
            self.assertEqual(recv_exact(s, 10)[:2], b"\x05\x00")
            got = recv_exact(s, 1 << 20)
            time.sleep(7)  # the pause itself, longer than any send time-out
            got += recv_until_close(s, limit=len(data) + 1)
        self.assertEqual(len(got), len(data), "stream cut short after the pause")
        self.assertTrue(got == data, "stream corrupted after the pause")


class UdpAssociate(ServiceTestCase):
    """SOCKS 5 UDP ASSOCIATE through danted's UDP relay to an echo server."""

    @classmethod
    def setUpClass(cls):
        cls.danted = Danted()
        cls.addClassCleanup(cls.danted.stop)
        cls.echo = UdpEchoServer()
        cls.addClassCleanup(cls.echo.stop)

    def associate(self, svc):
        ctl = socks5_open(svc.port)
        self.addCleanup(ctl.close)
        ctl.sendall(socks5_request(3, "0.0.0.0", 0))
        reply = recv_exact(ctl, 10)
        self.assertEqual(reply[:4], b"\x05\x00\x00\x01", reply.hex())
        self.assertEqual(socket.inet_ntoa(reply[4:8]), "127.0.0.1")
        relay_port = int.from_bytes(reply[8:10], "big")
        self.assertNotEqual(relay_port, 0)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        udp.bind(("127.0.0.1", 0))
        return ctl, udp, ("127.0.0.1", relay_port)

    def exchange(self, udp, relay, datagram, expected, tries=5):
        """Sends until ``expected`` comes back (UDP may drop, so a late answer
        to an earlier try may also arrive); returns the other datagrams seen,
        or fails."""
        others = []
        for _ in range(tries):
            udp.sendto(datagram, relay)
            deadline = time.monotonic() + 1.0
            while time.monotonic() < deadline:
                udp.settimeout(max(0.01, deadline - time.monotonic()))
                try:
                    data, _ = udp.recvfrom(65535)
                except (socket.timeout, ConnectionRefusedError):
                    break
                if data == expected:
                    return others
                others.append(data[:40])
        self.fail(f"no answer through the association; other datagrams: {others}")

    def test_datagrams_reach_echo_server_and_return(self):
        svc = self.start_service(f"socks5://127.0.0.1:{self.danted.port}")
        _, udp, relay = self.associate(svc)
        header = socks5_udp_header("127.0.0.1", self.echo.port)
        for size in (1, 512, 1400, 8000):
            with self.subTest(size=size):
                payload = os.urandom(size)
                # The relay names the echo server as the answer's source.
                self.exchange(udp, relay, header + payload, header + payload)

    def test_association_ends_with_its_control_connection(self):
        svc = self.start_service(f"socks5://127.0.0.1:{self.danted.port}")
        ctl, udp, relay = self.associate(svc)
        header = socks5_udp_header("127.0.0.1", self.echo.port)
        self.exchange(udp, relay, header + b"ping", header + b"ping")
        ctl.close()
        # The service notices the close within its relay tick; keep probing
        # until the association stops answering.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            udp.sendto(header + b"after", relay)
            udp.settimeout(0.3)
            try:
                udp.recvfrom(65535)
            except (socket.timeout, ConnectionRefusedError):
                break
        else:
            self.fail("association still relays after its TCP connection closed")


class LocalLogin(ServiceTestCase):
    """--local-user/--local-password make the service demand RFC 1929 login."""

    @classmethod
    def setUpClass(cls):
        cls.http = HttpFileServer(2 * 1024 * 1024)
        cls.addClassCleanup(cls.http.stop)
        cls.danted = Danted()
        cls.addClassCleanup(cls.danted.stop)

    def setUp(self):
        self.svc = self.start_service(f"socks5://127.0.0.1:{self.danted.port}",
                                      local_user="u", local_password="p")

    def test_right_login_downloads(self):
        rc, err, digest = curl_download(
            ["--proxy", f"socks5h://u:p@127.0.0.1:{self.svc.port}"],
            f"http://{NAME}:{self.http.port}/blob", os.path.join(self.tmpdir(), "blob"))
        self.assertEqual(rc, 0, err)
        self.assertEqual(digest, self.http.sha256)

    def test_wrong_login_refused(self):
        for user, password in ((b"u", b"x"), (b"x", b"p"), (b"U", b"p"), (b"u", b"pp")):
            with self.subTest(user=user, password=password):
                with socket.create_connection(("127.0.0.1", self.svc.port), timeout=10) as s:
                    s.sendall(b"\x05\x01\x02")
                    self.assertEqual(recv_exact(s, 2), b"\x05\x02")
                    s.sendall(b"\x01" + bytes([len(user)]) + user + bytes([len(password)]) + password)
                    self.assertEqual(recv_exact(s, 2), b"\x01\x01")
                    self.assertEqual(recv_until_close(s), b"")

    def test_client_without_login_method_refused(self):
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=10) as s:
            s.sendall(b"\x05\x01\x00")
            self.assertEqual(recv_exact(s, 2), b"\x05\xff")
            self.assertEqual(recv_until_close(s), b"")

    def test_curl_with_wrong_login_fails(self):
        rc, _, _ = curl_download(
            ["--proxy", f"socks5h://u:nope@127.0.0.1:{self.svc.port}"],
            f"http://{NAME}:{self.http.port}/blob", os.path.join(self.tmpdir(), "blob"))
        self.assertNotEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
