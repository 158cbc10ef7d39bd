// zyn::cavedb::CaveDbClient: the client of the node's local configuration
// database (quorix.zyn.cavedb.CaveDbService over the project's RPC, by
// default at "tcp://127.0.0.1:2480"). Through it a daemon reads the stored
// objects of a type, changes them (put, flush, patch) and echoes the
// database.
//
// The connection: StartAsync makes the first attempt. Each attempt asks the
// provider's stub factory for a stub (one attempt, with the connect
// deadline); failed attempts are spaced by the retry policy, and when its
// attempts are spent the client stops trying until the next StartAsync.
// When the stream goes down (the database went away or closed it) the client
// tries again after the policy's next delay if `reconnect` is set, and
// otherwise stays disconnected. Every time a stub is obtained the connection
// callbacks are called with true; with `report_disconnect` they are also
// called with false when the stream goes down. A callback registered while
// the client is connected is called with true once, so no registrant misses
// the connection that came up before it registered.
//
// Requests: RequestObjects, Modify and Echo each end with exactly one call of
// their callback, unless the client is destroyed first: with the database's
// answer, or with a failure status: UNAVAILABLE when the client is not
// connected (and, with `wait_for_connection`, is not trying to connect) or
// the call could not be made, COMMUNICATION_ERROR when the stream went down
// under it, TIMEOUT when no answer came before the request's deadline (the
// call is then cancelled; a change may or may not have been applied). With
// `wait_for_connection`, requests made while the client is connecting wait
// for the connection, each within its deadline. The deadline counts from the
// request; 0 takes the client's default (Options::request_timeout_ms).
// Echo is the exception: it returns false and sends nothing while the client
// is not connected.
//
// Threads: every operation may be called from any thread; the work and every
// callback run on the provider's loop, posted, never inside the operation.
// With an external mutex the client holds it while it calls a callback. The
// destructor (any thread, a callback included) drops the callbacks of
// requests still pending and closes the stream; no callback starts after it
// returns, but one already running on the loop may still be finishing when
// it is called from another thread. The client must be destroyed before its
// provider, and while the provider's loop runs if calls may be in flight:
// their ends, which free what they hold, run on the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

#include "platform/net/endpoint.h"
#include "platform/runtime/retry_policy.h"
#include "quorix/zyn/cavedb/cavedb.pb.h"
#include "rpc/wire/status.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::cavedb {

// The tuning of a CaveDbClient.
struct CaveDbClientOptions {
  // The deadline of a request given none of its own; 0 or less: none.
  int64_t request_timeout_ms = 30000;
  // The deadline of one connection attempt (connection and stream).
  int64_t connect_timeout_ms = 10000;
  // The delays between connection attempts; reset on every connection.
  zyn::RetryPolicy retry_policy{1000, 10000, 2.0, zyn::RetryPolicy::kUnlimited};
};

class CaveDbClient {
 public:
  static constexpr const char* kDefaultEndpoint = "tcp://127.0.0.1:2480";

  using ConnectionCallback = std::function<void(bool connected)>;
  using ObjectsCallback =
      std::function<void(const std::vector<quorix::zyn::cavedb::TypedObjectMsg>& objects, const rpc::Status& status)>;
  using ModifyCallback = std::function<void(const rpc::Status& status)>;
  using EchoCallback = std::function<void(const std::string& reply, const rpc::Status& status)>;

  using Options = CaveDbClientOptions;

  // `name` is the client's name towards the database; `mutex`, when not
  // null, is held around every callback and must outlive the client.
  // Nothing starts before StartAsync.
  CaveDbClient(std::string name, zyn::net::Endpoint endpoint, zyn::AsioZynProvider& provider,
               boost::recursive_mutex* mutex, bool reconnect, bool wait_for_connection, bool report_disconnect,
               const Options& options = Options());
  ~CaveDbClient();

  CaveDbClient(const CaveDbClient&) = delete;
  CaveDbClient& operator=(const CaveDbClient&) = delete;

  // Starts connecting; does nothing while the client is connected or trying.
  void StartAsync();

  // Adds a connection callback.
  void RegisterConnectionCallback(ConnectionCallback callback);

  // The stored objects of the requested types, in request order.
  void RequestObjects(std::vector<quorix::zyn::cavedb::ObjectRequestMsg> requests, ObjectsCallback callback,
                      int64_t timeout_ms = 0);

  // Applies the changes, all of them or none; `callback` may be empty.
  void Modify(std::vector<quorix::zyn::cavedb::ModifyRequestMsg> requests, ModifyCallback callback,
              int64_t timeout_ms = 0);

  // Sends `text` to the database, which answers with it. False, and no
  // callback, when the client is not connected.
  bool Echo(const std::string& text, EchoCallback callback, int64_t timeout_ms = 0);

  // True while the client holds a stream to the database.
  bool IsConnected() const;

  const std::string& name() const;
  const zyn::net::Endpoint& endpoint() const;
  // "CaveDbClient[<name> <endpoint>]", the first word of its log lines.
  const std::string& ToString() const;

  class impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace zyn::cavedb
