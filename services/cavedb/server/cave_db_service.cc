/*
 * Answers the database's three calls, with a switchable fault standing between each request and
 * its handling. The handlers pack what they need into two closures, one that answers and one that
 * fails; Serve counts the request, reads the method's fault, and then runs one closure at once,
 * parks the answer on a timer, or drops both. Separate mutexes guard the faults, the counts and
 * the pending timers. Counts and timers sit behind shared pointers so that a delayed answer can
 * reach them from its callback.
 */
#include "services/cavedb/server/cave_db_service.h"

#include <utility>

#include "services/cavedb/log.h"

namespace zyn::cavedb::server {

namespace cavedb = quorix::zyn::cavedb;

const char* CaveDbServiceImpl::MethodToCStr(Method method) {
  switch (method) {
    case Method::GET_OBJECTS:
      return "GetObjects";
    case Method::MODIFY:
      return "Modify";
    case Method::ECHO:
      return "Echo";
  }
  return "<Method::INVALID>";
}

CaveDbServiceImpl::CaveDbServiceImpl(std::shared_ptr<ObjectStore> store, zyn::TimerFactory& timers)
    : store_(std::move(store)),
      timers_(timers),
      delayed_(std::make_shared<Delayed>()),
      counts_(std::make_shared<Counts>()) {}

CaveDbServiceImpl::~CaveDbServiceImpl() { Close(); }

void CaveDbServiceImpl::SetFault(Method method, Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The enum value is the slot, 0 to 2, so a new method needs kMethods raised with it.
  faults_[static_cast<size_t>(method)] = std::move(fault);
}

void CaveDbServiceImpl::SetFault(Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.fill(fault);
}

uint64_t CaveDbServiceImpl::received(Method method) const {
  std::lock_guard<std::mutex> lock(counts_->mutex);
  return counts_->received[static_cast<size_t>(method)];
}

uint64_t CaveDbServiceImpl::answered(Method method) const {
  std::lock_guard<std::mutex> lock(counts_->mutex);
  return counts_->answered[static_cast<size_t>(method)];
}

bool CaveDbServiceImpl::WaitReceived(Method method, uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(counts_->mutex);
  // Counts run from construction and are never reset: after 3 requests, waiting for 3 returns at
  // once and waiting for 4 needs one more.
  return counts_->changed.wait_for(lock, timeout,
                                   [&] { return counts_->received[static_cast<size_t>(method)] >= count; });
}

bool CaveDbServiceImpl::WaitAnswered(Method method, uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(counts_->mutex);
  return counts_->changed.wait_for(lock, timeout,
                                   [&] { return counts_->answered[static_cast<size_t>(method)] >= count; });
}

void CaveDbServiceImpl::Counts::Answered(Method method) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++answered[static_cast<size_t>(method)];
  }
  changed.notify_all();
}

void CaveDbServiceImpl::Close() {
  std::map<uint64_t, zyn::TimerHandle> timers;
  {
    std::lock_guard<std::mutex> lock(delayed_->mutex);
    delayed_->closed = true;
    timers.swap(delayed_->timers);
  }
  // Dropped outside the lock: a cancelled timer releases its callback, which
  // holds the call.
  timers.clear();
}

void CaveDbServiceImpl::Serve(Method method, std::function<void()> answer,
                              std::function<void(const rpc::Status&)> fail) {
  Fault fault;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied, so a switch made later does not change this request, and no lock is held while
    // answering.
    fault = faults_[static_cast<size_t>(method)];
  }
  {
    std::lock_guard<std::mutex> lock(counts_->mutex);
    // Counted before the fault takes effect, so WaitReceived also sees requests that are then left
    // hanging.
    ++counts_->received[static_cast<size_t>(method)];
  }
  counts_->changed.notify_all();
  switch (fault.kind) {
    case Fault::Kind::NONE:
      answer();
      // Counted after the closure has run, so WaitAnswered does not return ahead of the answer it
      // waits for.
      counts_->Answered(method);
      return;
    case Fault::Kind::FAIL:
      ZYN_CAVEDB_LOG(zyn::DEBUG)
          .put("CaveDbServer: failing %s with %s", MethodToCStr(method), fault.status.ToString().c_str());
      fail(fault.status);
      counts_->Answered(method);
      return;
    case Fault::Kind::HANG:
      ZYN_CAVEDB_LOG(zyn::DEBUG).put("CaveDbServer: leaving %s unanswered", MethodToCStr(method));
      return;
    case Fault::Kind::DELAY:
      break;
  }
  ZYN_CAVEDB_LOG(zyn::DEBUG)
      .put("CaveDbServer: answering %s in %lld ms", MethodToCStr(method), static_cast<long long>(fault.delay.count()));
  std::lock_guard<std::mutex> lock(delayed_->mutex);
  // Checked under the lock that guards the table: either Close finds the new timer and drops it,
  // or this sees the flag and schedules nothing. The request then stays counted as received but
  // not as answered.
  if (delayed_->closed) return;
  const uint64_t id = delayed_->next++;
  // Scheduled under the lock, so that the callback (on the loop) finds its
  // handle in the table when it comes to drop it.
  std::weak_ptr<Delayed> weak = delayed_;
  // A delay of 250 ms is passed as 250000000 ns. The table owns the handle, so the callback holds
  // the table only weakly to avoid a cycle; it holds the counts strongly, so they last as long as
  // it does.
  delayed_->timers[id] = timers_.Schedule(std::chrono::duration_cast<std::chrono::nanoseconds>(fault.delay).count(),
                                          [weak, counts = counts_, id, method, answer = std::move(answer)] {
                                            // The store is read or changed here, after the delay,
                                            // so a delayed read returns what is stored by then.
                                            answer();
                                            counts->Answered(method);
                                            // Declared outside the locked block so that the handle
                                            // is destroyed after the lock is released, as in
                                            // Close. If Close has already emptied the table, it
                                            // stays empty.
                                            zyn::TimerHandle spent;
                                            if (auto delayed = weak.lock()) {
                                              std::lock_guard<std::mutex> lock(delayed->mutex);
                                              auto it = delayed->timers.find(id);
                                              if (it != delayed->timers.end()) {
                                                spent = std::move(it->second);
                                                delayed->timers.erase(it);
                                              }
                                            }
                                          });
}

rpc::Status CaveDbServiceImpl::GetObjects(const rpc::ServerContext&, const cavedb::ObjectQueryMsg& request,
                                          rpc::Responder<cavedb::ObjectListMsg> responder) {
  // The request is captured by copy, since a delayed answer runs after this handler has returned.
  Serve(
      Method::GET_OBJECTS,
      [store = store_, request, responder] {
        cavedb::ObjectListMsg response;
        rpc::Status status = store->Get(request, &response);
        if (status.ok()) {
          responder.Complete(response);
        } else {
          responder.Done(status);
        }
      },
      [responder](const rpc::Status& status) { responder.Done(status); });
  return rpc::Status(rpc::StatusCode::SUCCESS);
}

rpc::Status CaveDbServiceImpl::Modify(const rpc::ServerContext&, const cavedb::ModifyBatchMsg& request,
                                      rpc::Responder<quorix::zyn::VoidMsg> responder) {
  Serve(
      Method::MODIFY,
      [store = store_, request, responder] {
        rpc::Status status = store->Apply(request);
        if (status.ok()) {
          responder.Complete(quorix::zyn::VoidMsg());
        } else {
          ZYN_CAVEDB_LOG(zyn::WARNING).put("CaveDbServer: modify refused: %s", status.ToString().c_str());
          responder.Done(status);
        }
      },
      [responder](const rpc::Status& status) { responder.Done(status); });
  // Returned whatever the outcome; a refusal by the store or a fault reaches the caller through
  // the responder.
  return rpc::Status(rpc::StatusCode::SUCCESS);
}

rpc::Status CaveDbServiceImpl::Echo(const rpc::ServerContext&, const cavedb::EchoMsg& request,
                                    rpc::Responder<cavedb::EchoMsg> responder) {
  // Does not touch the store, so only a fault can make it fail.
  Serve(
      Method::ECHO, [request, responder] { responder.Complete(request); },
      [responder](const rpc::Status& status) { responder.Done(status); });
  return rpc::Status(rpc::StatusCode::SUCCESS);
}

}  // namespace zyn::cavedb::server
