/*
 * Switches one listening endpoint between backends by building and destroying a relay object.
 * Start replaces the relay when the backend's URI differs, and Stop drops both relay and backend.
 * The stored backend endpoint is what marks the provider as running, and the queries read it or
 * the relay under the same mutex. That mutex is held while a relay starts or is destroyed, so
 * queries wait meanwhile, and nothing called there on the same thread may call back into the
 * provider.
 */
#include "proxy/mpa/forwarding_frontend_provider.h"

#include <exception>

#include "proxy/mpa/log.h"
#include "proxy/mpa/proxy_frontend.h"

namespace zyn::mpa {

// Only stores the endpoint; no relay exists until Start.
ForwardingFrontendProvider::ForwardingFrontendProvider(AsioZynProvider& provider,
                                                       const zyn::net::Endpoint& listening_endpoint)
    : provider_(provider), listening_endpoint_(listening_endpoint) {
  ZYN_MPA_LOG(zyn::INFO).put("Forwarding frontend provider started on %s", listening_endpoint_.uri().c_str());
}

ForwardingFrontendProvider::ForwardingFrontendProvider(AsioZynProvider& provider, const std::string& listening_url)
    : ForwardingFrontendProvider(provider, zyn::net::Endpoint(listening_url)) {}

// Locking and logging can throw, and an exception leaving a destructor would end the process, so
// all are swallowed. The destructor is defined here because destroying frontend_ needs the full
// ProxyFrontend type, which the header only declares.
ForwardingFrontendProvider::~ForwardingFrontendProvider() {
  try {
    std::lock_guard<std::mutex> lock(lock_);
    if (backend_endpoint_) {
      ZYN_MPA_LOG(zyn::INFO).put("Stopping forwarding frontend to backend endpoint %s",
                                 backend_endpoint_->uri().c_str());
    }
    frontend_.reset();
    backend_endpoint_.reset();
    ZYN_MPA_LOG(zyn::INFO).put("Forwarding frontend provider stopped");
  } catch (...) {
  }
}

void ForwardingFrontendProvider::Start(const zyn::net::Endpoint& backend) {
  std::lock_guard<std::mutex> lock(lock_);
  // Backends are compared by URI text, so a repeated Start leaves the running relay alone.
  if (backend_endpoint_ && backend_endpoint_->uri() == backend.uri()) {
    ZYN_MPA_LOG(zyn::INFO).put("Forwarding frontend to backend endpoint %s has already started", backend.uri().c_str());
    return;
  }
  ZYN_MPA_LOG(zyn::INFO).put("Starting forwarding frontend to backend endpoint %s listening_endpoint_ %s",
                             backend.uri().c_str(), listening_endpoint_.uri().c_str());
  backend_endpoint_ = backend;
  // The old relay goes first: it gives the listening endpoint up.
  frontend_.reset();
  frontend_ = std::make_unique<zyn::proxy::ProxyFrontend>(provider_);
  try {
    frontend_->Start(listening_endpoint_, *backend_endpoint_);
  } catch (const std::exception& e) {
    ZYN_MPA_LOG(zyn::ERROR)
        .put("Forwarding frontend on %s could not start: %s", listening_endpoint_.uri().c_str(), e.what());
    frontend_.reset();
    // If the backend stayed set, running() would report true and the next Start with the same URI
    // would return early without a relay.
    backend_endpoint_.reset();
    throw;
  }
}

void ForwardingFrontendProvider::Stop() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!backend_endpoint_) {
    ZYN_MPA_LOG(zyn::WARNING).put("Failed to stop forwarding frontend to backend endpoint - backend endpoint not set");
    return;
  }
  ZYN_MPA_LOG(zyn::INFO).put("Stopping forwarding frontend to backend endpoint %s", backend_endpoint_->uri().c_str());
  backend_endpoint_.reset();
  frontend_.reset();
}

bool ForwardingFrontendProvider::running() const {
  std::lock_guard<std::mutex> lock(lock_);
  return backend_endpoint_.has_value();
}

std::string ForwardingFrontendProvider::backend() const {
  std::lock_guard<std::mutex> lock(lock_);
  return backend_endpoint_ ? backend_endpoint_->uri() : std::string();
}

// Asks the relay for its port instead of reading it from the listening endpoint.
uint16_t ForwardingFrontendProvider::port() const {
  std::lock_guard<std::mutex> lock(lock_);
  return frontend_ ? frontend_->port() : 0;
}

}  // namespace zyn::mpa
