// zyn::net::AsioNetTransport: the NetTransport of one Boost.Asio io_context.
// Owns its listeners and its security manager; connections it made live on
// after it (they hold the io_context, which must outlive them). Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/net_transport.h"

namespace zyn::net {

class AsioNetTransport final : public NetTransport {
 public:
  explicit AsioNetTransport(boost::asio::io_context& io);
  // Stops every listener.
  ~AsioNetTransport() override;

  boost::system::error_code Listen(const Endpoint& endpoint, const ConnectionOptions& options,
                                   AcceptCallback callback) override;
  boost::system::error_code StopListening(const Endpoint& endpoint) override;
  Endpoint GetListeningEndpoint(const Endpoint& endpoint) const override;
  ConnectionPtr NewConnection(const Endpoint& endpoint, const ConnectionOptions& options,
                              boost::system::error_code& ec) override;
  NetSecurityManager& security_manager() override { return *security_; }
  boost::asio::io_context& io_context() override { return io_; }

  // The listener machinery, one per listening endpoint (asio_net_transport.cc).
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void Stop() = 0;
    virtual const Endpoint& bound_endpoint() const = 0;
  };

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<NetSecurityManager> security_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Listener>> listeners_;  // by endpoint URI
};

}  // namespace zyn::net
