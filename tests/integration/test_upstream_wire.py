"""The binary against scripted SOCKS 5 nodes: the login it takes from the
command line, and how it reads the node's replies."""

import os
import threading
import unittest

import peers
from peers import (ScriptedNode, VantorService, echo_until_close, recv_exact, recv_until_close,
                   socks5_open, socks5_request)

FAILED_5 = b"\x05\x01\x00\x01" + bytes(6)


def read_socks5_request(conn):
    head = recv_exact(conn, 4)
    if head[3] == 1:
        return head + recv_exact(conn, 6)
    if head[3] == 3:
        n = recv_exact(conn, 1)
        return head + n + recv_exact(conn, n[0] + 2)
    return head


def socks5_node(reply=b"\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", after_reply=b"", login=None):
    """A SOCKS 5 node: records greeting, login and request, sends ``reply``
    (and ``after_reply`` in the same write), then echoes."""

    def handler(conn, log):
        greeting = recv_exact(conn, 2)
        greeting += recv_exact(conn, greeting[1])
        log.append(("greeting", greeting))
        if login is not None:
            conn.sendall(b"\x05\x02")
            ver_len = recv_exact(conn, 2)
            user = recv_exact(conn, ver_len[1])
            plen = recv_exact(conn, 1)
            password = recv_exact(conn, plen[0])
            log.append(("login", ver_len[:1], user, password))
            ok = (user, password) == login
            conn.sendall(b"\x01\x00" if ok else b"\x01\x01")
            if not ok:
                return
        else:
            conn.sendall(b"\x05\x00")
        log.append(("request", read_socks5_request(conn)))
        conn.sendall(reply + after_reply)
        echo_until_close(conn)

    return handler


class UpstreamWire(unittest.TestCase):
    def serve(self, handler, node_uri_format="socks5://127.0.0.1:{port}"):
        node = ScriptedNode(handler)
        self.addCleanup(node.stop)
        svc = VantorService(node_uri_format.format(port=node.port), port=peers.free_port())
        self.addCleanup(svc.stop)
        return node, svc

    def connect5(self, svc, host, port=8080):
        s = socks5_open(svc.port)
        self.addCleanup(s.close)
        s.sendall(socks5_request(1, host, port))
        return s, recv_exact(s, 10)

    def assert_echoes(self, s, size=1 << 20):
        """Random bytes sent and echoed at the same time arrive unchanged."""
        payload = os.urandom(size)
        sender = threading.Thread(target=s.sendall, args=(payload,))
        sender.start()
        got = recv_exact(s, size)
        sender.join()
        self.assertEqual(len(got), size)
        self.assertTrue(got == payload, "relayed bytes differ")

    def test_socks5_node_login_is_percent_decoded(self):
        user, password = b"us er", b"p@ss:w/rd%"
        node, svc = self.serve(socks5_node(login=(user, password)),
                               "socks5://us%20er:p%40ss%3Aw%2Frd%25@127.0.0.1:{port}")
        s, reply = self.connect5(svc, "127.9.8.7", 80)
        self.assertEqual(reply[:2], b"\x05\x00", node.log)
        self.assertEqual(node.log[0], ("greeting", b"\x05\x01\x02"))
        self.assertEqual(node.log[1], ("login", b"\x01", user, password))
        self.assert_echoes(s, 4096)

    def test_node_reply_with_name_does_not_eat_payload(self):
        # The node's bound address is a name; the bytes that follow it in the
        # same segment are already payload.
        reply = b"\x05\x00\x00\x03\x0bexample.com\x00\x50"
        node, svc = self.serve(socks5_node(reply=reply, after_reply=b"early bytes"))
        s, got = self.connect5(svc, "127.9.8.7", 80)
        self.assertEqual(got[:2], b"\x05\x00")
        self.assertEqual(recv_exact(s, 11), b"early bytes")
        self.assert_echoes(s, 4 << 20)

    def test_node_reply_with_ipv6_address_does_not_eat_payload(self):
        reply = b"\x05\x00\x00\x04" + bytes(15) + b"\x01\x00\x50"
        node, svc = self.serve(socks5_node(reply=reply, after_reply=b"early bytes"))
        s, got = self.connect5(svc, "127.9.8.7", 80)
        self.assertEqual(got[:2], b"\x05\x00")
        self.assertEqual(recv_exact(s, 11), b"early bytes")
        self.assert_echoes(s, 1 << 20)

    def test_node_refusals_become_failure_replies(self):
        cases = {
            "REP 02": b"\x05\x02\x00\x01" + bytes(6),
            "wrong version": b"\x04\x00\x00\x01" + bytes(6),
            # Nothing tells how long an unknown address is: what follows
            # must not reach the client as if it were data.
            "unknown address type": b"\x05\x00\x00\x05" + bytes(6),
        }
        for name, reply in cases.items():
            with self.subTest(name):
                _, svc = self.serve(socks5_node(reply=reply))
                s, got = self.connect5(svc, "127.9.8.7", 80)
                self.assertEqual(got, FAILED_5)
                self.assertEqual(recv_until_close(s), b"")


if __name__ == "__main__":
    unittest.main()
