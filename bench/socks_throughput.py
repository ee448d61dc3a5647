#!/usr/bin/env python3
"""Throughput and connection rate of the local SOCKS service.

Downloads from a local zero source through `vantor serve` and a SOCKS 5 node,
and the same downloads made directly through the node, in one run, so that
the ratio shows what the service costs. Everything runs on loopback and the
run is bounded in time. Progress goes to stderr; stdout gets exactly one
result line:

  socks_throughput node=... service_1=MB/s direct_1=MB/s ratio_1=...
  service_16=... direct_16=... ratio_16=... service_cps=... direct_cps=... ratio_cps=...

MB/s is 10^6 bytes per second; cps is completed connections per second.
Each figure is the best of --rounds rounds; direct and service measurements
alternate within a round so that drift of the machine hits both alike.
"""

import argparse
import os
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean of __pycache__
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "integration"))
import peers  # noqa: E402  (the test peers: node daemons and the service runner)

SMALL_REPLY = 1024


# --- the zero source (runs in its own process) -----------------------------

def zero_server():
    """Two listeners: one streams zeros until the client goes away, the other
    sends SMALL_REPLY bytes and closes. Prints both ports on stdout.

    Zeros come from a sparse memfd through sendfile, so the source copies
    nothing in user space and is never what limits a measurement."""
    size = 64 << 20
    fd = os.memfd_create("zeros")
    os.ftruncate(fd, size)
    stream_listener = socket.create_server(("127.0.0.1", 0), backlog=256)
    small_listener = socket.create_server(("127.0.0.1", 0), backlog=1024)

    def stream(conn):
        try:
            while True:
                offset = 0
                while offset < size:
                    sent = os.sendfile(conn.fileno(), fd, offset, size - offset)
                    if sent == 0:
                        return
                    offset += sent
        except OSError:
            pass
        finally:
            conn.close()

    def small(conn):
        try:
            conn.sendall(bytes(SMALL_REPLY))
        except OSError:
            pass
        finally:
            conn.close()

    def accept_loop(listener, handler):
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=handler, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, args=(small_listener, small), daemon=True).start()
    print(stream_listener.getsockname()[1], small_listener.getsockname()[1], flush=True)
    accept_loop(stream_listener, stream)


# --- the reference hop (runs in its own process) ---------------------------

def hop_relay(node_port):
    """A plain TCP forwarder to the node that moves bytes with splice(2), so
    that it copies nothing in user space. Through it, a download crosses as
    many loopback connections as through the service: the difference between
    the two is what the service itself costs beyond the extra hop."""
    listener = socket.create_server(("127.0.0.1", 0), backlog=256)

    def pump(src, dst):
        r, w = os.pipe()
        try:
            while True:
                n = os.splice(src.fileno(), w, 1 << 20)
                if n == 0:
                    break
                while n:
                    n -= os.splice(r, dst.fileno(), n)
        except OSError:
            pass
        finally:
            os.close(r)
            os.close(w)
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def serve(client):
        with client, socket.create_connection(("127.0.0.1", node_port)) as upstream:
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
            back.start()
            pump(client, upstream)
            back.join()

    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


# --- clients ---------------------------------------------------------------

def socks5_connect(proxy, target_port):
    s = socket.create_connection(("127.0.0.1", proxy["port"]), timeout=10)
    user = proxy.get("user")
    if user:
        s.sendall(b"\x05\x01\x02")
        if peers.recv_exact(s, 2) != b"\x05\x02":
            raise RuntimeError("node refused the login method")
        u, p = user.encode(), proxy["password"].encode()
        s.sendall(b"\x01" + bytes([len(u)]) + u + bytes([len(p)]) + p)
        if peers.recv_exact(s, 2) != b"\x01\x00":
            raise RuntimeError("node refused the login")
    else:
        s.sendall(b"\x05\x01\x00")
        if peers.recv_exact(s, 2) != b"\x05\x00":
            raise RuntimeError("proxy refused method 00")
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack("!H", target_port))
    reply = peers.recv_exact(s, 10)
    if reply[:2] != b"\x05\x00":
        raise RuntimeError(f"CONNECT refused: {reply.hex()}")
    return s


def download(proxy, target_port, streams, total, max_seconds):
    """`streams` parallel downloads sharing `total` bytes, each stopping early
    at the time cap; returns MB/s over all of them."""
    share = total // streams
    counts = [0] * streams
    errors = []
    deadline = time.monotonic() + max_seconds

    def worker(i):
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        try:
            s = socks5_connect(proxy, target_port)
        except Exception as e:
            errors.append(repr(e))
            return
        with s:
            got = 0
            while got < share:
                n = s.recv_into(view, min(len(buf), share - got))
                if n == 0:
                    errors.append("stream ended early")
                    break
                got += n
                if time.monotonic() > deadline:
                    break
            counts[i] = got

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(streams)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    if errors:
        raise RuntimeError(f"download failed: {errors[:3]}")
    return sum(counts) / elapsed / 1e6


def connection_rate(proxy, target_port, workers, seconds):
    """Short connections (SOCKS 5 CONNECT + SMALL_REPLY bytes) per second."""
    done = [0] * workers
    errors = []
    deadline = time.monotonic() + seconds

    def worker(i):
        while time.monotonic() < deadline:
            try:
                with socks5_connect(proxy, target_port) as s:
                    if len(peers.recv_until_close(s)) != SMALL_REPLY:
                        errors.append("short reply")
                        return
            except Exception as e:
                errors.append(repr(e))
                return
            done[i] += 1

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(workers)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    if errors:
        raise RuntimeError(f"connections failed after {sum(done)}: {errors[:3]}")
    return sum(done) / elapsed


# --- the run ---------------------------------------------------------------

def log(text):
    print(text, file=sys.stderr, flush=True)


def measure(args, stream_port, small_port, proxies):
    # Warm-up: danted forks its helper processes on demand, and the first
    # connections of a run are markedly slower than later ones.
    download(proxies["service"], stream_port, 1, 64 << 20, 2)
    connection_rate(proxies["service"], small_port, args.cps_workers, 1.0)
    best = {}

    def keep(key, value):
        best[key] = max(best.get(key, 0.0), value)

    for r in range(args.rounds):
        for name, proxy in proxies.items():
            for streams in (1, 16):
                mbps = download(proxy, stream_port, streams, args.bytes, args.max_seconds)
                keep(f"{name}_{streams}", mbps)
                log(f"round {r + 1}: {name}_{streams} {mbps:.0f} MB/s")
            if name == "hop":
                continue
            rate = connection_rate(proxy, small_port, args.cps_workers, args.cps_seconds)
            keep(f"{name}_cps", rate)
            log(f"round {r + 1}: {name}_cps {rate:.0f}")
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--node", choices=("danted", "microsocks"), default="danted",
                    help="SOCKS 5 node to relay through (default danted; microsocks "
                         "uses a login but is itself slower than the service)")
    ap.add_argument("--bytes", type=int, default=512 << 20,
                    help="bytes per download measurement (default 512 MiB)")
    ap.add_argument("--max-seconds", type=float, default=5.0,
                    help="cap on one download measurement (default 5)")
    ap.add_argument("--rounds", type=int, default=5,
                    help="each figure is the best of this many rounds (default 5)")
    ap.add_argument("--cps-seconds", type=float, default=1.5)
    ap.add_argument("--cps-workers", type=int, default=8)
    ap.add_argument("--zero-server", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--hop-relay", type=int, metavar="NODE_PORT", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.zero_server:
        zero_server()
        return
    if args.hop_relay:
        hop_relay(args.hop_relay)
        return

    cleanup = []
    try:
        source = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--zero-server"],
                                  stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        cleanup.append(lambda: peers.stop_process(source, group=False))
        stream_port, small_port = map(int, source.stdout.readline().split())

        if args.node == "microsocks":
            node = peers.Microsocks("bench", "bench")
            node_uri = f"socks5://bench:bench@127.0.0.1:{node.port}"
            direct = {"port": node.port, "user": "bench", "password": "bench"}
        else:
            node = peers.Danted()
            node_uri = f"socks5://127.0.0.1:{node.port}"
            direct = {"port": node.port}
        cleanup.append(node.stop)
        svc = peers.VantorService(node_uri, port=peers.free_port())
        cleanup.append(svc.stop)
        hop = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--hop-relay",
                                str(node.port)], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        cleanup.append(lambda: peers.stop_process(hop, group=False))
        hop_port = int(hop.stdout.readline())
        log(f"zero source :{stream_port}, {args.node} :{node.port}, vantor :{svc.port},"
            f" splice hop :{hop_port}")
        best = measure(args, stream_port, small_port,
                       {"direct": direct, "service": {"port": svc.port},
                        "hop": dict(direct, port=hop_port)})
    finally:
        for stop in reversed(cleanup):
            stop()

    fields = [f"node={args.node}"]
    for kind in ("1", "16", "cps"):
        s, d = best[f"service_{kind}"], best[f"direct_{kind}"]
        fields += [f"service_{kind}={s:.1f}", f"direct_{kind}={d:.1f}", f"ratio_{kind}={s / d:.3f}"]
    for kind in ("1", "16"):
        h, d = best[f"hop_{kind}"], best[f"direct_{kind}"]
        fields += [f"hop_{kind}={h:.1f}", f"hop_ratio_{kind}={h / d:.3f}"]
    print("socks_throughput " + " ".join(fields), flush=True)


if __name__ == "__main__":
    main()
