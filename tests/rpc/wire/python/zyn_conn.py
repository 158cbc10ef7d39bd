"""A connection-level RPC peer, for tests: opens a TCP connection, exchanges
connection settings, opens a stream to a service and makes unary calls on
it, built on the frame code of zyn_wire.

The steps, as they appear on the wire:

  1. Both ends send a SettingsMsg at once, on the nil stream id, without
     waiting for the other's. This end offers RPC versions 1 and 2, asks for
     no connection flow control and no trace records, and sends its frames
     in the version-2 layout, so the other end answers in that layout too.
  2. A stream is opened with a frame on a fresh 16-byte stream id whose
     StreamControlMsg has open_stream, the service's full name, the priority
     (64, normal) and StreamSettingsMsg offering only version 1 (no short
     method names, no stream flow control). The other end answers with
     ack_stream and its own stream settings.
  3. A unary call is one message with RpcControlMsg call_id, the full method
     name ("<service>/<method>"), has_payload and a SUCCESS status (the
     request also ends this side of the call), with the serialized request
     as payload. The answer on the same stream and call id carries the
     response payload and the final status, possibly in separate messages.

Keep-alive requests that arrive meanwhile are answered with the same id and
timestamp. Usable as a module (ZynConnection) or from the command line:

  zyn_conn.py --proto-py <build>/proto_py --connect tcp://127.0.0.1:PORT --text hi
  zyn_conn.py --proto-py <build>/proto_py --peer <zyn_test_peer> --text hi

The second form starts the peer itself (listening on an ephemeral port,
which it prints), runs the exchange against it and stops it.
"""

import argparse
import os
import socket
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zyn_wire  # noqa: E402

NIL_STREAM = bytes(16)
PRIORITY_NORMAL = 64
PRIORITY_PELORIN = 127


class PeerError(Exception):
    """The peer answered something this client did not expect."""


class ZynConnection:
    def __init__(self, host: str, port: int, endpoint_ids=("python-peer",), timeout: float = 20.0):
        from quorix.zyn.rpc import rpc_pb2
        self.pb = rpc_pb2
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.endpoint_ids = list(endpoint_ids)
        self.peer_settings = None
        self.peer_frame_format = None
        self.next_call_id = 1

    def close(self):
        self.sock.close()

    # -- frames --

    def send(self, stream_id: bytes, stream_control=None, frame_msg=None, payload: bytes = b""):
        self.sock.sendall(zyn_wire.encode_message(zyn_wire.FORMAT_VERSION_2, stream_id, stream_control,
                                                  frame_msg, payload))

    def receive(self):
        """The next message that is not connection upkeep: (frame, stream
        control, frame message). Keep-alive requests are answered here."""
        while True:
            frame = zyn_wire.read_frame(self.sock)
            sc, fr = zyn_wire.decode_message(frame)
            if fr.HasField("keepalive_request"):
                answer = self.pb.FrameMsg()
                answer.keepalive_response.id = fr.keepalive_request.id
                answer.keepalive_response.timestamp = fr.keepalive_request.timestamp
                self.send(NIL_STREAM, frame_msg=answer)
                continue
            if frame.stream_id == NIL_STREAM and fr.HasField("connection_window_update") \
                    and not fr.HasField("settings"):
                continue
            return frame, sc, fr

    # -- set-up --

    def exchange_settings(self):
        fr = self.pb.FrameMsg()
        s = fr.settings
        s.version = 2
        s.endpoint_ids.extend(self.endpoint_ids)
        s.versions.extend([1, 2])
        s.flow_control = 0
        s.trace_flow = 0
        self.send(NIL_STREAM, frame_msg=fr)
        frame, _, reply = self.receive()
        if frame.stream_id != NIL_STREAM or not reply.HasField("settings"):
            raise PeerError("expected the peer's settings first, got %s" % reply)
        self.peer_settings = reply.settings
        self.peer_frame_format = frame.format
        return reply.settings

    def open_stream(self, service: str) -> bytes:
        stream_id = uuid.uuid4().bytes
        sc = self.pb.StreamControlMsg()
        sc.service = service
        sc.open_stream = True
        sc.priority = PRIORITY_NORMAL
        sc.stream_settings.version = 1
        sc.stream_settings.versions.append(1)
        self.send(stream_id, stream_control=sc)
        frame, ack, fr = self.receive()
        if frame.stream_id != stream_id:
            raise PeerError("answer on another stream")
        if ack.HasField("close_stream") and ack.close_stream or fr.rpc_control.HasField("status"):
            raise PeerError("stream refused: %s %s" % (ack, fr))
        if not ack.ack_stream:
            raise PeerError("expected ack_stream, got %s" % ack)
        # Once it has read this end's version-2 settings, the peer writes in
        # that layout.
        if frame.format != zyn_wire.FORMAT_VERSION_2:
            raise PeerError("the acknowledgement came in format %d, not version 2" % frame.format)
        return stream_id

    # -- calls --

    def unary(self, stream_id: bytes, method: str, request: bytes):
        """(status code, status message, response payload or None)."""
        call_id = self.next_call_id
        self.next_call_id += 1
        fr = self.pb.FrameMsg()
        rc = fr.rpc_control
        rc.call_id = call_id
        rc.method_name = method
        rc.has_payload = True
        rc.status.code = self.pb.RpcStatusMsg.SUCCESS
        self.send(stream_id, frame_msg=fr, payload=request)
        payload = None
        while True:
            frame, sc, reply = self.receive()
            if frame.stream_id != stream_id:
                continue
            if sc.HasField("close_stream") and sc.close_stream:
                raise PeerError("stream closed: %s" % sc)
            rc = reply.rpc_control
            if rc.HasField("call_id") and rc.call_id != call_id:
                continue
            if rc.has_payload:
                payload = frame.payload
            if rc.HasField("status"):
                return rc.status.code, rc.status.message, payload


def start_peer(path: str):
    """Starts zyn_test_peer on an ephemeral TCP port: (process, host, port)."""
    proc = subprocess.Popen([path, "--listen", "tcp://127.0.0.1:0", "--endpoint-id", "conn-peer"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if not line.startswith("listening tcp://"):
        proc.kill()
        proc.wait(10)
        raise PeerError("the peer did not report its endpoint: %r" % line)
    host, port = line[len("listening tcp://"):].rsplit(":", 1)
    return proc, host, int(port)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="Make one unary Echo call over a raw RPC connection.")
    p.add_argument("--proto-py", required=True, help="directory of the generated protobuf modules")
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--connect", help="tcp://host:port of a running peer")
    g.add_argument("--peer", help="path of zyn_test_peer, started and stopped here")
    p.add_argument("--text", default="hello")
    args = p.parse_args(argv)
    zyn_wire.use_proto_path(args.proto_py)
    from quorix.zyn.test import echo_pb2

    proc = None
    try:
        if args.peer:
            proc, host, port = start_peer(args.peer)
        else:
            host, port = args.connect[len("tcp://"):].rsplit(":", 1)
            port = int(port)
        conn = ZynConnection(host, int(port))
        settings = conn.exchange_settings()
        format_names = {v: k for k, v in zyn_wire.FORMAT_NAMES.items()}
        print("settings endpoint_ids=%s services=%s versions=%s frame=%s" % (
            ",".join(settings.endpoint_ids), ",".join(settings.services),
            ",".join(str(v) for v in settings.versions),
            format_names.get(conn.peer_frame_format, conn.peer_frame_format)))
        if "quorix.zyn.test.Echo" not in settings.services:
            print("the peer does not announce quorix.zyn.test.Echo", file=sys.stderr)
            return 1
        stream = conn.open_stream("quorix.zyn.test.Echo")
        request = echo_pb2.EchoRequest(text=args.text, count=42)
        code, message, payload = conn.unary(stream, "quorix.zyn.test.Echo/Say", request.SerializeToString())
        if code != 0 or payload is None:
            print("call failed: code %d %r" % (code, message), file=sys.stderr)
            return 1
        reply = echo_pb2.EchoResponse()
        reply.ParseFromString(payload)
        print("reply text=%r index=%d" % (reply.text, reply.index))
        conn.close()
        if reply.text != args.text or reply.index != 42:
            print("unexpected reply", file=sys.stderr)
            return 1
        return 0
    except (OSError, zyn_wire.FrameError, PeerError) as e:
        print("zyn_conn: %s" % e, file=sys.stderr)
        return 1
    finally:
        if proc is not None:
            try:
                proc.stdin.close()
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(10)


if __name__ == "__main__":
    sys.exit(main())
