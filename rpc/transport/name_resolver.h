// zyn::rpc::NameResolver: what the transport asks of a resolver of names:
// peers' announcements in, the network endpoint of the announcing connection
// out, and the types its callers share (ResolveCallback, PeerStanding).
// One interface serves both kinds of name; the tag keeps them apart as
// types, so that the transport cannot hand one resolver's names to the
// other: EndpointResolver ("zyn://" endpoint ids) and ServiceResolver
// ("service://" service full names). Both are implemented in
// rpc/transport/resolver.h (RpcEndpointResolver, RpcServiceResolver).
//
// Every operation may be called from any thread; answers are never
// delivered inside the call but posted to the provider's network dispatcher.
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

// How far the connection that announces a name is trusted with it, lowest
// first. A name that a peer of some standing holds, or held, is not answered
// by one of lower standing: a process that connected to this one cannot take
// over the name of a peer this process dialled itself or whose certificate
// was verified.
enum class PeerStanding : int {
  NONE = 0,      // accepted by this process, no verified certificate
  DIALLED = 1,   // opened by this process to an endpoint it chose, no verified certificate
  VERIFIED = 2,  // its certificate was verified by the TLS layer, either direction
};

// "accepted", "dialled", "verified".
const char* PeerStandingToCStr(PeerStanding standing);

template <class Names>
class NameResolver {
 public:
  // Sets (with a value) or clears (without) the endpoint answered for names
  // that no peer announced: the gateway connection's.
  virtual void SetDefault(const std::optional<zyn::net::Endpoint>& endpoint) = 0;

  // The endpoint of `key` now, without waiting; none when it is unknown,
  // not resolved yet or the resolver is shut down.
  virtual std::optional<zyn::net::Endpoint> TryGet(const std::string& key) = 0;

  // Answers `callback` once, on the dispatcher: with the endpoint as soon as
  // `key` is known, or with an error: "zyn.rpc" shut_down, generic
  // ECANCELED when the name is withdrawn, or "zyn.rpc" timed_out when the
  // caller's `deadline` passes first. Without a deadline a request waits
  // until one of the others. The resolver keeps the callback until then, so
  // callers that may go away bind it weakly.
  virtual void Resolve(const std::string& key, ResolveCallback callback,
                       std::optional<std::chrono::milliseconds> deadline) = 0;
  void Resolve(const std::string& key, ResolveCallback callback) { Resolve(key, std::move(callback), std::nullopt); }

  // Maps `key` to `endpoint`, announced by a peer of `standing`. False when
  // the mapping does not answer for the name: shut down, or the name is or
  // was held by a peer of higher standing (the mapping is then kept, never
  // answered, until it is removed).
  virtual bool Add(const std::string& key, const zyn::net::Endpoint& endpoint, PeerStanding standing) = 0;

  // Withdraws one mapping of `key` to `endpoint`; the previous one that may
  // answer does again, or the name waits (the default answering it), or is
  // forgotten when no mapping is left.
  virtual void Remove(const std::string& key, const zyn::net::Endpoint& endpoint) = 0;

  // Answers every waiting request with "zyn.rpc" shut_down and refuses all
  // later work.
  virtual void Shutdown() = 0;

  virtual ~NameResolver() = default;
};

// The resolver of endpoint ids ("zyn://" names).
struct EndpointIdTag {};
using EndpointResolver = NameResolver<EndpointIdTag>;

// The resolver of service full names ("service://" names).
struct ServiceNameTag {};
using ServiceResolver = NameResolver<ServiceNameTag>;

}  // namespace zyn::rpc
