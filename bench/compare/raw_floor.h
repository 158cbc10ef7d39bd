// The raw floors of the comparison: blocking sockets, over TCP and over TLS
// (OpenSSL, the server with the run's certificate, the client trusting
// anything), ping-pong and bulk transfer between two threads of the runner,
// and the same ping-pong with the socket driven by a second thread, to which
// the calling thread hands each request: the floor of a call crossing
// threads both ways.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

#include "bench/compare/figures.h"

namespace zyn::bench::compare {

// Messages of the streaming cases and of the bulk floor.
constexpr int64_t kStreamSize = 64 * 1024;

// The two TLS contexts of the raw floors.
class RawTls {
 public:
  RawTls(const std::string& cert, const std::string& key);
  ~RawTls();
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;
  SSL_CTX* server() const { return server_; }
  SSL_CTX* client() const { return client_; }

 private:
  SSL_CTX* server_;
  SSL_CTX* client_;
};

// Sequential round trips of `size` bytes on a blocking socket for `seconds`.
// With `hand_off` the socket is driven by a thread of its own and the
// calling thread hands it each request and sleeps until it hands back the
// answer.
Figures RawPingPong(size_t size, double seconds, const RawTls* tls = nullptr, bool hand_off = false);
// Messages of kStreamSize bytes written as fast as they are read.
Figures RawBulk(double seconds, const RawTls* tls = nullptr);

}  // namespace zyn::bench::compare
