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
import sys
import threading

sys.dont_write_bytecode = True  # keep the source tree clean of __pycache__
import benchlib  # noqa: E402
from benchlib import log, peers  # noqa: E402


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
            peers.shut_down(src, dst)

    def serve(client):
        with socket.create_connection(("127.0.0.1", node_port)) as upstream:
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
            back.start()
            pump(client, upstream)
            back.join()

    print(listener.getsockname()[1], flush=True)
    benchlib.serve_forever(listener, serve)


# --- the run ---------------------------------------------------------------

def measure(args, stream_port, small_port, proxies):
    # Warm-up: danted forks its helper processes on demand, and the first
    # connections of a run are markedly slower than later ones.
    benchlib.download(proxies["service"], stream_port, 1, 64 << 20, 2)
    benchlib.connection_rate(proxies["service"], small_port, args.cps_workers, 1.0)
    best = {}

    def keep(key, value):
        best[key] = max(best.get(key, 0.0), value)

    for r in range(args.rounds):
        for name, proxy in proxies.items():
            for streams in (1, 16):
                mbps = benchlib.download(proxy, stream_port, streams, args.bytes, args.max_seconds)
                keep(f"{name}_{streams}", mbps)
                log(f"round {r + 1}: {name}_{streams} {mbps:.0f} MB/s")
            if name == "hop":
                continue
            rate = benchlib.connection_rate(proxy, small_port, args.cps_workers, args.cps_seconds)
            keep(f"{name}_cps", rate)
            log(f"round {r + 1}: {name}_cps {rate:.0f}")
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--node", choices=("danted", "microsocks"), default="danted",
                    help="SOCKS 5 node to relay through (default danted; microsocks "
                         "uses a login but is itself slower than the service)")
    benchlib.add_measure_args(ap, size=512 << 20, max_seconds=5.0, rounds=5)
    ap.add_argument("--cps-seconds", type=float, default=1.5)
    ap.add_argument("--cps-workers", type=int, default=8)
    ap.add_argument("--hop-relay", type=int, metavar="NODE_PORT", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.hop_relay:
        hop_relay(args.hop_relay)
        return

    cleanup = []
    try:
        source = benchlib.Endpoints()
        cleanup.append(source.stop)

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
        hop = benchlib.ChildServer(os.path.abspath(__file__), "--hop-relay", node.port)
        cleanup.append(hop.stop)
        hop_port = hop.ports[0]
        log(f"zero source :{source.stream}, {args.node} :{node.port}, vantor :{svc.port},"
            f" splice hop :{hop_port}")
        best = measure(args, source.stream, source.small,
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
