/*
 * Moves a context's headers and client id into an outgoing message and back out of a received one.
 * PackTo and UnpackFrom mirror each other, with standard_headers consulted only when reading.
 */
#include "rpc/wire/call_context.h"

#include "rpc/wire/rpc_log.h"
#include "rpc/wire/zyn_rpc_message.h"

namespace zyn {
namespace rpc {

// The table is empty, so the lookup in UnpackFrom finds no match and received headers go to the
// header map.
BaseContext::StandardHeaders BaseContext::InitStandardHeaders() { return {}; }

const BaseContext::StandardHeaders BaseContext::standard_headers = BaseContext::InitStandardHeaders();

bool BaseContext::PackTo(ZynRpcMessage& msg) const {
  for (const auto& [name, value] : headers_) {
    quorix::zyn::rpc::HeaderMsg* header = msg.mutable_header()->add_headers();
    header->set_key(name);
    header->set_value(value);
  }
  // Leaving the field unset for an empty id lets UnpackFrom on the other side keep the client id
  // it already has.
  if (!client_id_.empty()) msg.mutable_header()->set_context(client_id_);
  ZYN_RPC_LOG(::zyn::DEBUG).put("Context: Successfully packed");
  return true;
}

bool BaseContext::UnpackFrom(const ZynRpcMessage& msg) {
  const quorix::zyn::rpc::HeadersMsg& headers = msg.header();
  for (const quorix::zyn::rpc::HeaderMsg& header : headers.headers()) {
    if (!header.has_key() || !header.has_value()) {
      ZYN_RPC_LOG(::zyn::ERROR)
          .tag("errorCode:RPC150")
          .put("Context: Unpacking failure - header '%s' is incomplete", header.ShortDebugString().c_str());
      return false;
    }
    auto standard = standard_headers.find(header.key());
    if (standard != standard_headers.end()) {
      this->*(standard->second) = header.value();
    } else {
      headers_.emplace(header.key(), header.value());
    }
  }
  // Read after the walk, so an incomplete header also leaves client_id_ unchanged.
  if (headers.has_context()) client_id_ = headers.context();
  ZYN_RPC_LOG(::zyn::DEBUG).put("Context: Successfully unpacked");
  return true;
}

void ClientContext::Add(const std::string& name, const std::string& value) { headers_[name] = value; }

}  // namespace rpc
}  // namespace zyn
