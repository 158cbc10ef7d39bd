// Types shared by the name resolvers and their callers: the resolve callback
// and the kind of peer that announces a name.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include "platform/net/endpoint.h"

namespace zyn::rpc {

// Called once per request with the key, the answer (none on failure) and
// the error (success with an answer).
using ResolveCallback = boost::function<void(const std::string& key, const std::optional<zyn::net::Endpoint>& answer,
                                             const boost::system::error_code& error)>;

// Whether the connection that announces a name presented a certificate that
// its TLS layer verified. A name that a verified peer holds, or held, is not
// answered by one without.
enum class PeerCertificate : int {
  NONE = 0,
  VERIFIED = 1,
};

}  // namespace zyn::rpc
