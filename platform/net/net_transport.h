// zyn::net::NetTransport: the network layer of one event loop. It makes
// outgoing connections, accepts incoming ones on listening endpoints and
// holds the loop's TLS contexts (security_manager). Every method may be
// called from any thread; connections and accept callbacks run on the
// transport's io_context.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "platform/net/connection.h"
#include "platform/net/connection_options.h"
#include "platform/net/endpoint.h"
#include "platform/net/security_manager.h"

namespace zyn {
class AsioDispatcher;
class TimerFactory;
}  // namespace zyn

namespace zyn::net {

// What the owner of a listener did with an accepted connection.
enum class AcceptAction : int {
  ACCEPTED = 0,  // the owner keeps the connection
  REJECTED = 1,  // the owner refused it (or reported an error): it is closed
};

// Called on the loop for every accepted connection (error clear, connection
// set, TLS handshake done) and for every failed accept or handshake (error
// set, connection null), except accepts held back for lack of descriptors:
// the listener pauses then and logs the pause itself
// (platform/net/descriptor_reserve.h). `endpoint` is the listening
// endpoint. The listener goes on accepting whatever the answer.
using AcceptCallback =
    std::function<AcceptAction(const boost::system::error_code&, const Endpoint&, const ConnectionPtr&)>;

class NetTransport {
 public:
  virtual ~NetTransport() = default;

  // Binds and listens on `endpoint` ("tcp", "ssl", "ssl-tcp", "unix",
  // "ssl-unix"). TLS listeners use the security manager's default server
  // context at each handshake. Returns the bind or listen error; listening on
  // an endpoint twice gives address_in_use. Runs on the caller's thread.
  virtual boost::system::error_code Listen(const Endpoint& endpoint, const ConnectionOptions& options,
                                           AcceptCallback callback) = 0;

  // Stops the listener of `endpoint` (connections it accepted stay open).
  // Returns no_such_file_or_directory (generic) when there is none.
  virtual boost::system::error_code StopListening(const Endpoint& endpoint) = 0;

  // The address a listener is bound to (the real port when the endpoint
  // asked for port 0); empty when there is no such listener.
  virtual Endpoint GetListeningEndpoint(const Endpoint& endpoint) const = 0;

  // Makes an unconnected connection to `endpoint`; call Connect on it. Null,
  // with `ec` set (generic invalid_argument), when the scheme cannot be
  // connected or a TLS endpoint has no client context in the security
  // manager (the named one, else the default). Answers at once.
  virtual ConnectionPtr NewConnection(const Endpoint& endpoint, const ConnectionOptions& options,
                                      boost::system::error_code& ec) = 0;

  virtual NetSecurityManager& security_manager() = 0;
  virtual boost::asio::io_context& io_context() = 0;
};

using NetProvider = NetTransport;

// The transport of the loop that `dispatcher` runs. The timer factory is
// accepted for the loop's timers; time-outs use the io_context directly.
std::shared_ptr<NetTransport> make_NetProvider(AsioDispatcher& dispatcher, TimerFactory& timers);

}  // namespace zyn::net
