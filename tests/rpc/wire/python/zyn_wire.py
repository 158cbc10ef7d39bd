"""A small peer for the RPC wire format, for tests.

Builds and reads frames of the three header layouts (legacy, tentative,
version 2) with their parts, and optionally encodes and decodes the
stream-control and frame-message parts with the generated protobuf classes
(put <build>/proto_py on sys.path, or call use_proto_path()).

Every integer on the wire is unsigned little-endian. A frame is a 24-byte
header and a body:

  legacy / tentative: u8 version|flags, u8 stream-control size,
      u16 frame size, u32 payload size, 16-byte stream id;
      body = stream control + frame message + payload
  version 2: u32 version|flags, u32 body size, 16-byte stream id;
      body = chunks, each u8 type, 3 reserved bytes, u32 size, then data

Reading errors raise FrameError; its close_reason is the reason with which a
receiving connection closes (3, protocol error) or None when the reader
simply waits for more bytes.
"""

import argparse
import struct
import sys
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

HEADER_SIZE = 24
CHUNK_HEADER_SIZE = 8
MAX_BODY = 0x4000000          # legacy payload and version-2 body
MAX_STREAM_CONTROL = 255
MAX_FRAME_MSG = 65535

FORMAT_UNDEFINED = 1
FORMAT_TENTATIVE = 2
FORMAT_LEGACY = 3
FORMAT_VERSION_2 = 4
FORMAT_NAMES = {"legacy": FORMAT_LEGACY, "tentative": FORMAT_TENTATIVE, "v2": FORMAT_VERSION_2}

CHUNK_PAYLOAD = 1
CHUNK_STREAM_CONTROL = 2
CHUNK_FRAME = 3
CHUNK_TRACE = 4
CHUNK_FLOW_CONTROL = 5

CLOSE_PROTOCOL_ERROR = 3

TENTATIVE_MARKER = 0x80


class FrameError(Exception):
    """A frame that a receiver refuses (kind) and how it closes."""

    def __init__(self, kind: str, close_reason: Optional[int], detail: str = ""):
        super().__init__(f"{kind}: {detail}" if detail else kind)
        self.kind = kind
        self.close_reason = close_reason


@dataclass
class Frame:
    format: int
    version: int
    stream_id: bytes
    stream_control: bytes = b""
    frame: bytes = b""
    payload: bytes = b""
    traces: List[bytes] = field(default_factory=list)  # data of each trace chunk
    chunks: List[Tuple[int, int]] = field(default_factory=list)  # (type, size)


# ---- writing ---------------------------------------------------------------

def encode_legacy(stream_id: bytes, stream_control: bytes, frame: bytes, payload: bytes,
                  tentative: bool = False) -> bytes:
    if len(stream_id) != 16:
        raise ValueError("stream id must be 16 bytes")
    if len(stream_control) > MAX_STREAM_CONTROL or len(frame) > MAX_FRAME_MSG or len(payload) > MAX_BODY:
        raise ValueError("part over its limit")
    byte0 = (TENTATIVE_MARKER | 1) if tentative else 0
    header = struct.pack("<BBHI", byte0, len(stream_control), len(frame), len(payload)) + stream_id
    return header + stream_control + frame + payload


def encode_chunk(chunk_type: int, data: bytes) -> bytes:
    return struct.pack("<BxxxI", chunk_type, len(data)) + data


def encode_v2_body(stream_id: bytes, body: bytes, version_flags: int = 1) -> bytes:
    """A version-2 header for `body` (any bytes, well formed or not)."""
    if len(stream_id) != 16:
        raise ValueError("stream id must be 16 bytes")
    return struct.pack("<II", version_flags, len(body)) + stream_id + body


def encode_v2(stream_id: bytes, stream_control: bytes, frame: bytes, payload: bytes,
              traces: Optional[bytes] = None) -> bytes:
    """Chunks in the writer's order: stream control, frame, payload[, trace]."""
    if len(stream_control) > MAX_STREAM_CONTROL or len(frame) > MAX_FRAME_MSG:
        raise ValueError("part over its limit")
    body = (encode_chunk(CHUNK_STREAM_CONTROL, stream_control) + encode_chunk(CHUNK_FRAME, frame) +
            encode_chunk(CHUNK_PAYLOAD, payload))
    if traces is not None:
        body += encode_chunk(CHUNK_TRACE, traces)
    if len(body) > MAX_BODY:
        raise ValueError("body over its limit")
    return encode_v2_body(stream_id, body)


def encode_frame(fmt: int, stream_id: bytes, stream_control: bytes, frame: bytes, payload: bytes,
                 traces: Optional[bytes] = None) -> bytes:
    if fmt == FORMAT_VERSION_2:
        return encode_v2(stream_id, stream_control, frame, payload, traces)
    if fmt in (FORMAT_LEGACY, FORMAT_TENTATIVE):
        return encode_legacy(stream_id, stream_control, frame, payload, tentative=fmt == FORMAT_TENTATIVE)
    raise ValueError(f"no layout for format {fmt}")


# ---- reading ---------------------------------------------------------------

def header_format(header: bytes) -> Tuple[int, int]:
    """(format, body length to read) for a 24-byte header; raises FrameError."""
    if len(header) < HEADER_SIZE:
        raise FrameError("incomplete", None, "short header")
    byte0 = header[0]
    if byte0 & TENTATIVE_MARKER or byte0 & 0x0F == 0:
        fmt = FORMAT_TENTATIVE if byte0 & TENTATIVE_MARKER else FORMAT_LEGACY
        _, sc, fr, pl = struct.unpack_from("<BBHI", header)
        if pl > MAX_BODY:
            raise FrameError("too_big", CLOSE_PROTOCOL_ERROR, f"payload {pl}")
        return fmt, sc + fr + pl
    version_flags, body = struct.unpack_from("<II", header)
    if version_flags & 0x0F != 1:
        raise FrameError("unrecognized", CLOSE_PROTOCOL_ERROR, f"version {version_flags & 0x0F}")
    if body > MAX_BODY:
        raise FrameError("too_big", CLOSE_PROTOCOL_ERROR, f"body {body}")
    return FORMAT_VERSION_2, body


def walk_chunks(body: bytes) -> List[Tuple[int, bytes]]:
    """The whole chunks at the start of a version-2 body; the walk ends at
    the first chunk that does not fit in what remains."""
    chunks = []
    pos = 0
    while len(body) - pos >= CHUNK_HEADER_SIZE:
        chunk_type, size = struct.unpack_from("<BxxxI", body, pos)
        start = pos + CHUNK_HEADER_SIZE
        if size > len(body) - start:
            break
        chunks.append((chunk_type, body[start:start + size]))
        pos = start + size
    return chunks


def decode_frame(data: bytes) -> Tuple[Frame, int]:
    """Reads one frame from the start of `data`; returns it and the number of
    bytes it took. Raises FrameError."""
    fmt, body_len = header_format(data[:HEADER_SIZE])
    if len(data) - HEADER_SIZE < body_len:
        raise FrameError("incomplete", None, f"body needs {body_len} bytes")
    body = data[HEADER_SIZE:HEADER_SIZE + body_len]
    if fmt != FORMAT_VERSION_2:
        _, sc, fr, _ = struct.unpack_from("<BBHI", data)
        return Frame(format=fmt, version=data[0] & 0x0F, stream_id=bytes(data[8:24]),
                     stream_control=body[:sc], frame=body[sc:sc + fr], payload=body[sc + fr:],
                     chunks=[]), HEADER_SIZE + body_len
    out = Frame(format=fmt, version=data[0] & 0x0F, stream_id=bytes(data[8:24]))
    for chunk_type, chunk in walk_chunks(body):
        out.chunks.append((chunk_type, len(chunk)))
        # A later chunk of the same type replaces the earlier one.
        if chunk_type == CHUNK_STREAM_CONTROL:
            out.stream_control = chunk
        elif chunk_type == CHUNK_FRAME:
            out.frame = chunk
        elif chunk_type == CHUNK_PAYLOAD:
            out.payload = chunk
        elif chunk_type == CHUNK_TRACE:
            out.traces.append(chunk)
    # The part limits hold in every layout.
    if len(out.stream_control) > MAX_STREAM_CONTROL or len(out.frame) > MAX_FRAME_MSG:
        raise FrameError("bad_part", CLOSE_PROTOCOL_ERROR, "part over its limit")
    return out, HEADER_SIZE + body_len


def read_frame(stream) -> Frame:
    """Reads one frame from a file-like or socket-like object (read or recv)."""
    def take(n: int) -> bytes:
        buf = b""
        while len(buf) < n:
            part = stream.recv(n - len(buf)) if hasattr(stream, "recv") else stream.read(n - len(buf))
            if not part:
                raise FrameError("incomplete", None, "end of stream")
            buf += part
        return buf
    header = take(HEADER_SIZE)
    _, body_len = header_format(header)
    frame, _ = decode_frame(header + take(body_len))
    return frame


# ---- messages (needs the generated protobuf classes) ------------------------

def use_proto_path(path: str) -> None:
    if path not in sys.path:
        sys.path.insert(0, path)


def decode_message(frame: Frame):
    """(StreamControlMsg, FrameMsg) of a frame; FrameError when a part does
    not parse."""
    from quorix.zyn.rpc import rpc_pb2
    from google.protobuf.message import DecodeError
    sc = rpc_pb2.StreamControlMsg()
    fr = rpc_pb2.FrameMsg()
    try:
        sc.ParseFromString(frame.stream_control)
        fr.ParseFromString(frame.frame)
    except (DecodeError, UnicodeDecodeError) as e:
        raise FrameError("decode_failed", CLOSE_PROTOCOL_ERROR, str(e))
    return sc, fr


def decode_traces(frame: Frame):
    from quorix.zyn.rpc import rpc_pb2
    lists = []
    for data in frame.traces:
        t = rpc_pb2.TracesMsg()
        t.ParseFromString(data)
        lists.append(t)
    return lists


def encode_message(fmt: int, stream_id: bytes, stream_control=None, frame_msg=None, payload: bytes = b"",
                   traces=None) -> bytes:
    sc = stream_control.SerializeToString() if stream_control is not None else b""
    fr = frame_msg.SerializeToString() if frame_msg is not None else b""
    tr = traces.SerializeToString() if traces is not None else None
    return encode_frame(fmt, stream_id, sc, fr, payload, tr)


# ---- command line ----------------------------------------------------------

def _main(argv=None) -> int:
    p = argparse.ArgumentParser(description="Build or read RPC wire frames (hex on stdin/stdout).")
    p.add_argument("--proto-py", help="directory of the generated protobuf modules")
    sub = p.add_subparsers(dest="cmd", required=True)
    d = sub.add_parser("decode", help="read frames from hex lines on stdin")
    d.add_argument("--messages", action="store_true", help="also decode the protobuf parts")
    e = sub.add_parser("encode", help="write one frame as hex")
    e.add_argument("--format", choices=sorted(FORMAT_NAMES), default="v2")
    e.add_argument("--stream-id", default="00" * 16)
    e.add_argument("--stream-control", default="", help="hex")
    e.add_argument("--frame", default="", help="hex")
    e.add_argument("--payload", default="", help="hex")
    args = p.parse_args(argv)
    if args.proto_py:
        use_proto_path(args.proto_py)
    if args.cmd == "encode":
        out = encode_frame(FORMAT_NAMES[args.format], bytes.fromhex(args.stream_id),
                           bytes.fromhex(args.stream_control), bytes.fromhex(args.frame),
                           bytes.fromhex(args.payload))
        print(out.hex())
        return 0
    status = 0
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            frame, used = decode_frame(bytes.fromhex(line))
            print(f"format={frame.format} version={frame.version} stream_id={frame.stream_id.hex()} "
                  f"sc={frame.stream_control.hex()} frame={frame.frame.hex()} payload_len={len(frame.payload)} "
                  f"chunks={frame.chunks} used={used}")
            if args.messages:
                sc, fr = decode_message(frame)
                print(f"  stream_control {{{sc}}} frame {{{fr}}}".replace("\n", " "))
        except FrameError as err:
            print(f"error {err.kind} close={err.close_reason}")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(_main())
