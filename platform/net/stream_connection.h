// zyn::net::StreamConnection<Protocol>: the Connection implementation over a
// Boost.Asio stream socket, TCP (TcpConnection) or unix (UnixConnection),
// with TLS on top when the connection has a security context. Made by
// AsioNetTransport; owned by shared pointer (operations in flight hold a
// reference of their own).
//
// All state is touched on the io_context's thread: calls from other threads
// are posted there. Read and Write take no heap allocation in the steady
// state: the caller's handler is kept inline and the asio operation uses
// asio's per-thread recycled handler memory.
//
// TLS runs on a TlsSession over the same socket: OpenSSL receives from it
// directly (readiness waits on the loop), and a write's records are
// collected and sent in one write. stream_connection.cc holds the connect,
// plain reads and writes and the close; stream_connection_tls.cc the TLS
// half.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/net/connection.h"
#include "platform/net/connection_options.h"
#include "platform/net/security_context.h"
#include "platform/net/tls_session.h"

namespace zyn::net {

template <class Protocol>
class StreamConnection final : public Connection, public std::enable_shared_from_this<StreamConnection<Protocol>> {
 public:
  using Socket = typename Protocol::socket;

  // An outgoing connection to `endpoint`; TLS when `tls` is set.
  StreamConnection(boost::asio::io_context& io, Endpoint endpoint, ConnectionOptions options, SecurityContextPtr tls);
  // A connection accepted on `listen_endpoint`; TLS when `tls` is set, in
  // which case ServerHandshake must complete before use.
  StreamConnection(boost::asio::io_context& io, Socket socket, Endpoint listen_endpoint, ConnectionOptions options,
                   SecurityContextPtr tls);
  ~StreamConnection() override;

  // Runs the server side of the TLS handshake (immediate success without
  // TLS); `handler` runs on the loop. Called by the listener, on the loop.
  void ServerHandshake(ConnectHandler handler);

  uint32_t id() const override { return id_; }
  void Connect(ConnectHandler handler) override;
  void Read(SharedBufferPtr buffer, array_view<uint8_t> view, IoHandler handler) override;
  void ReadSome(SharedBufferPtr buffer, array_view<uint8_t> view, IoHandler handler) override;
  // TCP and unix: one scattered read. TLS: what the session has decrypted
  // or holds of the next records, without a wait.
  void ReadAhead(SharedBufferPtr buffer, array_view<uint8_t> view, SharedBufferPtr ahead_buffer,
                 array_view<uint8_t> ahead, IoHandler handler) override;
  void Write(boost::asio::const_buffer data, IoHandler handler) override;
  // TCP and unix: one gathered send of all buffers. TLS: every buffer
  // encrypted into the session's output (small ones gathered into full
  // records first) and the records sent in one write.
  void WriteGather(const boost::asio::const_buffer* data, size_t count, IoHandler handler) override;
  // One send without a wait (TLS: of the records made of the buffers); what
  // it leaves goes on as WriteGather's.
  bool WriteGatherNow(const boost::asio::const_buffer* data, size_t count, IoHandler handler) override;
  void Close(CloseReason reason) override;
  Endpoint GetLocalEndpoint() const override;
  Endpoint GetRemoteEndpoint() const override;
  PeerAuthentication GetPeerAuthentication() const override;
  STACK_OF(X509) * GetPeerCertStack() const override;
  std::string GetPeerPemChain() const override;
  ConnectionInfo GetInfo() const override;

 private:
  enum class State { IDLE, CONNECTING, OPEN, CLOSING, CLOSED };

  bool OnLoop() const { return io_.get_executor().running_in_this_thread(); }
  template <class Handler, class... Args>
  void PostHandler(Handler handler, Args... args);

  void DoConnect(ConnectHandler handler);
  // One read: all of `view` (with `some`, what is there), then with `ahead`
  // what the stream holds past it; the buffers are kept until it ends.
  struct ReadRequest {
    SharedBufferPtr buffer;
    array_view<uint8_t> view;
    SharedBufferPtr ahead_buffer;
    array_view<uint8_t> ahead;
    bool some;
  };
  // Runs DoRead on the loop: at once when called there, else posted.
  void StartRead(ReadRequest request, IoHandler handler);
  void DoRead(ReadRequest request, IoHandler handler);
  void DoWrite(boost::asio::const_buffer data, IoHandler handler);
  void DoWriteGather(const boost::asio::const_buffer* data, size_t count, IoHandler handler);
  // False (the handler posted with the error) when a write may not start.
  bool BeginWrite(IoHandler& handler);
  // One gathered send that does not wait: the bytes the socket took (none
  // on an error, which the write that follows meets again and reports).
  size_t SendNow(const boost::asio::const_buffer* data, size_t count);
  void DoClose(CloseReason reason);

  // Connect steps, in order.
  void StartResolve();
  void StartSocketConnect();
  void ConnectCandidate(size_t index, boost::system::error_code last,
                        std::function<void(const boost::system::error_code&)> done);
  void StartProxyRequest();
  void ReadProxyResponse();
  void StartHandshake(bool server);
  void FinishConnect(boost::system::error_code ec);
  void StartTimer(std::unique_ptr<boost::asio::steady_timer>& timer, uint32_t ms, bool* fired);
  void CancelTimers();
  void AbortSocketOps();

  // TLS steps: the handshake, a read (the handler and buffer ride in `op`),
  // the send of the session's output (the owner's write handler with it, or
  // none for output a read or the close made) and the close.
  struct TlsRead;
  struct FlushJoin;
  void TlsHandshakeStep(bool server);
  void TlsHandshakeDone(const boost::system::error_code& ec);
  void TlsReadStep(TlsRead op, bool initiating);
  void TlsReadDone(TlsRead& op, const boost::system::error_code& ec, bool initiating);
  void StartOutputFlush();
  bool TlsEncrypt(const boost::asio::const_buffer* data, size_t count, boost::system::error_code* ec);
  // Encrypts the buffers of a started write; on a failure the write ends,
  // `handler` posted with the error, and false is returned.
  bool TlsEncryptForWrite(const boost::asio::const_buffer* data, size_t count, IoHandler& handler);
  void TlsWrite(const boost::asio::const_buffer* data, size_t count, IoHandler handler);
  void TlsFlush(IoHandler handler, size_t n, std::shared_ptr<FlushJoin> join);
  // Sends tls_sending_ from `offset` on, then finishes as TlsFlush.
  void SendTlsOutput(size_t offset, IoHandler handler, size_t n, std::shared_ptr<FlushJoin> join);
  void OnTlsFlushed(const boost::system::error_code& ec, IoHandler& handler, size_t n,
                    std::shared_ptr<FlushJoin>& join);
  // After close_notify went out: reads to the peer's, at most
  // kShutdownDrainBytes, then EndShutdown.
  void TlsShutdownRead(size_t drained);

  void OnReadDone(const boost::system::error_code& ec, size_t n, IoHandler& handler);
  void OnWriteDone(const boost::system::error_code& ec, size_t n, IoHandler& handler);
  void OnOpen();  // records endpoints and the peer chain
  void MaybeFinishClose();
  // The orderly end of an open stream: the write side shut down (after
  // close_notify with TLS), what the peer still sends read and dropped until
  // its end, kShutdownDrainBytes or the shutdown timer, then the socket
  // closed. Closing with unread bytes would make the kernel reset the
  // stream, which the peer would see in place of the end of it.
  void StartOrderlyClose();
  void DrainBeforeClose(size_t drained);
  void EndShutdown();  // the shutdown timer stopped, the socket closed
  void CloseSocket();
  boost::system::error_code Normalize(const boost::system::error_code& ec) const;
  Endpoint SocketEndpoint(const typename Protocol::endpoint& ep) const;

  boost::asio::io_context& io_;
  const uint32_t id_;
  const ConnectionDirection direction_;
  const Endpoint endpoint_;
  const ConnectionOptions options_;
  SecurityContextPtr tls_ctx_;
  Socket socket_;
  std::unique_ptr<TlsSession> tls_;

  State state_ = State::IDLE;
  std::atomic<bool> close_requested_{false};
  bool tls_established_ = false;
  bool read_pending_ = false;
  bool write_pending_ = false;
  bool connect_timer_fired_ = false;
  bool step_timer_fired_ = false;
  bool shutdown_started_ = false;
  bool opened_ = false;        // was OPEN once: its close is an orderly one
  bool peer_ended_ = false;    // a plain read met the peer's end of stream
  bool tls_flushing_ = false;  // a send of the session's output in flight

  ConnectHandler connect_handler_;
  // The buffer list of the gathered write in flight (TCP and unix), and the
  // block a TLS write gathers its small buffers into before encrypting them.
  // Both keep their capacity from one write to the next.
  std::vector<boost::asio::const_buffer> gather_;
  std::vector<uint8_t> gather_bytes_;
  // TLS: the encrypted block being sent, and where an owner's write that
  // comes while output of a read is being sent leaves its handler.
  std::vector<uint8_t> tls_sending_;
  std::weak_ptr<FlushJoin> flush_join_;
  // Where the orderly close drops what the peer still sends.
  std::vector<uint8_t> drain_;

  // Connect-time helpers, released once the connection is open.
  struct ConnectState;
  std::unique_ptr<ConnectState> connect_;
  std::unique_ptr<boost::asio::steady_timer> connect_timer_;
  std::unique_ptr<boost::asio::steady_timer> step_timer_;

  // What the queries answer; written on the loop before the connection is
  // handed out or its connect handler runs, guarded for readers elsewhere.
  mutable std::mutex info_mutex_;
  Endpoint local_endpoint_;
  Endpoint remote_endpoint_;
  PeerAuthentication peer_auth_;
  STACK_OF(X509) * peer_chain_ = nullptr;
};

using TcpConnection = StreamConnection<boost::asio::ip::tcp>;
using UnixConnection = StreamConnection<boost::asio::local::stream_protocol>;

extern template class StreamConnection<boost::asio::ip::tcp>;
extern template class StreamConnection<boost::asio::local::stream_protocol>;

// A process-wide connection number, never 0.
uint32_t NextConnectionId();

}  // namespace zyn::net
