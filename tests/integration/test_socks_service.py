"""The local SOCKS service end to end: real clients, real upstream nodes."""

import os
import socket
import time
import unittest

import peers
from peers import (HttpFileServer, Danted, Microsocks, ServiceTestCase, UdpEchoServer,
                   curl_download, curl_parallel_downloads, curl_upload, recv_exact,
                   recv_until_close, socks4_request, socks5_open, socks5_request,
                   socks5_udp_header, udp_exchange)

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


class DownloadThroughNodes(ServiceTestCase):
    """curl -> vantor -> node -> HTTP server, checksum of a 4 MiB body each
    way."""

    @classmethod
    def setUpClass(cls):
        cls.http = cls.class_peer(HttpFileServer(4 * 1024 * 1024))
        cls.danted = cls.class_peer(Danted())
        cls.micro = cls.class_peer(Microsocks("tester", "Secret123"))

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
                rc, err, answer = curl_upload(svc.port, f"http://{NAME}:{self.http.port}/upload",
                                              upload)
                self.assertEqual(rc, 0, err)
                self.assertEqual(answer, self.http.sha256, "upload corrupted")

    def test_twenty_parallel_downloads(self):
        svc = self.start_service(f"socks5://127.0.0.1:{self.danted.port}")
        failures = curl_parallel_downloads(svc.port, f"http://{NAME}:{self.http.port}/blob",
                                           self.tmpdir(), 20, self.http.sha256)
        self.assertEqual(failures, [])


class UpstreamFailures(ServiceTestCase):
    """Every way the node can fail gives the client the SOCKS failure reply
    and a closed connection, and never a success."""

    @classmethod
    def setUpClass(cls):
        cls.micro = cls.class_peer(Microsocks("tester", "Secret123"))
        cls.danted = cls.class_peer(Danted())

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

    def assert_refused_by_each_scheme(self, node_port, target_port):
        for scheme in ("socks5", "socks4"):
            with self.subTest(scheme=scheme):
                svc = self.start_service(f"{scheme}://127.0.0.1:{node_port}")
                self.assert_refused(svc, target_port)

    def test_node_refusing_connections(self):
        self.assert_refused_by_each_scheme(peers.free_port(), 80)

    def test_node_cannot_reach_target(self):
        # danted answers 05 05 (SOCKS 5) or 00 5B (SOCKS 4) for a closed port.
        self.assert_refused_by_each_scheme(self.danted.port, peers.free_port())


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
        cls.danted = cls.class_peer(Danted())
        cls.echo = cls.class_peer(UdpEchoServer())

    def associate(self, svc):
        return self.udp_association(svc, expect_host="127.0.0.1")

    def test_datagrams_reach_echo_server_and_return(self):
        svc = self.start_service(f"socks5://127.0.0.1:{self.danted.port}")
        _, udp, relay = self.associate(svc)
        header = socks5_udp_header("127.0.0.1", self.echo.port)
        for size in (1, 512, 1400, 8000):
            with self.subTest(size=size):
                payload = os.urandom(size)
                # The relay names the echo server as the answer's source.
                udp_exchange(udp, relay, header + payload, header + payload)

    def test_association_ends_with_its_control_connection(self):
        svc = self.start_service(f"socks5://127.0.0.1:{self.danted.port}")
        ctl, udp, relay = self.associate(svc)
        header = socks5_udp_header("127.0.0.1", self.echo.port)
        udp_exchange(udp, relay, header + b"ping", header + b"ping")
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
        cls.http = cls.class_peer(HttpFileServer(2 * 1024 * 1024))
        cls.danted = cls.class_peer(Danted())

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


def socks5_echo_node(conn, log):
    """A SOCKS 5 node without login whose every CONNECT echoes."""
    recv_exact(conn, 3)
    conn.sendall(b"\x05\x00")
    recv_exact(conn, 10)
    conn.sendall(b"\x05\x00\x00\x01" + bytes(6))
    conn.settimeout(None)
    peers.echo_until_close(conn)


class LiveRate(ServiceTestCase):
    """The live rate of `serve --stats` (the traffic window's figure) follows
    the traffic and falls to 0 B/s soon after it stops, while the connection
    stays open."""

    def rates(self, svc, since):
        return [line.rsplit("rate=", 1)[1] for line in svc.stdout_lines[since:] if "rate=" in line]

    def test_rate_falls_to_zero_when_traffic_stops(self):
        node = peers.ScriptedNode(socks5_echo_node)
        self.addCleanup(node.stop)
        svc = self.start_service(f"socks5://127.0.0.1:{node.port}", extra_args=["--stats", "1"])
        with socks5_open(svc.port) as s:
            s.sendall(socks5_request(1, "127.0.0.1", 9))
            self.assertEqual(recv_exact(s, 10)[:2], b"\x05\x00")
            chunk = bytes(8192)
            busy_from = len(svc.stdout_lines)
            deadline = time.monotonic() + 4
            while time.monotonic() < deadline:
                s.sendall(chunk)
                recv_exact(s, len(chunk))
                time.sleep(0.05)
            busy = self.rates(svc, busy_from)
            self.assertTrue(any(r != "0 B/s" for r in busy), f"no rate while busy: {busy}")
            self.assertTrue(all(r.endswith(" K/s") or r.endswith(" B/s") for r in busy), busy)
            # Idle, connection still open: 0 B/s within a few seconds, and it stays.
            idle_from = len(svc.stdout_lines)
            deadline = time.monotonic() + 6
            while time.monotonic() < deadline:
                time.sleep(0.5)
                idle = self.rates(svc, idle_from)
                if idle[-2:] == ["0 B/s", "0 B/s"]:
                    break
            idle = self.rates(svc, idle_from)
            self.assertEqual(idle[-2:], ["0 B/s", "0 B/s"], f"rate after the traffic stopped: {idle}")


if __name__ == "__main__":
    unittest.main()
