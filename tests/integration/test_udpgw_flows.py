# ctest-timeout: 420
"""The udpgw relay against unhelpful peers and under limits: nodes without
UDP, streams that end while their flows wait, idle streams, and a process
that cannot make more threads."""

import os
import pwd
import random
import resource
import socket
import subprocess
import time
import unittest

from peers import (Danted, Microsocks, ScriptedNode, ServiceTestCase, SsServer, VantorService, free_port,
                   stop_process)
from test_shadowsocks import TamperingForwarder
from test_udpgw import REBIND, TaggingEcho, UdpgwStream, frame, threads_of


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for(condition, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


class EchoCase(ServiceTestCase):
    def setUp(self):
        self.echo = TaggingEcho()
        self.addCleanup(self.echo.stop)

    def query(self, conid, data, flags=0):
        return frame(flags, conid, "127.0.0.1", self.echo.port, data)

    def stream(self, svc):
        stream = UdpgwStream(svc.port)
        self.addCleanup(stream.close)
        return stream


class UdpgwNodesWithoutUdp(EchoCase):
    """A SOCKS node that cannot relay UDP gets asked once, not once per
    flow and 100 ms."""

    def resolver_queries(self, stream):
        # A resolver's query with two resends, then a second flow.
        for _ in range(3):
            stream.send(self.query(1, b"query"))
            time.sleep(0.5)
        stream.send(self.query(2, b"another"))
        return stream.messages(1, timeout=1.0)

    def test_a_node_that_refuses_udp_associate_is_asked_once(self):
        micro = Microsocks("udp-user", "udp-secret")  # refuses UDP ASSOCIATE
        self.addCleanup(micro.stop)
        forwarder = TamperingForwarder(micro.port, None)
        self.addCleanup(forwarder.stop)
        svc = self.start_service(f"socks5://udp-user:udp-secret@127.0.0.1:{forwarder.port}")
        stream = self.stream(svc)
        self.assertEqual(self.resolver_queries(stream), [], "an answer through a node without UDP")
        self.assertLessEqual(forwarder.connections, 2, "the node is asked again and again")
        self.assertGreaterEqual(forwarder.connections, 1)
        self.assertEqual(svc.stderr().count("refused UDP ASSOCIATE"), 1, svc.stderr())

    def test_a_refusal_followed_by_a_hang_up_is_still_a_refusal(self):
        def refuse(conn, log):
            conn.recv(3)
            conn.sendall(b"\x05\x00")
            conn.recv(10)
            conn.sendall(b"\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00")  # and the close at once

        node = ScriptedNode(refuse)
        self.addCleanup(node.stop)
        svc = self.start_service(f"socks5://127.0.0.1:{node.port}")
        self.assertEqual(self.resolver_queries(self.stream(svc)), [])
        self.assertLessEqual(node.connections, 2, "taken for a passing failure and retried")

    def test_a_socks4_node_is_not_asked_for_udp(self):
        danted = Danted()  # would even answer SOCKS 5; a SOCKS 4 node must not be asked
        self.addCleanup(danted.stop)
        forwarder = TamperingForwarder(danted.port, None)
        self.addCleanup(forwarder.stop)
        svc = self.start_service(f"socks4://127.0.0.1:{forwarder.port}")
        stream = self.stream(svc)
        self.assertEqual(self.resolver_queries(stream), [])
        self.assertEqual(forwarder.connections, 0)
        self.assertEqual(svc.stderr().count("SOCKS 4 has none"), 1, svc.stderr())

    def test_a_node_that_hangs_up_is_retried_ever_less_often(self):
        node = ScriptedNode(lambda conn, log: None)  # accepts and closes at once
        self.addCleanup(node.stop)
        svc = self.start_service(f"socks5://127.0.0.1:{node.port}")
        stream = self.stream(svc)
        stream.send(self.query(1, b"query"))
        time.sleep(3.2)
        # Tries at 0, 0.2, 0.6, 1.4 and 3.0 s: a few, not one every 100 ms.
        self.assertGreaterEqual(node.connections, 3, "a passing failure must be retried")
        self.assertLessEqual(node.connections, 7)


class UdpgwStreamLifetime(EchoCase):
    def test_a_closed_stream_ends_every_waiting_association_at_once(self):
        closed = []

        def hold(conn, log):  # a node that accepts and never answers
            while True:
                try:
                    if not conn.recv(100):
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
            closed.append(time.monotonic())

        node = ScriptedNode(hold)
        self.addCleanup(node.stop)
        svc = self.start_service(f"socks5://127.0.0.1:{node.port}")
        stream = UdpgwStream(svc.port)
        stream.send(self.query(0, b"q"))
        self.assertTrue(wait_for(lambda: node.connections == 1, 10))
        # The stream's session thread, its writer and one worker.
        with_stream = threads_of(svc.proc.pid)
        stream.send(b"".join(self.query(c, b"q") for c in range(1, 40)))
        self.assertTrue(wait_for(lambda: node.connections == 40, 10), node.connections)
        # A flow opened anew lets go of its old association at once.
        start = time.monotonic()
        stream.send(self.query(0, b"again", REBIND))
        self.assertTrue(wait_for(lambda: closed, 2), "the old association is still held")
        self.assertLess(closed[0] - start, 1.5)
        self.assertTrue(wait_for(lambda: node.connections == 41, 5))
        # Closing the stream ends every association still in its handshake.
        start = time.monotonic()
        stream.close()
        self.assertTrue(wait_for(lambda: len(closed) == 41, 5), f"{len(closed)} of 41 closed")
        self.assertLess(max(closed) - start, 1.5)
        # The writer and the workers are gone too; the session's own thread
        # stays a while, waiting for the next connection.
        self.assertTrue(wait_for(lambda: threads_of(svc.proc.pid) <= with_stream - 2, 5),
                        f"{threads_of(svc.proc.pid)} threads, {with_stream} with the stream")

    def test_idle_streams_cost_two_threads_and_no_cpu(self):
        ss = SsServer("aes-256-gcm", "idle-streams", udp=True)
        self.addCleanup(ss.stop)
        svc = self.start_service(f"ss://aes-256-gcm:idle-streams@127.0.0.1:{ss.port}")
        pid = svc.proc.pid
        base = threads_of(pid)
        streams = [self.stream(svc) for _ in range(20)]
        # Each stream is being served: one flow, one answer.
        for i, stream in enumerate(streams):
            stream.send(self.query(1, b"hello %d" % i))
            self.assertEqual(len(stream.messages(1)), 1)
        # Flows stay open for their idle limit; their workers may go once
        # they have none. Streams without flows keep their reader and writer.
        busy = threads_of(pid)
        self.assertLessEqual(busy, base + 20 * 3, "threads per stream")
        before = cpu_seconds(pid)
        time.sleep(2)
        used = cpu_seconds(pid) - before
        self.assertLess(used, 0.2, f"20 idle streams took {used:.2f} s of CPU in 2 s")


def tasks_by_user():
    """Threads of every user id that runs something."""
    count = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            uid = os.stat(f"/proc/{pid}").st_uid
            count[uid] = count.get(uid, 0) + threads_of(pid)
        except OSError:
            pass
    return count


FILLER = """
import sys, threading
threading.stack_size(65536)
hold = threading.Event()
for _ in range(int(sys.argv[1])):
    threading.Thread(target=hold.wait, daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
"""


class UdpgwThreadLimit(EchoCase):
    LIMIT = 64  # threads of the user, the service's own limit

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the service as another user")
    def test_a_stream_that_gets_no_thread_ends_alone(self):
        ss = SsServer("aes-256-gcm", "thread-limit", udp=True)
        self.addCleanup(ss.stop)
        # A user of its own: its thread limit counts the service and the filler below alone.
        used = {p.pw_uid for p in pwd.getpwall()} | set(tasks_by_user())
        uid = random.choice([u for u in range(40000, 60000) if u not in used])
        limit = self.LIMIT
        svc = VantorService(f"ss://aes-256-gcm:thread-limit@127.0.0.1:{ss.port}", port=free_port(),
                            popen_kw={"user": uid, "preexec_fn": lambda: resource.setrlimit(
                                resource.RLIMIT_NPROC, (limit, limit))})
        self.addCleanup(svc.stop)
        pid = svc.proc.pid
        base = threads_of(pid)
        # Threads of the same user take all but three of the service's room:
        # enough for a small stream, not for one that needs a worker per 32 flows.
        # The system's Python: a user's own installation may be out of that user's reach.
        filler = subprocess.Popen(["/usr/bin/python3", "-c", FILLER, str(limit - 3 - 1 - tasks_by_user()[uid])],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, user=uid)
        self.addCleanup(filler.stdout.close)
        self.addCleanup(filler.stdin.close)
        self.addCleanup(stop_process, filler, group=False)
        self.assertEqual(filler.stdout.readline().strip(), b"ready")

        stream = self.stream(svc)
        stream.send(b"".join(self.query(c, b"q") for c in range(200)))  # seven workers' worth
        stream.sock.settimeout(10)
        try:
            while stream.sock.recv(65536):
                pass
        except ConnectionResetError:
            pass
        except socket.timeout:
            self.fail("the stream without its workers goes on")
        self.assertIn("no thread for a worker", svc.stderr())
        self.assertTrue(wait_for(lambda: threads_of(pid) <= base + 1, 5),
                        f"threads of the ended stream remain: {threads_of(pid)}, {base} before it")

        # The service goes on serving: a new stream, a flow, an answer. The
        # threads the ended stream gave back may still be on their way out of
        # the kernel's count on a busy machine, and its session thread may not
        # be waiting for the next connection yet, so the new one gets a thread
        # of its own, which then waits its 10 s for a connection and holds the
        # room a worker needs. A stream turned away for that is tried again
        # once the service is back to one waiting session thread.
        replies = []
        for attempt in range(4):
            self.assertTrue(wait_for(lambda: threads_of(pid) <= base + 1, 15),
                            f"threads remain: {threads_of(pid)}, {base} before the first stream")
            time.sleep(0.2)  # the session thread that remains is waiting for a connection
            try:
                again = self.stream(svc)
                again.send(self.query(7, b"still here"))
                replies = again.messages(1, timeout=5.0)
            except OSError:
                replies = []
            if replies:
                break
        self.assertEqual([r[4][2:] for r in replies], [b"still here"], svc.stderr()[-2000:])


if __name__ == "__main__":
    unittest.main()
