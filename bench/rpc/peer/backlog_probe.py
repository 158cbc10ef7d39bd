#!/usr/bin/env python3
"""Measures from outside what a peer that sends and never reads makes a
zyn_test_peer hold: starts the peer, connects over plain TCP with a 4 KiB
receive buffer, opens a stream to Echo and then, without reading anything,

  --mode say:    pipelines 64 KiB Echo.Say requests for --seconds;
  --mode repeat: asks for one Echo.Repeat stream of --count 64 KiB replies,
  --mode cavedb: pipelines 64 KiB CaveDbService.Echo requests to a
                 zyn-cavedb-server given as --peer,

sampling the peer's resident memory (VmRSS) once a second. Prints one line
per sample and a summary line:

  probe mode=M flow_control=F requests=N rss_start_mib=A rss_end_mib=B rss_peak_mib=C

  backlog_probe.py --peer build/tests/rpc/peer/zyn_test_peer --proto-py build/proto_py
                   [--mode say|repeat] [--seconds S] [--count N] [--flow-control] [--stream-window B]

With --flow-control the stream offers version 3 and stream flow control;
--stream-window gives the peer's streams a receive window (so the peer
applies flow control on its side too).
"""

import argparse
import os
import select
import socket
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "rpc", "wire", "python"))


def rss_mib(pid: int) -> float:
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", required=True)
    ap.add_argument("--proto-py", required=True)
    ap.add_argument("--mode", choices=["say", "repeat", "cavedb"], default="say")
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--count", type=int, default=1000000)
    ap.add_argument("--size", type=int, default=64 * 1024)
    ap.add_argument("--flow-control", action="store_true")
    ap.add_argument("--stream-window", type=int, default=0)
    args = ap.parse_args()
    sys.path.insert(0, args.proto_py)
    import zyn_wire
    from quorix.zyn.rpc import rpc_pb2
    from quorix.zyn.test import echo_pb2
    from quorix.zyn.cavedb import cavedb_pb2

    cavedb = args.mode == "cavedb"
    argv = [args.peer, "--listen", "tcp://127.0.0.1:0"]
    if not cavedb:
        argv.append("--no-keepalive")
    if args.stream_window:
        argv += ["--stream-window", str(args.stream_window)]
    peer = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = ""
        while not line.startswith("listening "):
            line = peer.stdout.readline().strip()
        uri = line.split(" ", 1)[1]
        host, port = uri[len("tcp://"):].rsplit(":", 1)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect((host, int(port)))

        def send(stream_id, sc=None, fr=None, payload=b""):
            sock.sendall(zyn_wire.encode_message(zyn_wire.FORMAT_VERSION_2, stream_id, sc, fr, payload))

        fr = rpc_pb2.FrameMsg()
        fr.settings.version = 2
        fr.settings.versions.extend([1, 2, 3])
        fr.settings.endpoint_ids.append("probe")
        fr.settings.flow_control = 0
        send(bytes(16), fr=fr)
        stream_id = uuid.uuid4().bytes
        sc = rpc_pb2.StreamControlMsg()
        sc.service = "quorix.zyn.cavedb.CaveDbService" if cavedb else "quorix.zyn.test.Echo"
        sc.open_stream = True
        sc.priority = 64
        if args.flow_control:
            sc.stream_settings.version = 2
            sc.stream_settings.versions.extend([1, 2, 3])
            sc.stream_settings.flow_control = 1
        else:
            sc.stream_settings.version = 1
            sc.stream_settings.versions.append(1)
        send(stream_id, sc=sc)

        if cavedb:
            request = cavedb_pb2.EchoMsg()
            request.text = "x" * args.size
            method = "quorix.zyn.cavedb.CaveDbService/Echo"
        else:
            request = echo_pb2.EchoRequest()
            request.text = "x" * args.size
            request.count = args.count if args.mode == "repeat" else 0
            method = "quorix.zyn.test.Echo/" + ("Repeat" if args.mode == "repeat" else "Say")
        payload = request.SerializeToString()
        # Method names as the stream settings give them: short with version 2
        # and up.
        if args.flow_control:
            method = method.rsplit("/", 1)[1]

        def call(call_id):
            f = rpc_pb2.FrameMsg()
            f.rpc_control.call_id = call_id
            f.rpc_control.method_name = method
            f.rpc_control.has_payload = True
            f.rpc_control.status.code = rpc_pb2.RpcStatusMsg.SUCCESS
            send(stream_id, fr=f, payload=payload)

        start = rss_mib(peer.pid)
        peak = start
        requests = 0
        t0 = time.monotonic()
        next_sample = t0 + 1
        sock.setblocking(False)
        if args.mode == "repeat":
            sock.setblocking(True)
            call(1)
            requests = 1
            sock.setblocking(False)
        view = memoryview(b"")
        while time.monotonic() - t0 < args.seconds:
            if args.mode != "repeat":
                if not view:
                    f = rpc_pb2.FrameMsg()
                    requests += 1
                    f.rpc_control.call_id = requests
                    f.rpc_control.method_name = method
                    f.rpc_control.has_payload = True
                    f.rpc_control.status.code = rpc_pb2.RpcStatusMsg.SUCCESS
                    view = memoryview(zyn_wire.encode_message(zyn_wire.FORMAT_VERSION_2, stream_id, None, f,
                                                              payload))
                _, writable, _ = select.select([], [sock], [], 0.2)
                if writable:
                    try:
                        view = view[sock.send(view):]
                    except BlockingIOError:
                        pass
            else:
                time.sleep(0.2)
            if time.monotonic() >= next_sample:
                rss = rss_mib(peer.pid)
                peak = max(peak, rss)
                print("t=%.0f requests=%d rss_mib=%.1f" % (time.monotonic() - t0, requests, rss), flush=True)
                next_sample += 1
        end = rss_mib(peer.pid)
        peak = max(peak, end)
        print("probe mode=%s flow_control=%d window=%d requests=%d rss_start_mib=%.1f rss_end_mib=%.1f "
              "rss_peak_mib=%.1f" % (args.mode, args.flow_control, args.stream_window, requests, start, end, peak))
        sock.close()
    finally:
        peer.kill()
        peer.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
