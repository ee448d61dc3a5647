# ctest-timeout: 240
"""`vantor test` against real nodes on loopback: a local HTTP server is the
test site, dnsmasq on a loopback address of its own answers the DNS queries,
a local page echoes the caller's address. Nodes: ss-server (TCP and UDP), our
ShadowsocksR test server, danted (SOCKS 5 with a UDP relay, and SOCKS 4),
microsocks (SOCKS 5 without UDP). Then the failure lines, and nodes and DNS
servers that answer garbage, too little, too much or nothing.
"""

import concurrent.futures
import os
import random
import re
import socket
import subprocess
import threading
import time
import unittest

import peers
from peers import (Danted, Dnsmasq, HttpFileServer, HttpTextServer, Microsocks, ScriptedNode,
                   ServiceTestCase, SsServer, vantor_bin)
from catalogue_env import ConfigHome
from test_ssr import SsrServer, ssr_link

NAME = "node-test.example"
ADDRESS = "10.9.8.7"
SS_METHOD = "aes-256-gcm"
SS_PASSWORD = "tester-pw"
SLASHES = "/" * 46


def run_test(args, timeout=90):
    """`vantor test ARGS`: (exit code, stdout lines, stderr, seconds)."""
    started = time.monotonic()
    proc = subprocess.run([vantor_bin(), "test"] + list(args), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    elapsed = time.monotonic() - started
    out = proc.stdout.decode("utf-8", "replace").splitlines()
    return proc.returncode, out, proc.stderr.decode("utf-8", "replace"), elapsed


def ss_link(port, password=SS_PASSWORD, method=SS_METHOD):
    return f"ss://{method}:{password}@127.0.0.1:{port}"


class TesterCase(ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = cls.class_peer(HttpFileServer(size=4096))
        cls.site_url = f"http://127.0.0.1:{cls.site.port}/blob"
        cls.dns = cls.class_peer(Dnsmasq({NAME: ADDRESS}))
        cls.pages = cls.class_peer(HttpTextServer({"/ip": lambda peer: peer + "\n",
                                                   "/zero": lambda peer: "0.1.2.3\n"}))

    def vantor_test(self, *args, site=None, dns=None, timeout=90):
        argv = ["--site", site or self.site_url, "--dns", dns or f"{self.dns.host},{NAME}"]
        code, lines, err, elapsed = run_test(argv + list(args), timeout)
        self.assertIsNone(peers.SANITIZER.search(err), err[-4000:])
        return code, lines, err, elapsed


class EveryNodeKind(TesterCase):
    def test_tcp_udp_and_latency_per_kind(self):
        danted = self.class_peer(Danted())
        micro = self.class_peer(Microsocks("tester", "secret"))
        ss = self.class_peer(SsServer(SS_METHOD, SS_PASSWORD, udp=True))
        ssr = SsrServer("aes-256-cfb", "auth_chain_a", "tls1.2_ticket_auth", obfsparam="127.0.0.1", udp=True)
        self.addCleanup(ssr.stop)
        nodes = {
            "ss": (ss_link(ss.port), True),
            "ssr": (ssr_link(ssr.port, "auth_chain_a", "aes-256-cfb", "tls1.2_ticket_auth",
                             "p@ss:w/rd+1"), True),
            "danted": (f"socks5://127.0.0.1:{danted.port}", True),
            "microsocks": (f"socks5://tester:secret@127.0.0.1:{micro.port}", False),
        }
        with concurrent.futures.ThreadPoolExecutor(len(nodes)) as pool:
            runs = {name: pool.submit(self.vantor_test, "--both", "--node", link)
                    for name, (link, _) in nodes.items()}
            socks4 = pool.submit(self.vantor_test, "--both", "--node", f"socks4://127.0.0.1:{danted.port}")
        for name, (link, relays_udp) in nodes.items():
            with self.subTest(node=name):
                code, lines, _, _ = runs[name].result()
                text = "\n".join(lines)
                self.assertEqual(code, 0 if relays_udp else 1, text)
                self.assertIn("TCP transmission...Passed!", lines, text)
                latency = [int(m) for m in re.findall(r"^Latency : (\d+) ms$", text, re.M)]
                # SOCKS nodes report the ICMP echo (or the TCP connect time where
                # echoes are not allowed): 0 would mean it failed.
                self.assertEqual(len(latency), 1, text)
                self.assertGreaterEqual(latency[0], 1, text)
                if relays_udp:
                    self.assertIn("UDP relay...Passed!", lines, text)
                else:
                    # microsocks refuses UDP ASSOCIATE, and the last line says so.
                    at = lines.index("Requesting UDP relay from proxy server...")
                    self.assertEqual(lines[at + 1:at + 3], ["Can not connect to proxy.",
                                                            "UDP relay...Unpassed!"], text)
                    self.assertRegex(lines[at + 3], r"^the node has no UDP relay \(.+\)$", text)
                self.assertEqual(lines.count(SLASHES), 2, text)
        code, lines, _, _ = socks4.result()
        self.assertEqual(code, 0, lines)
        self.assertIn("TCP transmission...Passed!", lines)
        self.assertNotIn("UDP Testing started.", lines)
        # Each UDP pass is an answer dnsmasq really gave.
        self.assertGreaterEqual(len([q for q in self.dns.queries() if q[0] == NAME]), 3)
        self.assertEqual(ssr.refusals(), [])

        code, lines, _, _ = self.vantor_test("--udp", "--node", f"socks4://127.0.0.1:{danted.port}")
        self.assertEqual((code, lines[1:]), (1, ["SOCKS 4 do not support UDP."]))

    def test_exit_address_from_the_first_service_with_a_valid_answer(self):
        danted = self.class_peer(Danted())
        ss = self.class_peer(SsServer(SS_METHOD, SS_PASSWORD))
        services = ["--exit-service", self.pages.url("/zero"), "--exit-service", self.pages.url("/ip")]
        for link in (f"socks5://127.0.0.1:{danted.port}", ss_link(ss.port)):
            with self.subTest(link=link):
                code, lines, _, _ = self.vantor_test("--node", link, *services)
                self.assertEqual(code, 0, lines)
                tried = [line for line in lines if line.startswith("Testing url: ")]
                self.assertEqual(tried, ["Testing url: " + self.pages.url("/zero"),
                                         "Testing url: " + self.pages.url("/ip")], lines)
                self.assertEqual([line for line in lines if line.startswith("Got IP address")],
                                 ["Got IP address: 127.0.0.1."], lines)

    def test_lists_come_from_the_settings(self):
        danted = self.class_peer(Danted())
        config = self.tmpdir()
        os.makedirs(os.path.join(config, "config"))
        with open(os.path.join(config, "config", "config.ini"), "w") as f:
            f.write("[basic]\n"
                    f"TestSites=http://127.0.0.1:{peers.free_port()}/, {self.site_url}\n"
                    f"UdpTestPairs=127.0.0.1,{NAME}; {self.dns.host},{NAME}\n"
                    f"ExitAddressServices={self.pages.url('/ip')}\n")
        code, lines, err, _ = run_test(["--config-dir", config, "--both", "--exit-address",
                                        "--node", f"socks5://127.0.0.1:{danted.port}"])
        self.assertEqual(code, 0, (lines, err))
        # The first site refuses, the second answers; the first DNS pair has no
        # server, the second answers through a new association.
        self.assertEqual(lines.count("Connecting to SS node..."), 3, lines)
        self.assertEqual(lines.count("Udp tunnel has been built"), 1, lines)
        self.assertEqual(len([line for line in lines if line.startswith("Server bound on")]), 2, lines)
        self.assertIn("Got IP address: 127.0.0.1.", lines)

    def test_failure_lines(self):
        ss = self.class_peer(SsServer(SS_METHOD, SS_PASSWORD))
        # danted asking for a login, which no account has with this password.
        login = self.class_peer(Danted(socksmethod="username"))
        # A "web site" that answers anything with a line that is not HTTP.
        banner = b"SSH-2.0-OpenSSH_9.2p1\r\n"
        not_http = ScriptedNode(lambda conn, log: conn.sendall(banner))
        self.addCleanup(not_http.stop)
        closed = peers.free_port()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            refused = pool.submit(run_test, ["--node", f"socks5://127.0.0.1:{closed}"])
            bad_login = pool.submit(self.vantor_test, "--node", f"socks5://nobody:not-it@127.0.0.1:{login.port}")
            unrecognized = pool.submit(self.vantor_test, "--node", ss_link(ss.port),
                                       site=f"http://127.0.0.1:{not_http.port}/")
            wrong_key = pool.submit(self.vantor_test, "--node", ss_link(ss.port, password="not-it"))
            bad_input = [pool.submit(run_test, argv) for argv in (
                ["--site", "https://example.com/", "--node", ss_link(ss.port)],
                ["--dns", "8.8.8.8", "--node", ss_link(ss.port)],
                ["--node", "socks9://127.0.0.1:1"],
                ["--udp", "--both", "--node", ss_link(ss.port)])]

        # A refusing node: every one of the four default sites is tried once;
        # the reason follows the result.
        code, lines, _, _ = refused.result()
        self.assertEqual(code, 1)
        self.assertEqual(lines[1:], ["TCP Testing started.", "Now testing TCP transmission..."]
                         + ["Connecting to SS node...", "Connecting to SS node error."] * 4
                         + ["TCP transmission...UnPassed!", f"connection refused by the node (127.0.0.1:{closed})",
                            "Testing is done!", SLASHES])

        # The login refused: the node was reached, and the reason says what it refused.
        code, lines, _, _ = bad_login.result()
        self.assertEqual(code, 1, lines)
        self.assertIn("Connected to SS node.", lines)
        at = lines.index("TCP transmission...UnPassed!")
        self.assertRegex(lines[at + 1], r"^authentication refused by the node \(SOCKS 5 reply: login status [1-9]\d*\)$",
                         lines)

        code, lines, _, _ = unrecognized.result()
        self.assertEqual(code, 1)
        self.assertIn(f"Got {len(banner)} bytes unrecognized packet, maybe encryption is wrong.", lines)
        self.assertIn("TCP transmission...UnPassed!", lines)

        code, lines, _, _ = wrong_key.result()
        self.assertEqual(code, 1)
        at = lines.index("TCP transmission...UnPassed!")
        self.assertEqual(lines[at + 1], "no answer from the node (wrong password or cipher?)", lines)
        self.assertFalse([line for line in lines if line.startswith("Got correct response")], lines)

        for future in bad_input:
            code, lines, err, _ = future.result()
            self.assertEqual(code, 2, (lines, err))
            self.assertEqual(lines, [])


class StoredNodes(TesterCase):
    def test_stored_nodes_are_tested_by_id_and_keep_their_results(self):
        ss = self.class_peer(SsServer(SS_METHOD, SS_PASSWORD))
        home = ConfigHome()
        self.addCleanup(home.remove)
        good = home.ok(self, "nodes", "add", ss_link(ss.port)).split()[-1]
        bad = home.ok(self, "nodes", "add", ss_link(ss.port, password="not-it")).split()[-1]
        targets = ["--site", self.site_url, "--dns", f"{self.dns.host},{NAME}"]

        code, out, err = home.run("test", *targets, good, bad, timeout=90)
        self.assertIsNone(peers.SANITIZER.search(err), err[-4000:])
        self.assertEqual(code, 1, out)
        self.assertEqual(out.count("TCP transmission...Passed!"), 1, out)
        self.assertEqual(out.count("TCP transmission...UnPassed!"), 1, out)
        stored = home.read("nodes.ini").decode()
        results = dict(re.findall(r"^\[node(\d+)\][^\[]*?^lasttest=(-?\d+)$", stored, re.M | re.S))
        self.assertEqual(results, {good: "1", bad: "0"}, stored)

        before = home.read("nodes.ini")
        for argv in (["999"], ["--node", ss_link(ss.port), good], ["x1"], []):
            with self.subTest(argv=argv):
                code, out, err = home.run("test", *targets, *argv)
                self.assertEqual(code, 2, (out, err))
        self.assertEqual(home.read("nodes.ini"), before)


# --- hostile peers -------------------------------------------------------------

def garbage(n):
    return bytes(random.getrandbits(8) for _ in range(n))


class FakeDns(peers._SocketLoop):
    """A "DNS server" on HOST:53 that answers each query by ``mode``."""

    def __init__(self, mode):
        sock = peers.bind_loopback(53)
        self.host = sock.getsockname()[0]
        self.mode = mode
        self.queries = 0
        super().__init__(sock)

    def _readable(self):
        try:
            query, peer = self.sock.recvfrom(65535)
        except OSError:
            return
        self.queries += 1
        ident, question = query[:2], query[12:]
        answer_rr = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x09\x08\x07"
        good = ident + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + question + answer_rr
        replies = {
            "silent": None,
            "garbage": garbage(200),
            "truncated": good[:len(good) - 3],
            # 100 answers announced and present, beyond the 1024 bytes kept.
            "oversized": good[:6] + b"\x00\x64" + good[8:] + answer_rr * 99 + garbage(60000),
            "foreign-id": bytes([query[0] ^ 0x5A, query[1]]) + good[2:],
            "loop": ident + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + question
                    + b"\xc0" + bytes([12 + len(question)]) + answer_rr[2:],
        }
        reply = replies[self.mode]
        if reply is not None:
            self.sock.sendto(reply[:65507], peer)


def hostile_node(mode, socks):
    """A node that answers by ``mode``: with ``socks`` it reads a SOCKS 5
    greeting first, else whatever the client sends first."""
    def handler(conn, log):
        try:
            conn.recv(4096)
            if mode == "silent":
                conn.recv(4096)  # until the client gives up
            elif mode == "garbage":
                conn.sendall(garbage(300))
            elif mode == "truncated":
                conn.sendall(b"\x05" if socks else garbage(7))
            elif mode == "oversized":
                conn.sendall(b"\x05\x00" if socks else b"")
                for _ in range(64):
                    conn.sendall(garbage(1 << 16))
        except OSError:
            pass
    return ScriptedNode(handler)


class HostilePeers(TesterCase):
    """Nodes and DNS servers that answer garbage, too little, too much or
    nothing: the tester reports the failure within its time-outs and ends
    normally (no crash, no sanitizer report)."""

    MODES = ("garbage", "truncated", "oversized", "silent")

    def test_hostile_nodes_fail_tcp_within_the_time_outs(self):
        jobs = {}
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            for mode in self.MODES:
                for kind in ("socks5", "ss"):
                    node = hostile_node(mode, kind == "socks5")
                    self.addCleanup(node.stop)
                    link = f"socks5://127.0.0.1:{node.port}" if kind == "socks5" else ss_link(node.port)
                    jobs[(mode, kind)] = pool.submit(self.vantor_test, "--node", link)
        # One site: SOCKS 5 waits 5 s for each reply, Shadowsocks 10 s for an answer.
        bounds = {"socks5": 5 + 3, "ss": 10 + 3}
        for (mode, kind), job in jobs.items():
            with self.subTest(mode=mode, kind=kind):
                code, lines, _, elapsed = job.result()
                self.assertEqual(code, 1, lines)
                self.assertIn("TCP transmission...UnPassed!", lines)
                self.assertEqual(lines[-1], SLASHES)
                self.assertLess(elapsed, bounds[kind], lines)

    def test_hostile_dns_servers_fail_udp_within_the_time_outs(self):
        danted = self.class_peer(Danted())
        ss = self.class_peer(SsServer(SS_METHOD, SS_PASSWORD, udp=True))
        jobs = {}
        with concurrent.futures.ThreadPoolExecutor(12) as pool:
            for mode in self.MODES + ("foreign-id", "loop"):
                server = FakeDns(mode)
                self.addCleanup(server.stop)
                for kind, link in (("danted", f"socks5://127.0.0.1:{danted.port}"), ("ss", ss_link(ss.port))):
                    jobs[(mode, kind)] = (server, pool.submit(self.vantor_test, "--udp", "--node", link,
                                                              dns=f"{server.host},{NAME}"))
        for (mode, kind), (server, job) in jobs.items():
            with self.subTest(mode=mode, kind=kind):
                code, lines, _, elapsed = job.result()
                self.assertEqual(code, 1, lines)
                self.assertIn("UDP relay...Unpassed!", lines)
                self.assertGreater(server.queries, 0, "the query never reached the server")
                # One pair: one 3 s wait for the answer.
                self.assertLess(elapsed, 3 + 3, lines)


if __name__ == "__main__":
    unittest.main()
