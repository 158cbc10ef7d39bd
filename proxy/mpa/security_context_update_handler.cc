/*
 * Replaces the node's certificate and key at run time in two steps: a prepare stores the new
 * material in a transaction log, and a commit or abort of the same version settles it. Each
 * request passes the platform check, then the transition check against the log's entries for its
 * version; material is checked at prepare and again at commit. The log entry is written before
 * success is reported, and on commit also before the certificate and key files. Each path through
 * the handler sends one reply before it returns.
 */
#include "proxy/mpa/security_context_update_handler.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "platform/net/x509_certificate.h"
#include "platform/root/root_path.h"
#include "proxy/mpa/log.h"

namespace zyn::mpa {
namespace {

using quorix::zyn::messaging::ClientSecurityCtxUpdateRequestMsg;
using quorix::zyn::messaging::ClientSecurityCtxUpdateResponseMsg;
using quorix::zyn::messaging::FrameworkMpUnifiedMsg;
using quorix::zyn::messaging::GenericUnifiedMsg;

#define HANDLER_LOG(level) ZYN_MPA_LOG(::zyn::LibraryLogLevel::level)

constexpr const char* kIssueFile = "/etc/zyn_issue";
constexpr const char* kNodeTypeMarker = "node-type: ";
constexpr const char* kResponseObjectType = "com.quorix.zyn.messaging.ClientSecurityCtxUpdateResponseMsg";

// The text after "node-type: " on the issue file's line that holds it; ""
// when no line does or the file cannot be read.
std::string ReadNodeType() {
  // Read afresh on every call, so a changed node type takes effect with the next request. A file
  // that cannot be opened fails the first getline and gives the empty string.
  std::ifstream in(RootPath(kIssueFile));
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(kNodeTypeMarker);
    // For "node-type: zyn-edge" the marker is 11 characters long, so "zyn-edge" is returned.
    if (at != std::string::npos) return line.substr(at + std::char_traits<char>::length(kNodeTypeMarker));
  }
  return std::string();
}

bool Holds(const ClientTxnLog::Entries& entries, ClientSecurityCtxUpdateRequestMsg::MsgType type) {
  for (const auto& entry : entries) {
    if (entry->msg_type() == type) return true;
  }
  return false;
}

}  // namespace

void SecurityContextUpdateHandler::HandleRequest(const Request& request,
                                                 const rpc::Responder<GenericUnifiedMsg>& responder) {
  // The responder is captured by reference, which holds only while this call lasts: an
  // implementation must use the reply before it returns and must not store it.
  HandleRequest(request, [&responder](const GenericUnifiedMsg& message) { responder.Complete(message); });
}

TnSecurityContextUpdateHandler::TnSecurityContextUpdateHandler(const std::string& txn_log_file,
                                                               const std::string& certificate_file,
                                                               const std::string& private_key_file, Options options,
                                                               TimerFactory& timers)
    : options_(options),
      txn_log_file_(txn_log_file),
      private_key_file_(private_key_file),
      txn_log_(std::make_shared<ClientTxnLog>(txn_log_file, certificate_file, private_key_file, options.enabled,
                                              options.compaction_interval_s, timers)) {
  HANDLER_LOG(INFO).put("TnSecurityContextUpdateHandler Options: enabled: %s, compaction interval: %u",
                        options_.enabled ? "true" : "false", options_.compaction_interval_s);
}

bool TnSecurityContextUpdateHandler::IsSupported() const {
  const std::string node_type = ReadNodeType();
  // A substring match, so text before or after the name does not matter. An empty node type
  // matches neither name and counts as unsupported.
  const bool platform =
      node_type.find("zyn-kvo") != std::string::npos || node_type.find("zyn-edge") != std::string::npos;
  return platform && options_.enabled;
}

bool TnSecurityContextUpdateHandler::Init() {
  // Being unsupported is not an initialisation failure: true is returned without calling Init on
  // the log, and HandleRequest turns requests away by the same test.
  if (!IsSupported()) {
    HANDLER_LOG(INFO).put("Runtime security context updates not enabled. Will not initialize update handler.");
    // A commit cut short by a crash before the update was turned off (or
    // the node's type changed) is still finished.
    txn_log_->RepairPair();
    return true;
  }
  return txn_log_->Init();
}

void TnSecurityContextUpdateHandler::SendResponse(const Reply& reply, bool success, const std::string& error) const {
  FrameworkMpUnifiedMsg unified;
  // The answer is wrapped twice: the response sits in the unified message, whose serialised bytes
  // become the payload of the generic one. The object type names the inner message.
  unified.set_object_type(kResponseObjectType);
  ClientSecurityCtxUpdateResponseMsg* response = unified.mutable_client_security_ctx_update_response();
  response->set_success(success);
  if (!success) response->set_error(error);
  GenericUnifiedMsg message;
  message.set_payload(unified.SerializeAsString());
  reply(message);
}

void TnSecurityContextUpdateHandler::SendError(const Reply& reply, const std::string& error) const {
  HANDLER_LOG(WARNING).put("TnSecurityContextUpdateHandler error: %s", error.c_str());
  SendResponse(reply, false, error);
}

void TnSecurityContextUpdateHandler::HandleRequest(const Request& request, const Reply& reply) {
  // With the option enabled, the platform must be what failed, since IsSupported needs both; that
  // is how the error text is chosen.
  if (!IsSupported()) {
    SendError(reply,
              options_.enabled ? "Unsupported platform" : "Runtime security context update administratively disabled");
    return;
  }
  if (!request.has_msg_type()) {
    SendError(reply, "No message type in request");
    return;
  }
  switch (request.msg_type()) {
    case ClientSecurityCtxUpdateRequestMsg::INVALID:
      SendError(reply, "Message type is INVALID");
      return;
    case ClientSecurityCtxUpdateRequestMsg::CLIENT_PREPARE:
      HandlePrepare(request, reply);
      return;
    case ClientSecurityCtxUpdateRequestMsg::CLIENT_COMMIT:
      HandleCommit(request, reply);
      return;
    case ClientSecurityCtxUpdateRequestMsg::CLIENT_ABORT:
      HandleAbort(request, reply);
      return;
    default:
      SendError(reply, "Unknown message type in request");
      return;
  }
}

// The rules for one version: a prepare comes first, then either a commit or an abort, and each of
// those rules the other out for good. Repeats are accepted, so a sender that missed a reply can
// send the same request again.
bool TnSecurityContextUpdateHandler::IsValidTransition(const Request& request) const {
  const ClientTxnLog::Entries entries = txn_log_->GetEntries(request.version());
  switch (request.msg_type()) {
    case ClientSecurityCtxUpdateRequestMsg::CLIENT_PREPARE:
      if (Holds(entries, ClientSecurityCtxUpdateRequestMsg::CLIENT_COMMIT) ||
          Holds(entries, ClientSecurityCtxUpdateRequestMsg::CLIENT_ABORT)) {
        return false;
      }
      // A repeat is answered as the first one was only when it carries the
      // same material: the log keeps the first, and a commit would write it.
      for (const auto& entry : entries) {
        if (entry->msg_type() == ClientSecurityCtxUpdateRequestMsg::CLIENT_PREPARE &&
            (entry->certificate() != request.certificate() || entry->private_key() != request.private_key())) {
          HANDLER_LOG(WARNING).put("CLIENT_PREPARE of version %lu differs from the one already prepared",
                                   request.version());
          return false;
        }
      }
      return true;
    case ClientSecurityCtxUpdateRequestMsg::CLIENT_COMMIT:
      // The committed version may not go back. With version 9 committed, a commit of a prepared
      // version 7 is refused because 9 <= 7 is false, while repeating the commit of 9 passes.
      return !Holds(entries, ClientSecurityCtxUpdateRequestMsg::CLIENT_ABORT) &&
             Holds(entries, ClientSecurityCtxUpdateRequestMsg::CLIENT_PREPARE) &&
             txn_log_->GetCommittedVersion() <= request.version();
    case ClientSecurityCtxUpdateRequestMsg::CLIENT_ABORT:
      return !Holds(entries, ClientSecurityCtxUpdateRequestMsg::CLIENT_COMMIT) &&
             Holds(entries, ClientSecurityCtxUpdateRequestMsg::CLIENT_PREPARE);
    default:
      return false;
  }
}

// Returns an empty string when the pair can be used, otherwise the error text for the reply. The
// argument what is placed in the middle of the sentence, as in "Certificate in CLIENT_PREPARE has
// expired".
std::string TnSecurityContextUpdateHandler::CheckPreparedPair(const Request& prepare, const std::string& what) const {
  boost::system::error_code ec;
  const auto chain = net::X509Certificate::FromPemDataNew(prepare.certificate(), ec);
  if (chain.empty() || ec) return "Certificate " + what + " does not parse";
  // The daemon would present a certificate no peer accepts, and raise its
  // own expiry alarm against it.
  X509* leaf = chain.front()->x509();
  // X509_cmp_current_time gives a negative value for a past time, a positive one for a future time
  // and 0 on error. Comparing with <= here and >= below makes a time that cannot be read count as
  // a refusal too. Only the first certificate of the chain is looked at, so the PEM text must
  // start with the leaf.
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0) return "Certificate " + what + " has expired";
  if (X509_cmp_current_time(X509_get0_notBefore(leaf)) >= 0) return "Certificate " + what + " is not yet valid";
  if (!prepare.private_key().empty()) {
    if (!PemPairMatches(prepare.certificate(), prepare.private_key())) {
      return "Private key " + what + " does not match the certificate";
    }
    return std::string();
  }
  // A renewal that keeps the key: the certificate must fit the key that is
  // on disk now (a commit of another version may have replaced it since).
  std::ifstream in(private_key_file_, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  std::string key = text.str();
  // An unreadable key file leaves the stream failed, so the result is false without comparing
  // anything, and the caller gets the mismatch text.
  const bool match = in && PemPairMatches(prepare.certificate(), key);
  OPENSSL_cleanse(key.data(), key.size());
  return match ? std::string() : "Certificate " + what + " does not match the private key on disk";
}

bool TnSecurityContextUpdateHandler::WriteToTxnLog(const Request& request) { return txn_log_->Write(request); }

void TnSecurityContextUpdateHandler::HandlePrepare(const Request& request, const Reply& reply) {
  const uint64_t version = request.version();
  const std::string& certificate = request.certificate();
  // Taken so that the log lines can show the length of the key and not the key itself.
  const size_t key_length = request.private_key().size();
  HANDLER_LOG(INFO).put("CLIENT_PREPARE: Version: %lu, Cert: %s, Key len: %lu", version, certificate.c_str(),
                        key_length);
  // An unset version reads as 0 in protobuf, so 0 cannot serve as a real version; commit and abort
  // refuse it as well.
  if (version == 0 || certificate.empty()) {
    SendError(reply, "Invalid or missing cert or version in CLIENT_PREPARE");
    return;
  }
  if (!IsValidTransition(request)) {
    SendError(reply, "Unexpected CLIENT_PREPARE received.");
    return;
  }
  // Checked before anything is written, so that material which fails the check never becomes an
  // entry that a later commit would find.
  const std::string refusal = CheckPreparedPair(request, "in CLIENT_PREPARE");
  if (!refusal.empty()) {
    SendError(reply, refusal);
    return;
  }
  // Success is answered only after this write, because a commit looks for the prepare entry in the
  // log and is refused without it.
  if (!WriteToTxnLog(request)) {
    HANDLER_LOG(WARNING).put("Failed to write CLIENT_PREPARE to txn log. Version: %lu, Cert: %s, Key len: %lu", version,
                             certificate.c_str(), key_length);
    SendError(reply, "CLIENT_PREPARE write to txn log failed.");
    return;
  }
  HANDLER_LOG(INFO).put("Successfully handled CLIENT_PREPARE. Version: %lu, Cert: %s, Key len: %lu", version,
                        certificate.c_str(), key_length);
  SendResponse(reply, true, std::string());
}

void TnSecurityContextUpdateHandler::HandleCommit(const Request& request, const Reply& reply) {
  const uint64_t version = request.version();
  if (version == 0) {
    SendError(reply, "Invalid or missing version in CLIENT_COMMIT");
    return;
  }
  // This also guarantees that the log holds a prepare entry for the version, so the loop below has
  // a pair to check.
  if (!IsValidTransition(request)) {
    SendError(reply, "Unexpected CLIENT_COMMIT received.");
    return;
  }
  // The prepared pair is checked again as it would be put in use now: the
  // certificate may have expired since, or a key-less renewal may no
  // longer fit the key a commit of another version has written.
  const ClientTxnLog::Entries entries = txn_log_->GetEntries(version);
  for (const auto& entry : entries) {
    if (entry->msg_type() != ClientSecurityCtxUpdateRequestMsg::CLIENT_PREPARE) continue;
    const std::string refusal = CheckPreparedPair(*entry, "of version " + std::to_string(version));
    if (!refusal.empty()) {
      SendError(reply, refusal);
      return;
    }
    // One entry is enough: IsValidTransition lets a repeated prepare through only with the same
    // certificate and key.
    break;
  }
  // From this entry on, an abort of the version is refused. The entry does not block another
  // commit, which is what lets a failed file write be repeated.
  if (!WriteToTxnLog(request)) {
    HANDLER_LOG(WARNING).put("Failed to write CLIENT_COMMIT to txn log. Version: %lu", version);
    SendError(reply, "CLIENT_COMMIT write to txn log failed.");
    return;
  }
  // The commit is recorded; should the files not be written, a repeated
  // CLIENT_COMMIT of this version writes them again.
  if (!txn_log_->ApplyCommitted()) {
    SendError(reply, "CLIENT_COMMIT write to cert and key files failed.");
    return;
  }
  HANDLER_LOG(INFO).put("Successfully handled CLIENT_COMMIT. Version: %lu", version);
  SendResponse(reply, true, std::string());
}

// Settles a version by a log entry alone; this method does not touch the certificate and key
// files. Afterwards neither a prepare nor a commit of that version is accepted, so new material
// needs another version.
void TnSecurityContextUpdateHandler::HandleAbort(const Request& request, const Reply& reply) {
  const uint64_t version = request.version();
  if (version == 0) {
    SendError(reply, "Invalid or missing version in CLIENT_ABORT");
    return;
  }
  if (!IsValidTransition(request)) {
    SendError(reply, "Unexpected CLIENT_ABORT received.");
    return;
  }
  if (!WriteToTxnLog(request)) {
    HANDLER_LOG(WARNING).put("Failed to write CLIENT_ABORT to txn log. Version: %lu", version);
    SendError(reply, "CLIENT_ABORT write to txn log failed.");
    return;
  }
  HANDLER_LOG(INFO).put("Successfully handled CLIENT_ABORT. Version: %lu", version);
  SendResponse(reply, true, std::string());
}

}  // namespace zyn::mpa
