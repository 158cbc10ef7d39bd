// Test support for the configuration database client and server: builders
// of the change and record messages, and recorders of the client's
// callbacks whose waits are bounded by a generous deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorix/zyn/cavedb/cavedb.pb.h"
#include "rpc/wire/status.h"
#include "services/cavedb/cave_db_client.h"
#include "tests/support/wait.h"

namespace zyn::cavedb::testing {

namespace msg = quorix::zyn::cavedb;

// An upper bound, not an expected time: waits on a recorder end as soon as enough values are
// there, so only a failing test spends the whole twenty seconds.
constexpr auto kDeadline = std::chrono::seconds(20);
constexpr uint32_t kCcpSession = 108;
constexpr uint32_t kCrlCache = 231;

inline msg::TypedObjectMsg Object(uint32_t type, const std::string& data) {
  msg::TypedObjectMsg object;
  object.set_type(type);
  object.set_data(data);
  return object;
}

// Without `replace` the flags stay empty and the put adds to the objects of its type. With it the
// stored objects of that type go first: after "a" and "b", a replacing put of "c" leaves only "c".
inline msg::ModifyMsg Put(uint32_t type, const std::string& data, bool replace = false) {
  msg::ModifyMsg modify;
  *modify.mutable_put()->mutable_object() = Object(type, data);
  if (replace) modify.mutable_put()->add_flags(msg::PUT_FLAG_REPLACE_TYPE);
  return modify;
}

// All types travel in a single change. An empty list yields a change with neither put, flush nor
// patch set.
inline msg::ModifyMsg Flush(const std::vector<uint32_t>& types) {
  msg::ModifyMsg modify;
  for (uint32_t type : types) modify.add_flush()->set_type(type);
  return modify;
}

// The high half of the uuid is fixed, so `uuid_low` alone tells controllers apart. The
// current-controller flag follows from `state`: the default 1 sets it to true, 2 sets it to false.
inline msg::CcpSessionMsg Session(uint64_t uuid_low, uint32_t ipv4, const std::string& fqdn, uint32_t port = 1235,
                                  uint32_t state = 1) {
  msg::CcpSessionMsg session;
  session.mutable_controller_uuid()->set_high(0x1111);
  session.mutable_controller_uuid()->set_low(uuid_low);
  session.mutable_address()->set_ipv4(ipv4);
  session.set_fqdn(fqdn);
  session.set_port(port);
  session.set_session_state(state);
  session.set_is_current_controller(state == 1);
  return session;
}

// Selects the fields a patch touches and the operation written for each of them. Tests fill it by
// position, as in Mask{false, false, true, 3} for the fqdn with operation 3, so the order of the
// members matters. The store tests rely on 7 being accepted as a replacement and expect 3 to be
// refused.
struct Mask {
  bool ipv4 = false;
  bool ipv6 = false;
  bool fqdn = false;
  uint32_t op = 7;
};

// A patch carries two separately serialized messages: the mask says which fields change, the
// record supplies their values and the controller uuid to match. Being plain bytes, each can be
// corrupted on its own by a test. `update` may hold fields the mask leaves out.
inline msg::ModifyMsg Patch(const msg::CcpSessionMsg& update, const Mask& mask, uint32_t type = kCcpSession) {
  msg::CcpSessionOpMsg ops;
  // Each mutable_ call creates the sub-message, so it must run only for a selected field; an empty
  // Mask therefore serializes to an empty string.
  if (mask.ipv4) ops.mutable_address()->mutable_ipv4()->set_op(mask.op);
  if (mask.ipv6) ops.mutable_address()->mutable_ipv6()->set_op(mask.op);
  if (mask.fqdn) ops.mutable_fqdn()->set_op(mask.op);
  msg::ModifyMsg modify;
  msg::PatchMsg* patch = modify.mutable_patch();
  patch->set_type(type);
  patch->set_op_mask(ops.SerializeAsString());
  patch->set_data(update.SerializeAsString());
  return modify;
}

// One ModifyRequestMsg holding `changes`.
inline msg::ModifyRequestMsg Request(std::vector<msg::ModifyMsg> changes) {
  msg::ModifyRequestMsg request;
  // `changes` is taken by value so that its messages can be moved rather than copied; their order
  // is kept, which matters because a later change acts on the result of an earlier one.
  for (auto& change : changes) *request.add_modify() = std::move(change);
  return request;
}

inline std::vector<msg::ObjectRequestMsg> Types(const std::vector<uint32_t>& types) {
  std::vector<msg::ObjectRequestMsg> requests;
  for (uint32_t type : types) requests.emplace_back().set_type(type);
  return requests;
}

// Meant for data known to hold a session record: the result of the parse is not passed on to the
// caller.
inline msg::CcpSessionMsg ParseSession(const msg::TypedObjectMsg& object) {
  msg::CcpSessionMsg session;
  session.ParseFromString(object.data());
  return session;
}

// Values recorded in order by callbacks that may run on any thread.
template <class T>
class Recorder {
 public:
  void Add(T value) {
    // Notified under the lock: the waiting test may destroy the recorder as
    // soon as it can take the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(std::move(value));
    cv_.notify_all();
  }
  // Returns true once at least `count` values are held, counting those added before the call, and
  // false on a time-out. Clear starts the count again from zero.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = kDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return values_.size() >= count; });
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.size();
  }
  // Hands out a copy, so the caller can go through it while callbacks still add values.
  std::vector<T> values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.clear();
  }
  // Throws std::out_of_range when value `i` has not arrived, so wait for i + 1 values first.
  T at(size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.at(i);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

struct ObjectsAnswer {
  std::vector<msg::TypedObjectMsg> objects;
  rpc::Status status;
};

struct EchoAnswer {
  std::string reply;
  rpc::Status status;
};

// The overload is chosen by what the recorder holds. The callback keeps a reference, so the
// recorder must outlive the last call; the objects are copied into the answer.
inline CaveDbClient::ObjectsCallback Into(Recorder<ObjectsAnswer>& recorder) {
  return [&recorder](const std::vector<msg::TypedObjectMsg>& objects, const rpc::Status& status) {
    recorder.Add(ObjectsAnswer{objects, status});
  };
}

inline CaveDbClient::ModifyCallback Into(Recorder<rpc::Status>& recorder) {
  return [&recorder](const rpc::Status& status) { recorder.Add(status); };
}

inline CaveDbClient::EchoCallback Into(Recorder<EchoAnswer>& recorder) {
  return [&recorder](const std::string& reply, const rpc::Status& status) { recorder.Add(EchoAnswer{reply, status}); };
}

inline CaveDbClient::ConnectionCallback Into(Recorder<bool>& recorder) {
  return [&recorder](bool connected) { recorder.Add(connected); };
}

using ::zyn::testing::WaitUntil;

// Short delays between connection attempts, so that a test waits little
// for a reconnection.
// Requests the objects of `types` and waits for the answer; throws when none
// comes.
inline ObjectsAnswer GetObjects(CaveDbClient& client, const std::vector<uint32_t>& types, int64_t timeout_ms = 0) {
  Recorder<ObjectsAnswer> answers;
  client.RequestObjects(Types(types), Into(answers), timeout_ms);
  if (!answers.WaitFor(1)) throw std::runtime_error("no answer to the object request");
  return answers.at(0);
}

// Sends one modify request of `changes` and waits for its status; throws when
// none comes.
inline rpc::Status ModifyObjects(CaveDbClient& client, std::vector<msg::ModifyMsg> changes) {
  Recorder<rpc::Status> answers;
  // The braces make a list of one request, so all changes share a single request and a single
  // status.
  client.Modify({Request(std::move(changes))}, Into(answers));
  if (!answers.WaitFor(1)) throw std::runtime_error("no answer to the modify request");
  return answers.at(0);
}

// The time-outs of 10 s for a request and 5 s for a connection lie below the 20 s of kDeadline,
// which leaves room for the client to report its own time-out before a recorder stops waiting.
inline CaveDbClient::Options FastOptions() {
  CaveDbClient::Options options;
  options.request_timeout_ms = 10000;
  options.connect_timeout_ms = 5000;
  options.retry_policy = zyn::RetryPolicy(20, 100, 2.0, zyn::RetryPolicy::kUnlimited);
  return options;
}

}  // namespace zyn::cavedb::testing
