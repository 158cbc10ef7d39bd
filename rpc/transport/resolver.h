// zyn::Resolver and the RPC provider's two resolvers built on it,
// zyn::rpc::RpcEndpointResolver and zyn::rpc::RpcServiceResolver (the
// implementations of rpc/transport/name_resolver.h).
//
// zyn::Resolver maps names (endpoint ids, service full names) to the
// network endpoint of the peer connection that announced them, and answers
// requests for a name, at once or when it is announced.
//
// One entry per key keeps every mapping added for it, oldest first, and
// answers with the newest; removing the newest falls back to the one before,
// and removing the last cancels and forgets the entry. A default value
// answers keys without an entry, and an entry left with nothing that may
// answer. Every mapping carries the standing of the peer that announced it
// (rpc::PeerStanding: accepted, dialled by this process, verified). Once a
// peer of some standing has held a name, for the entry's life, mappings of
// peers of lower standing are kept but never answered: such a peer can
// neither take the name over nor get it back when the holder's connection
// goes (the name then waits for a peer of that standing or the default).
// Among mappings of one standing the newest answers. A waiting request is
// answered when its key is announced, a default is set, the resolver shuts
// down or, when it gave one, its deadline passes (then with "zyn.rpc"
// timed_out); a request without a deadline waits for the others.
//
// Owned by its RPC resolver. Thread-safe: one mutex serialises every
// operation. Answers are queued under the mutex and delivered after it is
// released, in queue order: posted to the dispatcher given at construction,
// or called on the caller's thread without one. Deadline timers hold the
// resolver weakly and do nothing once it is gone. Destroying the resolver
// drops its entries and waiting requests without answering them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "platform/net/endpoint.h"
#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer.h"
#include "rpc/transport/name_resolver.h"
#include "rpc/wire/status.h"

namespace zyn {

class Resolver {
 public:
  using Callback = std::function<void(const std::string& key, const std::optional<zyn::net::Endpoint>& answer,
                                      const boost::system::error_code& error)>;

  struct notification {
    Callback callback;
    std::string key;
    std::optional<zyn::net::Endpoint> value;
    boost::system::error_code error;
  };

  class Entry {
   public:
    enum State : int32_t {
      INIT = 0,
      RESOLVING = 1,
      RESOLVED = 2,
      CANCELLED = 3,
      FAILED = 4,
    };
    static const char* ResolverEntryStateToCStr(State state);
  };

  // `dispatcher` (may be null: answers run on the caller's thread) and
  // `timers` (for deadlines) must outlive the resolver.
  Resolver(std::string name, boost::system::error_code shutdown_error, Dispatcher* dispatcher, TimerFactory& timers);
  ~Resolver();

  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The newest mapping of `key`, or the default when it has no entry. Never
  // waits, never makes an entry; none once shut down.
  std::optional<zyn::net::Endpoint> TryGet(const std::string& key);

  // Answers `callback` once with the key's value, the default, or an error.
  // A request for an unknown key waits until it is announced, or until
  // `deadline` passes when one is given (a non-positive one passes on the
  // next turn of the timers).
  void Resolve(const std::string& key, Callback callback,
               std::optional<std::chrono::milliseconds> deadline = std::nullopt);

  // Maps `key` to `endpoint`, announced by a peer of `standing`. False when
  // refused: the resolver is shut down, or the key is or was held by a peer
  // of higher standing (the mapping is then kept, never answered, until it
  // is removed).
  bool Add(const std::string& key, const zyn::net::Endpoint& endpoint, rpc::PeerStanding standing);

  // Removes one mapping of `key` to `endpoint`.
  void RemoveMapping(const std::string& key, const zyn::net::Endpoint& endpoint);

  // Sets the value for keys without an entry and answers waiting requests.
  void AddDefault(const zyn::net::Endpoint& endpoint);
  // Clears the default and withdraws what it resolved.
  void RemoveDefault();

  // Answers every waiting request with the shutdown error and refuses all
  // later work. Idempotent.
  void Shutdown();

  const std::string& name() const { return name_; }

 private:
  struct Mapping {
    zyn::net::Endpoint endpoint;
    rpc::PeerStanding standing = rpc::PeerStanding::NONE;
    bool from_default = false;
  };
  struct Request {
    uint64_t id = 0;
    Callback callback;
    TimerHandle deadline;
  };
  class EntryImpl;
  class Notifier;
  // What a deadline timer holds: cleared when the resolver is destroyed, so
  // a timer that fires afterwards does nothing.
  struct Guard {
    std::mutex mutex;
    Resolver* resolver = nullptr;
  };
  using EntryPtr = std::shared_ptr<EntryImpl>;

  static void RequestTimeout_(const std::weak_ptr<Guard>& guard, const std::string& name, const std::string& key,
                              uint64_t request_id);
  void OnRequestTimeout(const std::string& key, uint64_t request_id, Notifier& notifier);
  EntryPtr FindOrMake(const std::string& key);
  void Enqueue(const Callback& callback, const std::string& key, const std::optional<zyn::net::Endpoint>& value,
               const boost::system::error_code& error);
  static void Deliver(Dispatcher* dispatcher, std::vector<notification>& notifications);

  const std::string name_;
  const boost::system::error_code shutdown_error_;
  Dispatcher* const dispatcher_;
  TimerFactory& timers_;
  const std::shared_ptr<Guard> guard_;
  std::mutex mutex_;
  std::unordered_map<std::string, EntryPtr> entries_;
  bool inactive_ = false;
  std::optional<zyn::net::Endpoint> default_;
  std::vector<notification> notifications_;
  uint64_t next_request_id_ = 1;
};

}  // namespace zyn

namespace zyn::rpc {

// The one implementation behind the RPC provider's two resolvers: a
// zyn::Resolver named "<kind>[<provider id>]" whose answers are posted to the
// provider's network dispatcher and whose shut-down error is "zyn.rpc"
// shut_down; `Interface` is the resolver interface it serves. Owned by the
// RPC provider; the dispatcher and the timer factory must outlive it.
// Thread-safe, as zyn::Resolver is.
template <class Interface>
class RpcNameResolver : public Interface {
 public:
  RpcNameResolver(const char* kind, uint32_t id, Dispatcher& dispatcher, TimerFactory& timers)
      : resolver_(std::string(kind) + "[" + std::to_string(id) + "]", error::make_error_code(error::shut_down),
                  &dispatcher, timers) {}

  void SetDefault(const std::optional<zyn::net::Endpoint>& endpoint) override {
    if (endpoint) {
      resolver_.AddDefault(*endpoint);
    } else {
      resolver_.RemoveDefault();
    }
  }

  std::optional<zyn::net::Endpoint> TryGet(const std::string& key) override { return resolver_.TryGet(key); }

  using Interface::Resolve;
  void Resolve(const std::string& key, ResolveCallback callback,
               std::optional<std::chrono::milliseconds> deadline) override {
    resolver_.Resolve(key, Resolver::Callback(std::move(callback)), deadline);
  }

  bool Add(const std::string& key, const zyn::net::Endpoint& endpoint, PeerStanding standing) override {
    return resolver_.Add(key, endpoint, standing);
  }

  void Remove(const std::string& key, const zyn::net::Endpoint& endpoint) override {
    resolver_.RemoveMapping(key, endpoint);
  }

  void Shutdown() override { resolver_.Shutdown(); }

  const std::string& name() const { return resolver_.name(); }

 private:
  Resolver resolver_;
};

// The RPC provider's resolver of endpoint ids ("zyn://" names), named
// "RpcEndpointResolver[<provider id>]".
class RpcEndpointResolver : public RpcNameResolver<EndpointResolver> {
 public:
  RpcEndpointResolver(uint32_t id, Dispatcher& dispatcher, TimerFactory& timers)
      : RpcNameResolver("RpcEndpointResolver", id, dispatcher, timers) {}
};

// The RPC provider's resolver of service full names ("service://" names),
// named "RpcServiceResolver[<provider id>]".
class RpcServiceResolver : public RpcNameResolver<ServiceResolver> {
 public:
  RpcServiceResolver(uint32_t id, Dispatcher& dispatcher, TimerFactory& timers)
      : RpcNameResolver("RpcServiceResolver", id, dispatcher, timers) {}
};

}  // namespace zyn::rpc
