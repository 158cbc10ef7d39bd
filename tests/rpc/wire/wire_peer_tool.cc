// The C++ side of the Python cross-check: reads one request per stdin line
// and answers one line per request on stdout.
//
//   write <format> <stream-id> <stream-control> <frame-msg> <payload> <trace>
//     Builds a ZynRpcMessage from the serialized parts (hex, "-" for empty),
//     serializes it in <format> (legacy, tentative, v2); with trace 1 the
//     message is traced and the frame finalized with its trace chunk.
//     Answer: "frame <hex>" or "null".
//   read <bytes>
//     Feeds the bytes (hex) to the receive steps: header, body, chunk walk,
//     Deserialize. Answer: "unrecognized close=3", "too_big close=3",
//     "incomplete", "bad_part close=3", "decode_failed close=3", or
//     "ok format=<n> version=<n> stream_id=<hex> sc=<hex> frame=<hex>
//      payload=<hex> chunks=<n> traces=<n> service=<hex> call_id=<n>".
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "logging/logger.h"
#include "rpc/wire/rpc_frame.h"
#include "rpc/wire/rpc_log.h"
#include "rpc/wire/zyn_rpc_message.h"

namespace {

using zyn::rpc::RpcFrame;
using zyn::rpc::RpcFramePtr;
using zyn::rpc::ZynRpcMessage;

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  if (n == 0) return "-";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string Hex(zyn::array_view<const uint8_t> v) { return Hex(v.data(), v.size()); }
std::string Hex(zyn::array_view<uint8_t> v) { return Hex(v.data(), v.size()); }
std::string Hex(const std::string& s) { return Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

bool Unhex(const std::string& hex, std::string* out) {
  out->clear();
  if (hex == "-") return true;
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out->push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return true;
}

std::string Write(std::istringstream& in) {
  std::string format_text, id_hex, sc_hex, fr_hex, pl_hex;
  int trace = 0;
  in >> format_text >> id_hex >> sc_hex >> fr_hex >> pl_hex >> trace;
  RpcFrame::FrameFormat format = format_text == "legacy"      ? RpcFrame::FrameFormat::LEGACY
                                 : format_text == "tentative" ? RpcFrame::FrameFormat::TENTATIVE
                                 : format_text == "v2"        ? RpcFrame::FrameFormat::VERSION_2
                                                              : RpcFrame::FrameFormat::UNDEFINED;
  std::string id, sc, fr, pl;
  if (!Unhex(id_hex, &id) || id.size() != 16 || !Unhex(sc_hex, &sc) || !Unhex(fr_hex, &fr) || !Unhex(pl_hex, &pl)) {
    return "bad request";
  }
  ZynRpcMessage msg;
  boost::uuids::uuid uuid;
  std::memcpy(uuid.data, id.data(), 16);
  msg.set_stream_id(uuid);
  if (!msg.mutable_stream_control()->ParseFromString(sc) || !msg.mutable_frame()->ParseFromString(fr)) {
    return "bad request";
  }
  if (!pl.empty()) {
    zyn::SharedBufferPtr buffer(new zyn::SharedBuffer(pl.size()));
    std::memcpy(buffer->data(), pl.data(), pl.size());
    msg.set_payload(buffer);
    // The request's frame message already says whether a payload comes.
    *msg.mutable_frame() = zyn::rpc::FrameMsg();
    msg.mutable_frame()->ParseFromString(fr);
  }
  msg.set_trace(trace != 0);
  RpcFramePtr frame = msg.Serialize(format);
  if (!frame) return "null";
  if (trace != 0) {
    frame->Trace(RpcFrame::TracePoint::WRITE);
    frame->Finalize(true);
  }
  return "frame " + Hex(frame->data(), frame->size());
}

std::string Read(std::istringstream& in) {
  std::string hex, bytes;
  in >> hex;
  if (!Unhex(hex, &bytes)) return "bad request";
  RpcFramePtr frame = RpcFrame::Allocate(RpcFrame::FrameFormat::UNDEFINED);
  frame->PrepareToReadHeader();
  if (bytes.size() < zyn::rpc::kRpcFrameHeaderSize) return "incomplete";
  std::memcpy(frame->header_view().data(), bytes.data(), zyn::rpc::kRpcFrameHeaderSize);
  if (!frame->PrepareToReadBody()) return "unrecognized close=3";
  if (frame->too_big()) return "too_big close=3";
  auto body = frame->body_view();
  if (bytes.size() - zyn::rpc::kRpcFrameHeaderSize < body.size()) return "incomplete";
  if (!body.empty()) std::memcpy(body.data(), bytes.data() + zyn::rpc::kRpcFrameHeaderSize, body.size());
  if (!frame->ParseBody()) return "bad_part close=3";
  ZynRpcMessage msg;
  if (!msg.Deserialize(frame)) return "decode_failed close=3";
  size_t traces = 0;
  for (const auto& list : frame->received_traces()) traces += static_cast<size_t>(list.traces_size());
  const boost::uuids::uuid id = frame->GetStreamId();
  std::ostringstream out;
  out << "ok format=" << static_cast<int>(frame->format()) << " version=" << frame->GetVersion()
      << " stream_id=" << Hex(id.data, 16) << " sc=" << Hex(frame->stream_control_view())
      << " frame=" << Hex(frame->frame_view()) << " payload=" << Hex(msg.get_payload())
      << " chunks=" << frame->chunks().size() << " traces=" << traces << " service=" << Hex(msg.service())
      << " call_id=" << msg.call_id();
  return out.str();
}

}  // namespace

int main() {
  zyn::rpc::library_log_level = zyn::FATAL;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::string answer = verb == "write" ? Write(in) : verb == "read" ? Read(in) : "bad request";
    std::cout << answer << '\n';
  }
  std::cout.flush();
  return 0;
}
