"""Cross-check of the C++ frame code against the Python peer, both ways.

  cross_check.py --tool <rpc_wire_peer_tool> --proto-py <build>/proto_py

C++ -> Python: messages described here are serialized by the C++ side and
must read back in Python to the same fields. Python -> C++: frames built here,
well formed and malformed, must get from the C++ reader the answer that the
Python reader gives, and the one this table states.
"""

import argparse
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zyn_wire as w  # noqa: E402

TOOL = None
SID = bytes(range(0, 256, 17))
NIL = bytes(16)


def run_tool(lines):
    out = subprocess.run([TOOL], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    answers = out.stdout.splitlines()
    assert len(answers) == len(lines), out.stderr
    return answers


def hexs(b):
    return b.hex() if b else "-"


def parse_ok(answer):
    words = answer.split()
    assert words[0] == "ok", answer
    return dict(wd.split("=", 1) for wd in words[1:])


class CppWritesPythonReads(unittest.TestCase):
    def cases(self):
        from quorix.zyn.rpc import rpc_pb2
        full_sc = rpc_pb2.StreamControlMsg(service="quorix.zyn.Echo", open_stream=True, priority=96,
                                           destination="zyn://hub-1")
        full_sc.stream_window_update.byte_offset = 1 << 40
        full_fr = rpc_pb2.FrameMsg()
        full_fr.rpc_control.call_id = 77
        full_fr.rpc_control.method_name = "quorix.zyn.Echo/Say"
        full_fr.rpc_control.has_payload = True
        h = full_fr.header.headers.add()
        h.key, h.value = "k", "v"
        settings = rpc_pb2.FrameMsg()
        settings.settings.version = 2
        settings.settings.endpoint_ids.append("node-1")
        settings.settings.versions.extend([1, 2, 3])
        return [
            ("full", SID, full_sc, full_fr, os.urandom(3000)),
            ("empty", SID, rpc_pb2.StreamControlMsg(), rpc_pb2.FrameMsg(), b""),
            ("settings on the nil stream", NIL, rpc_pb2.StreamControlMsg(), settings, b""),
            ("status", SID, rpc_pb2.StreamControlMsg(close_stream=True),
             rpc_pb2.FrameMsg(rpc_control=rpc_pb2.RpcControlMsg(
                 call_id=3, status=rpc_pb2.RpcStatusMsg(code=13, message="No Service x"))), b""),
        ]

    def test_messages_read_back_with_the_same_fields(self):
        lines, expect = [], []
        for fmt_name in ("legacy", "tentative", "v2"):
            for name, sid, sc, fr, payload in self.cases():
                lines.append(f"write {fmt_name} {sid.hex()} {hexs(sc.SerializeToString())} "
                             f"{hexs(fr.SerializeToString())} {hexs(payload)} 0")
                expect.append((fmt_name, name, sid, sc, fr, payload))
        for answer, (fmt_name, name, sid, sc, fr, payload) in zip(run_tool(lines), expect):
            with self.subTest(format=fmt_name, case=name):
                verb, data = answer.split()
                self.assertEqual(verb, "frame")
                raw = bytes.fromhex(data)
                frame, used = w.decode_frame(raw)
                self.assertEqual(used, len(raw))
                self.assertEqual(frame.format, w.FORMAT_NAMES[fmt_name])
                self.assertEqual(frame.version, 0 if fmt_name == "legacy" else 1)
                self.assertEqual(frame.stream_id, sid)
                got_sc, got_fr = w.decode_message(frame)
                self.assertEqual(got_sc, sc)
                self.assertEqual(got_fr, fr)
                self.assertEqual(frame.payload, payload)
                if fmt_name == "v2":
                    self.assertEqual([t for t, _ in frame.chunks], [2, 3, 1])

    def test_limits_and_shortened_close_reason(self):
        from quorix.zyn.rpc import rpc_pb2
        long_reason = rpc_pb2.StreamControlMsg(close_stream=True, close_reason="\u00e9" * 200)
        too_big_sc = rpc_pb2.StreamControlMsg(service="s" * 253)
        too_big_fr = rpc_pb2.FrameMsg(header=rpc_pb2.HeadersMsg(context="c" * 65530))
        answers = run_tool([
            f"write v2 {SID.hex()} {long_reason.SerializeToString().hex()} - - 0",
            f"write legacy {SID.hex()} {too_big_sc.SerializeToString().hex()} - - 0",
            f"write v2 {SID.hex()} - {too_big_fr.SerializeToString().hex()} - 0",
        ])
        frame, _ = w.decode_frame(bytes.fromhex(answers[0].split()[1]))
        self.assertLessEqual(len(frame.stream_control), w.MAX_STREAM_CONTROL)
        sc, _ = w.decode_message(frame)  # strict UTF-8 in Python as well
        self.assertTrue(sc.close_stream)
        self.assertTrue(long_reason.close_reason.startswith(sc.close_reason))
        self.assertGreater(len(sc.close_reason), 100)
        self.assertEqual(answers[1], "null")
        self.assertEqual(answers[2], "null")

    def test_trace_chunk(self):
        answer = run_tool([f"write v2 {SID.hex()} - - 00ff 1", f"write legacy {SID.hex()} - - 00ff 1"])
        frame, _ = w.decode_frame(bytes.fromhex(answer[0].split()[1]))
        self.assertEqual([t for t, _ in frame.chunks], [2, 3, 1, 4])
        (traces,) = w.decode_traces(frame)
        self.assertEqual([t.trace_point for t in traces.traces], [2002, 2008])
        self.assertGreater(traces.traces[0].timestamp.seconds, 1600000000)
        legacy, _ = w.decode_frame(bytes.fromhex(answer[1].split()[1]))
        self.assertEqual(legacy.payload, b"\x00\xff")
        self.assertEqual(legacy.traces, [])


class PythonWritesCppReads(unittest.TestCase):
    def cases(self):
        from quorix.zyn.rpc import rpc_pb2
        sc = rpc_pb2.StreamControlMsg(service="svc", open_stream=True).SerializeToString()
        fr = rpc_pb2.FrameMsg(rpc_control=rpc_pb2.RpcControlMsg(call_id=9, has_payload=True)).SerializeToString()
        pl = b"payload-bytes"
        t = rpc_pb2.TracesMsg()
        for point in (1001, 2008):
            rec = t.traces.add(trace_point=point)
            rec.timestamp.seconds, rec.timestamp.nanos = 1700000000, 5
        traces = t.SerializeToString()
        ch = w.encode_chunk
        legacy_hdr = lambda b0, s, f, p: bytes([b0, s]) + f.to_bytes(2, "little") + p.to_bytes(4, "little") + SID
        # (name, bytes, expected kind)
        return [
            ("legacy", w.encode_legacy(SID, sc, fr, pl), "ok"),
            ("tentative", w.encode_legacy(SID, sc, fr, pl, tentative=True), "ok"),
            ("version 2", w.encode_v2(SID, sc, fr, pl), "ok"),
            ("legacy with flags 0x70", bytes([0x70]) + w.encode_legacy(SID, sc, fr, pl)[1:], "ok"),
            ("marker wins over version 5", bytes([0x85]) + w.encode_legacy(SID, sc, fr, pl)[1:], "ok"),
            ("empty legacy", w.encode_legacy(SID, b"", b"", b""), "ok"),
            ("v2 any order", w.encode_v2_body(SID, ch(1, pl) + ch(3, fr) + ch(2, sc)), "ok"),
            ("v2 unknown chunk types", w.encode_v2_body(SID, ch(5, b"f") + ch(2, sc) + ch(9, b"xx") + ch(3, fr)
                                                        + ch(200, b"") + ch(1, pl)), "ok"),
            ("v2 duplicate stream control", w.encode_v2_body(SID, ch(2, b"\x0a\x01a") + ch(3, fr) + ch(2, sc)), "ok"),
            ("v2 truncated chunk", w.encode_v2_body(SID, ch(2, sc) + ch(3, fr) + ch(1, pl)[:-3]), "ok"),
            ("v2 short tail", w.encode_v2_body(SID, ch(2, sc) + ch(1, pl) + b"\x01\x02\x03"), "ok"),
            ("v2 chunk size past the end", w.encode_v2_body(SID, ch(2, sc) + b"\x01\x00\x00\x00\xff\xff\xff\xff"),
             "ok"),
            ("v2 with trace chunk", w.encode_v2(SID, sc, fr, pl, traces=traces), "ok"),
            ("bad version 2", bytes([0x02]) + w.encode_legacy(SID, sc, fr, pl)[1:], "unrecognized"),
            ("bad version 15", bytes([0x0F]) + w.encode_legacy(SID, sc, fr, pl)[1:], "unrecognized"),
            ("v2 header version 3", w.encode_v2_body(SID, b"", version_flags=3), "unrecognized"),
            ("legacy payload at the limit, body pending", legacy_hdr(0, 0, 0, w.MAX_BODY), "incomplete"),
            ("legacy payload over the limit", legacy_hdr(0, 0, 0, w.MAX_BODY + 1), "too_big"),
            ("tentative payload over the limit", legacy_hdr(0x81, 1, 1, 0xFFFFFFFF), "too_big"),
            ("v2 body over the limit", (1).to_bytes(4, "little") + (w.MAX_BODY + 1).to_bytes(4, "little") + SID,
             "too_big"),
            ("v2 stream control of 300 bytes", w.encode_v2_body(SID, ch(2, b"\x0a" + b"\xac\x02" + b"s" * 300)),
             "bad_part"),
            ("v2 frame message of 65536 bytes", w.encode_v2_body(SID, ch(3, b"\x00" * 65536)), "bad_part"),
            ("truncated legacy body", w.encode_legacy(SID, sc, fr, pl)[:-1], "incomplete"),
            ("stream control does not parse", w.encode_legacy(SID, b"\x0a\x09abc", fr, pl), "decode_failed"),
            ("invalid UTF-8 service", w.encode_v2(SID, b"\x0a\x02\xc3\x28", b"", b""), "decode_failed"),
            ("frame message does not parse", w.encode_v2(SID, sc, b"\x1a\x05\x08", pl), "decode_failed"),
        ]

    def python_answer(self, raw):
        try:
            frame, _ = w.decode_frame(raw)
            w.decode_message(frame)
            return "ok", frame
        except w.FrameError as e:
            return e.kind, e

    def test_cpp_reader_gives_the_same_answer(self):
        cases = self.cases()
        answers = run_tool([f"read {raw.hex()}" for _, raw, _ in cases])
        for (name, raw, kind), answer in zip(cases, answers):
            with self.subTest(case=name):
                py_kind, result = self.python_answer(raw)
                self.assertEqual(py_kind, kind, "Python reader")
                self.assertEqual(answer.split()[0], kind, answer[:200])
                if kind != "ok":
                    close = None if kind == "incomplete" else w.CLOSE_PROTOCOL_ERROR
                    self.assertEqual(result.close_reason, close)
                    self.assertEqual(answer, kind if close is None else f"{kind} close={close}")
                    continue
                got = parse_ok(answer)
                self.assertEqual(int(got["format"]), result.format)
                self.assertEqual(int(got["version"]), result.version)
                self.assertEqual(got["stream_id"], result.stream_id.hex())
                self.assertEqual(got["sc"], hexs(result.stream_control))
                self.assertEqual(got["frame"], hexs(result.frame))
                self.assertEqual(got["payload"], hexs(result.payload))
                self.assertEqual(int(got["chunks"]), len(result.chunks))
                sc, fr = w.decode_message(result)
                self.assertEqual(got["service"], hexs(sc.service.encode()))
                self.assertEqual(int(got["call_id"]), fr.rpc_control.call_id)
                self.assertEqual(int(got["traces"]), sum(len(t.traces) for t in w.decode_traces(result)))


def main():
    global TOOL
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--proto-py", required=True)
    args, rest = p.parse_known_args()
    TOOL = args.tool
    w.use_proto_path(args.proto_py)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
