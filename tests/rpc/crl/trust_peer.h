// zyn::rpc::testing::TrustPeer: a trust service of the tests' own
// (quorix.zyn.certificate.CertificateService, CheckTrusted) with scripted
// answers, served by a PeerNode of its own that announces a hub uuid as its
// endpoint id, so that "zyn://<uuid>" reaches it through the connection a
// client opens to endpoint(). It serves TLS with the hub's certificate, as a
// hub does, or plain TCP (an impostor that no verified certificate backs).
//
// A reply is chosen by the common name of the chain's first certificate,
// else the default reply:
//   Answer(code)   answers at once with the result code (1 trusted, 3
//                  revoked, anything else a failed check);
//   Late(ms, code) answers after `ms` milliseconds;
//   Hold()         keeps the call open until ReleaseHeld;
//   Never()        keeps the call open for the peer's life;
//   DropStream()   closes the call's stream without answering;
//   FailCall(code) ends the call with a failure status and no answer.
//
// Every request is recorded, and also noted, with the peer's uuid, in a
// journal that several peers may share to show the order of the calls.
// All operations may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/endpoint.h"
#include "platform/runtime/timer.h"
#include "quorix/zyn/certificate/certificate.zyn.h"
#include "tests/rpc/peer/peer_node.h"

namespace zyn::rpc::testing {

// The uuids of the peers that received calls, in the order they did.
class Journal {
 public:
  void Add(const std::string& uuid);
  std::vector<std::string> entries() const;
  bool WaitSize(size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

class TrustPeer {
 public:
  enum class Mode { ANSWER, LATE, HOLD, NEVER, DROP_STREAM, FAIL_CALL };
  struct Reply {
    Mode mode = Mode::ANSWER;
    int32_t result = 1;
    std::chrono::milliseconds delay{0};
    int32_t status = 0;  // FAIL_CALL: the call's final status code
  };
  static Reply Answer(int32_t result) { return Reply{Mode::ANSWER, result, {}, 0}; }
  static Reply Trusted() { return Answer(1); }
  static Reply Revoked() { return Answer(3); }
  static Reply Late(std::chrono::milliseconds delay, int32_t result) { return Reply{Mode::LATE, result, delay, 0}; }
  static Reply Hold() { return Reply{Mode::HOLD, 0, {}, 0}; }
  static Reply Never() { return Reply{Mode::NEVER, 0, {}, 0}; }
  static Reply DropStream() { return Reply{Mode::DROP_STREAM, 0, {}, 0}; }
  static Reply FailCall(int32_t status) { return Reply{Mode::FAIL_CALL, 0, {}, status}; }

  struct Request {
    std::string subject_cn;  // of the chain's first certificate; empty if unreadable
    std::string pem;
    bool has_options = false;
    bool has_check_chain = false;
    bool check_chain = false;
  };

  // The certificate the peer presents, its key and the anchors it trusts
  // (files); without a certificate the peer serves plain TCP.
  struct Tls {
    std::string cert;
    std::string key;
    std::string trust;
  };

  // Serves on ssl://127.0.0.1 with `tls` (tcp://127.0.0.1 without), an
  // ephemeral port, as hub `uuid`.
  TrustPeer(std::string uuid, Reply default_reply, const Tls& tls);
  ~TrustPeer();

  TrustPeer(const TrustPeer&) = delete;
  TrustPeer& operator=(const TrustPeer&) = delete;

  const std::string& uuid() const { return uuid_; }
  const zyn::net::Endpoint& endpoint() const { return endpoint_; }

  void SetReply(const std::string& subject_cn, Reply reply);
  void SetDefaultReply(Reply reply);

  std::vector<Request> requests() const;
  size_t request_count() const;
  // Waits until `count` requests have arrived.
  bool WaitRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void SetJournal(std::shared_ptr<Journal> journal);
  // Answers every held call with `result`; returns how many.
  size_t ReleaseHeld(int32_t result);
  // Ends every held call with the failure status `status`, unanswered.
  size_t FailHeld(int32_t status);
  // Closes every connection of the peer.
  void DropConnections();

 private:
  class Service;

  const std::string uuid_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<zyn::rpc::peer::PeerNode> node_;
  zyn::net::Endpoint endpoint_;
};

}  // namespace zyn::rpc::testing
