// Loopback throughput and small-message round trips through zyn::net
// connections, next to the same traffic over plain Boost.Asio sockets (and
// plain asio SSL streams) in the same run.
//
//   zyn_net_bench --benchmark_filter=RoundTrip
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/approved_tls.h"
#include "platform/net/asio_net_transport.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace zyn::net;

namespace {

// One frame is 24 + 100 = 124 bytes, and each side reads it in two steps, so a round trip costs
// two writes and four reads.
constexpr size_t kHeader = 24;
constexpr size_t kBody = 100;
constexpr size_t kChunk = 64 * 1024;
constexpr int kRoundTripsPerIteration = 2000;
// Must be a multiple of kChunk, because the bulk writers subtract whole chunks from an unsigned
// count: 64 MiB / 64 KiB = 1024 writes per iteration.
constexpr size_t kBytesPerIteration = 64 * 1024 * 1024;

// Runs an io_context on a thread of its own. The member order matters: the thread starts in its
// initializer and uses io at once, and the work guard must already exist or run() could return for
// lack of work.
struct Env {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Env() {
    work.reset();
    // stop() makes run() return even with operations still pending; their handlers are then
    // destroyed with io without being called. The join has to follow, since destroying a joinable
    // std::thread terminates the process.
    io.stop();
    thread.join();
  }
};

SecurityContextPtr BenchContext() {
  // The static initializer runs openssl once per process, however many benchmarks ask for a
  // context; each call still builds a new context from the same two files.
  static std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "zyn-net-bench").string();
    std::filesystem::create_directories(d);
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                      "/k.pem -out " + d +
                      "/c.pem -days 2 -subj /CN=bench -addext subjectAltName=IP:127.0.0.1 "
                      ">/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return d;
  }();
  NetSecurityContext::Builder b(TlsMethod::TLS, zyn::crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                zyn::crypto::tls::APPROVED_TLS13_CIPHER_SUITES, zyn::crypto::tls::APPROVED_TLS_CURVES);
  auto cert = X509Certificate::FromPemFileNew(dir + "/c.pem");
  b.UsePrivateKey(RSAPrivateKey::FromPemFile(dir + "/k.pem")).UseCertificate(cert);
  // The certificate is self-signed, so it has to be its own trust anchor for a peer using this
  // context to verify it.
  b.TrustStore_AddCertificate(cert[0]);
  return b.release();
}

// ---- zyn::net connections ------------------------------------------------

struct NetPair {
  // Declared first and so destroyed last: the loop outlives the transport and both connections
  // built on it.
  Env env;
  std::shared_ptr<AsioNetTransport> transport = std::make_shared<AsioNetTransport>(env.io);
  ConnectionPtr client, server;

  explicit NetPair(bool tls) {
    // Port 0 lets the system choose a free port, so the address to connect to must be asked back
    // through GetListeningEndpoint below.
    Endpoint ep(tls ? "ssl://127.0.0.1:0" : "tcp://127.0.0.1:0");
    if (tls) {
      auto ctx = BenchContext();
      transport->security_manager().default_server_context(ctx);
      transport->security_manager().default_client_context(ctx);
    }
    std::promise<ConnectionPtr> accepted;
    transport->Listen(ep, {}, [&](const error_code&, const Endpoint&, const ConnectionPtr& c) {
      accepted.set_value(c);
      return AcceptAction::ACCEPTED;
    });
    error_code ec;
    client = transport->NewConnection(transport->GetListeningEndpoint(ep), {}, ec);
    std::promise<error_code> connected;
    client->Connect([&](const error_code& e) { connected.set_value(e); });
    // Both callbacks write to promises on this stack frame, so the constructor must wait for both
    // before it returns. A failed connect aborts the run here, ahead of the wait for the accepted
    // side.
    if (connected.get_future().get()) std::abort();
    server = accepted.get_future().get();
  }
  ~NetPair() {
    client->Close(CloseReason::LOCAL);
    server->Close(CloseReason::LOCAL);
  }
};

// One frame (header then body) read, then written back, by the server; the
// client writes a frame and reads the answer the same way, `count` times.
struct NetRoundTrips : std::enable_shared_from_this<NetRoundTrips> {
  // A plain reference: the pair must outlive every callback that can still start another
  // operation.
  NetPair& p;
  // Used by the client side only; the echoing instance is created with 0 and leaves it alone.
  int left;
  std::promise<void> done;
  zyn::SharedBufferPtr cbuf{new zyn::SharedBuffer(kHeader + kBody)};
  zyn::SharedBufferPtr sbuf{new zyn::SharedBuffer(kHeader + kBody)};
  NetRoundTrips(NetPair& pair, int count) : p(pair), left(count) {}

  // Each handler holds `self`, which keeps the object and its buffer alive between operations. The
  // chain has no count of its own: it goes on until a read reports an error, and then the last
  // reference held by the handlers goes.
  void ServerRead() {
    auto self = shared_from_this();
    p.server->Read(sbuf, sbuf->view().subview(0, kHeader), [self](const error_code& ec, size_t) {
      if (ec) return;
      self->p.server->Read(self->sbuf, self->sbuf->view().subview(kHeader, kBody),
                           [self](const error_code& ec2, size_t) {
                             if (ec2) return;
                             self->p.server->Write(asio::buffer(self->sbuf->data(), kHeader + kBody),
                                                   [self](const error_code&, size_t) { self->ServerRead(); });
                           });
    });
  }
  void ClientSend() {
    auto self = shared_from_this();
    p.client->Write(asio::buffer(cbuf->data(), kHeader + kBody), [self](const error_code&, size_t) {
      self->p.client->Read(self->cbuf, self->cbuf->view().subview(0, kHeader), [self](const error_code&, size_t) {
        self->p.client->Read(self->cbuf, self->cbuf->view().subview(kHeader, kBody), [self](const error_code&, size_t) {
          // The decrement comes before the test, so the count must start at 1 or more: from 2000,
          // the 2000th answer brings it to 0 and fulfils the promise, while a start of 0 would go
          // to -1 and miss the end.
          if (--self->left == 0) {
            self->done.set_value();
          } else {
            self->ClientSend();
          }
        });
      });
    });
  }
};

void BM_RoundTrip_NetConnection(benchmark::State& state) {
  NetPair pair(state.range(0) != 0);
  // The echoing side runs for the whole benchmark; each iteration drives the
  // client side.
  auto echo = std::make_shared<NetRoundTrips>(pair, 0);
  // Posted so that the first read starts on the loop thread, where the client's operations are
  // started too.
  asio::post(pair.env.io, [echo] { echo->ServerRead(); });
  for (auto _ : state) {
    auto rt = std::make_shared<NetRoundTrips>(pair, kRoundTripsPerIteration);
    auto f = rt->done.get_future();
    asio::post(pair.env.io, [rt] { rt->ClientSend(); });
    // Blocks the benchmark thread until all the round trips are done, so an iteration also
    // includes one hand-off to the loop and one back, spread over 2000 trips.
    f.get();
  }
  state.SetItemsProcessed(state.iterations() * kRoundTripsPerIteration);
}

// Sends a byte count one way, client to server, with a write chain and a read chain that advance
// independently on the loop.
struct NetBulk : std::enable_shared_from_this<NetBulk> {
  NetPair& p;
  size_t to_write, to_read;
  std::promise<void> done;
  std::string out = std::string(kChunk, 'x');
  zyn::SharedBufferPtr in{new zyn::SharedBuffer(kChunk)};
  NetBulk(NetPair& pair, size_t bytes) : p(pair), to_write(bytes), to_read(bytes) {}
  void WriteNext() {
    // The completion of the last write arrives here with 0 left and ends the chain, dropping its
    // hold on the object.
    if (to_write == 0) return;
    // Counted when the write starts, not when it completes. A remainder smaller than kChunk would
    // wrap the unsigned count and keep the chain writing.
    to_write -= kChunk;
    auto self = shared_from_this();
    p.client->Write(asio::buffer(out), [self](const error_code&, size_t) { self->WriteNext(); });
  }
  void ReadNext() {
    auto self = shared_from_this();
    p.server->Read(in, in->view(), [self](const error_code& ec, size_t n) {
      if (ec) return;
      // Subtracts what actually arrived, so the end does not depend on how the bytes are split
      // over reads. The iteration ends when the server has received everything, not when the
      // client has handed over its last write.
      self->to_read -= n;
      if (self->to_read == 0) {
        self->done.set_value();
      } else {
        self->ReadNext();
      }
    });
  }
};

void BM_Bulk_NetConnection(benchmark::State& state) {
  NetPair pair(state.range(0) != 0);
  for (auto _ : state) {
    auto b = std::make_shared<NetBulk>(pair, kBytesPerIteration);
    auto f = b->done.get_future();
    asio::post(pair.env.io, [b] {
      b->ReadNext();
      b->WriteNext();
    });
    f.get();
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}

// ---- plain asio sockets (and asio SSL streams) ---------------------------

template <bool TLS>
struct AsioPair {
  using Stream = std::conditional_t<TLS, asio::ssl::stream<tcp::socket>, tcp::socket>;
  Env env;
  // Declared before the streams, so it is released after them; null for plain TCP.
  SecurityContextPtr ctx = TLS ? BenchContext() : nullptr;
  std::unique_ptr<Stream> client, server;

  AsioPair() {
    tcp::acceptor acceptor(env.io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket a(env.io), b(env.io);
    // The blocking connect can finish before accept is called, because the kernel completes it
    // through the listen backlog; that lets one thread do both ends.
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    // Without this, Nagle's algorithm could hold back small frames while earlier data is
    // unacknowledged, and the round trips would measure that wait.
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
    if constexpr (TLS) {
      client = std::make_unique<Stream>(std::move(a), ctx->asio_context());
      server = std::make_unique<Stream>(std::move(b), ctx->asio_context());
      // Set on each stream rather than on the context, so these handshakes do not depend on
      // certificate verification and the context keeps its own setting.
      SSL_set_verify(client->native_handle(), SSL_VERIFY_NONE, nullptr);
      SSL_set_verify(server->native_handle(), SSL_VERIFY_NONE, nullptr);
      std::promise<void> s, c;
      // Each handshake waits for messages from the other, so both must be in progress together; a
      // blocking handshake on one thread would not finish. The handlers refer to the local
      // promises, hence the two waits below.
      asio::post(env.io, [&] {
        server->async_handshake(asio::ssl::stream_base::server, [&](const error_code&) { s.set_value(); });
        client->async_handshake(asio::ssl::stream_base::client, [&](const error_code&) { c.set_value(); });
      });
      s.get_future().get();
      c.get_future().get();
    } else {
      client = std::make_unique<Stream>(std::move(a));
      server = std::make_unique<Stream>(std::move(b));
    }
  }

  // Ends the echo side's pending read on the loop and waits for that.
  void Stop() {
    std::promise<void> done;
    asio::post(env.io, [&] {
      error_code ignored;
      // For a plain socket lowest_layer() is the socket itself, for an SSL stream the TCP socket
      // beneath it, so one code path serves both. Closing completes the pending read with an
      // error, on which ServerRead returns without touching the pair again.
      server->lowest_layer().close(ignored);
      client->lowest_layer().close(ignored);
      done.set_value();
    });
    done.get_future().get();
  }
};

template <bool TLS>
struct AsioRoundTrips : std::enable_shared_from_this<AsioRoundTrips<TLS>> {
  AsioPair<TLS>& p;
  int left;
  std::promise<void> done;
  char cbuf[kHeader + kBody] = {};
  char sbuf[kHeader + kBody] = {};
  AsioRoundTrips(AsioPair<TLS>& pair, int count) : p(pair), left(count) {}

  void ServerRead() {
    // The base class depends on TLS, so its members are found only through `this->`.
    auto self = this->shared_from_this();
    asio::async_read(*p.server, asio::buffer(sbuf, kHeader), [self](const error_code& ec, size_t) {
      if (ec) return;
      asio::async_read(*self->p.server, asio::buffer(self->sbuf + kHeader, kBody),
                       [self](const error_code& ec2, size_t) {
                         if (ec2) return;
                         // The array's size is part of its type, so this covers the whole 124-byte
                         // frame.
                         asio::async_write(*self->p.server, asio::buffer(self->sbuf),
                                           [self](const error_code&, size_t) { self->ServerRead(); });
                       });
    });
  }
  void ClientSend() {
    auto self = this->shared_from_this();
    asio::async_write(*p.client, asio::buffer(cbuf), [self](const error_code&, size_t) {
      asio::async_read(*self->p.client, asio::buffer(self->cbuf, kHeader), [self](const error_code&, size_t) {
        asio::async_read(*self->p.client, asio::buffer(self->cbuf + kHeader, kBody), [self](const error_code&, size_t) {
          // As on the zyn::net side, a start of 1 or more is needed for the count to meet 0.
          if (--self->left == 0) {
            self->done.set_value();
          } else {
            self->ClientSend();
          }
        });
      });
    });
  }
};

template <bool TLS>
void BM_RoundTrip_PlainAsio(benchmark::State& state) {
  AsioPair<TLS> pair;
  auto echo = std::make_shared<AsioRoundTrips<TLS>>(pair, 0);
  asio::post(pair.env.io, [echo] { echo->ServerRead(); });
  for (auto _ : state) {
    auto rt = std::make_shared<AsioRoundTrips<TLS>>(pair, kRoundTripsPerIteration);
    auto f = rt->done.get_future();
    asio::post(pair.env.io, [rt] { rt->ClientSend(); });
    f.get();
  }
  state.SetItemsProcessed(state.iterations() * kRoundTripsPerIteration);
  // The echo still has a read pending here. It must be ended on the loop before `pair` is
  // destroyed, or this thread would tear down the streams while the loop is using them.
  pair.Stop();
}

template <bool TLS>
struct AsioBulk : std::enable_shared_from_this<AsioBulk<TLS>> {
  AsioPair<TLS>& p;
  size_t to_write, to_read;
  std::promise<void> done;
  std::string out = std::string(kChunk, 'x');
  std::vector<char> in = std::vector<char>(kChunk);
  AsioBulk(AsioPair<TLS>& pair, size_t bytes) : p(pair), to_write(bytes), to_read(bytes) {}
  void WriteNext() {
    if (to_write == 0) return;
    // Same whole-chunk rule as in NetBulk: 1024 steps of 64 KiB take 64 MiB to exactly 0.
    to_write -= kChunk;
    auto self = this->shared_from_this();
    asio::async_write(*p.client, asio::buffer(out), [self](const error_code&, size_t) { self->WriteNext(); });
  }
  void ReadNext() {
    auto self = this->shared_from_this();
    // async_read completes without error only once the whole vector is filled, so n is kChunk on
    // success and 1024 reads end the iteration.
    asio::async_read(*p.server, asio::buffer(in), [self](const error_code& ec, size_t n) {
      if (ec) return;
      self->to_read -= n;
      if (self->to_read == 0) {
        self->done.set_value();
      } else {
        self->ReadNext();
      }
    });
  }
};

template <bool TLS>
void BM_Bulk_PlainAsio(benchmark::State& state) {
  AsioPair<TLS> pair;
  for (auto _ : state) {
    auto b = std::make_shared<AsioBulk<TLS>>(pair, kBytesPerIteration);
    auto f = b->done.get_future();
    // Both chains start in one handler on the loop, so neither races with the other for the stream
    // or the counters.
    asio::post(pair.env.io, [b] {
      b->ReadNext();
      b->WriteNext();
    });
    f.get();
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
  pair.Stop();
}

}  // namespace

// Real time is used because the benchmark thread mostly sleeps on a future while the loop thread
// does the work; its own CPU time would make the rates look far too high.
BENCHMARK_TEMPLATE(BM_RoundTrip_PlainAsio, false)->Name("RoundTrip/tcp/plain_asio")->UseRealTime();
// The argument becomes state.range(0): 0 selects tcp and 1 selects ssl, where the plain asio
// benchmarks take the same choice as a template argument.
BENCHMARK(BM_RoundTrip_NetConnection)->Name("RoundTrip/tcp/net_connection")->Arg(0)->UseRealTime();
BENCHMARK_TEMPLATE(BM_RoundTrip_PlainAsio, true)->Name("RoundTrip/tls/plain_asio_ssl")->UseRealTime();
BENCHMARK(BM_RoundTrip_NetConnection)->Name("RoundTrip/tls/net_connection")->Arg(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Bulk_PlainAsio, false)->Name("Bulk/tcp/plain_asio")->UseRealTime();
BENCHMARK(BM_Bulk_NetConnection)->Name("Bulk/tcp/net_connection")->Arg(0)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Bulk_PlainAsio, true)->Name("Bulk/tls/plain_asio_ssl")->UseRealTime();
BENCHMARK(BM_Bulk_NetConnection)->Name("Bulk/tls/net_connection")->Arg(1)->UseRealTime();

BENCHMARK_MAIN();
