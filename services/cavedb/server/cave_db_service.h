// zyn::cavedb::server::CaveDbServiceImpl: the quorix.zyn.cavedb.CaveDbService
// of the configuration database server, over an ObjectStore, with fault
// switches for the tests of its clients.
//
// A fault is set per method (or for all) and stays until changed:
//   - Fail: the call is answered with the given status; the store is not
//     touched.
//   - Delay: the request is handled (the store read or changed) and answered
//     after the delay, on a timer.
//   - Hang: the request is neither handled nor answered.
// The service counts the requests it receives per method, faulty or not, and
// the answers it has sent (failures included).
//
// Handlers run on the serving provider's loop; the fault switches, counts
// and waits may be used from any thread. Close drops the delayed answers
// still pending (their calls stay unanswered) and refuses to schedule new
// ones; the owner calls it while the loop still runs, before the provider's
// timer factory goes.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/timer.h"
#include "quorix/zyn/cavedb/cavedb.zyn.h"
#include "services/cavedb/server/object_store.h"

namespace zyn::cavedb::server {

class CaveDbServiceImpl : public quorix::zyn::cavedb::CaveDbService::Service {
 public:
  enum class Method { GET_OBJECTS = 0, MODIFY = 1, ECHO = 2 };
  static constexpr size_t kMethods = 3;

  struct Fault {
    enum class Kind { NONE, FAIL, DELAY, HANG };
    Kind kind = Kind::NONE;
    rpc::Status status;                  // FAIL: the answer
    std::chrono::milliseconds delay{0};  // DELAY

    static Fault None() { return Fault{}; }
    static Fault Fail(rpc::Status status) { return Fault{Kind::FAIL, std::move(status), {}}; }
    static Fault Delay(std::chrono::milliseconds delay) { return Fault{Kind::DELAY, {}, delay}; }
    static Fault Hang() { return Fault{Kind::HANG, {}, {}}; }
  };

  // "GetObjects", "Modify", "Echo".
  static const char* MethodToCStr(Method method);

  CaveDbServiceImpl(std::shared_ptr<ObjectStore> store, zyn::TimerFactory& timers);
  ~CaveDbServiceImpl() override;

  void SetFault(Method method, Fault fault);
  // The same fault for every method.
  void SetFault(Fault fault);
  void ClearFaults() { SetFault(Fault::None()); }

  // Requests received by `method` so far.
  uint64_t received(Method method) const;
  // Answers sent by `method` so far.
  uint64_t answered(Method method) const;
  // Wait until `method` has received, or answered, `count` requests; false
  // at the timeout.
  bool WaitReceived(Method method, uint64_t count, std::chrono::milliseconds timeout) const;
  bool WaitAnswered(Method method, uint64_t count, std::chrono::milliseconds timeout) const;

  void Close();

  ObjectStore& store() { return *store_; }

  rpc::Status GetObjects(const rpc::ServerContext& context, const quorix::zyn::cavedb::ObjectQueryMsg& request,
                         rpc::Responder<quorix::zyn::cavedb::ObjectListMsg> responder) override;
  rpc::Status Modify(const rpc::ServerContext& context, const quorix::zyn::cavedb::ModifyBatchMsg& request,
                     rpc::Responder<quorix::zyn::VoidMsg> responder) override;
  rpc::Status Echo(const rpc::ServerContext& context, const quorix::zyn::cavedb::EchoMsg& request,
                   rpc::Responder<quorix::zyn::cavedb::EchoMsg> responder) override;

 private:
  // The timers of the delayed answers, shared with their callbacks (which
  // hold it weakly to drop their own handle).
  struct Delayed {
    std::mutex mutex;
    bool closed = false;
    uint64_t next = 0;
    std::map<uint64_t, zyn::TimerHandle> timers;
  };

  // Counts the request, then answers it by `answer` now, later or never, or
  // fails it, as the method's fault says.
  void Serve(Method method, std::function<void()> answer, std::function<void(const rpc::Status&)> fail);

  const std::shared_ptr<ObjectStore> store_;
  zyn::TimerFactory& timers_;
  const std::shared_ptr<Delayed> delayed_;

  // The request and answer counts, shared with the delayed answers.
  struct Counts {
    std::mutex mutex;
    std::condition_variable changed;
    std::array<uint64_t, kMethods> received{};
    std::array<uint64_t, kMethods> answered{};

    void Answered(Method method);
  };

  const std::shared_ptr<Counts> counts_;
  mutable std::mutex mutex_;  // guards faults_
  std::array<Fault, kMethods> faults_;
};

}  // namespace zyn::cavedb::server
