#!/usr/bin/env python3
"""Measures from outside what peers that never read, or that stop in the
middle of a large frame, make a zyn_test_peer hold, and whether other callers
are served meanwhile. Samples the peer's resident memory (VmRSS) every 0.5 s.

  --mode egress: --connections plain TCP connections (4 KiB receive buffer),
      each with --streams streams to Echo, pipeline 64 KiB Echo.Say requests
      round-robin over their streams for --seconds without reading anything.
      Meanwhile a separate connection makes a small Echo.Say call every 0.5 s.
      Then the flooders close and the RSS is sampled --after seconds later.
  --mode partial: --connections negotiated connections each send a header
      announcing a 64 MiB body and 63 MiB of it, then hold it. Meanwhile a
      small Echo.Say call every 0.5 s, and one caller sends a whole legal
      64 MiB Echo.Say; the flooders close after --seconds and that call is
      answered once the budget frees.

Prints one line per sample and a summary line:

  probe mode=M connections=C streams=S rss_start_mib=A rss_peak_mib=B growth_mib=G
        call_ms_median=X call_ms_max=Y calls=N failed=F rss_after_close_mib=R [big_call=...]

  budget_probe.py --peer build/tests/rpc/peer/zyn_test_peer --proto-py build/proto_py
                  [--mode egress|partial] [--connections C] [--streams S] [--seconds T]

With --attach HOST:PORT --pid PID it measures a process already running
instead (zyn-proxy's daemon-health service on 127.0.0.1:4096, say, with
--service quorix.zyn.daemon.DaemonHealth --method Echo, whose request has
the same text field).
"""

import argparse
import os
import select
import socket
import statistics
import subprocess
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "rpc", "wire", "python"))

MIB = 1024 * 1024
SERVICE = "quorix.zyn.test.Echo"
METHOD = "Say"


def rss_mib(pid: int) -> float:
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class Prober:
    """Small Echo.Say calls on a connection of their own, one every 0.5 s."""

    def __init__(self, host, port, echo_pb2, zyn_conn):
        self.conn = zyn_conn.ZynConnection(host, port, endpoint_ids=("prober",), timeout=30)
        self.conn.exchange_settings()
        self.stream = self.conn.open_stream(SERVICE)
        req = echo_pb2.EchoRequest()
        req.text = "ping"
        self.request = req.SerializeToString()
        self.latencies = []
        self.failed = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            t = time.monotonic()
            try:
                code, _, _ = self.conn.unary(self.stream, SERVICE + "/" + METHOD, self.request)
                if code != 0:
                    self.failed += 1
                else:
                    self.latencies.append((time.monotonic() - t) * 1000.0)
            except Exception:  # noqa: BLE001 - counted, the probe goes on
                self.failed += 1
            self.stop.wait(0.5)


def raw_connect(host, port, small_rcvbuf):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect((host, port))
    return sock


def settings_frame(zyn_wire, rpc_pb2, name):
    fr = rpc_pb2.FrameMsg()
    fr.settings.version = 2
    fr.settings.versions.extend([1, 2])
    fr.settings.endpoint_ids.append(name)
    fr.settings.flow_control = 0
    return zyn_wire.encode_message(zyn_wire.FORMAT_VERSION_2, bytes(16), None, fr, b"")


def say_frame(zyn_wire, rpc_pb2, stream_id, call_id, payload):
    f = rpc_pb2.FrameMsg()
    f.rpc_control.call_id = call_id
    f.rpc_control.method_name = SERVICE + "/" + METHOD
    f.rpc_control.has_payload = True
    f.rpc_control.status.code = rpc_pb2.RpcStatusMsg.SUCCESS
    return zyn_wire.encode_message(zyn_wire.FORMAT_VERSION_2, stream_id, None, f, payload)


def main() -> int:
    global SERVICE, METHOD
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer")
    ap.add_argument("--proto-py", required=True)
    ap.add_argument("--mode", choices=["egress", "partial"], default="egress")
    ap.add_argument("--connections", type=int, default=1)
    ap.add_argument("--streams", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--after", type=float, default=10)
    ap.add_argument("--attach", help="HOST:PORT of a running process (with --pid)")
    ap.add_argument("--pid", type=int)
    ap.add_argument("--service", default=SERVICE)
    ap.add_argument("--method", default=METHOD)
    args = ap.parse_args()
    SERVICE, METHOD = args.service, args.method
    sys.path.insert(0, args.proto_py)
    import zyn_conn
    import zyn_wire
    from quorix.zyn.rpc import rpc_pb2
    from quorix.zyn.test import echo_pb2

    peer = None
    if args.attach:
        host, port = args.attach.rsplit(":", 1)
        pid = args.pid
    else:
        peer = subprocess.Popen([args.peer, "--listen", "tcp://127.0.0.1:0", "--no-keepalive"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        pid = peer.pid
    port = int(port) if args.attach else 0
    samples = []
    try:
        if peer:
            line = ""
            while not line.startswith("listening "):
                line = peer.stdout.readline().strip()
            host, port = line.split(" ", 1)[1][len("tcp://"):].rsplit(":", 1)
            port = int(port)
        prober = Prober(host, port, echo_pb2, zyn_conn)
        start = rss_mib(pid)
        socks = []
        big_result = {}

        if args.mode == "egress":
            req = echo_pb2.EchoRequest()
            req.text = "x" * (64 * 1024)
            payload = req.SerializeToString()
            flooders = []
            for c in range(args.connections):
                sock = raw_connect(host, port, True)
                sock.sendall(settings_frame(zyn_wire, rpc_pb2, "flood-%d" % c))
                streams = []
                for _ in range(args.streams):
                    sid = uuid.uuid4().bytes
                    sc = rpc_pb2.StreamControlMsg()
                    sc.service = SERVICE
                    sc.open_stream = True
                    sc.priority = 64
                    sc.stream_settings.version = 1
                    sc.stream_settings.versions.append(1)
                    sock.sendall(zyn_wire.encode_message(zyn_wire.FORMAT_VERSION_2, sid, sc, None, b""))
                    streams.append(sid)
                sock.setblocking(False)
                flooders.append({"sock": sock, "streams": streams, "next": 0, "call": 0, "view": memoryview(b"")})
                socks.append(sock)
        else:
            body = 64 * MIB
            sent_part = 63 * MIB
            for c in range(args.connections):
                sock = raw_connect(host, port, False)
                sock.sendall(settings_frame(zyn_wire, rpc_pb2, "partial-%d" % c))
                socks.append(sock)
            time.sleep(0.5)  # the settings are taken in before the large frames come

            def hold(sock):
                sid = uuid.uuid4().bytes
                header = (1).to_bytes(4, "little") + body.to_bytes(4, "little") + sid
                chunk = b"\0" * MIB
                try:
                    sock.sendall(header)
                    for _ in range(sent_part // MIB):
                        sock.sendall(chunk)
                except OSError:
                    pass

            holders = [threading.Thread(target=hold, args=(s,), daemon=True) for s in socks]
            for t in holders:
                t.start()

            def big_call():
                try:
                    conn = zyn_conn.ZynConnection(host, port, endpoint_ids=("big",), timeout=600)
                    conn.exchange_settings()
                    sid = conn.open_stream(SERVICE)
                    req = echo_pb2.EchoRequest()
                    req.text = "b" * (body - 1024)
                    t = time.monotonic()
                    big_result["sent"] = t
                    code, _, reply = conn.unary(sid, SERVICE + "/" + METHOD, req.SerializeToString())
                    big_result["code"] = code
                    big_result["answered"] = time.monotonic()
                    big_result["reply_mib"] = len(reply or b"") / MIB
                    conn.close()
                except Exception as e:  # noqa: BLE001 - reported in the summary
                    big_result["error"] = str(e)

            big = threading.Thread(target=big_call, daemon=True)
            big.start()

        prober.thread.start()
        t0 = time.monotonic()
        next_sample = t0 + 0.5
        peak = start
        while time.monotonic() - t0 < args.seconds:
            if args.mode == "egress":
                writable_wait = [f["sock"] for f in flooders]
                _, writable, _ = select.select([], writable_wait, [], 0.1)
                for f in flooders:
                    if f["sock"] not in writable:
                        continue
                    if not f["view"]:
                        f["call"] += 1
                        sid = f["streams"][f["next"]]
                        f["next"] = (f["next"] + 1) % len(f["streams"])
                        f["view"] = memoryview(say_frame(zyn_wire, rpc_pb2, sid, f["call"], payload))
                    try:
                        f["view"] = f["view"][f["sock"].send(f["view"]):]
                    except (BlockingIOError, OSError):
                        pass
            else:
                time.sleep(0.1)
            if time.monotonic() >= next_sample:
                rss = rss_mib(pid)
                peak = max(peak, rss)
                samples.append(rss)
                print("t=%.1f rss_mib=%.1f calls=%d" % (time.monotonic() - t0, rss, len(prober.latencies)),
                      flush=True)
                next_sample += 0.5
        closed_at = time.monotonic()
        for s in socks:
            s.close()
        if args.mode == "partial":
            big.join(120)
        while time.monotonic() - closed_at < args.after:
            time.sleep(0.5)
            rss = rss_mib(pid)
            peak = max(peak, rss)
        prober.stop.set()
        prober.thread.join(30)
        after = rss_mib(pid)
        lat = prober.latencies or [float("nan")]
        extra = ""
        if args.mode == "partial":
            if "answered" in big_result:
                extra = " big_call=code%d reply_mib=%.1f answered_s_after_flood_closed=%.2f" % (
                    big_result["code"], big_result["reply_mib"], big_result["answered"] - closed_at)
            else:
                extra = " big_call=%s" % big_result.get("error", "unanswered")
        print("probe mode=%s connections=%d streams=%d rss_start_mib=%.1f rss_peak_mib=%.1f growth_mib=%.1f "
              "call_ms_median=%.2f call_ms_max=%.2f calls=%d failed=%d rss_after_close_mib=%.1f%s" %
              (args.mode, args.connections, args.streams, start, peak, peak - start, statistics.median(lat),
               max(lat), len(prober.latencies), prober.failed, after, extra), flush=True)
    finally:
        if peer:
            peer.kill()
            peer.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
